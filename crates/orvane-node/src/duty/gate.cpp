// The gate every frame the node sends passes, and the pass's sections that
// keep it: the airtime the radio reports, and the frames parked for a
// channel that was busy.

#include <algorithm>

#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty_gate.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"

namespace orvane_node {

TxGate DutyGate::gate_for(std::uint64_t iface, std::uint32_t window_cap, std::uint16_t neighbours_held) {
  Interface* f = ifaces_.slot(iface);
  return TxGate(platform_, *this, f != nullptr ? *f : ifaces_.first(), deferral_.get(), tx_counters_,
                window_cap, neighbours_held);
}

void DutyGate::attach_deferral() { deferral_ = std::make_unique<DeferralPair>(); }

bool DutyGate::deferred_owed() const {
  return deferral_ && !std::all_of(deferral_->slots().begin(), deferral_->slots().end(),
                                   [](const DeferredTx& d) { return d.is_free(); });
}

bool DutyGate::tx_gated_from(Radios radios, std::uint64_t iface, FrameKind kind,
                             std::span<const std::uint8_t> packet, bool from_host) {
  // A pass lends the radio of interface 0 only.
  RadioPhy* const lent = ifaces_.radio(radios, iface);
  if (lent == nullptr) return false;
  RadioPhy& radio = *lent;
  if (!radio.is_active()) {
    orvane_log::warn("[iface{}] dormant — dropping {} TX", iface, kind);
    return false;
  }
  TxGate gate = gate_for(0, window_cap_ms_, orvane_core::sat_cast<std::uint16_t>(port_.neighbours().count()));
  const TxOutcome o = gate.transmit(radio, iface, kind, packet, from_host);
  return o == TxOutcome::Sent || o == TxOutcome::Deferred;
}

void DutyGate::sending(std::span<const std::uint8_t> packet) { port_.remember_own_link_packet(packet); }

void DutyGate::pass_airtime(RadioPhy& radio) {
  const std::uint64_t now = platform_.now_ms();
  Interface& f = ifaces_.first();
  while (auto own = radio.take_own_airtime()) f.charge_airtime(own->freq_hz, now, own->airtime_ms);
  f.set_polite_caps(radio.polite_caps());
  const auto left = f.duty().airtime_left(now);
  radio.set_airtime_left(left);
}

void DutyGate::pass_deferred(Radios radios) {
  RadioPhy* radio = ifaces_.radio(radios);
  for (std::size_t i = 0; i < DeferralPair::kCapacity; ++i) {
    const DeferredTx& slot = (*deferral_)[i];
    if (slot.is_free()) continue;
    const std::uint64_t now = platform_.now_ms();
    const FrameKind kind = frame_kind_from(slot.kind).value_or(FrameKind::Data);
    // The time a meeting holds the frame back is not its retry window's.
    const bool expired = now > slot.deadline && !slot.meeting_held;
    if (slot.iface != 0 || radio == nullptr || expired || !radio->is_active()) {
      orvane_log::warn("[tx] iface{} deferred {} dropped ({})", slot.iface, kind,
                       expired ? "retry window over" : "interface gone");
      deferral_->release(i);
      orvane_core::sat_inc(tx_counters_.tx_dropped);
      if (expired) orvane_core::sat_inc(tx_counters_.tx_deferral_expired);
      continue;
    }
    const std::uint32_t a = radio->airtime_estimate_ms(slot.len);
    Interface& f = ifaces_.first();
    const std::uint64_t window = orvane_core::sat_add(
        now, retry_window_ms(*radio, kind, window_cap_ms_,
                             orvane_core::sat_cast<std::uint16_t>(port_.neighbours().count())));
    if (f.own_budget_short(now, a)) {
      // Not tried, so no meeting is known to hold it: the window runs.
      deferral_->meeting_over(i, window);
      continue;
    }
    // Sent as it stands: the gate echoed it to the host when it was parked.
    const TxStatus r = radio->transmit(kind, slot.bytes());
    if (r.ok()) {
      if (*r == TxBooking::Gate) f.spend_own(now, a);
      f.count_tx(slot.len);
      deferral_->release(i);
      orvane_log::info("[tx] iface{} deferred {} sent", 0, kind);
      continue;
    }
    if (r.error().held_by_meeting()) {
      deferral_->hold_for_meeting(i);
      continue;
    }
    // A meeting that held it is over: its whole window starts now.
    deferral_->meeting_over(i, window);
    if (r.error().kind != RadioError::Kind::ChannelBusy) {
      deferral_->release(i);
      orvane_core::sat_inc(tx_counters_.tx_dropped);
      orvane_log::warn("[tx] iface{} deferred {} failed: {}", 0, kind, r.error());
    }
  }
}

}  // namespace orvane_node
