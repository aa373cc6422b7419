// What the announces ask of the rest of the node.

#include "orvane_core/sat.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now) {
  // An SNR of 0 counts as no reading for the neighbour table, while signals_ depends only on the
  // RSSI marker.
  if (frame.snr != 0) neighbours_.note(identity_hash, frame.snr, now);
  if (frame.rssi != RxFrame::kNoRssi) signals_.note(identity_hash, frame.rssi, frame.snr, now);
  heard_.name_sender(identity_hash);
}

void Node::count_announce_received() { orvane_core::sat_inc(counters_.announces_rx); }

// Wraps instead of saturating: the intake tests the low three bits, and a count stuck at its
// maximum would never pass that test again.
std::uint32_t Node::count_announce_seen() { return ++counters_.announces_seen; }

void Node::count_announce_sent() { orvane_core::sat_inc(counters_.announces_tx); }

void Node::count_announce_skipped() { orvane_core::sat_inc(counters_.announces_skipped); }

}  // namespace orvane_node
