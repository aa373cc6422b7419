// What the parts ask of the core that they do not own themselves, and the
// wall clock kept in the node with the settings' periodic save beside it.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::greeting_link_opened(const Hash16& link_id, const Hash16& destination, const Hash16& identity_hash,
                                std::uint64_t now) {
  mailroom_.greeting_link_opened(link_id, destination, identity_hash, now);
}

void Node::greeting_link_dropped(const Hash16& link_id, const Hash16& peer) {
  mailroom_.greeting_link_dropped(link_id, peer);
}

void Node::count_link_accepted() { orvane_core::sat_inc(counters_.links_accepted); }

void Node::serve_request(Radios radios, const RxFrame& frame, const Hash16& link_id,
                         std::span<const std::uint8_t> plaintext, const Hash16& path_hash) {
  pages_.serve_request(radios, frame.iface,
                       frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size())), link_id,
                       plaintext, path_hash);
}

void Node::count_request_served() { orvane_core::sat_inc(counters_.requests_served); }

void Node::refresh_path(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) {
  announces_.refresh_path(destination, now, iface_mode);
}

void Node::mark_path_unresponsive(const Hash16& destination) {
  announces_.mark_path_unresponsive(destination);
}

void Node::hold_cap_until(std::uint64_t iface, std::uint64_t until) {
  if (Interface* f = ifaces_.slot(iface)) f->hold_cap_until(until);
}

void Node::restart_announce_turns() { announces_.restart_announce_turns(); }

void Node::count_forwarded_packet() { ++counters_.forwarded_packets; }

void Node::count_relayed_announce() { orvane_core::sat_inc(counters_.relayed_announces); }

void Node::count_path_request() { ++counters_.path_requests; }

void Node::note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now) {
  if (frame.snr != 0) neighbours_.note(identity_hash, frame.snr, now);
  if (frame.rssi != RxFrame::kNoRssi) signals_.note(identity_hash, frame.rssi, frame.snr, now);
  heard_.name_sender(identity_hash);
}

void Node::count_announce_received() { orvane_core::sat_inc(counters_.announces_rx); }

std::uint32_t Node::count_announce_seen() { return ++counters_.announces_seen; }

void Node::count_announce_sent() { orvane_core::sat_inc(counters_.announces_tx); }

void Node::count_announce_skipped() { orvane_core::sat_inc(counters_.announces_skipped); }

std::uint64_t Node::unix_now() { return clock_.now_s(platform_->now_ms()); }

std::uint64_t Node::set_clock(std::uint64_t epoch_s) {
  clock_.set(epoch_s, platform_->now_ms());
  return unix_now();
}

bool Node::persist_with_ledger() {
  const bool settings_ok = persist_clock();
  // A ledger that fails is noted and tried again by the minute's rule; what
  // the callers report is the settings.
  (void)save_duty_ledger();
  return settings_ok;
}

void Node::host_send(std::span<const std::uint8_t> frame) {
  platform_->host_send(frame, host_link_.answering());
}

}  // namespace orvane_node
