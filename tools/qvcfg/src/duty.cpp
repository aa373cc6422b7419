/*
 * Switches a node's duty-cycle gate, reports how much of its airtime budget one interface has
 * used, and prints the band plan. cmd_duty answers the word "bands" without using the port;
 * otherwise it separates the interface from the other words and hands both to duty_on, which sends
 * a gate change, if one was asked for, and then runs show_duty. show_duty prints as many lines as
 * the length of the reply supports and closes with the verdict of srd_rule on the interface's LoRa
 * settings. Plan powers are in tenths of a dBm and duty is in permille, so both are scaled for
 * display.
 */
#include <string_view>

#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/survey.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

// Payloads of CMD_DUTY_GATE, and the state it answers while suspended.
constexpr std::uint8_t kGateOff = 0;
constexpr std::uint8_t kGateOn = 1;
constexpr std::uint8_t kGateSuspend = 2;
constexpr std::uint8_t kGateClear = 3;

struct GateWord {
  std::string_view word;
  std::uint8_t payload;
};
constexpr GateWord kGateWords[] = {
    {"on", kGateOn}, {"off", kGateOff}, {"suspend", kGateSuspend}, {"clear", kGateClear}};

double mhz(std::uint64_t hz) { return static_cast<double>(hz) / 1e6; }

// A millisecond count as seconds with three decimals.
std::string seconds(std::uint64_t ms) { return fmt::format("{}.{:03}", ms / 1000, ms % 1000); }

// Dividing by 10 turns permille into percent: 25 permille is 2.5%. Any access value other than 0
// and 1 gets the last wording.
std::string access_text(const proto::Allowance& a) {
  const std::string duty = shortest(a.duty_permille / 10.0);
  switch (a.access) {
    case 0: return "no duty limit";
    case 1: return fmt::format("{}% duty", duty);
    default: return fmt::format("{}% duty or polite access", duty);
  }
}

// A slice without allowances is one that nodes may not use. Otherwise each allowance adds its
// power ceiling and access, so a power_ddbm of 140 prints as ≤14.0 dBm; a max_bandwidth of 0 adds
// no bandwidth term.
std::string terms(const proto::Slice& s) {
  if (s.allowances.empty()) return "not for nodes: allocated to alarms";
  std::string out;
  for (const proto::Allowance& a : s.allowances) {
    if (!out.empty()) out += "; ";
    out += fmt::format("≤{:.1f} dBm: {}", a.power_ddbm / 10.0, access_text(a));
    if (a.max_bandwidth != 0) out += fmt::format(", ≤{} kHz", a.max_bandwidth / 1000);
  }
  return out;
}

// Both indexes are included and must lie inside band_plan(), so (0, 0) prints a single row.
void print_slices(std::size_t first, std::size_t last) {
  const auto& plan = proto::band_plan();
  say("\n  {:<13} {:>11}  {:>11}  terms (e.r.p.: access)\n", "band", "from (MHz)", "to (MHz)");
  for (std::size_t i = first; i <= last; ++i) {
    const proto::Slice& s = plan[i];
    say("  {:<13} {:>11.3f}  {:>11.3f}  {}\n", s.name, mhz(s.low_hz), mhz(s.high_hz), terms(s));
  }
  say("\n");
}

// Also false when the list cannot be read or has no entry for iface, so the dormant mark appears
// only when the node itself reported that state.
bool dormant(Port& port, std::uint8_t iface) {
  auto list = get_iface_list(port);
  return list && iface < list->size() && !(*list)[iface].live();
}

// The enforcement line's words when the ledger says the gate is not on.
std::string_view gate_off_text(Port& port) {
  // Sent without a payload, the command asks for the state instead of setting it. If the answer
  // fails or is empty, the plain "OFF" still holds, because the caller comes here only when the
  // ledger says the gate is not enforced.
  auto r = transact(port, proto::CMD_DUTY_GATE, {}, proto::CMD_DUTY_GATE);
  if (r && !r->empty() && (*r)[0] == kGateSuspend)
    return "OFF until the next boot (suspended; nothing saved)";
  return "OFF";
}

void print_band_line(Port& port, std::string_view port_name, std::uint8_t iface) {
  auto lora = get_lora_config(port, iface);
  // This line is an extra: when the settings cannot be read or no frequency is set, it is dropped
  // and the duty report still succeeds.
  if (!lora || lora->freq_hz == 0) return;
  const std::int8_t power = lora->txpower_dbm;
  const std::int8_t gain = lora->antenna;
  // The output power is in whole dBm and the antenna gain in tenths of a dB over a dipole, so the
  // power is scaled by ten before the two are added: 14 dBm with a gain of 20 gives 160, shown as
  // 16.0 dBm e.r.p.
  const auto erp = static_cast<std::int16_t>(power * 10 + gain);
  const std::string erp_text =
      gain == 0 ? fmt::format("{} dBm", power)
                : fmt::format("{:.1f} dBm e.r.p. ({} dBm, {})", erp / 10.0, power, antenna_text(gain));
  const double f = mhz(lora->freq_hz);
  const proto::SrdVerdict v = proto::srd_rule(lora->freq_hz, lora->bw_hz, erp, std::nullopt);
  switch (v.kind) {
    case proto::SrdVerdict::Kind::Allowed: {
      const proto::Slice& s = proto::band_plan()[v.allowed.slice];
      // 1000 permille is the whole hour, so from there on no limit is left to state.
      const std::string duty = v.allowed.duty_permille >= 1000
                                   ? std::string("no duty limit")
                                   : fmt::format("{}‰/h", v.allowed.duty_permille);
      say("band       : {} at {:.3f} MHz, {} — {}, ≤{:.1f} dBm e.r.p. [{}]\n", s.name, f, erp_text, duty,
          v.allowed.power_ddbm / 10.0, s.citation);
      return;
    }
    case proto::SrdVerdict::Kind::Refused:
      say("band       : {:.3f} MHz at {} is NOT ALLOWED — {} (the node sends nothing there)\n", f, erp_text,
          refusal_text(v.refused));
      return;
    case proto::SrdVerdict::Kind::NotApplicable:
      say("band       : {:.3f} MHz is outside the plan — none applies here; set the budget your jurisdiction "
          "requires with `qvcfg set {} --duty-permille N`\n",
          f, port_name);
      return;
  }
}

Done show_duty(Port& port, std::string_view port_name, std::uint8_t iface) {
  const bool asleep = dormant(port, iface);
  const std::uint8_t ask[] = {iface};
  auto r = transact(port, proto::CMD_DUTY_STATS, ask, proto::CMD_DUTY_STATS);
  if (!r) return r.error();
  const auto rec = proto::DutyRecord::decode_prefix(*r);
  if (!rec) return fail("duty reply too short ({} bytes)", r->size());
  // The record is decoded from whatever prefix arrived, and this length tells which fields were
  // really sent: the airtime lines need kWireLen, the enforcement lines kEnforcementLen. A field
  // printed outside its length check could show a value the node never gave.
  const std::size_t len = r->size();

  say("{}{}\n", format_duty(rec->used_permille, rec->budget_permille, rec->window_s),
      asleep ? " (dormant)" : "");
  if (len >= proto::DutyRecord::kWireLen) {
    // Seconds times permille is milliseconds, as the factors of 1000 cancel: 3600 s at 10 permille
    // is 36000 ms, printed as 36.000 s. Widening to 64 bits first keeps the product from
    // overflowing.
    const std::uint64_t allowance_ms = std::uint64_t{rec->window_s} * rec->budget_permille;
    say("airtime    : {} s of {} s in the trailing window\n", seconds(rec->spent_ms), seconds(allowance_ms));
    if (rec->ledgers_in_use >= 2) {
      say("bands      : {} carry airtime — the figure above is THIS band only\n", rec->ledgers_in_use);
    }
  }
  if (len >= proto::DutyRecord::kEnforcementLen) {
    say("monitoring : on (always — there is no switch for it)\n");
    // gate_off_text makes a further request to the node, and only when the gate is not enforced,
    // since just the chosen branch is evaluated.
    say("enforcement: {}\n", rec->enforced ? std::string_view("on (default)") : gate_off_text(port));
    if (rec->overrun_count != 0)
      say("overrun    : {}\n", format_overrun(rec->overrun_ms, rec->overrun_count));
    if (!rec->enforced) {
      say("\n"
          "  This node may transmit past its legal airtime budget.\n"
          "  ERC/REC 70-03 Annex 1 sets the EU limits; what binds you is your\n"
          "  national implementation of it (BNetzA in Germany). Complying is\n"
          "  the operator's responsibility, not the firmware's.\n"
          "  Monitoring continues, so the node keeps a record either way.\n"
          "  Re-arm with: qvcfg duty {} on\n"
          "\n",
          port_name);
    }
  } else {
    say("enforcement: on (firmware predates the switch)\n");
  }
  print_band_line(port, port_name, iface);
  return {};
}

}  // namespace

// The used figure is a whole number shown with one decimal: 7 of 10 over 3600 s gives "used 7.0‰
// of 10‰ (window 3600 s)".
std::string format_duty(std::uint16_t used, std::uint16_t budget, std::uint32_t window_s) {
  return fmt::format("used {:.1f}‰ of {}‰ (window {} s)", static_cast<double>(used), budget, window_s);
}

// Empty when nothing overran. Otherwise 2500 ms in one transmission gives "OVER BUDGET by 2.500 s
// in 1 transmission".
std::string format_overrun(std::uint32_t overrun_ms, std::uint16_t count) {
  if (count == 0) return {};
  return fmt::format("OVER BUDGET by {} s in {} transmission{}", seconds(overrun_ms), count,
                     count == 1 ? "" : "s");
}

std::string refusal_text(const proto::SrdRefused& r) {
  // The slice is looked up for every reason, even PastPlanEdge, whose text names none, so an index
  // outside the plan falls back to 0 to keep the lookup in range.
  const proto::Slice& s = proto::band_plan()[r.slice < proto::kSliceCount ? r.slice : 0];
  switch (r.reason) {
    case proto::RefuseReason::AlarmsOnly:
      return fmt::format("{} is allocated to alarms, not to nodes [{}]", s.name, s.citation);
    case proto::RefuseReason::PowerAbove:
      return fmt::format("{} allows at most {:.1f} dBm e.r.p. [{}]", s.name, r.max_power_ddbm / 10.0,
                         s.citation);
    case proto::RefuseReason::TooWide:
      return fmt::format("{} allows channels up to {} kHz wide [{}]", s.name, r.max_bandwidth / 1000,
                         s.citation);
    case proto::RefuseReason::PastPlanEdge: break;
  }
  return "the channel runs past the edge of the band plan";
}

// The headings are tied to fixed positions in band_plan(): 0, then 1 to 10, then 11. If the plan
// gains, loses or reorders slices, these ranges must change with it, or rows appear under the
// wrong heading.
void print_band_plan() {
  say("As it binds in GERMANY: BNetzA Vfg. 91/2025. Polite access is ETSI EN 300 220-2's:\n"
      "listen before every transmission, at most 1 s each and 100 s an hour per channel.\n"
      "\n"
      "433 MHz — national row D44a/D44b/D45c: 10 mW e.r.p. with no duty-cycle limit.\n"
      "Elsewhere in the EU the harmonised terms apply (1 mW unlimited, or 10 mW at 10 %):\n"
      "set `--duty-permille 100` there.\n");
  print_slices(0, 0);
  say("862-870 MHz — Tabelle 2, EU-harmonised; Germany has no national deviation here.\n");
  print_slices(1, 10);
  say("2.4 GHz — Tabelle 2 band 57a.\n");
  print_slices(11, 11);
  say("The budget follows the FREQUENCY and the POWER, not the interface: retune into\n"
      "another slice, or turn the power up past a set of terms, and the node's budget\n"
      "changes with it. Airtime already spent in the current hour is not forgiven.\n"
      "A setting the plan forbids is refused. The e.r.p. is the output power plus the\n"
      "antenna's gain over a dipole; tell the node yours with `qvcfg set <PORT>\n"
      "--antenna-dbi N` (a dipole, 2.15 dBi, is what it assumes until then).\n"
      "\n"
      "Outside these ranges the node keeps a conservative 1%/h and expects the\n"
      "operator to set what their own plan requires (`qvcfg set <PORT>\n"
      "--duty-permille N`).\n");
}

// No word, or "get", only shows the state. Too many words or an unknown one return the usage text
// before anything is sent. After a successful change show_duty reads the node again, so the output
// is what the node reports and not what was asked for.
Done duty_on(Port& port, std::string_view port_name, std::uint8_t iface, Words rest) {
  if (rest.size() > 1) return Failure{std::string(kDutyUsage)};
  const std::string_view action = word_at(rest, 0);
  if (!rest.empty() && action != "get") {
    const GateWord* gate = nullptr;
    for (const GateWord& g : kGateWords) {
      if (g.word == action) gate = &g;
    }
    if (gate == nullptr) return Failure{std::string(kDutyUsage)};
    const std::uint8_t payload[] = {gate->payload};
    auto r = transact(port, proto::CMD_DUTY_GATE, payload, proto::CMD_DUTY_GATE);
    if (!r) {
      // Only clear and suspend add a line of explanation to the error, as older firmware does not
      // know them; a refused on or off returns the error as it came.
      if (gate->payload == kGateClear) {
        return fail("{}\n  (firmware older than the clear refuses it, and keeps its ledger)",
                    r.error().message);
      }
      if (gate->payload == kGateSuspend) {
        return fail("{}\n  (firmware older than the suspension refuses it, and keeps the gate on)",
                    r.error().message);
      }
      return r.error();
    }
  }
  return show_duty(port, port_name, iface);
}

Done cmd_duty(const std::string& port, Words rest) {
  for (const std::string& w : rest) {
    // Looked for at any position and before the interface is parsed, so "bands" wins over whatever
    // else was typed.
    if (w == "bands") {
      print_band_plan();
      return {};
    }
  }
  auto iface = parse_iface_flag_lenient(rest);
  if (!iface) return iface.error();
  const std::vector<std::string> words = strip_iface_positional(rest);
  // Without an interface flag the report is for interface 0. The words are a local copy that the
  // lambda refers to, so they have to outlive the with_port call.
  return with_port(port, [&](Port& p) { return duty_on(p, port, iface->value_or(0), words); });
}

}  // namespace qvcfg
