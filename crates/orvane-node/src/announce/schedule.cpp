// Announce scheduling of the service pass: the channel-change burst, the
// boot burst and the 500-ms tick schedule.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::pass_channel_burst(Radios) {}

void Node::pass_boot_burst(Radios) {}

void Node::pass_announce_ticks(Radios) {}

}  // namespace orvane_node
