// Transport upkeep of the service pass: the announce rebroadcast queue, the
// reverse-table expiry and the transported-link timeouts.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::pass_announce_queue(Radios) {}

void Node::pass_reverse_expiry() {}

void Node::pass_transported_links(Radios) {}

}  // namespace orvane_node
