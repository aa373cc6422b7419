// Interface settings the host reads and changes: LoRa, DECT NR+ and BLE
// parameters, the interface mode, the TCP uplink peer, the radio options,
// the greet flag, and saving an interface's record. A LoRa change reaches
// the radio only through Node::lora_apply, after the band plan.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/utf8.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"
#include "orvane_tarvik_proto/channel_sense.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// Delay between a channel change and the announces on the new channel; lora_apply adds it to the
// current time, plus a spread when the relay policy sets one.
constexpr std::uint64_t kRetuneAnnounceMs = 2'000;

using SweepWire = tp::SweepRequest;
constexpr std::size_t kSweepPointLen = tp::SweepPoint::kWireLen;

// These four fields decide whether lora_apply closes the interface's links and plans new
// announces. Power, antenna gain, receive boost, multi-SF and the duty figure are left out, so
// changing only those keeps the links.
bool channel_changed(const tp::LoRaConfig& a, const tp::LoRaConfig& b) {
  return a.frequency != b.frequency || a.bandwidth != b.bandwidth ||
         a.spreading_factor != b.spreading_factor || a.coding_rate != b.coding_rate;
}

// The settings the radio carries, in the order they are pushed.
std::array<RadioParam, 7> lora_params(const tp::LoRaConfig& c) {
  // push_lora compares two of these arrays position by position, so a setting must keep the same
  // place for every record. The antenna gain is missing on purpose of the comparison: lora_apply
  // pushes it separately, because a failure there does not undo the change. The duty figure and
  // the automatic boost flag are not pushed at all.
  return {RadioParam::u32(ParamId::LoraFrequency, c.frequency),
          RadioParam::u32(ParamId::LoraBandwidth, c.bandwidth),
          RadioParam::u8(ParamId::LoraSpreadingFactor, c.spreading_factor),
          RadioParam::u8(ParamId::LoraCodingRate, c.coding_rate),
          RadioParam::i8(ParamId::LoraTxPower, c.tx_power),
          RadioParam::u8(ParamId::LoraMultiSf, c.multi_sf ? 1 : 0),
          RadioParam::u8(ParamId::LoraRxBoost, c.rx_boost ? 1 : 0)};
}

// Used for interfaces without a radio in this pass: a change to the duty figure, antenna gain or
// automatic flag alone does not count as a difference.
bool radio_fields_differ(const tp::LoRaConfig& a, const tp::LoRaConfig& b) {
  return lora_params(a) != lora_params(b);
}

// Pushes every setting that differs; on a failure puts back, newest first,
// every setting it touched, the failed one included: a radio may have taken
// part of a push it then reported as failed.
bool push_lora(RadioPhy* radio, const tp::LoRaConfig& old_cfg, const tp::LoRaConfig& new_cfg) {
  const auto from = lora_params(old_cfg);
  const auto to = lora_params(new_cfg);
  for (std::size_t i = 0; i < to.size(); ++i) {
    // Equal settings are skipped before the radio is looked at, so a change that touches none of
    // the seven succeeds even without a radio.
    if (from[i] == to[i]) continue;
    if (radio == nullptr) return false;
    if (radio->set_param(to[i]).ok()) continue;
    // Counts down from i to 0 without an unsigned index passing below zero: a failure at i = 2
    // visits 2, 1 and 0. Settings after i were never pushed and need no undoing.
    for (std::size_t j = i + 1; j-- > 0;) {
      // Nothing better is left to try: the change is refused either way,
      // and the next start pushes the stored settings again.
      if (from[j] != to[j]) (void)radio->set_param(from[j]);
    }
    return false;
  }
  return true;
}

void reply_u8(Node& n, std::uint8_t cmd, std::uint8_t v) {
  const std::uint8_t p[] = {v};
  n.host_reply(cmd, p);
}

// Sent high byte first, the order in which load_be16 reads the host's values.
void reply_be16(Node& n, std::uint8_t cmd, std::uint16_t v) {
  std::array<std::uint8_t, 2> p{};
  orvane_core::store_be16(p.data(), v);
  n.host_reply(cmd, p);
}

void reply_be32(Node& n, std::uint8_t cmd, std::uint32_t v) {
  std::array<std::uint8_t, 4> p{};
  orvane_core::store_be32(p.data(), v);
  n.host_reply(cmd, p);
}

void reply_opt(Node& n, std::uint8_t option, std::uint8_t v) {
  const std::uint8_t p[] = {option, v};
  n.host_reply(tp::CMD_RADIO_OPT, p);
}

// Reads and successful changes share this reply, so both give a value in the same width. The duty
// figure has no case here and would get no answer; lora_param replies to it itself.
void reply_lora_value(Node& n, std::uint8_t cmd, const tp::LoRaConfig& c) {
  switch (cmd) {
    case tp::CMD_LORA_FREQ: return reply_be32(n, cmd, c.frequency);
    case tp::CMD_LORA_BW: return reply_be32(n, cmd, c.bandwidth);
    // The signed power travels as its two's complement byte: -9 dBm is sent as 0xF7.
    case tp::CMD_LORA_TXPWR: return reply_u8(n, cmd, static_cast<std::uint8_t>(c.tx_power));
    case tp::CMD_LORA_SF: return reply_u8(n, cmd, c.spreading_factor);
    case tp::CMD_LORA_CR: return reply_u8(n, cmd, c.coding_rate);
    default: return;
  }
}

// The battery rule of the automatic receive boost, with hysteresis: the
// boost stays on unless a known battery runs below the threshold.
bool auto_boost(const BatteryNow& b, bool boost_now) {
  const bool low_state = b.state == 2 || b.state == 3;
  // Each battery state group has two thresholds, the higher one applying while the boost is off.
  // In state 2 at 25 percent a boost that is on stays on, since 25 is not below 20, and one that
  // is off stays off, since 25 is below 30. One shared threshold would let the boost flip with
  // every small change around it.
  const std::uint8_t threshold = low_state ? (boost_now ? 20 : 30) : (boost_now ? 60 : 80);
  return !(b.known && b.percent < threshold);
}

// ---- radio options, one step each ----

struct RadioOptArgs {
  Radios radios;
  std::uint64_t iface;
  std::uint8_t option;
  // The payload after the option byte. Empty means a query, except for the census, which has no
  // query form.
  std::span<const std::uint8_t> args;
  const tp::LoRaConfig* lora;  // the interface's LoRa record; none for another
  RadioPhy* radio;             // none when no radio stands behind the interface
};

void radio_opt_antenna(Node& n, const RadioOptArgs& o) {
  if (o.lora == nullptr) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  // Copied, because o.lora points into the interface's own configuration and lora_apply replaces
  // that record while it still has old values to compare.
  const tp::LoRaConfig cur = *o.lora;
  if (o.args.empty()) return reply_opt(n, o.option, static_cast<std::uint8_t>(cur.antenna_gain));
  if (o.args.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  tp::LoRaConfig next = cur;
  // The byte is taken as signed, so 0xEC means -20. It goes through lora_apply like a retune
  // because the gain counts in the band plan check and the duty budget.
  next.antenna_gain = static_cast<std::int8_t>(o.args[0]);
  const auto applied = n.lora_apply(o.radios, o.iface, cur, next);
  if (!applied.ok()) return n.host_refuse(applied.error());
  reply_opt(n, o.option, o.args[0]);
}

// A setting of the whole node: the interface in the request plays no part, and neither does its
// LoRa record.
void radio_opt_frame_gap(Node& n, const RadioOptArgs& o) {
  if (o.args.empty()) return reply_opt(n, o.option, n.settings().frame_gap ? 1 : 0);
  if (o.args.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (o.args[0] > 1) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  // This refusal reports the store alone; set_frame_gap may already have given the new value to
  // the radio by then.
  if (!n.set_frame_gap(o.radios, o.args[0] == 1)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_opt(n, o.option, n.settings().frame_gap ? 1 : 0);
}

// Multi-SF reception and the receive boost (on, off or automatic).
void radio_opt_boost(Node& n, const RadioOptArgs& o) {
  const bool multi_sf = o.option == tp::RADIO_OPT_MULTI_SF;
  // The radio is asked to read the parameter, and only an answer carrying the same id counts as
  // support. The test stands before the query form, so a radio without the setting refuses reads
  // as well as writes.
  const auto id = multi_sf ? ParamId::LoraMultiSf : ParamId::LoraRxBoost;
  if (o.lora == nullptr || o.radio == nullptr ||
      o.radio->get_param(static_cast<std::uint8_t>(id)).id != static_cast<std::uint8_t>(id)) {
    return n.host_refuse(tp::REFUSE_BAD_VALUE);
  }
  const tp::LoRaConfig cur = *o.lora;
  if (o.args.empty()) {
    if (multi_sf) return reply_opt(n, o.option, cur.multi_sf ? 1 : 0);
    // Automatic is reported as such, not as the on or off the battery rule last chose.
    return reply_opt(n, o.option, cur.rx_boost_auto ? tp::RX_BOOST_AUTO : (cur.rx_boost ? 1 : 0));
  }
  if (o.args.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t v = o.args[0];
  tp::LoRaConfig next = cur;
  if (multi_sf) {
    if (v > 1) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    next.multi_sf = v == 1;
  } else {
    // Beyond 0 and 1 only the automatic value gets through, as the largest one accepted.
    if (v > tp::RX_BOOST_AUTO) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    next.rx_boost_auto = v == tp::RX_BOOST_AUTO;
    // Automatic is settled into on or off at once, so the record always has a definite value for
    // push_lora to compare and send. The present boost state goes in because the battery rule's
    // threshold depends on it.
    next.rx_boost = v == tp::RX_BOOST_AUTO ? auto_boost(n.battery_now(), cur.rx_boost) : v == 1;
  }
  const auto applied = n.lora_apply(o.radios, o.iface, cur, next);
  if (!applied.ok()) return n.host_refuse(applied.error());
  reply_opt(n, o.option, v);
}

// The sweep asked for, when the radio could be asked for it at all.
std::optional<SweepSpec> sweep_spec(std::span<const std::uint8_t> args) {
  SweepSpec sweep;
  // Reads ten bytes without checking, so radio_opt_sweep compares the length first. These two
  // fields are little-endian, unlike the LoRa parameters, which lora_param reads big-endian.
  sweep.start_hz = orvane_core::load_le32(args.data());
  sweep.step_hz = orvane_core::load_le32(args.data() + 4);
  sweep.points = args[8];
  sweep.samples = args[9];
  // Besides the limits on each field, the total work is bounded: every point counts as its samples
  // plus 4, so 20 points of 16 samples come to (16 + 4) * 20 = 400, which must not pass kWorkMax.
  // The limit on points also keeps the results within the array the caller hands to the radio.
  const bool fits = sweep.points >= 1 && sweep.points <= kSweepPoints && sweep.samples >= 1 &&
                    sweep.samples <= SweepWire::kMaxSamples &&
                    (std::uint32_t{sweep.samples} + 4) * sweep.points <= SweepWire::kWorkMax &&
                    sweep.start_hz != 0;
  if (!fits) return std::nullopt;
  return sweep;
}

void radio_opt_sweep(Node& n, const RadioOptArgs& o) {
  if (o.radio == nullptr) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  std::array<SweepPoint, kSweepPoints> points{};
  if (o.args.empty()) {
    // A sweep of nothing tells whether the radio can sweep at all.
    const SenseResult r = o.radio->survey(SweepSpec{}, points);
    return reply_opt(n, o.option, r.ok() ? 1 : 0);
  }
  // kWireLen counts the option byte, which radio_opt has already taken off.
  if (o.args.size() != SweepWire::kWireLen - 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::optional<SweepSpec> sweep = sweep_spec(o.args);
  if (!sweep) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  const SenseResult r = o.radio->survey(*sweep, points);
  // The reply holds option, status and point count, then the points. The array starts as zeros, so
  // a success leaves the status at 0 and a failure leaves the count at 0.
  std::array<std::uint8_t, 3 + kSweepPointLen * kSweepPoints> out{};
  out[0] = o.option;
  std::size_t len = 3;
  std::uint8_t status = 0;
  std::uint8_t count = 0;
  if (!r.ok()) {
    // Shifted up by one because 0 stands for success: error code 0 is sent as 1. The saturating
    // sum keeps code 255 at 255, where a plain one would wrap round to 0 and read as success.
    status = orvane_core::sat_add<std::uint8_t>(r.error().code, 1);
    out[1] = status;
  } else {
    // The radio's own count is capped by the points asked for, which sweep_spec has held to the
    // array size, so the loop below stays inside both arrays.
    count = std::min<std::uint8_t>(sweep->points, r.value());
    out[2] = count;
    for (std::size_t i = 0; i < count; ++i) {
      const tp::SweepPoint wire{points[i].min, points[i].max, points[i].mean, points[i].samples};
      wire.encode(
          std::span<std::uint8_t, kSweepPointLen>(out.data() + 3 + kSweepPointLen * i, kSweepPointLen));
    }
    // Only the filled part is sent: a failed sweep is answered with the three leading bytes alone.
    len += kSweepPointLen * count;
  }
  orvane_log::info("[sense] iface{} {} point(s) from {} Hz, {} Hz apart: status {}", o.iface, count,
                   sweep->start_hz, sweep->step_hz, status);
  n.host_reply(tp::CMD_RADIO_OPT, std::span<const std::uint8_t>(out.data(), len));
}

void radio_opt_census(Node& n, const RadioOptArgs& o) {
  if (o.radio == nullptr) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  if (o.args.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t tries = o.args[0];
  // Zero tries are refused here, so the radio is not asked for an empty census.
  if (tries < 1 || tries > tp::CensusRequest::kMaxTries) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  std::array<CadPair, kCadPairs> pairs{};
  const SenseResult r = o.radio->cad_census(tries, pairs);
  std::array<std::uint8_t, 3 + 2 * kCadPairs> out{};
  out[0] = o.option;
  std::size_t len = 3;
  if (!r.ok()) {
    // The same status rule as for the sweep: 0 is success, anything else the radio's error code
    // plus one.
    out[1] = orvane_core::sat_add<std::uint8_t>(r.error().code, 1);
  } else {
    // Capped by the array size, so a larger count from the radio cannot lead the loop past pairs
    // or out.
    const std::uint8_t count = std::min<std::uint8_t>(r.value(), kCadPairs);
    out[2] = count;
    for (std::size_t i = 0; i < count; ++i) {
      // Pair i takes bytes 3 + 2i and 4 + 2i; pair 1 therefore sits in bytes 5 and 6.
      out[3 + 2 * i] = pairs[i].sf;
      out[4 + 2 * i] = pairs[i].detections;
    }
    len += 2 * std::size_t{count};
  }
  n.host_reply(tp::CMD_RADIO_OPT, std::span<const std::uint8_t>(out.data(), len));
}

}  // namespace

// ---- stored forms ----

std::array<std::uint8_t, kIfaceRecordLen> encode_dect_record(const DectConfig& c) {
  // The fields fill 11 bytes in this order, and the rest of the record stays zero. Stored records
  // depend on the order, so moving or widening a field changes how existing ones must be read.
  std::array<std::uint8_t, kIfaceRecordLen> out{};
  orvane_core::Writer(out)
      .u8(1)
      .be16(c.carrier)
      .be32(c.network_id)
      .u8(c.tx_power)
      .u8(c.mcs)
      .u8(c.greet)
      .u8(c.mode);
  return out;
}

std::array<std::uint8_t, kIfaceRecordLen> encode_ble_record(const BleConfig& c) {
  // Shares the record length of the DECT form but fills only 7 bytes; the remainder stays zero.
  std::array<std::uint8_t, kIfaceRecordLen> out{};
  orvane_core::Writer(out).u8(1).u8(c.phy).i8(c.tx_power).u8(c.mode).be16(c.interval_ms).u8(c.repeats);
  return out;
}

std::array<std::uint8_t, kTcpRecordLen> encode_tcp_record(const TcpConfig& c) {
  std::array<std::uint8_t, kTcpRecordLen> out{};
  // The capped length is both written and used for the copy, so the length byte agrees with the
  // host bytes that follow it and the copy stays inside the host array.
  const std::uint8_t len = std::min<std::uint8_t>(c.host_len, TcpConfig::kHostMax);
  orvane_core::Writer(out).u8(1).be16(c.port).u8(c.mode).u8(len).bytes(std::span(c.host.data(), len));
  return out;
}

// ---- applying a LoRa record ----

orvane_core::Status<std::uint8_t> Node::lora_apply(Radios radios, std::uint64_t iface,
                                                   const tp::LoRaConfig& old_cfg,
                                                   const tp::LoRaConfig& new_cfg) {
  // Refusals come first, then the radio, then the interface's record, and only then the announces,
  // links and duty budget that depend on it. A caller that gets an error can therefore count on
  // the record being unchanged.
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr) return tp::REFUSE_BAD_VALUE;
  const std::int16_t power = new_cfg.radiated_ddbm();

  // The plan is consulted for sub-GHz LoRa only; another LoRa kind goes straight on to the radio.
  // The whole new record is judged, so a change of power or antenna gain can be refused on an
  // unchanged frequency.
  if (f->kind() == static_cast<std::uint8_t>(IfaceKind::LoraSubGhz)) {
    const tp::SrdVerdict v = tp::srd_rule(new_cfg.frequency, new_cfg.bandwidth, power, std::nullopt);
    if (v.is_refused()) {
      // A refusal past the edge of the plan is logged with a dash; for other reasons the slice
      // picks the citation out of the plan.
      const std::string_view citation = v.refused.reason == tp::RefuseReason::PastPlanEdge
                                            ? std::string_view("-")
                                            : tp::band_plan()[v.refused.slice].citation;
      orvane_log::warn("[cfg] iface{} {} Hz, {} Hz wide, {} dBm, {:+} dBd antenna refused: {} ({})", iface,
                       new_cfg.frequency, new_cfg.bandwidth, new_cfg.tx_power,
                       duty::Tenths{new_cfg.antenna_gain}, tp::reason_text(v.refused.reason), citation);
      return tp::REFUSE_BAND_PLAN;
    }
  }

  const bool antenna_changed = old_cfg.antenna_gain != new_cfg.antenna_gain;
  if (iface == 0) {
    RadioPhy* radio = radio_of(radios);
    // push_lora has put the radio's settings back as far as it could, and returning here keeps the
    // interface's record on the old ones too.
    if (!push_lora(radio, old_cfg, new_cfg)) return tp::REFUSE_BAD_VALUE;
    if (antenna_changed && radio != nullptr) {
      // The channel is already changed and the node's record rules the band
      // check and the ledger; a radio that keeps its old gain is given the
      // stored one at the next start.
      (void)radio->set_param(RadioParam::i8(ParamId::LoraAntennaGain, new_cfg.antenna_gain));
    }
  } else if (radio_fields_differ(old_cfg, new_cfg)) {
    // No radio of this pass stands behind another interface.
    return tp::REFUSE_BAD_VALUE;
  }
  if (antenna_changed) {
    orvane_log::info("[cfg] lora antenna {:+}→{:+} dBd", duty::Tenths{old_cfg.antenna_gain},
                     duty::Tenths{new_cfg.antenna_gain});
  }

  // The configuration changes here, while old_cfg is still compared below. Callers must pass a
  // copy: a reference to the interface's own record would now equal new_cfg, and the retune, the
  // link closing and the log lines would be skipped.
  f->set_lora(new_cfg);

  if (channel_changed(old_cfg, new_cfg)) {
    std::uint64_t at = orvane_core::sat_add<std::uint64_t>(platform_->now_ms(), kRetuneAnnounceMs);
    // The remainder spreads the burst over 0 to boot_spread_ms - 1: a tick counter of 12345 and a
    // spread of 5000 add 2345 ms, so the burst falls 4345 ms from now. The lower bound of 1 keeps
    // a spread of 0 from dividing by zero.
    if (relay_policy().boot_spread_ms)
      at = orvane_core::sat_add<std::uint64_t>(
          at,
          announces_.schedule().tick_counter() % std::max<std::uint64_t>(*relay_policy().boot_spread_ms, 1));
    announces_.plan_channel_burst(at);
    const std::uint64_t closed = close_links_on_iface(iface);
    if (closed > 0) {
      orvane_log::info("[cfg] iface{} retuned: closed {} link(s) left on the old channel", iface, closed);
    }
  }
  if (old_cfg.frequency != new_cfg.frequency) {
    orvane_log::info("[cfg] lora freq {}→{}", old_cfg.frequency, new_cfg.frequency);
  }
  // Frequency, bandwidth and radiated power are what the band's budget is derived from, so
  // spreading factor and coding rate do not lead to a retune of the ledger.
  if (old_cfg.frequency != new_cfg.frequency || old_cfg.bandwidth != new_cfg.bandwidth ||
      old_cfg.tx_power != new_cfg.tx_power || antenna_changed) {
    // Taken before retune, so that the log line below appears only when the band's figure really
    // differs.
    const std::uint16_t before = f->duty().own_ledger().budget_permille;
    f->retune(new_cfg);
    // The stored figure is applied after retune, so that it is the one left standing; 0 leaves the
    // budget that retune chose.
    if (new_cfg.duty_permille != 0) {
      // None only on a channel the plan refuses, which stays silent; the
      // figure is kept in the record for a later retune.
      (void)f->set_own_budget(new_cfg.duty_permille);
    } else if (f->duty().own_ledger().budget_permille != before) {
      orvane_log::info("[cfg] iface{} duty budget follows the band: {}‰ of 1 h", iface,
                       f->duty().own_ledger().budget_permille);
    }
  }
  if (old_cfg.bandwidth != new_cfg.bandwidth) {
    orvane_log::info("[cfg] lora bw {}→{}", old_cfg.bandwidth, new_cfg.bandwidth);
  }
  if (old_cfg.spreading_factor != new_cfg.spreading_factor) {
    orvane_log::info("[cfg] lora sf {}→{}", old_cfg.spreading_factor, new_cfg.spreading_factor);
  }
  if (old_cfg.coding_rate != new_cfg.coding_rate) {
    orvane_log::info("[cfg] lora cr {}→{}", old_cfg.coding_rate, new_cfg.coding_rate);
  }
  if (old_cfg.tx_power != new_cfg.tx_power) {
    orvane_log::info("[cfg] lora txpwr {}→{}", old_cfg.tx_power, new_cfg.tx_power);
  }
  return orvane_core::Status<std::uint8_t>::success();
}

// ---- LoRa parameters ----

void Node::lora_param(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                      std::span<const std::uint8_t> payload) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || !f->config().is_lora()) return host_refuse(tp::REFUSE_BAD_VALUE);
  // A copy, which serves as the old side of the comparison in lora_apply after the interface has
  // taken the new record.
  const tp::LoRaConfig cur = f->config().lora;

  if (payload.empty()) {
    if (cmd != tp::CMD_LORA_DUTY) return reply_lora_value(*this, cmd, cur);
    // 0 stands for the band's figure: report what governs the channel now.
    // A channel the plan refuses stays silent whatever figure is stored.
    const duty::DutyBands& d = f->duty();
    const bool refused = d.slot_for(d.channel_hz()) == duty::kRefusedLedger;
    // A stored figure is shown only where it can apply; with 0 stored, or on a refused channel,
    // the ledger's own budget is shown.
    const std::uint16_t shown =
        cur.duty_permille != 0 && !refused ? cur.duty_permille : d.own_ledger().budget_permille;
    return reply_be16(*this, cmd, shown);
  }

  tp::LoRaConfig next = cur;
  const std::uint8_t* p = payload.data();
  // Frequency and bandwidth take four bytes, the duty figure two, the others one. The comparison
  // below must stand before the switch, which reads through p without further checks.
  const std::size_t want = (cmd == tp::CMD_LORA_FREQ || cmd == tp::CMD_LORA_BW) ? 4
                           : cmd == tp::CMD_LORA_DUTY                           ? 2
                                                                                : 1;
  if (payload.size() != want) return host_refuse(tp::REFUSE_BAD_LENGTH);
  switch (cmd) {
    case tp::CMD_LORA_FREQ: next.frequency = orvane_core::load_be32(p); break;
    case tp::CMD_LORA_BW: {
      const std::uint32_t asked = orvane_core::load_be32(p);
      const auto snapped = tp::lora_bandwidth(asked);
      // A recognised bandwidth is replaced by its nominal value; one that is not stays as asked
      // and is left for validate to judge. The reply carries next, so the host sees the value that
      // was really set.
      next.bandwidth = snapped ? snapped->nominal_hz : asked;
      break;
    }
    case tp::CMD_LORA_TXPWR: next.tx_power = static_cast<std::int8_t>(p[0]); break;
    case tp::CMD_LORA_SF: next.spreading_factor = p[0]; break;
    case tp::CMD_LORA_CR: next.coding_rate = p[0]; break;
    case tp::CMD_LORA_DUTY: next.duty_permille = orvane_core::load_be16(p); break;
    default: return host_refuse(tp::REFUSE_BAD_VALUE);
  }
  // Checked before either path below, so a bad value reaches neither the ledger nor the radio.
  if (!next.validate()) return host_refuse(tp::REFUSE_BAD_VALUE);

  if (cmd == tp::CMD_LORA_DUTY) {
    // The figure binds the ledger alone; the radio is not touched.
    const std::uint16_t budget = next.duty_permille != 0
                                     ? next.duty_permille
                                     : duty::derived_permille_for_kind(f->kind(), next.frequency,
                                                                       next.bandwidth, next.radiated_ddbm());
    // On a channel the plan refuses the figure is kept for a later retune,
    // but the host is told the budget that is in force: none.
    const std::uint16_t in_force =
        f->set_own_budget(budget) ? budget : f->duty().own_ledger().budget_permille;
    // The record keeps what was asked, the reply tells what is in force: a host that sends 0 where
    // the band gives 10 ‰ gets 10 back, while 0 stays stored and lets the budget follow later
    // retunes.
    f->set_lora(next);
    orvane_log::info("[cfg] iface{} duty budget {}‰ of 1 h", iface, in_force);
    return reply_be16(*this, cmd, in_force);
  }

  const auto applied = lora_apply(radios, iface, cur, next);
  if (!applied.ok()) return host_refuse(applied.error());
  reply_lora_value(*this, cmd, next);
}

// ---- radio options ----

bool Node::set_frame_gap(Radios radios, bool on) {
  // Looks at the first interface only, whichever one the request named, since that is the one the
  // radio stands behind.
  const std::uint8_t kind0 = ifaces_.first().kind();
  const bool lora0 = kind0 == static_cast<std::uint8_t>(IfaceKind::LoraSubGhz) ||
                     kind0 == static_cast<std::uint8_t>(IfaceKind::Lora24);
  if (lora0) {
    // Best effort, as for the other radio options: the setting is what is
    // stored, and the next start gives it to the radio again.
    if (RadioPhy* radio = radio_of(radios))
      (void)radio->set_param(RadioParam::u8(ParamId::LoraFrameGap, on ? 1 : 0));
  }
  // Stored whatever the kind of the first interface. The result goes back to radio_opt_frame_gap,
  // which turns a failed store into a refusal.
  const bool persisted = settings_.set_frame_gap(on);
  orvane_log::info("[cfg] frame gap {}{}",
                   on ? "on: each LoRa packet is followed by a listen an RN2483 can use" : "off",
                   persisted ? " (persisted)" : " (NOT persisted)");
  return persisted;
}

bool Node::set_duty_enforced(bool on) {
  duty_gate_.end_duty_suspension();
  for (Interface& f : ifaces_.in_use()) f.set_enforce(on);
  const bool persisted = settings_.set_duty_enforced(on);
  if (on) {
    orvane_log::info("[duty] enforcement ON{}", persisted ? " (persisted)" : " (NOT persisted)");
  } else {
    orvane_log::warn("[duty] ENFORCEMENT OFF — this node may transmit past its legal");
    orvane_log::warn("[duty] airtime budget. ERC/REC 70-03 Annex 1 compliance is the");
    orvane_log::warn("[duty] operator's responsibility. Monitoring continues.");
    if (!persisted) orvane_log::warn("[duty] (not persisted — enforcement returns at the next boot)");
  }
  return persisted;
}

// Gathers what the option handlers need and leaves the checks to them. An unknown interface is not
// refused here, because the frame gap works without one; handlers that need a LoRa record or a
// radio test those pointers themselves.
void Node::radio_opt(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t option = payload[0];
  const Interface* f = ifaces_.slot(iface);
  const RadioOptArgs o{radios,
                       iface,
                       option,
                       payload.subspan(1),
                       f != nullptr && f->config().is_lora() ? &f->config().lora : nullptr,
                       radio_of(radios, iface)};
  switch (option) {
    case tp::RADIO_OPT_ANTENNA: return radio_opt_antenna(*this, o);
    case tp::RADIO_OPT_FRAME_GAP: return radio_opt_frame_gap(*this, o);
    case tp::RADIO_OPT_MULTI_SF:
    case tp::RADIO_OPT_RX_BOOST: return radio_opt_boost(*this, o);
    case tp::RADIO_OPT_SWEEP: return radio_opt_sweep(*this, o);
    case tp::RADIO_OPT_CENSUS: return radio_opt_census(*this, o);
    default: return host_refuse(tp::REFUSE_BAD_VALUE);
  }
}

// ---- DECT NR+ and BLE parameters ----

void Node::dect_param(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                      std::span<const std::uint8_t> payload) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || !f->config().is_dect()) return host_refuse(tp::REFUSE_BAD_VALUE);
  // Kept as it was for the log lines at the end, which show the old value beside the new.
  const DectConfig cur = f->config().dect;
  if (payload.empty()) {
    switch (cmd) {
      case tp::CMD_DECT_CARRIER: return reply_be16(*this, cmd, cur.carrier);
      case tp::CMD_DECT_NETID: return reply_be32(*this, cmd, cur.network_id);
      case tp::CMD_DECT_TXPWR: return reply_u8(*this, cmd, cur.tx_power);
      // The MCS command is the default in each switch of this method and falls under the one-byte
      // length below. A new DECT command needs its own case in all of them, or it would be handled
      // as the MCS.
      default: return reply_u8(*this, cmd, cur.mcs);
    }
  }
  const std::size_t want = cmd == tp::CMD_DECT_CARRIER ? 2 : cmd == tp::CMD_DECT_NETID ? 4 : 1;
  if (payload.size() != want) return host_refuse(tp::REFUSE_BAD_LENGTH);
  DectConfig next = cur;
  // Carries the single parameter this command changes, so a failed push has no earlier one to
  // undo.
  RadioParam push;
  switch (cmd) {
    case tp::CMD_DECT_CARRIER:
      next.carrier = orvane_core::load_be16(payload.data());
      push = RadioParam::u16(ParamId::DectCarrier, next.carrier);
      break;
    case tp::CMD_DECT_NETID:
      next.network_id = orvane_core::load_be32(payload.data());
      push = RadioParam::u32(ParamId::DectNetworkId, next.network_id);
      break;
    case tp::CMD_DECT_TXPWR:
      next.tx_power = payload[0];
      push = RadioParam::u8(ParamId::DectTxPower, next.tx_power);
      break;
    default:
      next.mcs = payload[0];
      push = RadioParam::u8(ParamId::DectMcs, next.mcs);
      break;
  }
  // The whole record is judged, not just the field that changed: a value already out of range,
  // such as network id 0, also blocks a change of the transmit power. It can be cured only by a
  // command that sets that very field.
  const bool valid = next.carrier >= 1 && next.carrier <= 65534 && next.network_id != 0 &&
                     next.tx_power <= 12 && next.mcs <= 4 && next.greet <= 1 && next.mode <= 6;
  if (!valid) return host_refuse(tp::REFUSE_BAD_VALUE);
  RadioPhy* radio = radio_of(radios, iface);
  // The radio must take the value before the configuration does, so a refusal leaves the old
  // settings in place; without a radio the change is refused as well.
  if (radio == nullptr || !radio->set_param(push).ok()) return host_refuse(tp::REFUSE_BAD_VALUE);
  // Changes the interface's configuration; conf_save is what encodes it into the platform's store.
  f->set_dect(next);
  switch (cmd) {
    case tp::CMD_DECT_CARRIER:
      orvane_log::info("[cfg] carrier {}→{}", cur.carrier, next.carrier);
      return reply_be16(*this, cmd, next.carrier);
    case tp::CMD_DECT_NETID:
      orvane_log::info("[cfg] netid {:#010x}→{:#010x}", cur.network_id, next.network_id);
      return reply_be32(*this, cmd, next.network_id);
    case tp::CMD_DECT_TXPWR:
      orvane_log::info("[cfg] txpwr {}→{}", cur.tx_power, next.tx_power);
      return reply_u8(*this, cmd, next.tx_power);
    default: orvane_log::info("[cfg] mcs {}→{}", cur.mcs, next.mcs); return reply_u8(*this, cmd, next.mcs);
  }
}

void Node::ble_param(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                     std::span<const std::uint8_t> payload) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || !f->config().is_ble()) return host_refuse(tp::REFUSE_BAD_VALUE);
  const BleConfig cur = f->config().ble;
  if (payload.empty()) {
    switch (cmd) {
      case tp::CMD_BLE_PHY: return reply_u8(*this, cmd, cur.phy);
      case tp::CMD_BLE_TXPWR: return reply_u8(*this, cmd, static_cast<std::uint8_t>(cur.tx_power));
      case tp::CMD_BLE_REPEATS: return reply_u8(*this, cmd, cur.repeats);
      // The interval is the default case here and below, and the one BLE value two bytes wide.
      default: return reply_be16(*this, cmd, cur.interval_ms);
    }
  }
  if (payload.size() != (cmd == tp::CMD_BLE_INTERVAL ? 2u : 1u)) return host_refuse(tp::REFUSE_BAD_LENGTH);
  BleConfig next = cur;
  RadioParam push;
  switch (cmd) {
    case tp::CMD_BLE_PHY:
      next.phy = payload[0];
      push = RadioParam::u8(ParamId::BlePhy, next.phy);
      break;
    case tp::CMD_BLE_TXPWR:
      // Read as signed, so the byte 0xD8 asks for -40 dBm, the lowest power accepted below.
      next.tx_power = static_cast<std::int8_t>(payload[0]);
      push = RadioParam::i8(ParamId::BleTxPower, next.tx_power);
      break;
    case tp::CMD_BLE_REPEATS:
      next.repeats = payload[0];
      push = RadioParam::u8(ParamId::BleRepeats, next.repeats);
      break;
    default:
      next.interval_ms = orvane_core::load_be16(payload.data());
      push = RadioParam::u16(ParamId::BleInterval, next.interval_ms);
      break;
  }
  // An interval of 0 is allowed apart from the range of 20 to 10240 ms: 0 and 20 pass, 10 is
  // refused. As with DECT, the fields this command did not touch are checked too.
  const bool valid = next.phy < 5 && next.tx_power >= -40 && next.tx_power <= 3 && next.mode <= 6 &&
                     next.repeats <= 32 &&
                     (next.interval_ms == 0 || (next.interval_ms >= 20 && next.interval_ms <= 10'240));
  if (!valid) return host_refuse(tp::REFUSE_BAD_VALUE);
  RadioPhy* radio = radio_of(radios, iface);
  // Asked after the range check and before set_ble, so the radio sees only values in range and the
  // configuration only values the radio took.
  if (radio == nullptr || !radio->set_param(push).ok()) return host_refuse(tp::REFUSE_BAD_VALUE);
  f->set_ble(next);
  switch (cmd) {
    case tp::CMD_BLE_PHY:
      orvane_log::info("[cfg] iface{} ble phy {}→{}", iface, cur.phy, next.phy);
      return reply_u8(*this, cmd, next.phy);
    case tp::CMD_BLE_TXPWR:
      orvane_log::info("[cfg] iface{} ble txpwr {}→{} dBm", iface, cur.tx_power, next.tx_power);
      return reply_u8(*this, cmd, static_cast<std::uint8_t>(next.tx_power));
    case tp::CMD_BLE_REPEATS:
      orvane_log::info("[cfg] iface{} ble fragment repeats {}→{}", iface, cur.repeats, next.repeats);
      return reply_u8(*this, cmd, next.repeats);
    default:
      orvane_log::info("[cfg] iface{} ble repeat interval {}→{} ms", iface, cur.interval_ms,
                       next.interval_ms);
      return reply_be16(*this, cmd, next.interval_ms);
  }
}

// ---- mode, TCP peer, greet, save ----

void Node::iface_mode_cmd(std::uint64_t iface, std::span<const std::uint8_t> payload) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || !f->config().known()) return host_refuse(tp::REFUSE_BAD_VALUE);
  if (payload.empty()) return reply_u8(*this, tp::CMD_IFACE_MODE, f->mode());
  if (payload.size() != 1) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t m = payload[0];
  // Mode 0 cannot be set here, although the DECT and BLE checks let a stored 0 pass.
  if (m < 1 || m > 6) return host_refuse(tp::REFUSE_BAD_VALUE);
  // Read before set_mode, since the second log line needs both names.
  const std::uint8_t old = f->mode();
  f->set_mode(m);
  orvane_log::info("[cfg] iface{} mode → {}", iface, mode_name(m));
  orvane_log::info("[cfg] iface{} mode {}→{}", iface, mode_name(old), mode_name(m));
  reply_u8(*this, tp::CMD_IFACE_MODE, m);
}

void Node::tcp_config_cmd(std::uint64_t iface, std::span<const std::uint8_t> payload) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || !f->config().is_tcp()) return host_refuse(tp::REFUSE_BAD_VALUE);
  const TcpConfig& tcp = f->config().tcp;
  if (payload.empty()) {
    // Laid out as a change request is: the port in two big-endian bytes, then the host without a
    // terminator, its length given by the reply's own.
    std::array<std::uint8_t, 2 + TcpConfig::kHostMax> out{};
    orvane_core::store_be16(out.data(), tcp.port);
    // Capped to the room left behind the port in out, in case the stored length is larger.
    const auto host = tcp.host_bytes().first(std::min<std::size_t>(tcp.host_len, TcpConfig::kHostMax));
    std::copy(host.begin(), host.end(), out.begin() + 2);
    return host_reply(tp::CMD_TCP_PEER, std::span<const std::uint8_t>(out.data(), 2 + host.size()));
  }
  // Two bytes are enough: a port followed by an empty host is accepted.
  if (payload.size() < 2 || payload.size() > 2 + TcpConfig::kHostMax)
    return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint16_t port = orvane_core::load_be16(payload.data());
  // Port 0 is refused, and so is a change to a record whose stored mode is above 6.
  if (port == 0 || tcp.mode > 6) return host_refuse(tp::REFUSE_BAD_VALUE);
  const auto host = payload.subspan(2);
  f->set_tcp_peer(port, host);
  // Only the log line depends on valid UTF-8; the host bytes are handed to set_tcp_peer as
  // received, and the reply echoes them.
  const std::string shown =
      orvane_core::valid_utf8(host) ? std::string(host.begin(), host.end()) : "<non-utf8>";
  orvane_log::info("[cfg] iface{} tcp peer → {}:{}", iface, shown, port);
  host_reply(tp::CMD_TCP_PEER, payload);
}

void Node::greet_cmd(std::span<const std::uint8_t> payload) {
  if (payload.size() > 1) return host_refuse(tp::REFUSE_BAD_LENGTH);
  if (payload.empty()) return reply_u8(*this, tp::CMD_GREET, settings().greet ? 1 : 0);
  if (payload[0] > 1) return host_refuse(tp::REFUSE_BAD_VALUE);
  const bool on = payload[0] == 1;
  orvane_log::info("[cfg] greet {}→{}", settings().greet ? 1 : 0, on ? 1 : 0);
  settings_.set_greet(on);
  // The first interface holds a copy of the flag and is updated with the settings, so the two
  // agree. The request's interface is not consulted.
  ifaces_.first().set_greet(on);
  reply_u8(*this, tp::CMD_GREET, on ? 1 : 0);
}

// Writes the configuration as it stands in memory, including changes made since the last save. A
// failed store is refused but leaves those changes in force.
void Node::conf_save(std::uint64_t iface) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || !f->config().known()) return host_refuse(tp::REFUSE_BAD_VALUE);
  const IfaceConfig& cfg = f->config();
  // LoRa, DECT and BLE records share this key kind and are told apart by interface number alone.
  // The TCP record has a key of its own with a fixed 0, whatever interface is saved.
  const KvKey key{KvKind::LoRaConfig, static_cast<std::uint8_t>(iface)};
  PlatformStatus saved;
  switch (cfg.variant) {
    case IfaceConfig::kLora: {
      std::array<std::uint8_t, tp::LoRaConfig::kStoredLen> rec{};
      cfg.lora.encode(rec);
      saved = platform_->kv_save(key, rec);
      break;
    }
    case IfaceConfig::kDect:
      // The greet flag lives in the node settings; the record carries a copy.
      if (iface == 0) f->set_greet(settings().greet);
      // cfg refers to the interface's live configuration, so the flag refreshed just above is
      // already part of the record encoded here.
      saved = platform_->kv_save(key, encode_dect_record(cfg.dect));
      break;
    case IfaceConfig::kBle: saved = platform_->kv_save(key, encode_ble_record(cfg.ble)); break;
    default: saved = platform_->kv_save(KvKey{KvKind::TcpUplink, 0}, encode_tcp_record(cfg.tcp)); break;
  }
  if (!saved.ok()) return host_refuse(tp::REFUSE_STORE_FAILED);
  orvane_log::info("[cfg] saved iface{} to NVS", iface);
  reply_u8(*this, tp::CMD_IFACE_SAVE, 0x00);
}

// ---- the dispatcher's cases ----

namespace host {

// Handlers that may have to push a value pass on the radios of the request. Mode, TCP peer, greet
// and save do without them, because they change or store only what the node itself holds.
void cmd_lora_param(Node& n, const Request& r) { n.lora_param(r.radios, r.iface, r.cmd, r.payload); }
void cmd_dect_param(Node& n, const Request& r) { n.dect_param(r.radios, r.iface, r.cmd, r.payload); }
void cmd_ble_param(Node& n, const Request& r) { n.ble_param(r.radios, r.iface, r.cmd, r.payload); }
void cmd_iface_mode(Node& n, const Request& r) { n.iface_mode_cmd(r.iface, r.payload); }
void cmd_tcp_peer(Node& n, const Request& r) { n.tcp_config_cmd(r.iface, r.payload); }
void cmd_radio_opt(Node& n, const Request& r) { n.radio_opt(r.radios, r.iface, r.payload); }
void cmd_greet(Node& n, const Request& r) { n.greet_cmd(r.payload); }
void cmd_iface_save(Node& n, const Request& r) { n.conf_save(r.iface); }

}  // namespace host

}  // namespace orvane_node
