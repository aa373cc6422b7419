/*
 * Reads the settings of one interface and prints them in the layout for its kind: LoRa, BLE or
 * DECT. get_on picks the layout from the interface list, and the readers then fetch one setting
 * per request and stop at the first required one that fails. get_config and get_lora_config fill a
 * whole struct before their print functions write a line, so an error there leaves no partial
 * listing. The LoRa radio options are the exception: a board may lack them, and a failed read only
 * keeps a default or drops a line.
 */
#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

// One radio option read; any failure or short reply is simply nothing.
std::optional<std::uint8_t> option_value(Port& port, IfaceOpt iface, std::uint8_t option) {
  const std::uint8_t ask[] = {option};
  auto r = transact_iface(port, iface, proto::CMD_RADIO_OPT, ask, proto::CMD_RADIO_OPT);
  // The value is the second byte, so a one-byte reply holds none.
  if (!r || r->size() < 2) return std::nullopt;
  return (*r)[1];
}

}  // namespace

// Gain is counted over a dipole, so zero means the dipole itself, which is 2.15 dBi.
std::string antenna_shown(std::int8_t g) {
  if (g == 0) return fmt::format("a dipole (+0.0 dBd, {:.2f} dBi)", 2.15);
  return antenna_text(g);
}

std::string_view multi_sf_text(bool on) {
  return on ? "on (also hears the faster SFs on the channel, down to SF5; sends at its own)"
            : "off (hears its own SF only)";
}

// Any value other than the two named constants reads as off.
std::string_view rx_boost_text(std::uint8_t v) {
  if (v == proto::RX_BOOST_ON) return "on (about 1 dB more sensitive, 1.16 mA more while listening)";
  if (v == proto::RX_BOOST_AUTO) return "auto (on while the battery can afford it, and without one)";
  return "off";
}

std::string_view frame_gap_text(std::uint8_t v) {
  return v == 1 ? "on (each packet is followed by a listen long enough for an RN2483)"
                : "off (packets back to back, as stock Tarvik)";
}

Res<DectSettings> get_config(Port& port, IfaceOpt iface) {
  DectSettings s;
  auto carrier = transact_iface(port, iface, proto::CMD_DECT_CARRIER, {}, proto::CMD_DECT_CARRIER);
  if (!carrier) return carrier.error();
  if (carrier->size() < 2) return fail("carrier reply too short");
  // Multi-byte values arrive big-endian: the bytes 06 8C are carrier 1676.
  s.carrier = orvane_core::load_be16(carrier->data());

  auto netid = transact_iface(port, iface, proto::CMD_DECT_NETID, {}, proto::CMD_DECT_NETID);
  if (!netid) return netid.error();
  if (netid->size() < 4) return fail("netid reply too short");
  s.netid = orvane_core::load_be32(netid->data());

  // These settings differ only in command, target and message, so one loop serves them all. The
  // pointers lead into s, which must stay in place until the loop is done.
  const struct {
    std::uint8_t cmd;
    std::uint8_t* field;
    const char* empty;
  } bytes[] = {
      {proto::CMD_DECT_TXPWR, &s.txpwr, "txpwr reply empty"},
      {proto::CMD_DECT_MCS, &s.mcs, "mcs reply empty"},
      {proto::CMD_GREET, &s.greet, "greet reply empty"},
      {proto::CMD_IFACE_MODE, &s.mode, "iface mode reply empty"},
  };
  for (const auto& b : bytes) {
    auto r = transact_iface(port, iface, b.cmd, {}, b.cmd);
    if (!r) return r.error();
    if (r->empty()) return Failure{b.empty};
    *b.field = (*r)[0];
  }
  return s;
}

Done print_dect_config(Port& port, IfaceOpt iface) {
  auto s = get_config(port, iface);
  if (!s) return s.error();
  say("carrier : {}\n", s->carrier);
  say("netid   : 0x{:08x}\n", s->netid);
  say("txpwr   : {}\n", s->txpwr);
  say("mcs     : {}\n", s->mcs);
  say("greet   : {}\n", greet_str(s->greet));
  say("mode    : {} (paths expire after {})\n", mode_name(s->mode), mode_expiry(s->mode));
  return {};
}

// Also feeds the config listing and the band line of the duty report. Making another setting
// required here would cost both of them their LoRa lines on a board that cannot answer it.
Res<LoraSettings> get_lora_config(Port& port, IfaceOpt iface) {
  LoraSettings s;
  auto freq = transact_iface(port, iface, proto::CMD_LORA_FREQ, {}, proto::CMD_LORA_FREQ);
  if (!freq) return freq.error();
  if (freq->size() < 4) return fail("freq reply too short");
  s.freq_hz = orvane_core::load_be32(freq->data());

  auto bw = transact_iface(port, iface, proto::CMD_LORA_BW, {}, proto::CMD_LORA_BW);
  if (!bw) return bw.error();
  if (bw->size() < 4) return fail("bandwidth reply too short");
  s.bw_hz = orvane_core::load_be32(bw->data());

  const struct {
    std::uint8_t cmd;
    std::uint8_t* field;
    const char* empty;
  } bytes[] = {
      {proto::CMD_LORA_SF, &s.sf, "sf reply empty"},
      {proto::CMD_LORA_CR, &s.cr, "cr reply empty"},
  };
  for (const auto& b : bytes) {
    auto r = transact_iface(port, iface, b.cmd, {}, b.cmd);
    if (!r) return r.error();
    if (r->empty()) return Failure{b.empty};
    *b.field = (*r)[0];
  }

  auto power = transact_iface(port, iface, proto::CMD_LORA_TXPWR, {}, proto::CMD_LORA_TXPWR);
  if (!power) return power.error();
  if (power->empty()) return fail("txpower reply empty");
  // Sent as a signed byte: 0xF7 is -9 dBm, not 247.
  s.txpower_dbm = static_cast<std::int8_t>((*power)[0]);

  auto mode = transact_iface(port, iface, proto::CMD_IFACE_MODE, {}, proto::CMD_IFACE_MODE);
  if (!mode) return mode.error();
  if (mode->empty()) return fail("iface mode reply empty");
  s.mode = (*mode)[0];

  auto duty = transact_iface(port, iface, proto::CMD_LORA_DUTY, {}, proto::CMD_LORA_DUTY);
  if (!duty) return duty.error();
  // A failed duty request ends the read, but a reply shorter than two bytes is accepted and counts
  // as 0.
  s.duty_permille = duty->size() >= 2 ? orvane_core::load_be16(duty->data()) : 0;

  // Options a board may not have; without them the defaults stand.
  s.antenna = static_cast<std::int8_t>(option_value(port, iface, proto::RADIO_OPT_ANTENNA).value_or(0));
  // An empty optional never equals 1, so a board without the option gives false here.
  s.multi_sf = option_value(port, iface, proto::RADIO_OPT_MULTI_SF) == 1;
  // Read once and split into two flags. Both are false when the boost is off and also when the
  // board did not answer.
  const auto boost = option_value(port, iface, proto::RADIO_OPT_RX_BOOST);
  s.rx_boost_on = boost == proto::RX_BOOST_ON;
  s.rx_boost_auto = boost == proto::RX_BOOST_AUTO;
  return s;
}

Done print_lora_config(Port& port, IfaceOpt iface) {
  auto s = get_lora_config(port, iface);
  if (!s) return s.error();
  say("freq    : {} Hz\n", s->freq_hz);
  say("bw      : {} Hz\n", s->bw_hz);
  say("sf      : {}\n", s->sf);
  say("cr      : 4/{}\n", s->cr);
  say("txpower : {} dBm\n", s->txpower_dbm);
  say("antenna : {}\n", antenna_shown(s->antenna));
  // The gain is in tenths of a dB and can be negative: 14 dBm with a gain of -15 gives 12.5 dBm.
  say("e.r.p.  : {:.1f} dBm\n", s->txpower_dbm + s->antenna / 10.0);

  // Each line only when the board answers for that option.
  for (const std::uint8_t option :
       {proto::RADIO_OPT_MULTI_SF, proto::RADIO_OPT_RX_BOOST, proto::RADIO_OPT_FRAME_GAP}) {
    // Asked of the board again, because in s a missing option looks the same as one that is
    // switched off.
    const std::uint8_t ask[] = {option};
    auto r = transact_iface(port, iface, proto::CMD_RADIO_OPT, ask, proto::CMD_RADIO_OPT);
    if (!r) continue;
    // Only a failed request skips the line. A reply too short to hold a value still gets one,
    // worded as if the value were 0.
    const std::optional<std::uint8_t> v = r->size() >= 2 ? std::optional((*r)[1]) : std::nullopt;
    if (option == proto::RADIO_OPT_MULTI_SF) say("multi-SF: {}\n", multi_sf_text(v == 1));
    if (option == proto::RADIO_OPT_RX_BOOST) say("rx boost: {}\n", rx_boost_text(v.value_or(0)));
    if (option == proto::RADIO_OPT_FRAME_GAP) say("frame gap: {}\n", frame_gap_text(v.value_or(0)));
  }
  say("mode    : {} (paths expire after {})\n", mode_name(s->mode), mode_expiry(s->mode));
  return {};
}

// All five requests are made before the first line is printed, so a failed one leaves no partial
// listing. Empty replies are checked later, each just before its value is used, so one of those
// ends the listing after the lines already written.
Done print_ble_config(Port& port, std::uint8_t iface) {
  Bytes replies[5];
  // The order must match the indexes of the named references below; a command inserted in the
  // middle would shift the replies after it.
  const std::uint8_t cmds[5] = {proto::CMD_BLE_PHY, proto::CMD_BLE_TXPWR, proto::CMD_IFACE_MODE,
                                proto::CMD_BLE_REPEATS, proto::CMD_BLE_INTERVAL};
  for (std::size_t i = 0; i < 5; ++i) {
    auto r = transact_iface(port, iface, cmds[i], {}, cmds[i]);
    if (!r) return r.error();
    replies[i] = std::move(*r);
  }
  const Bytes& phy = replies[0];
  const Bytes& power = replies[1];
  const Bytes& mode = replies[2];
  const Bytes& repeats = replies[3];
  const Bytes& interval = replies[4];
  if (phy.empty()) return fail("empty phy reply");
  say("phy     : {}\n", ble_phy_name(phy[0]));
  if (power.empty()) return fail("empty txpower reply");
  say("txpower : {} dBm\n", static_cast<std::int8_t>(power[0]));
  if (repeats.empty()) return fail("empty repeats reply");
  say("repeats : {} (per fragment)\n", repeats_str(repeats[0]));
  // interval_str takes the whole reply instead of one byte, and an empty one is not refused here.
  say("interval: {} (between repeats)\n", interval_str(interval));
  if (mode.empty()) return fail("empty mode reply");
  say("mode    : {} (paths expire after {})\n", mode_name(mode[0]), mode_expiry(mode[0]));
  return {};
}

// Without an interface number the requests carry none either, and the list serves only to choose
// the layout: if it cannot be read or is empty, the DECT one is used. With a number the list is
// required, since both the range check and the kind depend on it.
Done get_on(Port& port, IfaceOpt iface) {
  auto list = get_iface_list(port);
  if (!iface) {
    if (list && !list->empty() && is_lora_kind((*list)[0].kind)) return print_lora_config(port, std::nullopt);
    return print_dect_config(port, std::nullopt);
  }
  if (!list) return list.error();
  const std::uint8_t n = *iface;
  // Numbers start at 0, so with two interfaces the highest accepted is 1. This check has to come
  // before the lookup below.
  if (n >= list->size()) return fail("iface {} out of range (device reports {} interfaces)", n, list->size());
  const Iface& entry = (*list)[n];
  // A dormant interface still answers for its settings, so this is a note and not an error.
  if (!entry.live()) note("note: iface {} is dormant (config shown is what it will use)\n", n);
  if (is_lora_kind(entry.kind)) return print_lora_config(port, n);
  if (entry.kind == kKindBle) return print_ble_config(port, n);
  return print_dect_config(port, n);
}

// The interface stays optional instead of defaulting to 0, because get_on treats a missing number
// differently from interface 0.
Done cmd_get(const std::string& port, Words rest) {
  auto iface = parse_iface_flag(rest);
  if (!iface) return iface.error();
  const IfaceOpt n = *iface;
  return with_port(port, [n](Port& p) { return get_on(p, n); });
}

}  // namespace qvcfg
