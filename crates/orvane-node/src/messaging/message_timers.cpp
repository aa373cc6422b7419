// Message upkeep of the service pass: outbound messages, the held message,
// the mailbox answer, direct delivery and stamp work.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::pass_outbound_messages(Radios) {}

void Node::pass_held_message(Radios) {}

void Node::pass_mailbox_answer(Radios) {}

void Node::pass_direct_delivery(Radios) {}

void Node::pass_stamp_work(Radios) {}

}  // namespace orvane_node
