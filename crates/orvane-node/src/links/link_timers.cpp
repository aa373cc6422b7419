// Link upkeep of the service pass: held round-trip packets, the link timers
// and the greeting links; and closing the links of an interface.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::pass_held_rtt(Radios) {}

void Node::pass_link_timers(Radios) {}

void Node::pass_greetings(Radios) {}

std::uint64_t Node::close_links_on_iface(std::uint64_t) { return 0; }

}  // namespace orvane_node
