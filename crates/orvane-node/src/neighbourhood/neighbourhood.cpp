// The tables of what the node hears, and the heard log's entries.

#include "orvane_node/neighbourhood.hpp"

#include <algorithm>

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

// Files received frames by what they reveal: hear() logs the frame itself, hear_on_link() the
// signal of a known link, and note_announcer() the signal of an identity. A frame without an RSSI
// reading leaves no entry in the heard log. Log entries start with a blank identity, and
// note_announcer() passes the log an identity afterwards; heard_log_entry() copies a stored entry
// out for reporting. Interface numbers are capped to fit a byte, so 300 is logged as 255.
void Neighbourhood::hear(const RxFrame& frame, const Hash16& destination, std::uint8_t hops,
                         std::uint8_t packet_type, std::uint64_t now) {
  if (frame.rssi == RxFrame::kNoRssi) return;
  heard_.record(HeardFrame{1, destination, Hash16{}, now, frame.rssi, frame.snr, hops,
                           static_cast<std::uint8_t>(std::min<std::uint64_t>(frame.iface, 255)),
                           packet_type});
}

void Neighbourhood::hear_on_link(const Hash16& link_id, const RxFrame& frame, std::uint64_t now) {
  if (frame.rssi != RxFrame::kNoRssi && port_.links().get(link_id) != nullptr)
    link_signals_.record(link_id, now, frame.rssi, frame.snr);
}

void Neighbourhood::note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now) {
  if (frame.snr != 0) neighbours_.note(identity_hash, frame.snr, now);
  if (frame.rssi != RxFrame::kNoRssi) signals_.note(identity_hash, frame.rssi, frame.snr, now);
  heard_.name_sender(identity_hash);
}

std::optional<tp::HeardLogEntry> Neighbourhood::heard_log_entry(std::uint16_t index,
                                                                std::uint64_t now) const {
  const HeardFrame* e = heard_.stored_at(index);
  if (!e) return std::nullopt;
  tp::HeardLogEntry out;
  out.destination = e->destination_hash;
  out.rssi = e->rssi;
  out.snr = e->snr;
  // Stored as a time, reported as an age against the caller's now, so both must come from the same
  // clock.
  out.age_s = age_s(now, e->time_ms);
  out.hops = e->hops;
  out.iface = e->iface;
  out.kind = e->packet_type;
  out.identity = e->identity_hash;
  return out;
}

}  // namespace orvane_node
