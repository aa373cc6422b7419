// The service pass: everything the node does between two waits of its host,
// in one fixed order. Sections of other features are calls into their own
// files.

#include <algorithm>
#include <cstring>
#include <limits>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace {

constexpr std::uint64_t kPersistEveryS = 600;
constexpr std::uint64_t kLedgerSaveAfterS = 60;
constexpr std::uint64_t kBatteryEveryMs = 5000;
constexpr std::uint32_t kRxWindowMs = 500;
constexpr std::size_t kRxBuf = 512;

RadioPhy* radio0(Radios radios) { return radios.empty() ? nullptr : radios[0]; }

}  // namespace

std::uint64_t Node::rand_below(std::uint64_t n) {
  if (n == 0) return 0;
  std::array<std::uint8_t, 2> r{};
  if (!platform_->fill_random(r).ok()) return 0;
  const std::uint64_t bits = orvane_core::load_be16(r.data());
  // n * bits / 65536 without the product overflowing for large n.
  return (n >> 16) * bits + ((n & 0xFFFF) * bits >> 16);
}

void Node::poll(Radios radios, std::span<const std::uint8_t> host_bytes) {
  RadioPhy* radio = iface_count > 0 ? radio0(radios) : nullptr;

  if (!first_pass_done) {
    pass_first(radios);
    first_pass_done = true;
  }
  if (radio) {
    pass_airtime(*radio);
    pass_edges(*radio);
    if (iface_active[0]) pass_receive(radios, *radio);
  }
  if (deferral) pass_deferred(radios);
  if (relay_policy_.hop_repeat != 0) pass_hop_watch(radios);
  pass_held_rtt(radios);
  pass_link_timers(radios);
  pass_greetings(radios);
  pass_path_expiry();
  if (!persist_unavailable) pass_persist();
  pass_battery(radios);
  pass_announce_queue(radios);
  pass_reverse_expiry();
  pass_transported_links(radios);
  pass_outbound_messages(radios);
  pass_held_message(radios);
  pass_mailbox_answer(radios);
  pass_direct_delivery(radios);
  pass_stamp_work(radios);
  pass_host_bytes(radios, host_bytes);
  pass_resource_tx(radios);
  pass_resource_rx(radios);
  pass_channel_burst(radios);
  pass_boot_burst(radios);
  pass_announce_ticks(radios);
  if (radio && iface_active[0]) radio->rx_window(kRxWindowMs);
}

std::optional<std::uint64_t> Node::next_work_due(std::uint64_t now, bool airtime_may_grow) const {
  if (!first_pass_done || burst_left != 0) return std::nullopt;
  if (!held_message.is_free()) return std::nullopt;
  if (deferral && !std::all_of(deferral->slots().begin(), deferral->slots().end(),
                               [](const DeferredTx& d) { return d.is_free(); })) {
    return std::nullopt;
  }
  if (resource_tx.busy() || resource_rx.busy() || stamp_work != nullptr) return std::nullopt;

  // In the order of the pass.
  std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
  auto at = [&due](std::optional<std::uint64_t> t) {
    if (t) due = std::min(due, *t);
  };
  if (relay_policy_.hop_repeat != 0) at(hop_watch_.next_due());
  at(link_upkeep_due(now));
  at(paths_.next_expiry());
  if (!persist_unavailable) at(persist_due(now, airtime_may_grow));
  at(battery_due());
  at(transport_upkeep_due());
  at(message_timers_due(now));
  at(announce_bursts_due());
  at(announce_ticks_due());
  return due;
}

std::optional<std::uint64_t> Node::persist_due(std::uint64_t now, bool airtime_may_grow) const {
  // The node time at which the wall clock reaches second s.
  auto when = [&](std::uint64_t s) {
    if (s <= epoch_base_s) return now;
    const std::uint64_t ms = orvane_core::sat_mul<std::uint64_t>(s - epoch_base_s, 1000);
    return std::max(now, orvane_core::sat_add(epoch_base_ms, ms));
  };
  std::uint64_t due = when(orvane_core::sat_add(last_persist_epoch, kPersistEveryS));
  const bool grown = duty_charges() != ledger_charges_saved;
  if (grown && ledger_save_at_once()) return now;
  if (airtime_may_grow || grown) {
    due = std::min(due, when(orvane_core::sat_add(last_ledger_save_epoch, kLedgerSaveAfterS)));
  }
  return due;
}

bool Node::ledger_save_at_once() const {
  return ledger_saves_at_once >= 2 || (ledger_saves_at_once == 1 && boot_burst_out());
}

std::optional<std::uint64_t> Node::battery_due() const {
  // The step's one action: the automatic receive boost turning the boost on.
  if (iface_count == 0 || !iface_config[0].is_lora()) return std::nullopt;
  const auto& l = iface_config[0].lora;
  if (!l.flag5 || l.flag6) return std::nullopt;
  return next_battery_ms;
}

std::optional<std::uint64_t> Node::message_timers_due(std::uint64_t now) const {
  std::optional<std::uint64_t> due;
  auto at = [&due](std::uint64_t t) { due = std::min(due.value_or(t), t); };
  for (const SentMessage& m : sent_messages.slots()) {
    if (!m.is_free()) at(m.next_try_ms);
  }
  if (direct.running()) at(direct.deadline_ms());
  if (const auto& a = mailbox_answer.pending()) {
    // As the answer's section decides: it goes (or first asks) at once when
    // its destination is known or no path was asked for yet.
    const bool known = paths_.find(a->destination) != nullptr && identities.find(a->destination) != nullptr;
    at(a->deadline_ms == 0 || known ? now : a->deadline_ms);
  }
  return due;
}

void Node::pass_first(Radios radios) {
  RadioPhy* radio = iface_count > 0 ? radio0(radios) : nullptr;
  if (!radio) return;
  const IfaceConfig& cfg = iface_config[0];
  // A radio that rejects a stored setting keeps its own; nothing to report.
  switch (cfg.variant) {
    case IfaceConfig::kLora: {
      const auto& l = cfg.lora;
      radio->set_param(RadioParam::u32(ParamId::LoraFrequency, l.frequency));
      radio->set_param(RadioParam::u32(ParamId::LoraBandwidth, l.bandwidth));
      radio->set_param(RadioParam::u8(ParamId::LoraSpreadingFactor, l.spreading_factor));
      radio->set_param(RadioParam::u8(ParamId::LoraCodingRate, l.coding_rate));
      radio->set_param(RadioParam::i8(ParamId::LoraTxPower, l.tx_power));
      radio->set_param(RadioParam::i8(ParamId::LoraAntennaGain, l.antenna_gain));
      radio->set_param(RadioParam::u8(ParamId::LoraFrameGap, settings.frame_gap ? 1 : 0));
      radio->set_param(RadioParam::u8(ParamId::LoraMultiSf, l.flag7 ? 1 : 0));
      radio->set_param(RadioParam::u8(ParamId::LoraRxBoost, l.flag6 ? 1 : 0));
      break;
    }
    default:
      // No DECT or BLE settings are kept in this build, and TCP has none.
      break;
  }

  if (iface_kind[0] != static_cast<std::uint8_t>(IfaceKind::LoraSubGhz)) {
    if (auto c = radio->carrier()) {
      duty::DutyBands& d = duty[0];
      d.channel_hz = c->freq_hz;
      d.bandwidth_hz = c->bandwidth_hz;
      d.plan_forced = true;
      const int gain = cfg.is_lora() ? cfg.lora.antenna_gain : 0;
      d.power_ddbm = static_cast<std::int16_t>(10 * c->power_dbm + gain);
      d.rebudget(true);
      orvane_log::info("[duty] iface{} carrier {} Hz, {} Hz wide, {} dBm: {}‰/h", 0, c->freq_hz,
                       c->bandwidth_hz, c->power_dbm, d.ledgers[d.slot_for(c->freq_hz)].budget_permille);
    }
  }
  iface_active[0] = radio->is_active();
}

void Node::pass_airtime(RadioPhy& radio) {
  const std::uint64_t now = platform_->now_ms();
  duty::DutyBands& d = duty[0];
  while (auto own = radio.take_own_airtime()) {
    d.ledgers[d.slot_for(own->freq_hz)].charge(now, own->airtime_ms);
  }
  const std::optional<PoliteCaps> caps = radio.polite_caps();
  if (caps != d.polite_caps) {
    d.polite_caps = caps;
    d.rebudget(false);
  }
  const auto left = d.airtime_left(now);
  radio.set_airtime_left(left);
}

void Node::pass_edges(RadioPhy& radio) {
  const bool a = radio.is_active();
  if (a == iface_active[0]) return;
  iface_active[0] = a;
  if (a) {
    tick_counter = 0;
    burst_cursor = 0;
    orvane_log::info("[iface{}] active", 0);
  } else {
    const std::uint64_t n = close_links_on_iface(0);
    orvane_log::info("[iface{}] dormant — closed {} link(s)", 0, n);
  }
}

void Node::pass_receive(Radios radios, RadioPhy& radio) {
  std::array<std::uint8_t, kRxBuf> buf;
  for (;;) {
    buf.fill(0);
    const RxInfo info = radio.poll_recv(buf);
    if (info.kind == kNoFrame) break;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(info.len, buf.size()));
    rx_bytes[0] = orvane_core::sat_add<std::uint64_t>(rx_bytes[0], len);
    // A kind byte outside the enum is no node packet the radio should have
    // queued; the dispatch sorts it as plain data.
    RxFrame f;
    f.bytes = std::span<const std::uint8_t>(buf.data(), len);
    f.len = len;
    f.iface = 0;
    f.rssi = info.rssi;
    f.snr = info.snr;
    f.kind = frame_kind_from(info.kind).value_or(FrameKind::Data);
    f.from_host = false;
    dispatch_radio_frame(radios, f);
  }
}

void Node::pass_deferred(Radios radios) {
  RadioPhy* radio = iface_count > 0 ? radio0(radios) : nullptr;
  for (std::size_t i = 0; i < DeferralPair::kCapacity; ++i) {
    const DeferredTx& slot = (*deferral)[i];
    if (slot.is_free()) continue;
    const std::uint64_t now = platform_->now_ms();
    const FrameKind kind = frame_kind_from(slot.kind).value_or(FrameKind::Data);
    const bool expired = now > slot.deadline;
    if (slot.iface != 0 || radio == nullptr || expired || !radio->is_active()) {
      orvane_log::warn("[tx] iface{} deferred {} dropped ({})", slot.iface, kind,
                       expired ? "retry window over" : "interface gone");
      deferral->release(i);
      orvane_core::sat_inc(counters.tx_dropped);
      if (expired) orvane_core::sat_inc(counters.tx_deferral_expired);
      continue;
    }
    const std::uint32_t a = radio->airtime_estimate_ms(slot.len);
    duty::DutyCycle& ledger = duty[0].own_ledger();
    if (ledger.enforce && orvane_core::sat_add(ledger.spent_ms(now), a) > ledger.budget_ms()) continue;
    // Sent as it stands: the gate echoed it to the host when it was parked.
    const RadioStatus r = radio->transmit(kind, slot.bytes());
    if (r.ok()) {
      ledger.try_spend(now, a);
      tx_bytes[0] = orvane_core::sat_add<std::uint64_t>(tx_bytes[0], slot.len);
      deferral->release(i);
      orvane_log::info("[tx] iface{} deferred {} sent", 0, kind);
    } else if (r.error().kind != RadioError::Kind::ChannelBusy) {
      deferral->release(i);
      orvane_core::sat_inc(counters.tx_dropped);
      orvane_log::warn("[tx] iface{} deferred {} failed: {}", 0, kind, r.error());
    }
  }
}

void Node::pass_hop_watch(Radios radios) {
  RadioPhy* radio = radio0(radios);
  for (std::size_t i = 0; i < HopWatch::kCapacity; ++i) {
    if (hop_watch_.slots()[i].is_free()) continue;
    const std::uint64_t now = platform_->now_ms();
    const HopWatchSlot* slot = hop_watch_.due(i, now);
    if (!slot) continue;
    const FrameKind kind = frame_kind_from(slot->kind).value_or(FrameKind::Data);
    const bool ok = tx_gated_from(radios, slot->iface, kind, slot->bytes(), false);
    orvane_log::info("[relay] {} not heard passed on — {}", orvane_core::hex_prefix(slot->packet_hash),
                     ok ? "repeated" : "could not repeat");
    std::uint64_t wait = 1000;
    if (slot->iface == 0 && radio)
      wait =
          orvane_core::sat_add<std::uint64_t>(wait, 3ull * radio->airtime_estimate_ms(slot->bytes().size()));
    hop_watch_.repeated(i, ok, now, wait);
  }
}

void Node::pass_path_expiry() { paths_.expire(platform_->now_ms()); }

void Node::pass_persist() {
  const std::uint64_t epoch = unix_now();
  // A clock set back would otherwise hold the saves off until it caught up
  // with the last save.
  if (epoch < last_persist_epoch) last_persist_epoch = epoch;
  if (epoch < last_ledger_save_epoch) last_ledger_save_epoch = epoch;
  if (epoch - last_persist_epoch >= kPersistEveryS) {
    last_persist_epoch = epoch;
    if (!persist_with_ledger()) orvane_log::warn("[clock] periodic persist failed at epoch {}", epoch);
    return;
  }
  // Airtime charged since the last save is kept within a minute, so a node
  // that is killed forgets no more than that.
  if (duty_charges() == ledger_charges_saved) return;
  if (!ledger_save_at_once() && epoch - last_ledger_save_epoch < kLedgerSaveAfterS) return;
  if (!save_duty_ledger()) {
    orvane_log::warn("[duty] saving the airtime ledger failed — tried again in {} s", kLedgerSaveAfterS);
  }
}

void Node::pass_battery(Radios radios) {
  const std::uint64_t now = platform_->now_ms();
  if (now < next_battery_ms) return;
  next_battery_ms = orvane_core::sat_add(now, kBatteryEveryMs);
  battery.clear();
  if (iface_count == 0 || !iface_config[0].is_lora()) return;
  const orvane_tarvik_proto::LoRaConfig old_cfg = iface_config[0].lora;
  // Without a battery reading the automatic boost has nothing to save and
  // turns the receive boost on.
  if (!old_cfg.flag5 || old_cfg.flag6) return;
  orvane_tarvik_proto::LoRaConfig new_cfg = old_cfg;
  new_cfg.flag5 = true;
  new_cfg.flag6 = true;
  if (lora_apply(radios, 0, old_cfg, new_cfg).ok()) {
    orvane_log::info("[cfg] iface{} rx boost {} (auto: no battery)", 0, "on");
  }
}

void Node::pass_host_bytes(Radios radios, std::span<const std::uint8_t> host_bytes) {
  std::array<std::uint8_t, orvane_hdlc::HostDeframer::kMaxData> data;
  for (const std::uint8_t b : host_bytes) {
    const std::uint64_t oversize = deframer.oversize();
    const auto frame = deframer.push(b);
    if (deframer.oversize() != oversize) {
      if (const auto v = host_oversize.note(platform_->now_ms()); v.report) {
        if (v.held)
          orvane_log::warn("[host] {} more frames over {} B were dropped unlogged", v.held,
                           orvane_hdlc::HostDeframer::kMaxData);
        orvane_log::warn("[host] a frame over {} B from the host was dropped",
                         orvane_hdlc::HostDeframer::kMaxData);
      }
    }
    if (!frame) continue;
    const std::size_t n = std::min(frame->data.size(), data.size());
    if (n) std::memcpy(data.data(), frame->data.data(), n);
    const std::uint8_t cmd = frame->cmd;
    in_host_kiss = true;
    handle_host_kiss(radios, 0, cmd, std::span<const std::uint8_t>(data.data(), n));
    in_host_kiss = false;
  }
}

}  // namespace orvane_node
