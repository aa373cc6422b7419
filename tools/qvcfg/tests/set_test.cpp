/*
 * Runs the tool's set command against a fake node and compares exit status, standard output and
 * standard error with exact text. Many tests also compare the requests the node received, written
 * as hex strings, so the order of reads, writes and the final save is part of what is checked. A
 * node keeps its state and its request trace from one run to the next within a test, so later
 * expectations start from what earlier runs left behind. Hooks put a chosen reply in place of the
 * fake's own; returning nullopt hands the request back to it. The first tests also call the
 * parsers directly, with no node involved.
 */
#include <gtest/gtest.h>

#include "fake_node.hpp"
#include "qvcfg/iface_settings.hpp"
#include "settings_node.hpp"

using namespace testing_support;

namespace {

using W = std::vector<std::string>;
using Trace = std::vector<std::string>;

// The words come in by value, so putting the command and the node's path in front leaves the
// caller's table untouched and reusable.
Outcome set(const SettingsNode& node, W words) {
  words.insert(words.begin(), {"set", node.path()});
  return run_tool(words);
}

// The reads of the current LoRa settings, bare or wrapped for one interface.
Trace lora_reads(const std::string& wrap = "") {
  // The ten reads that precede a LoRa change, in the order the tool sends them. The wrap is glued
  // on as plain text, so it needs its trailing space: "9e 01 " and "be 03" give "9e 01 be 03".
  Trace t;
  for (const char* c : {"01", "02", "04", "05", "03", "92", "95", "be 01", "be 03", "be 04"})
    t.push_back(wrap + c);
  return t;
}

Trace cat(std::initializer_list<Trace> parts) {
  Trace all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The other fields keep the fake's defaults. In these tests kind 1 is a DECT interface and kind 5
// a BLE one, while an untouched FakeIface is a LoRa sub-GHz one.
FakeIface kind(std::uint8_t k) {
  FakeIface e;
  e.kind = k;
  return e;
}

// Answers one command's set form (a payload) with r.
SettingsNode::Hook on_write(std::uint8_t want, Reply r) {
  return [want, r](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
    // Reads must still reach the fake, or a run would fail before its first write. An empty
    // payload marks a read, except for the radio options, whose payload starts with the option's
    // number: "be 01" reads the antenna gain and "be 01 1e" writes it. So a one-byte payload
    // passes through there too.
    if (cmd == want && !p.empty() && !(cmd == proto::CMD_RADIO_OPT && p.size() == 1)) return r;
    return std::nullopt;
  };
}

// The text the tool prints for refusal status 0x05, shared by the tests that exceed the power
// ceiling.
const std::string kBandPlan =
    "not allowed by the band plan (an alarm slice, past the band's edge, too wide, or too loud)";

}  // namespace

// ---- the words ----

TEST(SetWords, FailBeforeThePortOpens) {
  // One node serves the whole table, so a single look at its requests after the loop covers every
  // case.
  SettingsNode node;
  // The echoed word shows how far each parser had normalised it. Greet quotes it as typed, the
  // on/off options lower-case it, the PHY also turns an underscore into a hyphen (Coded_S4 becomes
  // coded-s4), and the mode drops separators (Mesh-Node becomes meshnode). A flag takes the next
  // word as its value even if that looks like a flag, as with --greet --mode. The preset counts as
  // a LoRa flag when families are checked for mixing.
  const std::vector<std::pair<W, std::string>> cases = {
      {{},
       "set: at least one parameter flag required (DECT: --carrier/--netid/--txpwr/--mcs/LoRa: "
       "--freq-hz/--bw-hz/--sf/--cr/--txpower-dbm/--duty-permille/--antenna-dbi/--multi-sf/--rx-boost; "
       "BLE: --ble-phy/--ble-repeats/--ble-interval-ms; any family: --mode/--greet; node: --frame-gap)"},
      {{"--iface", "1"},
       "set: at least one parameter flag required (DECT: --carrier/--netid/--txpwr/--mcs/LoRa: "
       "--freq-hz/--bw-hz/--sf/--cr/--txpower-dbm/--duty-permille/--antenna-dbi/--multi-sf/--rx-boost; "
       "BLE: --ble-phy/--ble-repeats/--ble-interval-ms; any family: --mode/--greet; node: --frame-gap)"},
      {{"--carrier", "5", "--freq-hz", "869475000"},
       "set: cannot mix DECT flags (--carrier/--netid/--txpwr/--mcs) with LoRa flags "
       "(--freq-hz/--bw-hz/--sf/--cr/--txpower-dbm/--duty-permille/--antenna-dbi)"},
      {{"--preset", "bb", "--mcs", "1"},
       "set: cannot mix DECT flags (--carrier/--netid/--txpwr/--mcs) with LoRa flags "
       "(--freq-hz/--bw-hz/--sf/--cr/--txpower-dbm/--duty-permille/--antenna-dbi)"},
      {{"--ble-phy", "2m", "--rx-boost", "on"},
       "set: cannot mix BLE flags (--ble-phy/--ble-repeats/--ble-interval-ms) with DECT or LoRa flags"},
      {{"--netid", "1", "--ble-repeats", "2"},
       "set: cannot mix BLE flags (--ble-phy/--ble-repeats/--ble-interval-ms) with DECT or LoRa flags"},
      {{"--sf"}, "missing value for flag"},
      {{"--sf=7"}, "unknown flag '--sf=7'"},
      {{"7"}, "unknown flag '7'"},
      {{"--sf", "256"}, "value out of u8 range: 256"},
      {{"--iface", "0x100"}, "value out of u8 range: 0x100"},
      {{"--cr", "five"}, "invalid number: five"},
      {{"--mcs", "0xg"}, "invalid hex number: 0xg"},
      {{"--carrier", "65536"}, "value out of u16 range: 65536"},
      {{"--duty-permille", "70000"}, "value out of u16 range: 70000"},
      {{"--ble-interval-ms", "65536"}, "value out of u16 range: 65536"},
      {{"--netid", "0x100000000"}, "netid out of u32 range: 0x100000000"},
      {{"--freq-hz", "4294967296"}, "value out of u32 range: 4294967296"},
      {{"--bw-hz", "4294967296"}, "value out of u32 range: 4294967296"},
      {{"--txpower-dbm", "128"}, "invalid dBm value (want -128..=127): 128"},
      {{"--txpower-dbm", "-129"}, "invalid dBm value (want -128..=127): -129"},
      {{"--txpower-dbm", "0x10"}, "invalid dBm value (want -128..=127): 0x10"},
      {{"--txpower-dbm", "+-1"}, "invalid dBm value (want -128..=127): +-1"},
      {{"--txpower-dbm", ""}, "invalid dBm value (want -128..=127): "},
      {{"--antenna-dbi", "1.234"},
       "--antenna-dbi \"1.234\": a gain in dBi with at most two decimals, -10.65 to 14.85"},
      {{"--antenna-dbi", "Big\t"},
       "--antenna-dbi \"Big\\t\": a gain in dBi with at most two decimals, -10.65 to 14.85"},
      {{"--greet", "ON"}, "greet must be on|off, got 'ON'"},
      {{"--greet", "--mode"}, "greet must be on|off, got '--mode'"},
      {{"--frame-gap", "Yes"}, "--frame-gap \"yes\": on or off"},
      {{"--multi-sf", "1"}, "--multi-sf \"1\": on or off"},
      {{"--rx-boost", "MAYBE"}, "--rx-boost \"maybe\": on, off or auto"},
      {{"--ble-phy", "Coded_S4"}, "unknown --ble-phy \"coded-s4\" (auto | 1m | 2m | coded-s2 | coded-s8)"},
      {{"--mode", "mesh"},
       "invalid mode 'mesh' (want full|pointtopoint|accesspoint|roaming|boundary|gateway)"},
      {{"--mode", "Mesh-Node"},
       "invalid mode 'meshnode' (want full|pointtopoint|accesspoint|roaming|boundary|gateway)"},
      {{"--preset", "EU868"},
       "set: unknown preset \"eu868\" — the only one is `bb` (Berlin-Brandenburg (BB))"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = set(node, words);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  // Nothing was sent for any of the words above, not even the interface list.
  EXPECT_TRUE(node.fake().requests().empty());
}

TEST(SetWords, AntennaGainInDbi) {
  // The result is in tenths of a dB over a dipole: subtract 2.15 from the dBi figure, multiply by
  // ten and round up. So 5 dBi is 2.85 dBd, or 28.5 tenths, and gives 29; 0 dBi is -21.5 and gives
  // -21; -10.74 is -128.9 and still gives -128. Rounding to nearest would break that last case.
  const std::vector<std::pair<std::string, int>> accepted = {
      {"2.15", 0},  {"-10.74", -128}, {"14.85", 127}, {"5", 29},   {"5.", 29},   {"5.5", 34},
      {"+3.05", 9}, {"0", -21},       {"-0", -21},    {"2.14", 0}, {"2.05", -1}, {"007.15", 50},
  };
  for (const auto& [word, gain] : accepted) {
    auto g = qvcfg::parse_antenna_dbi(word);
    ASSERT_TRUE(g.ok()) << word;
    EXPECT_EQ(*g, gain) << word;
  }
  // The result must fit a signed byte after rounding up: 14.86 comes to 127.1 and so 128, and
  // -10.75 comes to exactly -129. A digit is required before the point though not after it, so
  // ".5" fails where "5." passes. The last word is 2147483648 hundredths, one more than a signed
  // 32-bit integer holds, so the parser has to catch overflow as well as range.
  for (const std::string word : {"-10.75", "14.86", "1.234", ".5", "", "+", "-", "1e3", "1,5", "0x5", "5.-1",
                                 "99999999999", "21474836.48"}) {
    EXPECT_FALSE(qvcfg::parse_antenna_dbi(word).ok()) << word;
  }
}

TEST(SetWords, ModesPhysAndOtherValues) {
  // Case, hyphens and underscores make no difference to a mode word, so "g-w" is the same as "gw".
  const std::vector<std::pair<std::string, int>> modes = {
      {"full", 1}, {"Point-To-Point", 2}, {"p2p", 2},      {"PTP", 2},     {"access_point", 3},
      {"AP", 3},   {"roaming", 4},        {"boundary", 5}, {"gateway", 6}, {"g-w", 6},
  };
  for (const auto& [word, mode] : modes) EXPECT_EQ(qvcfg::mode_from_word(word), mode) << word;
  // The tool prints "unset" for a mode that was never set, but it is not a mode that can be asked
  // for.
  EXPECT_EQ(qvcfg::mode_from_word("unset"), std::nullopt);

  const std::vector<std::pair<std::string, int>> phys = {
      {"auto", 0}, {"1M", 1},       {"le1m", 1}, {"2m", 2},       {"LE2M", 2},
      {"s2", 3},   {"Coded_S2", 3}, {"S8", 4},   {"coded-s8", 4}, {"coded", 4},
  };
  for (const auto& [word, phy] : phys) EXPECT_EQ(qvcfg::ble_phy_from_word(word), phy) << word;
  // Unlike mode words, PHY words keep their hyphens: "le1m" is known and "le-1m" is not.
  EXPECT_EQ(qvcfg::ble_phy_from_word("le-1m"), std::nullopt);

  // Repeats a flag and mixes upper and lower case. The fields are optionals, so the values 0 and
  // false below also show that the flag was seen; an absent flag compares equal only to nullopt.
  auto q =
      qvcfg::parse_set(W{"--txpower-dbm", "+22", "--frame-gap", "ON", "--greet", "true", "--sf", "8", "--sf",
                         "0x9", "--antenna-dbi", "2.15", "--multi-sf", "Off", "--rx-boost", "Auto"});
  ASSERT_TRUE(q.ok()) << q.error().message;
  EXPECT_EQ(q->txpower_dbm, 22);
  EXPECT_EQ(q->frame_gap, true);
  EXPECT_EQ(q->greet, true);
  EXPECT_EQ(q->sf, 9);  // the later value
  // 2.15 dBi is a dipole's gain, so the stored value is 0, which differs from no antenna flag at
  // all.
  EXPECT_EQ(q->antenna, 0);
  EXPECT_EQ(q->multi_sf, false);
  EXPECT_EQ(q->rx_boost, 2);
  EXPECT_EQ(q->iface, std::nullopt);

  // BLE and any-family flags mix.
  q = qvcfg::parse_set(W{"--ble-phy", "1m", "--mode", "gw", "--greet", "0"});
  ASSERT_TRUE(q.ok()) << q.error().message;
  EXPECT_EQ(q->ble_phy, 1);
  EXPECT_EQ(q->mode, 6);
  // Greet takes 0, 1, true and false besides on and off; --multi-sf refuses "1", as the error
  // table shows.
  EXPECT_EQ(q->greet, false);
}

TEST(SetWords, PresetFillsTheChannelWhereItStands) {
  struct Case {
    W words;
    std::uint32_t freq;
    std::uint8_t sf;
  };
  // The preset is expanded at its position into frequency, bandwidth, spreading factor and coding
  // rate. Flags after it replace its values and flags before it are overwritten: "--preset bb --sf
  // 9" ends at 9, "--sf 9 --preset bb" at 7.
  const std::vector<Case> cases = {
      {{"--preset", "bb", "--sf", "9"}, 869'475'000, 9},
      {{"--sf", "9", "--preset", "BB"}, 869'475'000, 7},
      {{"--freq-hz", "868100000", "--preset", "bb"}, 869'475'000, 7},
      {{"--preset", "bb", "--freq-hz", "868100000"}, 868'100'000, 7},
  };
  for (const auto& c : cases) {
    auto q = qvcfg::parse_set(c.words);
    ASSERT_TRUE(q.ok()) << q.error().message;
    EXPECT_EQ(q->freq_hz, c.freq);
    EXPECT_EQ(q->bw_hz, 125'000u);
    EXPECT_EQ(q->sf, c.sf);
    EXPECT_EQ(q->cr, 5);
  }

  // On the wire: the later flag's value is the one written.
  FakeState s;
  // Starts from a factor that neither the preset nor the flag uses, so the printed change shows
  // which one was written. The other three values already match the preset, yet they are written
  // and listed as well.
  s.ifaces[0].sf = 10;
  SettingsNode node(s);
  auto r = set(node, {"--preset", "bb", "--sf", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "freq    : 869475000 Hz → 869475000 Hz\n"
            "bw      : 125000 Hz → 125000 Hz\n"
            "sf      : 10 → 9\n"
            "cr      : 4/5 → 4/5\n"
            "(saved to NVS)\n");
  r = set(node, {"--sf", "9", "--preset", "bb"});
  // The old value 9 is what the run before left in the node.
  EXPECT_NE(r.out.find("sf      : 9 → 7\n"), std::string::npos) << r.out;
  EXPECT_EQ(node.state().ifaces[0].sf, 7);
}

// ---- LoRa ----

TEST(SetLora, FrequencyAndSpreadingFactor) {
  SettingsNode node;
  const auto r = set(node, {"--freq-hz", "868100000", "--sf", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "freq    : 869475000 Hz → 868100000 Hz\n"
            "sf      : 7 → 9\n"
            "(saved to NVS)\n");
  EXPECT_EQ(r.err, "");
  // The interface list comes first, then the full read of current settings, then one write for
  // each requested value, then the save. The frequency travels as four bytes, high byte first:
  // 868100000 is 0x33be27a0.
  EXPECT_EQ(node.trace(), cat({{"8f"}, lora_reads(), {"01 33 be 27 a0", "04 09", "53"}}));
  EXPECT_EQ(node.state().saves, 1);

  // get shows what set left.
  const auto g = run_tool({"get", node.path()});
  EXPECT_EQ(g.status, 0);
  EXPECT_TRUE(g.out.starts_with("freq    : 868100000 Hz\nbw      : 125000 Hz\nsf      : 9\n")) << g.out;
}

TEST(SetLora, WrappedForTheGivenInterface) {
  FakeState s;
  s.ifaces.push_back(FakeIface{});
  // Clearing the flags makes this interface dormant. That brings a note on standard error but does
  // not stop the change or its save.
  s.ifaces[1].flags = 0;
  SettingsNode node(s);
  const auto r = set(node, {"--iface", "1", "--cr", "8", "--txpower-dbm", "-9", "--bw-hz", "250000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "bw      : 125000 Hz → 250000 Hz\n"
            "cr      : 4/5 → 4/8\n"
            "txpower : 14 dBm → -9 dBm\n"
            "(saved to NVS)\n");
  EXPECT_EQ(r.err, "note: iface 1 is dormant; the config applies when its band is live\n");
  // Writes follow the tool's own order, not that of the words: bandwidth, coding rate, power. The
  // list request goes bare and everything after it is wrapped with the interface number. 250000 is
  // 0x0003d090, and -9 is sent in two's complement as f7.
  EXPECT_EQ(node.trace(), cat({{"8f"},
                               lora_reads("9e 01 "),
                               {"9e 01 02 00 03 d0 90", "9e 01 05 08", "9e 01 03 f7", "9e 01 53"}}));
  // The wrapped write must leave the other interface's value alone.
  EXPECT_EQ(node.state().ifaces[0].cr, 5);
  EXPECT_EQ(node.state().ifaces[1].cr, 8);
}

TEST(SetLora, ClientSideCheckWritesNothing) {
  FakeState s;
  s.ifaces[0].mode = 7;  // a mode the node would refuse to keep
  // Several values sit one step past a figure that other tests write with success: -10 against -9
  // dBm, coding rate 9 against 8, 1001 per mille against 1000. The last case asks for a valid
  // factor and fails all the same, because the check covers the whole configuration, including the
  // mode just read.
  const std::vector<std::pair<W, FakeState>> cases = {
      {{"--txpower-dbm", "23"}, {}},
      {{"--txpower-dbm", "-10"}, {}},
      {{"--sf", "13"}, {}},
      {{"--sf", "4"}, {}},
      {{"--cr", "9"}, {}},
      {{"--bw-hz", "125005"}, {}},
      {{"--freq-hz", "136999999"}, {}},
      {{"--freq-hz", "2500000001"}, {}},
      {{"--duty-permille", "1001"}, {}},
      {{"--sf", "8"}, s},
  };
  for (const auto& [words, state] : cases) {
    // Makes the mode read return 7. The constructor hands this hook to every node in the loop, so
    // it is taken off again below for the cases whose state does not hold that mode.
    SettingsNode node(state, [](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
      if (cmd == proto::CMD_IFACE_MODE && p.empty()) return answer(cmd, {7});
      return std::nullopt;
    });
    if (state.ifaces[0].mode != 7) node.set_hook({});
    const auto r = set(node, words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err,
              "error: invalid LoRa config (client-side): bad value (out of range / capability ceiling)\n");
    EXPECT_EQ(r.out, "");
    // The trace ends with the reads: the check needs the current values, and nothing is written
    // once it fails.
    EXPECT_EQ(node.trace(), cat({{"8f"}, lora_reads()})) << words[0];
  }
}

TEST(SetLora, AntennaAroundThePowerKeepsTheRadiatedPowerAdmitted) {
  // The channel admits 17 dBm e.r.p.; either change alone in the wrong order
  // would pass through 20 dBm and be refused.
  struct Case {
    const char* name;
    // Power is in dBm, antenna gain in tenths of a dB over a dipole, so 30 is 3.0 dBd.
    std::int8_t power, antenna;
    W words;
    std::string out;
    Trace writes;
  };
  // The radiated power is transmit power plus gain over a dipole. In the first case it goes from
  // 14 + 3 to 17 + 0; writing the power first would pass through 17 + 3 = 20. In the second the
  // power has to fall before the gain rises. So the gain goes first only when it falls, and an
  // unchanged gain counts as not falling.
  const std::vector<Case> cases = {
      {"lower gain, higher power",
       14,
       30,
       {"--txpower-dbm", "17", "--antenna-dbi", "2.15"},
       "antenna : +3.0 dBd (5.15 dBi) → a dipole (+0.0 dBd, 2.15 dBi)\n"
       "txpower : 14 dBm → 17 dBm\n"
       "(saved to NVS)\n",
       {"be 01 00", "03 11", "53"}},
      {"higher gain, lower power",
       17,
       0,
       {"--antenna-dbi", "5.15", "--txpower-dbm", "14"},
       "txpower : 17 dBm → 14 dBm\n"
       "antenna : a dipole (+0.0 dBd, 2.15 dBi) → +3.0 dBd (5.15 dBi)\n"
       "(saved to NVS)\n",
       {"03 0e", "be 01 1e", "53"}},
      {"same gain goes after the power",
       14,
       -21,
       {"--antenna-dbi", "0.05", "--txpower-dbm", "15"},
       "txpower : 14 dBm → 15 dBm\n"
       "antenna : -2.1 dBd (0.05 dBi) → -2.1 dBd (0.05 dBi)\n"
       "(saved to NVS)\n",
       {"03 0f", "be 01 eb", "53"}},
  };
  for (const auto& c : cases) {
    FakeState s;
    // The ceiling is in tenths of a dBm, so this is 17.0 dBm.
    s.ceiling_tenth_dbm = 170;
    s.ifaces[0].power = c.power;
    s.ifaces[0].antenna = c.antenna;
    SettingsNode node(s);
    const auto r = set(node, c.words);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(node.trace(), cat({{"8f"}, lora_reads(), c.writes})) << c.name;
  }
}

TEST(SetLora, AntennaRefusals) {
  FakeState s;
  s.ceiling_tenth_dbm = 170;
  SettingsNode node(s);
  // 8 dBi is 5.85 dBd, rounded up to 5.9. With the default 14 dBm that makes 19.9 dBm, over the
  // 17.0 allowed.
  auto r = set(node, {"--antenna-dbi", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: antenna: device rejected: " + kBandPlan +
                       " (0x05)\n  (at this power the gain puts the e.r.p. over the channel's ceiling: lower "
                       "--txpower-dbm first)\n");
  EXPECT_EQ(node.state().saves, 0);

  // Only writes are refused here, so the antenna read before them still works. A refusal other
  // than 0x05 is printed without the hint about lowering the power.
  node.set_hook(on_write(proto::CMD_RADIO_OPT, refuse(2)));
  r = set(node, {"--antenna-dbi", "3"});
  EXPECT_EQ(r.err, "error: antenna: device rejected: bad value (out of range / capability ceiling) (0x02)\n");

  // A refused write after others leaves their lines and no save.
  r = set(node, {"--sf", "8", "--txpower-dbm", "16", "--antenna-dbi", "0.15"});
  // 0.15 dBi is -20 tenths, below the current 0, so the gain is written before the power. It is
  // refused there, which is why only the spreading factor has a line and the power is not reached.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sf      : 7 → 8\n");
  EXPECT_EQ(r.err, "error: antenna: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
  EXPECT_EQ(node.state().saves, 0);
}

TEST(SetLora, DutyBudget) {
  FakeState s;
  s.ifaces[0].duty = 10;
  SettingsNode node(s);
  auto r = set(node, {"--duty-permille", "55"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Per mille divided by ten gives the percentage, so 55 prints as 5.5%.
  EXPECT_EQ(r.out, "duty    : 10‰ → 55‰ (5.5% of each hour)\n(saved to NVS)\n");
  // 0 hands the budget back to the band; the node answers what now governs.
  r = set(node, {"--duty-permille", "0"});
  EXPECT_EQ(r.out, "duty    : 55‰ → 10‰ (1.0% of each hour)\n(saved to NVS)\n");
  // A reply without the figure shows the value asked for.
  node.set_hook(on_write(proto::CMD_LORA_DUTY, answer(proto::CMD_LORA_DUTY, {1})));
  r = set(node, {"--duty-permille", "1000"});
  EXPECT_EQ(r.out, "duty    : 10‰ → 1000‰ (100.0% of each hour)\n(saved to NVS)\n");
}

TEST(SetLora, MultiSfAndRxBoostProbes) {
  SettingsNode node;  // a radio without either option
  auto r = set(node, {"--multi-sf", "on", "--sf", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: --multi-sf: not this board's option (only an LR2021 radio listens on several SFs)\n");
  // A radio option is probed right after the list and before the other settings are read. The run
  // stops at the probe, so the spreading factor given in the same command is not written. Without
  // the flag a missing option is no error: ordinary LoRa runs read it from such a radio and carry
  // on.
  EXPECT_EQ(node.trace(), (Trace{"8f", "be 03"}));
  r = set(node, {"--rx-boost", "auto"});
  EXPECT_EQ(r.err, "error: --rx-boost: not this board's option (only an LR2021 radio has it here)\n");
  EXPECT_EQ(node.state().ifaces[0].sf, 7);

  FakeState s;
  s.has_multi_sf = s.has_rx_boost = true;
  s.rx_boost = 1;
  SettingsNode lr(s);
  r = set(lr, {"--multi-sf", "ON", "--rx-boost", "auto"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "multi-SF: off (hears its own SF only) → on (also hears the faster SFs on the channel, down to SF5; "
      "sends at its own)\n"
      "rx boost: on (about 1 dB more sensitive, 1.16 mA more while listening) → auto (on while the "
      "battery can afford it, and without one)\n"
      "(saved to NVS)\n");
  // Both options are read twice, once as a probe and once with the other settings.
  EXPECT_EQ(lr.trace(), cat({{"8f", "be 03", "be 04"}, lora_reads(), {"be 03 01", "be 04 02", "53"}}));
  r = set(lr, {"--rx-boost", "off", "--multi-sf", "off"});
  EXPECT_EQ(
      r.out,
      "multi-SF: on (also hears the faster SFs on the channel, down to SF5; sends at its own) → off (hears "
      "its own SF only)\n"
      "rx boost: auto (on while the battery can afford it, and without one) → off\n"
      "(saved to NVS)\n");

  // Failures of the writes carry the option's name.
  lr.set_hook([](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
    // Two bytes make a write, the option number and its value, so probes and reads still reach the
    // fake. Option 3 is multi-SF and gets status 3; the RX boost write gets 5.
    if (cmd == proto::CMD_RADIO_OPT && p.size() == 2) return refuse(p[0] == 3 ? 3 : 5);
    return std::nullopt;
  });
  r = set(lr, {"--multi-sf", "on"});
  EXPECT_EQ(r.err, "error: multi-SF: device rejected: NVS store failed (0x03)\n");
  r = set(lr, {"--rx-boost", "on"});
  EXPECT_EQ(r.err, "error: rx boost: device rejected: " + kBandPlan + " (0x05)\n");
}

TEST(SetLora, ShortAcknowledgements) {
  struct Case {
    W words;
    std::uint8_t cmd;
    Bytes reply;
    std::string out;  // empty: fails with err
    std::string err;
  };
  // Frequency and bandwidth are printed from the acknowledgement, so one that is too short is
  // fatal; three bytes do not make a four-byte frequency. The antenna's one-byte reply holds the
  // option number without a gain, and is treated like the empty ones.
  const std::vector<Case> cases = {
      {{"--freq-hz", "868100000"}, proto::CMD_LORA_FREQ, {1, 2, 3}, "", "freq ack too short"},
      {{"--bw-hz", "250000"}, proto::CMD_LORA_BW, {}, "", "bandwidth ack too short"},
      // An empty one-byte acknowledgement shows the value asked for.
      {{"--sf", "9"}, proto::CMD_LORA_SF, {}, "sf      : 7 → 9\n(saved to NVS)\n", ""},
      {{"--cr", "6"}, proto::CMD_LORA_CR, {}, "cr      : 4/5 → 4/6\n(saved to NVS)\n", ""},
      {{"--txpower-dbm", "-5"}, proto::CMD_LORA_TXPWR, {}, "txpower : 14 dBm → -5 dBm\n(saved to NVS)\n", ""},
      {{"--antenna-dbi", "4.15"},
       proto::CMD_RADIO_OPT,
       {1},
       "antenna : a dipole (+0.0 dBd, 2.15 dBi) → +2.0 dBd (4.15 dBi)\n(saved to NVS)\n",
       ""},
  };
  for (const auto& c : cases) {
    SettingsNode node({}, on_write(c.cmd, answer(c.cmd, c.reply)));
    const auto r = set(node, c.words);
    if (c.out.empty()) {
      EXPECT_EQ(r.status, 1) << c.err;
      EXPECT_EQ(r.err, "error: " + c.err + "\n");
      // A bad acknowledgement ends the run before the save.
      EXPECT_EQ(node.state().saves, 0);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST(SetLora, RefusedByTheNode) {
  FakeState s;
  // 14.0 dBm just admits the default 14 dBm on a dipole, so the change of spreading factor passes
  // and only the 20 dBm is refused.
  s.ceiling_tenth_dbm = 140;
  SettingsNode node(s);
  const auto r = set(node, {"--sf", "8", "--txpower-dbm", "20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sf      : 7 → 8\n");
  EXPECT_EQ(r.err, "error: device rejected: " + kBandPlan + " (0x05)\n");
  EXPECT_EQ(node.state().ifaces[0].power, 14);
  // The spreading factor was accepted before the refusal, but the failed run does not save it.
  EXPECT_EQ(node.state().saves, 0);
}

// ---- interface checks ----

TEST(SetInterface, Checks) {
  FakeState s;
  s.ifaces = {FakeIface{}, kind(5)};
  struct Case {
    W words;
    std::string err;
  };
  // With two interfaces the numbers 0 and 1 are valid, so 2 is the first one out of range. The
  // range and the family are checked from the list, before any setting is written.
  const std::vector<Case> cases = {
      {{"--iface", "3", "--sf", "8"}, "iface 3 out of range (device reports 2 interfaces)"},
      {{"--iface", "2", "--carrier", "5"}, "iface 2 out of range (device reports 2 interfaces)"},
      {{"--iface", "1", "--sf", "8"},
       "iface 1 is BLE — LoRa flags don't apply (run `qvcfg ifaces` to enumerate)"},
      {{"--iface", "0", "--carrier", "5"},
       "iface 0 is LoRa sub-GHz — DECT flags don't apply (run `qvcfg ifaces` to enumerate)"},
      // Bare DECT flags are not checked against the list: the node refuses them.
      {{"--carrier", "5"}, "device rejected: bad value (out of range / capability ceiling) (0x02)"},
  };
  for (const auto& c : cases) {
    SettingsNode node(s);
    const auto r = set(node, c.words);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(node.state().saves, 0);
  }

  // A list that cannot be read ends the run before anything is written.
  SettingsNode silent(s, [](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    // The reply claims two interfaces but describes only one. One count byte and two bytes for
    // each interface make five, and three arrive.
    if (cmd == proto::CMD_IFACE_LIST) return answer(cmd, {2, 2, 1});
    return std::nullopt;
  });
  const auto r = set(silent, {"--sf", "8"});
  EXPECT_EQ(r.err, "error: iface list reply too short (3 bytes for count 2, want 5)\n");
  EXPECT_EQ(silent.trace(), (Trace{"8f"}));
}

// ---- DECT NR+ ----

TEST(SetDect, EveryField) {
  FakeState s;
  s.ifaces = {kind(1)};
  SettingsNode node(s);
  auto r = set(node, {"--carrier", "1700", "--netid", "0x12345678", "--txpwr", "8", "--mcs", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "carrier : 1657 → 1700\n"
            "netid   : 0x0000abcd → 0x12345678\n"
            "txpwr   : 10 → 8\n"
            "mcs     : 1 → 2\n"
            "(saved to NVS)\n");
  // Six reads, then the writes, then one save, with no list request in front. The carrier is sent
  // in two bytes, high byte first: 1700 is 0x06a4.
  EXPECT_EQ(node.trace(), (Trace{"82", "83", "84", "85", "8e", "92", "82 06 a4", "83 12 34 56 78", "84 08",
                                 "85 02", "53"}));

  // With the interface named, the list is checked first and all goes wrapped.
  r = set(node, {"--iface", "0", "--mcs", "3"});
  EXPECT_EQ(r.out, "mcs     : 2 → 3\n(saved to NVS)\n");
  const auto t = node.trace();
  // The trace still holds the first run, so only its tail is compared: one list, six reads, one
  // write and one save make nine.
  EXPECT_EQ(Trace(t.end() - 9, t.end()), (Trace{"8f", "9e 00 82", "9e 00 83", "9e 00 84", "9e 00 85",
                                                "9e 00 8e", "9e 00 92", "9e 00 85 03", "9e 00 53"}));
}

TEST(SetDect, ClientSideCheck) {
  FakeState s;
  s.ifaces = {kind(1)};
  // These values fit the integer types, so the parser lets them through; the check made after the
  // reads is what refuses them.
  for (const W& words : {W{"--carrier", "0"}, W{"--carrier", "65535"}, W{"--netid", "0"}, W{"--txpwr", "13"},
                         W{"--mcs", "5"}}) {
    SettingsNode node(s);
    const auto r = set(node, words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err, "error: invalid config (client-side): bad value (out of range / capability ceiling)\n");
    EXPECT_EQ(node.trace(), (Trace{"82", "83", "84", "85", "8e", "92"})) << words[0];
  }
}

TEST(SetDect, Acknowledgements) {
  FakeState s;
  s.ifaces = {kind(1)};
  struct Case {
    W words;
    std::uint8_t cmd;
    Bytes reply;
    std::string out;
    std::string err;
  };
  // The carrier needs two bytes back and the network id four, and a shorter reply fails the run.
  // Power and MCS are single bytes, and when the reply is empty the requested value is shown in
  // its place.
  const std::vector<Case> cases = {
      {{"--carrier", "9"}, proto::CMD_DECT_CARRIER, {9}, "", "carrier ack too short"},
      {{"--netid", "9"}, proto::CMD_DECT_NETID, {0, 0, 9}, "", "netid ack too short"},
      {{"--txpwr", "9"}, proto::CMD_DECT_TXPWR, {}, "txpwr   : 10 → 9\n(saved to NVS)\n", ""},
      {{"--mcs", "4"}, proto::CMD_DECT_MCS, {}, "mcs     : 1 → 4\n(saved to NVS)\n", ""},
  };
  for (const auto& c : cases) {
    SettingsNode node(s, on_write(c.cmd, answer(c.cmd, c.reply)));
    const auto r = set(node, c.words);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err.empty() ? "" : "error: " + c.err + "\n");
  }
}

// ---- mode, greeting, frame gap ----

TEST(SetAnyFamily, Mode) {
  SettingsNode node;
  auto r = set(node, {"--mode", "ap"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mode    : full → accesspoint (paths now expire after 1 day)\n(saved to NVS)\n");
  // A mode on its own needs neither the list nor the other settings: one read for the old value,
  // one write, one save.
  EXPECT_EQ(node.trace(), (Trace{"92", "92 03", "53"}));
  r = set(node, {"--mode", "Roaming", "--iface", "0"});
  EXPECT_EQ(r.out, "mode    : accesspoint → roaming (paths now expire after 6 h)\n(saved to NVS)\n");

  // An empty read is a mode never set; an empty acknowledgement fails.
  node.set_hook([](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    // This hook answers the read and the write alike. The empty read is accepted, so the error can
    // only come from the write.
    if (cmd == proto::CMD_IFACE_MODE) return answer(cmd);
    return std::nullopt;
  });
  r = set(node, {"--mode", "gw"});
  EXPECT_EQ(r.err, "error: mode ack empty\n");
  node.set_hook([](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
    // Now only the read is empty and the write reaches the fake, so the line can show a change
    // from unset.
    if (cmd == proto::CMD_IFACE_MODE && p.empty()) return answer(cmd);
    return std::nullopt;
  });
  r = set(node, {"--mode", "gw"});
  EXPECT_EQ(r.out, "mode    : unset → gateway (paths now expire after 1 week)\n(saved to NVS)\n");
}

TEST(SetAnyFamily, GreetingOnLoraIsNotSaved) {
  SettingsNode node;
  auto r = set(node, {"--greet", "on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "greet   : → on\n");
  EXPECT_EQ(
      r.err,
      "note: greet cannot persist on this board (it rides the DECT interface-0 blob) — it reverts to off at "
      "reboot\n");
  // The greeting is sent without reading the old one, hence the line with nothing before the
  // arrow. The list is asked for afterwards, to decide whether a save would keep it; here it would
  // not, and no save follows.
  EXPECT_EQ(node.trace(), (Trace{"8e 01", "8f"}));
  EXPECT_EQ(node.state().saves, 0);

  // With a mode the mode is worth saving.
  r = set(node, {"--greet", "off", "--mode", "p2p"});
  EXPECT_EQ(r.out,
            "mode    : full → pointtopoint (paths now expire after 1 week)\n"
            "greet   : → off\n"
            "(saved to NVS)\n");
  EXPECT_EQ(node.state().saves, 1);
}

TEST(SetAnyFamily, GreetingElsewhere) {
  FakeState s;
  s.ifaces = {kind(1)};
  SettingsNode node(s);
  auto r = set(node, {"--greet", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "greet   : → on\n(saved to NVS)\n");
  EXPECT_EQ(r.err, "");

  // With DECT flags the greeting joins the checked values and one save follows.
  r = set(node, {"--greet", "false", "--txpwr", "12"});
  EXPECT_EQ(r.out, "greet   : → off\ntxpwr   : 10 → 12\n(saved to NVS)\n");
  // One save from each of the two runs.
  EXPECT_EQ(node.state().saves, 2);

  // An empty acknowledgement shows the value written; an unreadable list is no reason to stop.
  SettingsNode odd(s, [](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    if (cmd == proto::CMD_GREET) return answer(cmd);
    // If the list cannot be read, the tool cannot tell whether the greeting would persist, and it
    // saves anyway.
    if (cmd == proto::CMD_IFACE_LIST) return refuse(1);
    return std::nullopt;
  });
  r = set(odd, {"--greet", "on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "greet   : → on\n(saved to NVS)\n");
  SettingsNode shows(s, [](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    if (cmd == proto::CMD_GREET) return answer(cmd, {7});
    return std::nullopt;
  });
  // A reply that is neither 0 nor 1 is shown as it came and marked, and the run still goes on to
  // its save.
  EXPECT_EQ(set(shows, {"--greet", "on"}).out, "greet   : → 7 (unexpected)\n(saved to NVS)\n");
}

TEST(SetAnyFamily, FrameGap) {
  SettingsNode node;
  auto r = set(node, {"--frame-gap", "ON"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "frame gap: → on (each packet is followed by a listen long enough for an RN2483) (every LoRa "
            "interface of the node; saved)\n");
  // The frame gap belongs to the whole node, so it is written bare, with no list, no read and no
  // separate save; the node stores it on its own.
  EXPECT_EQ(node.trace(), (Trace{"be 02 01"}));
  EXPECT_EQ(node.state().saves, 0);

  // With other settings it comes first, and the run goes on to its save.
  r = set(node, {"--sf", "8", "--frame-gap", "off"});
  EXPECT_EQ(r.out,
            "frame gap: → off (packets back to back, as stock Tarvik) (every LoRa interface of the node; "
            "saved)\n"
            "sf      : 7 → 8\n"
            "(saved to NVS)\n");

  // The node's refusal to store it is the failure.
  node.set_hook(on_write(proto::CMD_RADIO_OPT, refuse(3)));
  // The write itself fails here, since storing is part of it; in other runs a storage failure
  // shows up at the save.
  r = set(node, {"--frame-gap", "on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
}

// ---- BLE ----

TEST(SetBle, Group) {
  FakeState s;
  s.ifaces = {FakeIface{}, kind(5)};
  SettingsNode node(s);
  auto r =
      set(node, {"--iface", "1", "--ble-phy", "coded-s8", "--ble-repeats", "3", "--ble-interval-ms", "100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ble phy     : auto (controller decides) → prefer LE Coded S=8 (long range)\n"
            "ble repeats : default → 3 (per fragment)\n"
            "ble interval: default → 100 ms (between repeats)\n"
            "(saved to NVS)\n");
  EXPECT_EQ(
      r.err,
      "note: on a coded PHY no ordinary computer or phone can hear this node, and both ends of the link "
      "have to be set the same way\n");
  // Each BLE setting is read and then written before the next one is touched, unlike LoRa, where
  // all reads come first. The list is not asked for, although an interface is named. The interval
  // takes two bytes, high byte first: 100 is 0064.
  EXPECT_EQ(node.trace(), (Trace{"9e 01 a0", "9e 01 a0 04", "9e 01 a8", "9e 01 a8 03", "9e 01 a9",
                                 "9e 01 a9 00 64", "9e 01 53"}));

  // With a mode the run saves twice: after the group and after the mode.
  r = set(node, {"--iface", "1", "--ble-phy", "2m", "--mode", "gw"});
  EXPECT_EQ(r.out,
            "ble phy     : prefer LE Coded S=8 (long range) → prefer LE 2M\n"
            "(saved to NVS)\n"
            "mode    : full → gateway (paths now expire after 1 week)\n"
            "(saved to NVS)\n");
  EXPECT_EQ(r.err, "");
  // One save from the first run and two from the second.
  EXPECT_EQ(node.state().saves, 3);

  // The node's own refusal, and empty acknowledgements.
  r = set(node, {"--iface", "1", "--ble-interval-ms", "10"});
  // 10 ms is not caught by the tool: the refusal comes from the node, and the interval stays at
  // 100, as the last expectation of this test shows.
  EXPECT_EQ(r.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
  node.set_hook(on_write(proto::CMD_BLE_PHY, answer(proto::CMD_BLE_PHY)));
  EXPECT_EQ(set(node, {"--iface", "1", "--ble-phy", "1m"}).err, "error: phy ack empty\n");
  node.set_hook(on_write(proto::CMD_BLE_REPEATS, answer(proto::CMD_BLE_REPEATS)));
  EXPECT_EQ(set(node, {"--iface", "1", "--ble-repeats", "1"}).err, "error: repeats ack empty\n");
  node.set_hook(on_write(proto::CMD_BLE_INTERVAL, answer(proto::CMD_BLE_INTERVAL)));
  // An empty reply to the interval is tolerated where the PHY and the repeats fail: the new value
  // prints as a question mark and the save goes ahead.
  EXPECT_EQ(set(node, {"--iface", "1", "--ble-interval-ms", "20"}).out,
            "ble interval: 100 ms → ? (between repeats)\n(saved to NVS)\n");
}

// ---- save ----

TEST(SetSave, RefusedSaveKeepsTheLinesAndFails) {
  SettingsNode node({}, [](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    if (cmd == proto::CMD_IFACE_SAVE) return refuse(3);
    return std::nullopt;
  });
  auto r = set(node, {"--sf", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sf      : 7 → 10\n");
  EXPECT_EQ(
      r.err,
      "error: applied to the running config but NOT saved to NVS (device rejected: NVS store failed (0x03)) "
      "— it reverts at reboot\n");
  // A refused save does not roll anything back: the node keeps running with the new value until it
  // restarts.
  EXPECT_EQ(node.state().ifaces[0].sf, 10);

  // The last run has to wait out a save that gets no reply, so the time-out is set to one second
  // first.
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  node.set_hook([](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    if (cmd == proto::CMD_IFACE_SAVE) return silence();
    return std::nullopt;
  });
  // The mode is already full, yet it is written and a save is attempted. Naming the interface
  // makes that save go out wrapped.
  r = set(node, {"--iface", "0", "--mode", "full"});
  // A time-out names the byte that went out: the wrap.
  EXPECT_EQ(
      r.err,
      "error: applied to the running config but NOT saved to NVS (timeout waiting for reply cmd 0x9e) — it "
      "reverts at reboot\n");
}
