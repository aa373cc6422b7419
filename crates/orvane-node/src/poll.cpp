// The service pass: everything the node does between two waits of its host,
// in one fixed order. Sections of other features are calls into their own
// files.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace {

// Runs the node's periodic work in one fixed order and works out when the next pass is needed.
// poll() sets up the radio once, takes in frames, lets each feature do its due work, handles the
// host's bytes and ends by opening a receive window. next_work_due() mirrors that pass: it gives
// no time while work is in hand, otherwise the earliest due time of the timed steps. A timed step
// added to poll() therefore needs its counterpart there, under the same condition.
constexpr std::uint64_t kBatteryEveryMs = 5000;
constexpr std::uint32_t kRxWindowMs = 500;
constexpr std::size_t kRxBuf = 512;

}  // namespace

// Scales 16 random bits to the range 0 to n - 1: for n = 1000 and bits = 32768 the result is 500.
// One call yields at most 65536 different results, however large n is. A failed random source
// gives 0, the same as n = 0.
std::uint64_t Node::rand_below(std::uint64_t n) {
  if (n == 0) return 0;
  std::array<std::uint8_t, 2> r{};
  if (!platform_->fill_random(r).ok()) return 0;
  const std::uint64_t bits = orvane_core::load_be16(r.data());
  // n * bits / 65536 without the product overflowing for large n.
  return (n >> 16) * bits + ((n & 0xFFFF) * bits >> 16);
}

void Node::poll(Radios radios, std::span<const std::uint8_t> host_bytes) {
  RadioPhy* radio = radio_of(radios);

  // Stored settings reach the radio before the first receive or send step uses it. The flag is set
  // even without a radio, so the setup is not tried again in a later pass.
  if (!first_pass_done_) {
    pass_first(radios);
    first_pass_done_ = true;
  }
  if (radio) {
    duty_gate_.pass_airtime(*radio);
    // The active flag is brought up to date before it decides whether frames are read.
    pass_edges(*radio);
    if (ifaces_.first().active()) pass_receive(radios, *radio);
  }
  if (duty_gate_.deferral()) duty_gate_.pass_deferred(radios);
  if (relay_policy().hop_repeat != 0) transport_.pass_hop_watch(radios);
  links_.pass_held_rtt(radios);
  links_.pass_link_timers(radios);
  mailroom_.pass_greetings(radios);
  announces_.pass_path_expiry();
  if (!persist_unavailable_) pass_persist();
  pass_battery(radios);
  transport_.pass_announce_queue(radios);
  transport_.pass_reverse_expiry();
  transport_.pass_transported_links(radios);
  messaging_.pass_outbound_messages(radios);
  messaging_.pass_held_message(radios);
  mailroom_.pass_mailbox_answer(radios);
  messaging_.pass_direct_delivery(radios);
  messaging_.pass_stamp_work(radios);
  pass_host_bytes(radios, host_bytes);
  transfer_desk_.pass_resource_tx(radios);
  transfer_desk_.pass_resource_rx(radios);
  announces_.pass_channel_burst(radios);
  announces_.pass_boot_burst(radios);
  announces_.pass_announce_ticks(radios);
  // Listening comes last, after the steps that may send, and is left out while the interface is
  // inactive.
  if (radio && ifaces_.first().active()) radio->rx_window(kRxWindowMs);
}

// An empty result means that work is waiting now or the first pass is still to come. The largest
// 64-bit value means that no step has a time set.
std::optional<std::uint64_t> Node::next_work_due(std::uint64_t now, bool airtime_may_grow) const {
  if (!first_pass_done_ || announces_.schedule().burst_left() != 0) return std::nullopt;
  if (!messaging_.held_message().is_free()) return std::nullopt;
  if (duty_gate_.deferred_owed()) return std::nullopt;
  if (transfer_desk_.transfers().busy() || messaging_.stamp_work() != nullptr) return std::nullopt;

  // In the order of the pass.
  std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
  auto at = [&due](std::optional<std::uint64_t> t) {
    if (t) due = std::min(due, *t);
  };
  if (relay_policy().hop_repeat != 0) at(transport_.hop_watch().next_due());
  at(links_.link_upkeep_due(now));
  at(paths().next_expiry());
  // The condition has to match the one in poll(); otherwise a save that no pass carries out would
  // stay due.
  if (!persist_unavailable_) at(persist_due(now, airtime_may_grow));
  at(battery_due());
  at(transport_.transport_upkeep_due());
  at(message_timers_due(now));
  at(announces_.announce_bursts_due());
  at(announces_.announce_ticks_due());
  return due;
}

// The clock's own save time always counts. The duty ledger's time is added when its charges have
// grown since the last save or may still grow, so an unchanged ledger causes no wake-up.
std::optional<std::uint64_t> Node::persist_due(std::uint64_t now, bool airtime_may_grow) const {
  std::uint64_t due = clock_.node_ms_at(clock_.persist_due_s(), now);
  const bool grown = duty_gate_.ledger_saves().grown(duty_gate_.duty_charges());
  // Some growth must not wait for the regular save time, and the present time is returned for it.
  if (grown && duty_gate_.ledger_save_at_once()) return now;
  if (airtime_may_grow || grown)
    due = std::min(due, clock_.node_ms_at(duty_gate_.ledger_saves().due_s(), now));
  return due;
}

// Repeats the conditions of pass_battery, so the five-second step does not wake the host when it
// would change nothing.
std::optional<std::uint64_t> Node::battery_due() const {
  // The step's one action: the automatic receive boost turning the boost on.
  const Interface* f = ifaces_.find(0);
  if (f == nullptr || !f->config().is_lora()) return std::nullopt;
  const auto& l = f->config().lora;
  if (!l.rx_boost_auto || l.rx_boost) return std::nullopt;
  return next_battery_ms_;
}

std::optional<std::uint64_t> Node::message_timers_due(std::uint64_t now) const {
  std::optional<std::uint64_t> due = messaging_.message_timers_due();
  // An empty due takes the first time offered; after that the earlier one stays.
  auto at = [&due](std::uint64_t t) { due = std::min(due.value_or(t), t); };
  if (const auto t = mailroom_.mailbox_answer_due(now)) at(*t);
  return due;
}

void Node::pass_first(Radios radios) {
  RadioPhy* radio = radio_of(radios);
  if (!radio) return;
  Interface& f = ifaces_.first();
  const IfaceConfig& cfg = f.config();
  // A radio that rejects a stored setting keeps its own; nothing to report.
  switch (cfg.variant) {
    case IfaceConfig::kLora: {
      const auto& l = cfg.lora;
      (void)radio->set_param(RadioParam::u32(ParamId::LoraFrequency, l.frequency));
      (void)radio->set_param(RadioParam::u32(ParamId::LoraBandwidth, l.bandwidth));
      (void)radio->set_param(RadioParam::u8(ParamId::LoraSpreadingFactor, l.spreading_factor));
      (void)radio->set_param(RadioParam::u8(ParamId::LoraCodingRate, l.coding_rate));
      (void)radio->set_param(RadioParam::i8(ParamId::LoraTxPower, l.tx_power));
      (void)radio->set_param(RadioParam::i8(ParamId::LoraAntennaGain, l.antenna_gain));
      (void)radio->set_param(RadioParam::u8(ParamId::LoraFrameGap, settings().frame_gap ? 1 : 0));
      (void)radio->set_param(RadioParam::u8(ParamId::LoraMultiSf, l.multi_sf ? 1 : 0));
      (void)radio->set_param(RadioParam::u8(ParamId::LoraRxBoost, l.rx_boost ? 1 : 0));
      break;
    }
    default:
      // No DECT or BLE settings are kept in this build, and TCP has none.
      break;
  }

  // On other kinds than sub-GHz LoRa the duty bands follow the carrier the radio itself reports,
  // if it reports one.
  if (f.kind() != static_cast<std::uint8_t>(IfaceKind::LoraSubGhz)) {
    if (auto c = radio->carrier()) {
      const int gain = cfg.is_lora() ? cfg.lora.antenna_gain : 0;
      // The sum is in tenths of a dB: 14 dBm with a gain of 20 gives 160, that is 16 dBm.
      f.retune_to_carrier(c->freq_hz, c->bandwidth_hz, static_cast<std::int16_t>(10 * c->power_dbm + gain));
      const duty::DutyBands& d = f.duty();
      orvane_log::info("[duty] iface{} carrier {} Hz, {} Hz wide, {} dBm: {}‰/h", 0, c->freq_hz,
                       c->bandwidth_hz, c->power_dbm, d.ledger(d.slot_for(c->freq_hz)).budget_permille);
    }
  }
  // Taking over the state here means that pass_edges, which runs next, sees no change for a radio
  // that was already active at the start.
  f.set_active(radio->is_active());
  // Airtime kept over a restart still counts against the radio's own
  // hourly limits.
  radio->seed_airtime_spent(f.duty().spent_by_slice(platform_->now_ms()));
}

// Acts on a change of state and not on the state itself. Becoming active restarts the announce
// schedule; going dormant closes the links of the interface.
void Node::pass_edges(RadioPhy& radio) {
  const bool a = radio.is_active();
  Interface& f = ifaces_.first();
  if (a == f.active()) return;
  f.set_active(a);
  if (a) {
    announces_.restart_schedule();
    orvane_log::info("[iface{}] active", 0);
  } else {
    const std::uint64_t n = close_links_on_iface(0);
    orvane_log::info("[iface{}] dormant — closed {} link(s)", 0, n);
  }
}

// Empties the radio's queue in one go. Each frame refers to the local buffer, which the next round
// overwrites, so its bytes hold only while dispatch_radio_frame runs.
void Node::pass_receive(Radios radios, RadioPhy& radio) {
  std::array<std::uint8_t, kRxBuf> buf;
  for (;;) {
    // Clearing before each read leaves no bytes of the previous frame behind a shorter one.
    buf.fill(0);
    const RxInfo info = radio.poll_recv(buf);
    if (info.kind == kNoFrame) break;
    // The reported length is limited before it is narrowed, so a frame longer than 512 bytes is
    // handled as 512.
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(info.len, buf.size()));
    ifaces_.first().count_rx(len);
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

void Node::pass_persist() {
  const std::uint64_t epoch = unix_now();
  // A clock set back would otherwise hold the saves off until it caught up
  // with the last save.
  duty_gate_.clock_at(epoch);
  // When the clock's save is due it takes the ledger along, and the return avoids a second ledger
  // save in the same pass.
  if (clock_.take_persist(epoch)) {
    if (!persist_with_ledger()) orvane_log::warn("[clock] periodic persist failed at epoch {}", epoch);
    return;
  }
  duty_gate_.save_ledger_when_due(epoch);
}

void Node::pass_battery(Radios radios) {
  const std::uint64_t now = platform_->now_ms();
  if (now < next_battery_ms_) return;
  // The next time is set before the early returns, so they too wait five seconds. The saturating
  // sum stops at the largest value and does not wrap to an early one.
  next_battery_ms_ = orvane_core::sat_add(now, kBatteryEveryMs);
  battery_.clear();
  const Interface* f = ifaces_.find(0);
  if (f == nullptr || !f->config().is_lora()) return;
  const orvane_tarvik_proto::LoRaConfig old_cfg = f->config().lora;
  // Without a battery reading the automatic boost has nothing to save and
  // turns the receive boost on.
  if (!old_cfg.rx_boost_auto || old_cfg.rx_boost) return;
  // lora_apply gets both the old and the new settings, so the change is made on a copy.
  orvane_tarvik_proto::LoRaConfig new_cfg = old_cfg;
  new_cfg.rx_boost_auto = true;
  new_cfg.rx_boost = true;
  if (lora_apply(radios, 0, old_cfg, new_cfg).ok()) {
    orvane_log::info("[cfg] iface{} rx boost {} (auto: no battery)", 0, "on");
  }
}

// Bytes may end a frame anywhere, and several frames in one run are handled in order. Each payload
// is copied first, so the command does not depend on the deframer's storage while it uses the host
// link.
void Node::pass_host_bytes(Radios radios, std::span<const std::uint8_t> host_bytes) {
  std::array<std::uint8_t, orvane_hdlc::HostDeframer::kMaxData> data;
  for (const std::uint8_t b : host_bytes) {
    const auto frame = host_link_.push(b, [this] { return platform_->now_ms(); });
    if (!frame) continue;
    const std::size_t n = std::min(frame->data.size(), data.size());
    // An empty frame skips the copy, since memcpy must not be given a null pointer even for zero
    // bytes.
    if (n) std::memcpy(data.data(), frame->data.data(), n);
    host_command(radios, frame->cmd, std::span<const std::uint8_t>(data.data(), n));
  }
}

// The begin and end calls enclose the handler, so the host link knows which of its work belongs to
// a command.
void Node::host_command(Radios radios, std::uint8_t cmd, std::span<const std::uint8_t> payload) {
  host_link_.command_begins();
  handle_host_kiss(radios, 0, cmd, payload);
  host_link_.command_ends();
}

}  // namespace orvane_node
