// Every frame the node sends passes here.

#include <algorithm>
#include <cstring>

#include "orvane_core/sat.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/tx_gate.hpp"

namespace orvane_node {

std::string_view debug_name(TxOutcome o) {
  switch (o) {
    case TxOutcome::Sent: return "Sent";
    case TxOutcome::Deferred: return "Deferred";
    case TxOutcome::Dropped: return "Dropped";
    case TxOutcome::Refused: return "Refused";
  }
  return "?";
}

// Works from the airtime m of a full-size frame. With m = 300 the base is 1600 ms, which every
// kind but Beacon gets. A beacon with 5 neighbours asks for 3000 ms, and a cap of 2500 cuts that
// to 2500.
std::uint64_t retry_window_ms(RadioPhy& radio, FrameKind kind, std::uint32_t window_cap_ms,
                              std::uint16_t neighbours) {
  const std::uint64_t m = radio.airtime_estimate_ms(radio.max_payload());
  const std::uint64_t base = 1000 + 2 * m;
  if (kind != FrameKind::Beacon) return base;
  const std::uint64_t n = std::max<std::uint64_t>(1, neighbours);
  // std::clamp needs its lower bound not above its upper one, so a cap smaller than the base is
  // raised to it.
  const std::uint64_t hi = std::max<std::uint64_t>(window_cap_ms, base);
  return std::clamp<std::uint64_t>(n * 2 * m, base, hi);
}

bool DeferralPair::has_room() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const DeferredTx& s) { return s.is_free(); });
}

// Copies the frame into the first free slot, so the caller's buffer need not outlive the call.
// Returns false, changing nothing, if the frame is too long or no slot is free.
bool DeferralPair::park(std::span<const std::uint8_t> packet, std::uint8_t iface, FrameKind kind,
                        std::uint64_t deadline, bool meeting_held) {
  if (packet.size() > DeferredTx::kMaxFrame) return false;
  const auto free =
      std::find_if(slots_.begin(), slots_.end(), [](const DeferredTx& s) { return s.is_free(); });
  if (free == slots_.end()) return false;
  DeferredTx& slot = *free;
  slot.frame.fill(0);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!packet.empty()) std::memcpy(slot.frame.data(), packet.data(), packet.size());
  slot.len = static_cast<std::uint16_t>(packet.size());
  slot.iface = iface;
  slot.kind = static_cast<std::uint8_t>(kind);
  slot.deadline = deadline;
  slot.meeting_held = meeting_held;
  return true;
}

void DeferralPair::hold_for_meeting(std::size_t i) {
  if (i < kCapacity && !slots_[i].is_free()) slots_[i].meeting_held = true;
}

// Acts only on a slot still marked as held, so a second call does nothing. The deadline can move
// later but not earlier: 8000 stays 8000 when 6000 is offered.
void DeferralPair::meeting_over(std::size_t i, std::uint64_t deadline) {
  if (i >= kCapacity || slots_[i].is_free() || !slots_[i].meeting_held) return;
  slots_[i].meeting_held = false;
  slots_[i].deadline = std::max(slots_[i].deadline, deadline);
}

void DeferralPair::release(std::size_t i) {
  if (i >= kCapacity) return;
  DeferredTx& slot = slots_[i];
  slot.frame.fill(0);
  slot.len = 0;
  slot.kind = DeferredTx::kFree;
  slot.meeting_held = false;
}

bool TxGate::short_of_budget(std::uint64_t now, std::uint32_t ms) const {
  return iface_.own_budget_short(now, ms);
}

// Goes through the duty budget, the host's copy, the radio and finally the deferral slots. The
// budget comes first so that a gated frame is neither shown to the host nor tried on air.
TxOutcome TxGate::transmit(RadioPhy& radio, std::uint64_t iface, FrameKind kind,
                           std::span<const std::uint8_t> packet, bool from_host) {
  Platform& platform = platform_;
  const std::uint64_t now = platform.now_ms();
  const std::uint32_t a = radio.airtime_estimate_ms(packet.size());

  if (short_of_budget(now, a)) {
    orvane_log::warn("[duty] iface{} gated: {}ms would exceed {}‰", iface, a,
                     iface_.duty().own_ledger().budget_permille);
    return TxOutcome::Refused;
  }

  // The host sees what goes out before the radio is tried, as it would see
  // a received frame; frames it handed in itself are not sent back.
  if (!from_host) {
    platform.host_send(kEchoRssiFrame, false);
    platform.host_send(kEchoSnrFrame, false);
    std::array<std::uint8_t, kEchoBufLen> buf;
    auto framed = orvane_hdlc::encode_frame_raw(0x00, packet, buf);
    if (framed.ok()) platform.host_send(std::span<const std::uint8_t>(buf.data(), framed.value()), false);
    // Noted before the radio is called, and therefore also for a frame that is then deferred or
    // refused.
    own_.sending(packet);
  }

  const TxStatus r = radio.transmit(kind, packet);
  if (r.ok()) {
    // Airtime is charged here only when the radio leaves the booking to the gate; charging in
    // other cases would go beyond what it asked for.
    if (*r == TxBooking::Gate) iface_.spend_own(now, a);
    iface_.count_tx(packet.size());
    return TxOutcome::Sent;
  }
  // Only a busy channel is worth waiting for; other radio errors end the attempt at once.
  if (r.error().kind != RadioError::Kind::ChannelBusy) {
    orvane_log::warn("[tx] iface{} transmit failed: {}", iface, r.error());
    return TxOutcome::Refused;
  }

  // A frame too long to park is Refused, while a lack of slots below is Dropped. Both add to
  // tx_dropped.
  if (packet.size() > DeferredTx::kMaxFrame) {
    orvane_log::warn("[tx] iface{} channel busy — {} B frame too large to defer", iface, packet.size());
    orvane_core::sat_inc(counters_.tx_dropped);
    return TxOutcome::Refused;
  }
  if (deferral_ == nullptr || !deferral_->has_room()) {
    orvane_log::warn("[tx] iface{} channel busy — {}, dropping {}", iface,
                     deferral_ ? "deferral slots full" : "no deferral slots attached", kind);
    orvane_core::sat_inc(counters_.tx_dropped);
    return TxOutcome::Dropped;
  }

  const std::uint64_t delay = retry_window_ms(radio, kind, window_cap_ms_, neighbours_);
  // The result can be ignored because size and room were both checked above. The deadline counts
  // from the time read on entry.
  deferral_->park(packet, static_cast<std::uint8_t>(iface), kind, orvane_core::sat_add(now, delay),
                  r.error().held_by_meeting());
  orvane_core::sat_inc(counters_.tx_deferred);
  orvane_log::info("[tx] iface{} channel busy — {} ({} B) deferred", iface, kind, packet.size());
  return TxOutcome::Deferred;
}

}  // namespace orvane_node
