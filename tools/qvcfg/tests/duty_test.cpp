/*
 * Runs the duty command against a scripted board and checks both the text it prints and the
 * requests it sends. A test fills a SurveyBoard with an encoded DutyRecord, radio settings and
 * refusals, turns it into a FakeNode through survey_script, and runs the tool on that node's path.
 * The plain display reads the interface list, then the ledger, then the LoRa settings for the band
 * line, and asks for the gate state only when the ledger says enforcement is off. Action words
 * write the gate first and then show the same display, while bands prints a fixed text without a
 * port.
 */
#include <gtest/gtest.h>

#include <memory>

#include "orvane_tarvik_proto/duty_record.hpp"
#include "qvcfg/survey.hpp"
#include "survey_node.hpp"

using namespace testing_support;
using orvane_tarvik_proto::DutyRecord;

namespace {

// Compared byte for byte with stdout, so the column spacing and the multi-byte characters count.
// The limits must agree with the band lines expected further down: the 1% duty of 865-868 appears
// there as 10‰/h.
constexpr const char* kBands =
    "As it binds in GERMANY: BNetzA Vfg. 91/2025. Polite access is ETSI EN 300 220-2's:\n"
    "listen before every transmission, at most 1 s each and 100 s an hour per channel.\n"
    "\n"
    "433 MHz — national row D44a/D44b/D45c: 10 mW e.r.p. with no duty-cycle limit.\n"
    "Elsewhere in the EU the harmonised terms apply (1 mW unlimited, or 10 mW at 10 %):\n"
    "set `--duty-permille 100` there.\n"
    "\n"
    "  band           from (MHz)     to (MHz)  terms (e.r.p.: access)\n"
    "  433               433.050      434.790  ≤10.0 dBm: no duty limit\n"
    "\n"
    "862-870 MHz — Tabelle 2, EU-harmonised; Germany has no national deviation here.\n"
    "\n"
    "  band           from (MHz)     to (MHz)  terms (e.r.p.: access)\n"
    "  862-863           862.000      863.000  ≤14.0 dBm: 0.1% duty, ≤350 kHz\n"
    "  863-865           863.000      865.000  ≤14.0 dBm: 0.1% duty or polite access\n"
    "  865-868           865.000      868.000  ≤14.0 dBm: 1% duty or polite access\n"
    "  g1                868.000      868.600  ≤14.0 dBm: 1% duty or polite access\n"
    "  alarm 868.6       868.600      868.700  not for nodes: allocated to alarms\n"
    "  g2                868.700      869.200  ≤14.0 dBm: 0.1% duty or polite access\n"
    "  alarm 869.2       869.200      869.400  not for nodes: allocated to alarms\n"
    "  g3                869.400      869.650  ≤27.0 dBm: 10% duty or polite access\n"
    "  alarm 869.65      869.650      869.700  not for nodes: allocated to alarms\n"
    "  g4                869.700      870.000  ≤7.0 dBm: no duty limit; ≤14.0 dBm: 1% duty or polite access\n"
    "\n"
    "2.4 GHz — Tabelle 2 band 57a.\n"
    "\n"
    "  band           from (MHz)     to (MHz)  terms (e.r.p.: access)\n"
    "  2.4 GHz          2400.000     2483.500  ≤7.8 dBm: no duty limit\n"
    "\n"
    "The budget follows the FREQUENCY and the POWER, not the interface: retune into\n"
    "another slice, or turn the power up past a set of terms, and the node's budget\n"
    "changes with it. Airtime already spent in the current hour is not forgiven.\n"
    "A setting the plan forbids is refused. The e.r.p. is the output power plus the\n"
    "antenna's gain over a dipole; tell the node yours with `qvcfg set <PORT>\n"
    "--antenna-dbi N` (a dipole, 2.15 dBi, is what it assumes until then).\n"
    "\n"
    "Outside these ranges the node keeps a conservative 1%/h and expects the\n"
    "operator to set what their own plan requires (`qvcfg set <PORT>\n"
    "--duty-permille N`).\n";

// Starts with an empty line and stops short of the re-arm hint, because that line contains the
// port path, which the test only knows once it has a node.
constexpr const char* kWarning =
    "\n"
    "  This node may transmit past its legal airtime budget.\n"
    "  ERC/REC 70-03 Annex 1 sets the EU limits; what binds you is your\n"
    "  national implementation of it (BNetzA in Germany). Complying is\n"
    "  the operator's responsibility, not the firmware's.\n"
    "  Monitoring continues, so the node keeps a record either way.\n";

// The band line for board_at_866_5 when bandwidth, power and antenna keep their SurveyBoard
// defaults. It is the last line of the display, so tests append it to the text they expect.
constexpr const char* k865Band =
    "band       : 865-868 at 866.500 MHz, 14 dBm — 10‰/h, ≤14.0 dBm e.r.p. [Vfg. 91/2025 Tabelle 2 Band 47 "
    "(25 "
    "mW, polite access or 1 %)]\n";

// Encodes into a full-size buffer first, since encode accepts no other size, and cuts to len
// afterwards to imitate a shorter reply. A len above kWireLen would append zero bytes.
Bytes ledger(const DutyRecord& d, std::size_t len = DutyRecord::kWireLen) {
  Bytes out(DutyRecord::kWireLen);
  d.encode(std::span<std::uint8_t, DutyRecord::kWireLen>(out.data(), out.size()));
  out.resize(len);
  return out;
}

// The figures agree with each other: 3‰ used of a 3600 s window is 10.8 s, given as 10'800 ms of
// airtime. The budget is 10‰, the two zeros are overrun time and overrun count, and the final 1 is
// the number of bands with airtime.
DutyRecord example() { return DutyRecord{3, 10, 3600, true, 0, 0, 10'800, 1}; }

// Tests adjust the returned board, for example its gate or interface list, before they hand it to
// survey_script.
std::shared_ptr<SurveyBoard> board_at_866_5(Bytes duty) {
  auto b = std::make_shared<SurveyBoard>();
  b->duty = std::move(duty);
  b->freq_hz = 866'500'000;
  return b;
}

Outcome duty(FakeNode& node, std::vector<std::string> words = {}) {
  words.insert(words.begin(), {"duty", node.path()});
  return run_tool(words);
}

// The commands after the greeting, as (command, payload).
std::vector<std::pair<std::uint8_t, Bytes>> sent(const FakeNode& node) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  for (const auto& f : node.commands()) out.emplace_back(f.cmd, f.data);
  return out;
}

bool asked_gate_state(const FakeNode& node) {
  for (const auto& f : node.commands()) {
    // An empty payload reads the gate; a request to change it carries one byte. Without the
    // payload check, the write sent by "on" or "off" would count as a read.
    if (f.cmd == proto::CMD_DUTY_GATE && f.data.empty()) return true;
  }
  return false;
}

}  // namespace

TEST(DutyPlan, PrintsThePlanWithoutOpeningThePort) {
  // The path does not exist, so opening it would fail the run. The word bands wins wherever it
  // stands, even next to another action, an unknown flag and an interface number that is out of
  // range.
  const std::vector<std::vector<std::string>> runs = {
      {"duty", "/nonexistent/ttyACM9", "bands"},
      {"duty", "/nonexistent/ttyACM9", "--iface", "3", "bands"},
      {"duty", "/nonexistent/ttyACM9", "on", "bands", "--bogus", "--iface", "999"},
  };
  for (const auto& words : runs) {
    const auto r = run_tool(words);
    EXPECT_EQ(r.status, 0) << words.size();
    EXPECT_EQ(r.out, kBands);
    EXPECT_EQ(r.err, "");
  }
}

TEST(DutyDisplay, FullLedgerOnAnAllowedChannel) {
  auto b = board_at_866_5(ledger(example()));
  FakeNode node(survey_script(b));
  const auto r = duty(node);
  EXPECT_EQ(r.status, 0) << r.err;
  // The allowance is the budget times the window: 10‰ of 3600 s is 36.000 s. Its unit works out
  // neatly, as permille times seconds gives milliseconds.
  EXPECT_EQ(r.out, std::string("used 3.0‰ of 10‰ (window 3600 s)\n"
                               "airtime    : 10.800 s of 36.000 s in the trailing window\n"
                               "monitoring : on (always — there is no switch for it)\n"
                               "enforcement: on (default)\n") +
                       k865Band);
  EXPECT_EQ(r.err, "");
  // The ledger goes bare, the interface's settings always wrapped; the gate
  // is not asked while the ledger says it is on.
  const auto s = sent(node);
  // Stops the test before s[0] and s[1] are read from a shorter list.
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], (std::pair<std::uint8_t, Bytes>{proto::CMD_IFACE_LIST, {}}));
  // The ledger request names its interface in the payload, so it needs no wrapper.
  EXPECT_EQ(s[1], (std::pair<std::uint8_t, Bytes>{proto::CMD_DUTY_STATS, {0}}));
  for (std::size_t i = 2; i < s.size(); ++i) {
    EXPECT_EQ(s[i].first, proto::CMD_IFACE_WRAP) << i;
    // The first byte inside a wrapped request is the interface index.
    EXPECT_EQ(s[i].second.at(0), 0) << i;
  }
  EXPECT_FALSE(asked_gate_state(node));
}

// The record grew at its end, and the display shows what the length covers. 8 bytes hold used,
// budget and window; 15 add enforcement and the overrun; 20 add the airtime and the number of
// bands. Bytes beyond that are ignored.
TEST(DutyDisplay, OlderLedgerRepliesShowWhatTheyCarry) {
  struct Case {
    const char* name;
    std::size_t len;
    std::uint8_t bands;
    std::string want;
  };
  // A reply of 8 bytes has no enforcement byte, so the gate is reported as on with a note about
  // the firmware, and the monitoring line is left out. The bands line appears only when more than
  // one band carries airtime.
  const std::vector<Case> cases = {
      {"window figures only", 8, 1,
       "used 3.0‰ of 10‰ (window 3600 s)\n"
       "enforcement: on (firmware predates the switch)\n"},
      {"no airtime yet", 15, 1,
       "used 3.0‰ of 10‰ (window 3600 s)\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"},
      {"two bands carry airtime", 20, 2,
       "used 3.0‰ of 10‰ (window 3600 s)\n"
       "airtime    : 10.800 s of 36.000 s in the trailing window\n"
       "bands      : 2 carry airtime — the figure above is THIS band only\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"},
      {"bytes past the record", 24, 1,
       "used 3.0‰ of 10‰ (window 3600 s)\n"
       "airtime    : 10.800 s of 36.000 s in the trailing window\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"},
  };
  for (const auto& c : cases) {
    DutyRecord d = example();
    d.ledgers_in_use = c.bands;
    // The cut stops at the record's real length, so that the 24-byte case gets its extra bytes
    // from the resize below and not as zeros from ledger.
    Bytes wire = ledger(d, std::min(c.len, DutyRecord::kWireLen));
    // Adds 0xEE filler only when the case is longer than the record. If the decoder read past the
    // end, the filler would show up in the figures.
    wire.resize(c.len, 0xEE);
    FakeNode node(survey_script(board_at_866_5(wire)));
    const auto r = duty(node);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.want + k865Band) << c.name;
  }
}

TEST(DutyDisplay, NumbersAtTheirEdges) {
  struct Case {
    const char* name;
    DutyRecord d;
    std::string want;
  };
  // In the case with every field at its top, the allowance is 65535 * 4294967295 = 281470681677825
  // ms, far beyond 32 bits, so the product has to be computed in a wider type. The last case shows
  // that the count decides about the overrun line: 5'000 ms with a count of 0 prints none.
  const std::vector<Case> cases = {
      {"one permille of an hour",
       {0, 1, 3600, true, 0, 0, 0, 1},
       "used 0.0‰ of 1‰ (window 3600 s)\n"
       "airtime    : 0.000 s of 3.600 s in the trailing window\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"},
      {"every field at its top",
       {0xFFFF, 0xFFFF, 0xFFFFFFFF, true, 0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF, 0xFF},
       "used 65535.0‰ of 65535‰ (window 4294967295 s)\n"
       "airtime    : 4294967.295 s of 281470681677.825 s in the trailing window\n"
       "bands      : 255 carry airtime — the figure above is THIS band only\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"
       "overrun    : OVER BUDGET by 4294967.295 s in 65535 transmissions\n"},
      {"one transmission over",
       {12, 10, 3600, true, 1'005, 1, 43'200, 1},
       "used 12.0‰ of 10‰ (window 3600 s)\n"
       "airtime    : 43.200 s of 36.000 s in the trailing window\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"
       "overrun    : OVER BUDGET by 1.005 s in 1 transmission\n"},
      {"overrun milliseconds without a count",
       {3, 10, 3600, true, 5'000, 0, 10'800, 1},
       "used 3.0‰ of 10‰ (window 3600 s)\n"
       "airtime    : 10.800 s of 36.000 s in the trailing window\n"
       "monitoring : on (always — there is no switch for it)\n"
       "enforcement: on (default)\n"},
  };
  for (const auto& c : cases) {
    FakeNode node(survey_script(board_at_866_5(ledger(c.d))));
    const auto r = duty(node);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.want + k865Band) << c.name;
  }
  // Calls the formatters directly for what the cases above leave out: milliseconds that need
  // padding (2'050 is 2.050 s), the plural from two transmissions on, and the largest time with a
  // zero count, which gives an empty string.
  EXPECT_EQ(qvcfg::format_overrun(2'050, 2), "OVER BUDGET by 2.050 s in 2 transmissions");
  EXPECT_EQ(qvcfg::format_overrun(0xFFFFFFFF, 0), "");
  EXPECT_EQ(qvcfg::format_duty(7, 10, 3600), "used 7.0‰ of 10‰ (window 3600 s)");
}

// The ledger only tells on from off. When it says off, the command asks the gate itself to learn
// whether this is a suspension.
TEST(DutyDisplay, GateOffWarnsAndSaysHowToReArm) {
  struct Case {
    const char* name;
    std::uint8_t gate;
    bool refused;
    std::string enforcement;
  };
  // Gate state 2 is a suspension that ends at the next boot, 0 is a plain off. If the gate refuses
  // to answer, the display falls back to the plain OFF line instead of failing, even though the
  // board's state is 2.
  const std::vector<Case> cases = {
      {"suspended", 2, false, "enforcement: OFF until the next boot (suspended; nothing saved)\n"},
      {"switched off", 0, false, "enforcement: OFF\n"},
      {"gate state unreadable", 2, true, "enforcement: OFF\n"},
  };
  for (const auto& c : cases) {
    DutyRecord d = example();
    d.enforced = false;
    d.overrun_ms = 61'000;
    d.overrun_count = 3;
    auto b = board_at_866_5(ledger(d));
    b->gate = c.gate;
    b->gate_read_refused = c.refused;
    FakeNode node(survey_script(b));
    const auto r = duty(node);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    // The warning is part of stdout and comes after the overrun line and before the band line;
    // stderr stays empty.
    EXPECT_EQ(r.out,
              "used 3.0‰ of 10‰ (window 3600 s)\n"
              "airtime    : 10.800 s of 36.000 s in the trailing window\n"
              "monitoring : on (always — there is no switch for it)\n" +
                  c.enforcement + "overrun    : OVER BUDGET by 61.000 s in 3 transmissions\n" + kWarning +
                  "  Re-arm with: qvcfg duty " + node.path() + " on\n\n" + k865Band)
        << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(asked_gate_state(node)) << c.name;
  }

  // An enforcement byte other than 1 is off too.
  Bytes odd = ledger(example());
  // Offset 8 is the enforcement byte, right after the 8 bytes of used, budget and window. It is
  // patched after encoding because a bool field cannot carry a 7.
  odd[8] = 7;
  auto b = board_at_866_5(odd);
  b->gate = 0;
  FakeNode node(survey_script(b));
  const auto r = duty(node);
  EXPECT_NE(r.out.find("enforcement: OFF\n"), std::string::npos) << r.out;
}

TEST(DutyDisplay, DormantInterfaceAndListFailures) {
  struct Case {
    const char* name;
    Bytes list;
    std::vector<std::string> words;
    bool dormant;
  };
  // A list is a count followed by two bytes per interface, kind and active flag, so {1, 2, 0} is
  // one interface of kind 2 that is not active. The dormant mark needs a readable entry for the
  // chosen interface. An index past the list, a refused list or one shorter than its count gives
  // no mark and no error.
  const std::vector<Case> cases = {
      {"dormant", {1, 2, 0}, {}, true},
      {"live", {1, 2, 1}, {}, false},
      {"index beyond the list", {1, 2, 0}, {"--iface", "1"}, false},
      {"list refused", {}, {}, false},
      {"list short", {2, 2, 0}, {}, false},
  };
  for (const auto& c : cases) {
    auto b = board_at_866_5(ledger(example(), 8));
    b->iface_list = c.list;
    FakeNode node(survey_script(b));
    const auto r = duty(node, c.words);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    // Compares the first line only, since the mark is appended there.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              std::string("used 3.0‰ of 10‰ (window 3600 s)") + (c.dormant ? " (dormant)" : ""))
        << c.name;
  }
}

TEST(DutyDisplay, BandVerdicts) {
  struct Case {
    const char* name;
    std::uint32_t freq;
    std::uint32_t bw;
    std::int8_t power;
    std::int8_t antenna;
    std::string want;
  };
  // The antenna value is in tenths of a dB over a dipole: 20 is +2.0 dBd, or 4.15 dBi with the
  // dipole's 2.15, and 12 dBm + 2.0 gives 14.0 dBm, exactly at the limit and still allowed. The
  // whole channel has to fit, not just its centre: 869.950 MHz with 250 kHz reaches 870.075 MHz,
  // past the plan's end at 870. At 862.5 MHz the 500 kHz channel stays inside the slice, so there
  // it is the 350 kHz width limit that refuses it.
  const std::vector<Case> cases = {
      {"antenna gain in the e.r.p.", 866'500'000, 125'000, 12, 20,
       "band       : 865-868 at 866.500 MHz, 14.0 dBm e.r.p. (12 dBm, +2.0 dBd (4.15 dBi)) — 10‰/h, ≤14.0 "
       "dBm "
       "e.r.p. [Vfg. 91/2025 Tabelle 2 Band 47 (25 mW, polite access or 1 %)]\n"},
      {"free slice", 869'850'000, 125'000, 5, 0,
       "band       : g4 at 869.850 MHz, 5 dBm — no duty limit, ≤7.0 dBm e.r.p. [Vfg. 91/2025 Tabelle 2 Bands "
       "56a, "
       "56b (5 mW free; 25 mW, polite access or 1 %)]\n"},
      {"alarm slice", 868'650'000, 62'500, 14, 0,
       "band       : 868.650 MHz at 14 dBm is NOT ALLOWED — alarm 868.6 is allocated to alarms, not to nodes "
       "[Vfg. "
       "91/2025 Tabelle 2 Band 49 (reliable alarm systems only)] (the node sends nothing there)\n"},
      {"too loud", 866'500'000, 125'000, 20, 0,
       "band       : 866.500 MHz at 20 dBm is NOT ALLOWED — 865-868 allows at most 14.0 dBm e.r.p. [Vfg. "
       "91/2025 "
       "Tabelle 2 Band 47 (25 mW, polite access or 1 %)] (the node sends nothing there)\n"},
      {"too wide", 862'500'000, 500'000, 14, 0,
       "band       : 862.500 MHz at 14 dBm is NOT ALLOWED — 862-863 allows channels up to 350 kHz wide [Vfg. "
       "91/2025 Tabelle 2 Band 87 (25 mW, 0.1 %, <= 350 kHz)] (the node sends nothing there)\n"},
      {"past the plan's edge", 869'950'000, 250'000, 14, 0,
       "band       : 869.950 MHz at 14 dBm is NOT ALLOWED — the channel runs past the edge of the band plan "
       "(the "
       "node sends nothing there)\n"},
  };
  for (const auto& c : cases) {
    // With an 8-byte ledger the text before the band line is the same two lines in each case.
    auto b = board_at_866_5(ledger(example(), 8));
    b->freq_hz = c.freq;
    b->bw_hz = c.bw;
    b->power_dbm = c.power;
    b->antenna = c.antenna;
    FakeNode node(survey_script(b));
    const auto r = duty(node);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out,
              "used 3.0‰ of 10‰ (window 3600 s)\n"
              "enforcement: on (firmware predates the switch)\n" +
                  c.want)
        << c.name;
  }

  // A frequency in no slice at all is not called forbidden; the line points to the setting for the
  // operator's own budget instead.
  auto outside = board_at_866_5(ledger(example(), 8));
  outside->freq_hz = 915'000'000;
  FakeNode node(survey_script(outside));
  const auto r = duty(node);
  EXPECT_EQ(
      r.out.substr(r.out.find("band")),
      "band       : 915.000 MHz is outside the plan — none applies here; set the budget your jurisdiction "
      "requires with `qvcfg set " +
          node.path() + " --duty-permille N`\n");
}

TEST(DutyDisplay, NoBandLineWithoutLoraSettings) {
  // Refused LoRa reads and a frequency of 0 both drop the band line quietly. The ledger has been
  // shown by then, so the command still succeeds.
  for (const bool refused : {true, false}) {
    auto b = board_at_866_5(ledger(example(), 8));
    if (refused) {
      b->lora_refusal = 2;
    } else {
      b->freq_hz = 0;
    }
    FakeNode node(survey_script(b));
    const auto r = duty(node);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "used 3.0‰ of 10‰ (window 3600 s)\n"
              "enforcement: on (firmware predates the switch)\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DutyActions, SwitchTheGateThenShowIt) {
  struct Case {
    std::string word;
    std::uint8_t payload;
  };
  // The payload byte is the requested gate action: 0 off, 1 on, 2 suspend, 3 clear.
  for (const Case& c : std::vector<Case>{{"on", 1}, {"off", 0}, {"suspend", 2}, {"clear", 3}}) {
    auto b = board_at_866_5(ledger(example(), 8));
    FakeNode node(survey_script(b));
    const auto r = duty(node, {c.word});
    EXPECT_EQ(r.status, 0) << c.word << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "used 3.0‰ of 10‰ (window 3600 s)") << c.word;
    const auto s = sent(node);
    ASSERT_GE(s.size(), 2u);
    // The write has to come before the display's first request, so that what is shown reflects the
    // change.
    EXPECT_EQ(s[0], (std::pair<std::uint8_t, Bytes>{proto::CMD_DUTY_GATE, {c.payload}})) << c.word;
    EXPECT_EQ(s[1].first, proto::CMD_IFACE_LIST) << c.word;
  }

  // "get" and no word show the same, and ask nothing of the gate.
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"get"}}) {
    FakeNode node(survey_script(board_at_866_5(ledger(example()))));
    const auto r = duty(node, words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent(node).at(0).first, proto::CMD_IFACE_LIST);
    for (const auto& [cmd, data] : sent(node)) EXPECT_NE(cmd, proto::CMD_DUTY_GATE);
  }
}

TEST(DutyActions, RefusedGateRequests) {
  struct Case {
    std::string word;
    std::string err;
  };
  // Code 2 is also what firmware without an action answers, so clear and suspend add a line saying
  // what happens on such a node. on and off get the bare refusal.
  const std::string refusal = "device rejected: bad value (out of range / capability ceiling) (0x02)";
  const std::vector<Case> cases = {
      {"clear",
       "error: " + refusal + "\n  (firmware older than the clear refuses it, and keeps its ledger)\n"},
      {"suspend",
       "error: " + refusal + "\n  (firmware older than the suspension refuses it, and keeps the gate on)\n"},
      {"on", "error: " + refusal + "\n"},
      {"off", "error: " + refusal + "\n"},
  };
  for (const auto& c : cases) {
    auto b = board_at_866_5(ledger(example()));
    b->gate_refusal = 2;
    FakeNode node(survey_script(b));
    const auto r = duty(node, {c.word});
    EXPECT_EQ(r.status, 1) << c.word;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.word;
    // Nothing follows the refused request. The display is skipped, so the output cannot be taken
    // for the result of a change.
    EXPECT_EQ(sent(node).size(), 1u) << c.word;
  }
}

TEST(DutyActions, WordErrors) {
  const std::string usage =
      "error: usage: qvcfg duty <PORT> [--iface N] [get | on | off | suspend | clear | bands]\n";
  // A wrong action is found once the port is open.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"on", "off"}, {"ON"}, {"status"}, {"get", "get"}, {"--iface", "1", "x"}}) {
    FakeNode node(survey_script(board_at_866_5(ledger(example()))));
    const auto r = duty(node, words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err, usage) << words[0];
    EXPECT_EQ(r.out, "");
    // commands leaves out the greeting while requests includes it. Together the two checks say
    // that the port was opened and greeted, but that no duty request went out.
    EXPECT_TRUE(node.commands().empty()) << words[0];
    EXPECT_FALSE(node.requests().empty()) << "the port was opened";
  }
  // Interface flag errors come before the port is opened.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The interface number has to fit one byte, so 256 is the first value refused.
  const std::vector<Case> cases = {
      {{"--iface", "256"}, "error: value out of u8 range: 256\n"},
      {{"--iface"}, "error: missing value for flag\n"},
  };
  for (const auto& c : cases) {
    FakeNode node(survey_script(board_at_866_5(ledger(example()))));
    const auto r = duty(node, c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(node.requests().empty());
  }
  const auto bogus = run_tool({"duty", "/nonexistent/ttyACM9", "--bogus"});
  EXPECT_EQ(bogus.status, 1);
  // The path cannot be opened, so an error other than the one for opening shows that the unknown
  // flag was rejected first.
  EXPECT_EQ(bogus.err.find("error: failed to open"), std::string::npos) << bogus.err;
}

// The flag may be written as two words or with an equals sign, and may stand after the action. The
// number must reach both the payload of the ledger request and the index inside the wrapped ones.
TEST(DutyActions, InterfaceAddressing) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--iface", "2"}, {"--iface=2"}, {"get", "--iface", "2"}}) {
    auto b = board_at_866_5(ledger(example(), 8));
    // Three interfaces as kind and active pairs, so that index 2 exists and is active.
    b->iface_list = {3, 2, 1, 5, 1, 2, 1};
    FakeNode node(survey_script(b));
    const auto r = duty(node, words);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto s = sent(node);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[1], (std::pair<std::uint8_t, Bytes>{proto::CMD_DUTY_STATS, {2}}));
    EXPECT_EQ(s[2].first, proto::CMD_IFACE_WRAP);
    EXPECT_EQ(s[2].second.at(0), 2);
  }
}

TEST(DutyDisplay, LedgerFailures) {
  struct Case {
    const char* name;
    Bytes duty;
    std::optional<std::uint8_t> refusal;
    std::string err;
  };
  // 7 bytes is one short of the smallest readable ledger, used, budget and window. Unlike a failed
  // interface list or LoRa read, a missing ledger ends the command with status 1 and nothing on
  // stdout.
  const std::vector<Case> cases = {
      {"short", Bytes(7, 0), std::nullopt, "error: duty reply too short (7 bytes)\n"},
      {"empty", {}, std::nullopt, "error: duty reply too short (0 bytes)\n"},
      {"refused", {}, 2, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n"},
  };
  for (const auto& c : cases) {
    auto b = board_at_866_5(c.duty);
    b->duty_refusal = c.refusal;
    FakeNode node(survey_script(b));
    const auto r = duty(node);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}
