// What transport asks of the rest of the node.

#include "orvane_core/sat.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::refresh_path(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) {
  announces_.refresh_path(destination, now, iface_mode);
}

void Node::mark_path_unresponsive(const Hash16& destination) {
  announces_.mark_path_unresponsive(destination);
}

void Node::hold_cap_until(std::uint64_t iface, std::uint64_t until) {
  // The interface may have no slot. The null test then makes this a silent no-op, so the caller
  // gets no sign that the hold was not recorded. Keep the test when changing this, as the pointer
  // is used straight away.
  if (Interface* f = ifaces_.slot(iface)) f->hold_cap_until(until);
}

void Node::restart_announce_turns() { announces_.restart_announce_turns(); }

void Node::count_forwarded_packet() { ++counters_.forwarded_packets; }

void Node::count_relayed_announce() { orvane_core::sat_inc(counters_.relayed_announces); }

void Node::count_path_request() { ++counters_.path_requests; }

}  // namespace orvane_node
