/*
 * Turns the words after the set command into changes on a node, written over its port. cmd_set has
 * parse_set fill a SetRequest, whose unset optionals mean "leave this alone", so bad words and
 * mixed radio families are refused before the port is asked for. set_on then applies frame gap,
 * BLE, mode and greeting in that order, and ends in set_lora or set_dect when radio parameters
 * were given. Those two read the current settings, merge the request into them and check the
 * result before their first write. persist comes last and asks the node to keep the running
 * config.
 */
#include <algorithm>
#include <array>
#include <limits>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "qvcfg/cli.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

// Touches A to Z alone, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view w) {
  std::string s(w);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Also true for empty text, so a caller that needs a digit tests for that itself: dbm_flag for the
// whole number, parse_antenna_dbi for the part before the dot. The decimals there may be empty.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Res<std::uint16_t> u16_flag(std::string_view w) {
  auto v = parse_num(w);
  if (!v) return v.error();
  // Without this test the cast would wrap: 65537 would turn into 1 and be written as if it had
  // been asked for.
  if (*v > 0xFFFF) return fail("value out of u16 range: {}", w);
  return static_cast<std::uint16_t>(*v);
}

Res<std::int8_t> dbm_flag(std::string_view w) {
  std::string_view digits = w;
  const bool minus = digits.starts_with('-');
  if (minus || digits.starts_with('+')) digits.remove_prefix(1);
  // Three digits at most keep the sum in range; leading zeros are fine.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  // The loop stops one short of the end, so 000 keeps its last 0. For -0012 lead is 2, sig is 12
  // and the result is -12; 1000 still has four digits and is refused.
  const std::string_view sig = digits.substr(lead);
  if (digits.empty() || !all_digits(digits) || sig.size() > 3) {
    return fail("invalid dBm value (want -128..=127): {}", w);
  }
  int v = 0;
  for (char c : sig) v = v * 10 + (c - '0');
  if (minus) v = -v;
  // Three digits can still spell 999, and the range is lopsided, so the test waits until the sign
  // is applied: -128 passes, 128 does not.
  if (v < -128 || v > 127) return fail("invalid dBm value (want -128..=127): {}", w);
  return static_cast<std::int8_t>(v);
}

// Compares the word as typed, without the case folding of on_off_flag, so ON is refused here.
Res<bool> greet_flag(std::string_view w) {
  if (w == "on" || w == "1" || w == "true") return true;
  if (w == "off" || w == "0" || w == "false") return false;
  return fail("greet must be on|off, got '{}'", w);
}

// The flag's name is passed in for the error text, which lets --multi-sf and --frame-gap share
// this parser.
Res<bool> on_off_flag(std::string_view flag, std::string_view w) {
  const std::string v = ascii_lower(w);
  if (v == "on") return true;
  if (v == "off") return false;
  return fail("{} {}: on or off", flag, debug_quote(v));
}

// Yields the protocol's own code, which set_lora puts into its payload as it is. With auto there
// are three states, so a bool would not do.
Res<std::uint8_t> rx_boost_flag(std::string_view w) {
  const std::string v = ascii_lower(w);
  if (v == "on") return proto::RX_BOOST_ON;
  if (v == "off") return proto::RX_BOOST_OFF;
  if (v == "auto") return proto::RX_BOOST_AUTO;
  return fail("--rx-boost {}: on, off or auto", debug_quote(v));
}

// CODED_S8 becomes coded-s8 here. Hyphens stay because ble_phy_from_word compares against words
// that contain them.
std::string ble_phy_normal(std::string_view w) {
  std::string v = ascii_lower(w);
  for (char& c : v) {
    if (c == '_') c = '-';
  }
  return v;
}

// Access-Point, access_point and accesspoint all end up as accesspoint, so the words compared in
// mode_from_word must be written without separators.
std::string mode_normal(std::string_view w) {
  std::string v;
  for (char c : ascii_lower(w)) {
    if (c != '-' && c != '_') v += c;
  }
  return v;
}

// The one preset: the Berlin-Brandenburg channel.
constexpr std::string_view kPresetName = "bb";
constexpr std::string_view kPresetDescription = "Berlin-Brandenburg (BB)";

constexpr std::string_view kMixDectLora =
    "set: cannot mix DECT flags (--carrier/--netid/--txpwr/--mcs) with LoRa flags "
    "(--freq-hz/--bw-hz/--sf/--cr/--txpower-dbm/--duty-permille/--antenna-dbi)";
constexpr std::string_view kMixBle =
    "set: cannot mix BLE flags (--ble-phy/--ble-repeats/--ble-interval-ms) with DECT or LoRa flags";
constexpr std::string_view kNoFlag =
    "set: at least one parameter flag required (DECT: --carrier/--netid/--txpwr/--mcs/LoRa: "
    "--freq-hz/--bw-hz/--sf/--cr/--txpower-dbm/--duty-permille/--antenna-dbi/--multi-sf/--rx-boost; BLE: "
    "--ble-phy/--ble-repeats/--ble-interval-ms; any family: --mode/--greet; node: --frame-gap)";

// The gate for parse_set, whose last branch takes whatever is listed here but has no branch of its
// own as --preset. A flag added here therefore needs a branch there too. The size must match the
// number of entries: a spare slot would be an empty string and would let an empty argument through
// as a flag.
constexpr std::array<std::string_view, 21> kFlags = {
    "--iface",         "--carrier",         "--netid",    "--txpwr",    "--mcs",
    "--freq-hz",       "--bw-hz",           "--sf",       "--cr",       "--txpower-dbm",
    "--duty-permille", "--antenna-dbi",     "--multi-sf", "--rx-boost", "--ble-phy",
    "--ble-repeats",   "--ble-interval-ms", "--mode",     "--greet",    "--frame-gap",
    "--preset"};

// Leaves the field untouched when the value failed to parse and hands the error on. A flag given
// twice simply overwrites the field, so the last one counts.
template <class T>
Done store(std::optional<T>& field, Res<T> value) {
  if (!value) return value.error();
  field = *value;
  return {};
}

}  // namespace

// Works on digits rather than floating point, so decimals stay exact, and returns tenths of a dBd,
// with 0 dBd taken as 2.15 dBi. The text 2.15 gives h 215, d 0 and result 0; 2.16 gives d 1 and is
// rounded up to 1; 14.85 gives d 1270 and 127, the largest value an int8 holds.
Res<std::int8_t> parse_antenna_dbi(std::string_view word) {
  const auto bad = [word] {
    return fail("--antenna-dbi {}: a gain in dBi with at most two decimals, -10.65 to 14.85",
                debug_quote(word));
  };
  std::string_view w = word;
  const bool minus = w.starts_with('-');
  if (minus || w.starts_with('+')) w.remove_prefix(1);
  const auto dot = w.find('.');
  const std::string_view whole = w.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : w.substr(dot + 1);
  // Both 5 and 5. are accepted, since the decimals may be missing or empty, but .5 is refused for
  // want of a digit before the dot. A second sign or dot fails all_digits.
  if (whole.empty() || !all_digits(whole) || frac.size() > 2 || !all_digits(frac)) return bad();
  std::int64_t h = 0;
  // Padding the decimals to two places makes the joined digits a count of hundredths: 3.5 becomes
  // 350 and 3 becomes 300.
  const std::string digits = std::string(whole) + std::string(frac) + std::string(2 - frac.size(), '0');
  for (char c : digits) {
    h = h * 10 + (c - '0');
    // Tested inside the loop because a long run of digits would overflow even 64 bits. The limit
    // is one above the largest int32, so that the smallest int32 can still be reached once the
    // sign is applied.
    if (h > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return bad();
  }
  if (minus) h = -h;
  if (h < std::numeric_limits<std::int32_t>::min() || h > std::numeric_limits<std::int32_t>::max())
    return bad();
  // Hundredths of a dBi to tenths of a dBd, rounded up to a whole tenth.
  const std::int64_t d = h - 215;
  // Integer division cuts toward zero, so each sign needs its own form to round up. For 0 dBi d is
  // -215 and the result -(215 / 10) = -21, that is -2.1 dBd for a true -2.15. The node is thus not
  // told a gain lower than the one given.
  const std::int64_t g = d >= 0 ? (d + 9) / 10 : -((-d) / 10);
  if (g < -128 || g > 127) return bad();
  return static_cast<std::int8_t>(g);
}

// The numbers are the bytes set_on sends with CMD_IFACE_MODE. No word yields 0, although set_dect
// lets a stored mode of 0 pass.
std::optional<std::uint8_t> mode_from_word(std::string_view word) {
  const std::string v = mode_normal(word);
  if (v == "full") return 1;
  if (v == "pointtopoint" || v == "ptp" || v == "p2p") return 2;
  if (v == "accesspoint" || v == "ap") return 3;
  if (v == "roaming") return 4;
  if (v == "boundary") return 5;
  if (v == "gateway" || v == "gw") return 6;
  return std::nullopt;
}

// Numbers above 2 are the coded PHYs, and set_ble relies on that split for its note. A bare
// "coded" means s8.
std::optional<std::uint8_t> ble_phy_from_word(std::string_view word) {
  const std::string v = ble_phy_normal(word);
  if (v == "auto") return 0;
  if (v == "1m" || v == "le1m") return 1;
  if (v == "2m" || v == "le2m") return 2;
  if (v == "s2" || v == "coded-s2") return 3;
  if (v == "s8" || v == "coded-s8" || v == "coded") return 4;
  return std::nullopt;
}

// Reads flag and value in pairs, and the first bad one ends the parse with its error. Flags are
// applied in the order given, which matters for --preset, and the checks across flags wait until
// the loop has seen them all.
Res<SetRequest> parse_set(Words words) {
  const std::vector<std::string> args(words.begin(), words.end());
  SetRequest q;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (std::find(kFlags.begin(), kFlags.end(), flag) == kFlags.end()) return fail("unknown flag '{}'", flag);
    auto value = next(args, i);
    if (!value) return value.error();
    const std::string_view w = *value;

    Done d;
    if (flag == "--iface") {
      d = store(q.iface, parse_u8(w));
    } else if (flag == "--carrier") {
      d = store(q.carrier, u16_flag(w));
    } else if (flag == "--netid") {
      auto v = parse_num(w);
      if (!v) return v.error();
      if (*v > 0xFFFFFFFFu) return fail("netid out of u32 range: {}", w);
      q.netid = static_cast<std::uint32_t>(*v);
    } else if (flag == "--txpwr") {
      d = store(q.txpwr, parse_u8(w));
    } else if (flag == "--mcs") {
      d = store(q.mcs, parse_u8(w));
    } else if (flag == "--freq-hz") {
      d = store(q.freq_hz, parse_u32(w));
    } else if (flag == "--bw-hz") {
      d = store(q.bw_hz, parse_u32(w));
    } else if (flag == "--sf") {
      d = store(q.sf, parse_u8(w));
    } else if (flag == "--cr") {
      d = store(q.cr, parse_u8(w));
    } else if (flag == "--txpower-dbm") {
      d = store(q.txpower_dbm, dbm_flag(w));
    } else if (flag == "--duty-permille") {
      d = store(q.duty_permille, u16_flag(w));
    } else if (flag == "--antenna-dbi") {
      d = store(q.antenna, parse_antenna_dbi(w));
    } else if (flag == "--multi-sf") {
      d = store(q.multi_sf, on_off_flag("--multi-sf", w));
    } else if (flag == "--rx-boost") {
      d = store(q.rx_boost, rx_boost_flag(w));
    } else if (flag == "--ble-phy") {
      const auto phy = ble_phy_from_word(w);
      if (!phy) {
        return fail("unknown --ble-phy {} (auto | 1m | 2m | coded-s2 | coded-s8)",
                    debug_quote(ble_phy_normal(w)));
      }
      q.ble_phy = *phy;
    } else if (flag == "--ble-repeats") {
      d = store(q.ble_repeats, parse_u8(w));
    } else if (flag == "--ble-interval-ms") {
      d = store(q.ble_interval_ms, u16_flag(w));
    } else if (flag == "--mode") {
      const auto mode = mode_from_word(w);
      if (!mode) {
        return fail("invalid mode '{}' (want full|pointtopoint|accesspoint|roaming|boundary|gateway)",
                    mode_normal(w));
      }
      q.mode = *mode;
    } else if (flag == "--greet") {
      d = store(q.greet, greet_flag(w));
    } else if (flag == "--frame-gap") {
      d = store(q.frame_gap, on_off_flag("--frame-gap", w));
    } else {  // --preset
      const std::string v = ascii_lower(w);
      if (v != kPresetName) {
        return fail("set: unknown preset {} — the only one is `bb` ({})", debug_quote(v), kPresetDescription);
      }
      // Fills four fields just as their own flags would, so order decides: "--preset bb --sf 9"
      // ends with sf 9, while "--sf 9 --preset bb" ends with 7. Power, duty and antenna gain are
      // left as they were.
      q.freq_hz = 869'475'000;
      q.bw_hz = 125'000;
      q.sf = 7;
      q.cr = 5;
    }
    // Branches that assign to q themselves leave d as it was created, which counts as success.
    if (!d) return d.error();
  }

  if (q.dect() && q.lora()) return Failure{std::string(kMixDectLora)};
  if (q.ble() && (q.dect() || q.lora())) return Failure{std::string(kMixBle)};
  // Mode, greet and frame gap are tested one by one because they belong to no radio family and are
  // each enough for a run. Stopping here also gives set_on its guarantee that there is something
  // to write.
  if (!q.dect() && !q.lora() && !q.ble() && !q.mode && !q.greet && !q.frame_gap) {
    return Failure{std::string(kNoFlag)};
  }
  return q;
}

// Must follow the writes it is meant to keep. Its error says that the change is already live, so
// that a failed save is not mistaken for a change that never happened.
Done persist(Port& port, IfaceOpt iface) {
  auto r = transact_iface(port, iface, proto::CMD_IFACE_SAVE, {}, proto::CMD_IFACE_SAVE);
  if (!r) {
    return fail("applied to the running config but NOT saved to NVS ({}) — it reverts at reboot",
                r.error().message);
  }
  say("(saved to NVS)\n");
  return {};
}

namespace {

// The gain travels as a two's complement byte, so -21 goes out as 0xEB. current serves the printed
// line alone and is not compared here; set_lora decides when this runs.
Done set_antenna(Port& port, IfaceOpt iface, std::int8_t current, std::int8_t wanted) {
  const std::uint8_t payload[] = {proto::RADIO_OPT_ANTENNA, static_cast<std::uint8_t>(wanted)};
  auto r = transact_iface(port, iface, proto::CMD_RADIO_OPT, payload, proto::CMD_RADIO_OPT);
  if (!r) {
    const std::string& e = r.error().message;
    // Recognises the refusal by words in the error text. If that wording changes, the hint about
    // power is lost and the plain error below is shown instead.
    if (e.find("band plan") != std::string::npos) {
      return fail(
          "antenna: {}\n  (at this power the gain puts the e.r.p. over the channel's ceiling: lower "
          "--txpower-dbm first)",
          e);
    }
    return fail("antenna: {}", e);
  }
  // The first reply byte is skipped and the second taken as the gain in force. A shorter reply
  // still counts as success and the wanted value is shown.
  const auto shown = r->size() >= 2 ? static_cast<std::int8_t>((*r)[1]) : wanted;
  say("antenna : {} → {}\n", antenna_shown(current), antenna_shown(shown));
  return {};
}

// A one-byte write whose reply's first byte is the value now in force.
Res<std::uint8_t> write_u8(Port& port, IfaceOpt iface, std::uint8_t cmd, std::uint8_t v) {
  const std::uint8_t payload[] = {v};
  auto r = transact_iface(port, iface, cmd, payload, cmd);
  if (!r) return r.error();
  // An empty reply counts as agreement, and the value sent is reported as the one in force.
  return r->empty() ? v : (*r)[0];
}

// Applies the LoRa part of a request as one transaction per parameter. The order is fixed: probe
// the optional features, read the current settings, check the merged result, write, then save. An
// error on the way returns before persist, so no save follows the writes already made.
Done set_lora(Port& port, const SetRequest& q) {
  const IfaceOpt iface = q.iface;
  // A payload with the option number and no value asks without setting; the write further down
  // adds a second byte. Probing first means a board without the option is found out before
  // anything has changed.
  if (q.multi_sf) {
    const std::uint8_t ask[] = {proto::RADIO_OPT_MULTI_SF};
    if (!transact_iface(port, iface, proto::CMD_RADIO_OPT, ask, proto::CMD_RADIO_OPT)) {
      return fail("--multi-sf: not this board's option (only an LR2021 radio listens on several SFs)");
    }
  }
  if (q.rx_boost) {
    const std::uint8_t ask[] = {proto::RADIO_OPT_RX_BOOST};
    if (!transact_iface(port, iface, proto::CMD_RADIO_OPT, ask, proto::CMD_RADIO_OPT)) {
      return fail("--rx-boost: not this board's option (only an LR2021 radio has it here)");
    }
  }
  auto current = get_lora_config(port, iface);
  if (!current) return current.error();
  const LoraSettings& c = *current;

  // The node's own check, run here so that nothing is written when it would refuse.
  proto::LoRaConfig merged;
  // Fields that were not asked for come from the node, so the check sees the combination that will
  // be in force. With --sf 9 alone, the new factor is judged together with the present bandwidth,
  // coding rate and power.
  merged.frequency = q.freq_hz.value_or(c.freq_hz);
  merged.bandwidth = q.bw_hz.value_or(c.bw_hz);
  merged.spreading_factor = q.sf.value_or(c.sf);
  merged.coding_rate = q.cr.value_or(c.cr);
  merged.tx_power = q.txpower_dbm.value_or(c.txpower_dbm);
  merged.duty_permille = q.duty_permille.value_or(c.duty_permille);
  merged.option = c.mode;
  if (!merged.validate()) {
    return fail("invalid LoRa config (client-side): bad value (out of range / capability ceiling)");
  }

  if (q.freq_hz) {
    std::uint8_t p[4];
    orvane_core::store_be32(p, *q.freq_hz);
    auto r = transact_iface(port, iface, proto::CMD_LORA_FREQ, p, proto::CMD_LORA_FREQ);
    if (!r) return r.error();
    // load_be32 reads four bytes, so the length has to be tested before the printout. The figure
    // shown is the one the node answered, not the one sent.
    if (r->size() < 4) return fail("freq ack too short");
    say("freq    : {} Hz → {} Hz\n", c.freq_hz, orvane_core::load_be32(r->data()));
  }
  if (q.bw_hz) {
    std::uint8_t p[4];
    orvane_core::store_be32(p, *q.bw_hz);
    auto r = transact_iface(port, iface, proto::CMD_LORA_BW, p, proto::CMD_LORA_BW);
    if (!r) return r.error();
    if (r->size() < 4) return fail("bandwidth ack too short");
    say("bw      : {} Hz → {} Hz\n", c.bw_hz, orvane_core::load_be32(r->data()));
  }
  if (q.sf) {
    auto v = write_u8(port, iface, proto::CMD_LORA_SF, *q.sf);
    if (!v) return v.error();
    say("sf      : {} → {}\n", c.sf, *v);
  }
  if (q.cr) {
    auto v = write_u8(port, iface, proto::CMD_LORA_CR, *q.cr);
    if (!v) return v.error();
    say("cr      : 4/{} → 4/{}\n", c.cr, *v);
  }
  // A gain that goes down before the power goes up, and up only after, so
  // the radiated power never passes through a figure the plan refuses.
  if (q.antenna && *q.antenna < c.antenna) {
    if (auto d = set_antenna(port, iface, c.antenna, *q.antenna); !d) return d;
  }
  if (q.txpower_dbm) {
    // Negative powers go out as two's complement, -5 as 0xFB, and the reply is cast back to a
    // signed value before printing.
    auto v = write_u8(port, iface, proto::CMD_LORA_TXPWR, static_cast<std::uint8_t>(*q.txpower_dbm));
    if (!v) return v.error();
    say("txpower : {} dBm → {} dBm\n", c.txpower_dbm, static_cast<std::int8_t>(*v));
  }
  // Equality belongs to this half, so the two tests split all cases between them and a requested
  // gain is written once, even when it is the present one.
  if (q.antenna && *q.antenna >= c.antenna) {
    if (auto d = set_antenna(port, iface, c.antenna, *q.antenna); !d) return d;
  }
  if (q.duty_permille) {
    std::uint8_t p[2];
    orvane_core::store_be16(p, *q.duty_permille);
    auto r = transact_iface(port, iface, proto::CMD_LORA_DUTY, p, proto::CMD_LORA_DUTY);
    if (!r) return r.error();
    const std::uint16_t now = r->size() >= 2 ? orvane_core::load_be16(r->data()) : *q.duty_permille;
    // Permille to percent with one decimal, without floating point: 15 prints as 1.5%.
    say("duty    : {}‰ → {}‰ ({}.{}% of each hour)\n", c.duty_permille, now, now / 10, now % 10);
  }
  if (q.multi_sf) {
    const std::uint8_t v = *q.multi_sf ? 1 : 0;
    const std::uint8_t p[] = {proto::RADIO_OPT_MULTI_SF, v};
    auto r = transact_iface(port, iface, proto::CMD_RADIO_OPT, p, proto::CMD_RADIO_OPT);
    if (!r) return fail("multi-SF: {}", r.error().message);
    const std::uint8_t now = r->size() >= 2 ? (*r)[1] : v;
    say("multi-SF: {} → {}\n", multi_sf_text(c.multi_sf), multi_sf_text(now == 1));
  }
  if (q.rx_boost) {
    const std::uint8_t p[] = {proto::RADIO_OPT_RX_BOOST, *q.rx_boost};
    auto r = transact_iface(port, iface, proto::CMD_RADIO_OPT, p, proto::CMD_RADIO_OPT);
    if (!r) return fail("rx boost: {}", r.error().message);
    // The old state comes as two flags and is folded into one code for rx_boost_text. Auto is
    // tested first and so wins over the on flag.
    const std::uint8_t old = c.rx_boost_auto ? proto::RX_BOOST_AUTO
                             : c.rx_boost_on ? proto::RX_BOOST_ON
                                             : proto::RX_BOOST_OFF;
    const std::uint8_t now = r->size() >= 2 ? (*r)[1] : *q.rx_boost;
    say("rx boost: {} → {}\n", rx_boost_text(old), rx_boost_text(now));
  }
  return persist(port, iface);
}

// Same plan as set_lora: read, merge, check, write, save. The greeting is merged for the check
// alone, since set_on has already written it by the time this runs.
Done set_dect(Port& port, const SetRequest& q) {
  const IfaceOpt iface = q.iface;
  auto current = get_config(port, iface);
  if (!current) return current.error();
  const DectSettings& c = *current;
  const std::uint16_t carrier = q.carrier.value_or(c.carrier);
  const std::uint32_t netid = q.netid.value_or(c.netid);
  const std::uint8_t txpwr = q.txpwr.value_or(c.txpwr);
  const std::uint8_t mcs = q.mcs.value_or(c.mcs);
  const std::uint8_t greet = q.greet ? (*q.greet ? 1 : 0) : c.greet;
  // Tests the merged values, so a stored one can block the run too: on a node whose netid is 0,
  // --mcs 2 is refused unless --netid comes with it.
  if (carrier == 0 || carrier == 0xFFFF || netid == 0 || txpwr > 12 || mcs > 4 || greet > 1 || c.mode > 6) {
    return fail("invalid config (client-side): bad value (out of range / capability ceiling)");
  }
  if (q.carrier) {
    std::uint8_t p[2];
    orvane_core::store_be16(p, *q.carrier);
    auto r = transact_iface(port, iface, proto::CMD_DECT_CARRIER, p, proto::CMD_DECT_CARRIER);
    if (!r) return r.error();
    if (r->size() < 2) return fail("carrier ack too short");
    say("carrier : {} → {}\n", c.carrier, orvane_core::load_be16(r->data()));
  }
  if (q.netid) {
    std::uint8_t p[4];
    orvane_core::store_be32(p, *q.netid);
    auto r = transact_iface(port, iface, proto::CMD_DECT_NETID, p, proto::CMD_DECT_NETID);
    if (!r) return r.error();
    if (r->size() < 4) return fail("netid ack too short");
    say("netid   : 0x{:08x} → 0x{:08x}\n", c.netid, orvane_core::load_be32(r->data()));
  }
  if (q.txpwr) {
    auto v = write_u8(port, iface, proto::CMD_DECT_TXPWR, *q.txpwr);
    if (!v) return v.error();
    say("txpwr   : {} → {}\n", c.txpwr, *v);
  }
  if (q.mcs) {
    auto v = write_u8(port, iface, proto::CMD_DECT_MCS, *q.mcs);
    if (!v) return v.error();
    say("mcs     : {} → {}\n", c.mcs, *v);
  }
  return persist(port, iface);
}

// Each setting is read with an empty payload and then written with the same command, since no
// combined BLE config is fetched here. There is no range check on this side beyond what parsing
// did, so refusing a value is up to the node.
Done set_ble(Port& port, const SetRequest& q) {
  const IfaceOpt iface = q.iface;
  if (q.ble_phy) {
    auto old = transact_iface(port, iface, proto::CMD_BLE_PHY, {}, proto::CMD_BLE_PHY);
    if (!old) return old.error();
    const std::uint8_t p[] = {*q.ble_phy};
    auto r = transact_iface(port, iface, proto::CMD_BLE_PHY, p, proto::CMD_BLE_PHY);
    if (!r) return r.error();
    if (r->empty()) return fail("phy ack empty");
    const std::uint8_t now = (*r)[0];
    // An empty answer to the read is shown as PHY 0. It affects the old half of the printout and
    // nothing else.
    say("ble phy     : {} → {}\n", ble_phy_name(old->empty() ? 0 : (*old)[0]), ble_phy_name(now));
    if (now > 2) {
      note(
          "note: on a coded PHY no ordinary computer or phone can hear this node, and both ends of the "
          "link have to be set the same way\n");
    }
  }
  if (q.ble_repeats) {
    auto old = transact_iface(port, iface, proto::CMD_BLE_REPEATS, {}, proto::CMD_BLE_REPEATS);
    if (!old) return old.error();
    const std::uint8_t p[] = {*q.ble_repeats};
    auto r = transact_iface(port, iface, proto::CMD_BLE_REPEATS, p, proto::CMD_BLE_REPEATS);
    if (!r) return r.error();
    if (r->empty()) return fail("repeats ack empty");
    say("ble repeats : {} → {} (per fragment)\n", repeats_str(old->empty() ? 0 : (*old)[0]),
        repeats_str((*r)[0]));
  }
  if (q.ble_interval_ms) {
    auto old = transact_iface(port, iface, proto::CMD_BLE_INTERVAL, {}, proto::CMD_BLE_INTERVAL);
    if (!old) return old.error();
    std::uint8_t p[2];
    orvane_core::store_be16(p, *q.ble_interval_ms);
    auto r = transact_iface(port, iface, proto::CMD_BLE_INTERVAL, p, proto::CMD_BLE_INTERVAL);
    if (!r) return r.error();
    say("ble interval: {} → {} (between repeats)\n", interval_str(*old), interval_str(*r));
  }
  return persist(port, iface);
}

}  // namespace

// Runs the parts of a request in a fixed order and returns as soon as nothing is left to do. Mode
// and greet skip their own save when DECT or LoRa flags are present, because set_dect or set_lora
// saves at the end for all of them. set_ble saves for itself, so a mode or greeting after it needs
// a save of its own.
Done set_on(Port& port, const SetRequest& q) {
  const IfaceOpt iface = q.iface;
  const bool family = q.dect() || q.lora();

  if (q.frame_gap) {
    const std::uint8_t v = *q.frame_gap ? 1 : 0;
    const std::uint8_t p[] = {proto::RADIO_OPT_FRAME_GAP, v};
    auto r = transact_iface(port, iface, proto::CMD_RADIO_OPT, p, proto::CMD_RADIO_OPT);
    if (!r) return r.error();
    const std::uint8_t now = r->size() >= 2 ? (*r)[1] : v;
    say("frame gap: → {} (every LoRa interface of the node; saved)\n", frame_gap_text(now));
    // The node stores this switch itself.
    if (!family && !q.ble() && !q.mode && !q.greet) return {};
  }

  if (q.ble()) {
    if (auto d = set_ble(port, q); !d) return d;
    if (!q.mode && !q.greet) return {};
  }

  if (q.mode) {
    auto old = transact_iface(port, iface, proto::CMD_IFACE_MODE, {}, proto::CMD_IFACE_MODE);
    if (!old) return old.error();
    const std::uint8_t p[] = {*q.mode};
    auto r = transact_iface(port, iface, proto::CMD_IFACE_MODE, p, proto::CMD_IFACE_MODE);
    if (!r) return r.error();
    if (r->empty()) return fail("mode ack empty");
    const std::uint8_t now = (*r)[0];
    say("mode    : {} → {} (paths now expire after {})\n", old->empty() ? "unset" : mode_name((*old)[0]),
        mode_name(now), mode_expiry(now));
    // With a greeting or radio flags still to come, the save is left to the later step.
    if (!q.greet && !family) return persist(port, iface);
  }

  if (q.greet) {
    const std::uint8_t g = *q.greet ? 1 : 0;
    auto shown = write_u8(port, iface, proto::CMD_GREET, g);
    if (!shown) return shown.error();
    say("greet   : → {}\n", greet_str(*shown));
    bool reverts = false;
    // Looks at interface 0 whatever --iface says, because that is where the greeting is stored. If
    // the list cannot be read, reverts stays false and the save is tried as usual.
    if (auto list = get_iface_list(port); list && !list->empty() && is_lora_kind((*list)[0].kind)) {
      note(
          "note: greet cannot persist on this board (it rides the DECT interface-0 blob) — it reverts to off "
          "at reboot\n");
      reverts = true;
    }
    if (!family) {
      // A save would keep nothing of the greeting here; only a mode changed
      // in this run is worth one.
      if (reverts && !q.mode) return {};
      return persist(port, iface);
    }
  }

  // Reached with DECT or LoRa flags set, as the steps above return in the other cases. The list is
  // fetched to match the flags against the kind of interface. A DECT request without --iface skips
  // this, while a LoRa one without it is checked against interface 0.
  if (q.lora() || iface) {
    auto list = get_iface_list(port);
    if (!list) return list.error();
    const std::uint8_t n = iface.value_or(0);
    if (n >= list->size())
      return fail("iface {} out of range (device reports {} interfaces)", n, list->size());
    const Iface& entry = (*list)[n];
    // A dormant interface gets a note rather than an error, and the writes go ahead.
    if (!entry.live()) note("note: iface {} is dormant; the config applies when its band is live\n", n);
    if (q.lora() && !is_lora_kind(entry.kind)) {
      return fail("iface {} is {} — LoRa flags don't apply (run `qvcfg ifaces` to enumerate)", n,
                  iface_kind_name(entry.kind));
    }
    if (q.dect() && is_lora_kind(entry.kind)) {
      return fail("iface {} is {} — DECT flags don't apply (run `qvcfg ifaces` to enumerate)", n,
                  iface_kind_name(entry.kind));
    }
  }
  if (q.lora()) return set_lora(port, q);
  // No test is needed: parse_set refuses an empty request, and the returns above have dealt with
  // those that hold no radio flags.
  return set_dect(port, q);
}

Done cmd_set(const std::string& port, Words rest) {
  auto req = parse_set(rest);
  if (!req) return req.error();
  const SetRequest q = *req;
  // The lambda holds q by reference, so it has to run before cmd_set returns.
  return with_port(port, [&q](Port& p) { return set_on(p, q); });
}

}  // namespace qvcfg
