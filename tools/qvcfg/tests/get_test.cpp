/*
 * Runs the tool's get command against a scripted settings node and checks the exit status, both
 * output streams and, in several tests, the exact order of requests. A test fills a FakeState with
 * interfaces and options, a SettingsNode serves it, and an optional hook replaces single replies,
 * returning nullopt to leave a request to the node. LoRa, DECT and BLE interfaces are covered,
 * with short, empty, refused and absent replies. The last test calls get_lora_config directly, to
 * see fields of the result rather than printed lines.
 */
#include <gtest/gtest.h>

#include "fake_node.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/ports.hpp"
#include "settings_node.hpp"

using namespace testing_support;

namespace {

// Puts the command and the node's path before the given words, and run_tool adds the program name:
// {"--iface", "1"} runs as qvcfg get <path> --iface 1.
Outcome get(const SettingsNode& node, std::vector<std::string> words = {}) {
  words.insert(words.begin(), {"get", node.path()});
  return run_tool(words);
}

// Kind 1 is what makes the tool choose the DECT reads; the other fields keep the defaults that
// DectInterface expects to see printed.
FakeIface dect_iface() {
  FakeIface e;
  e.kind = 1;
  return e;
}

// The values differ from one another so that a swapped line shows up: phy 4 prints as LE Coded
// S=8, mode 2 as pointtopoint, and the power is negative to check the sign.
FakeIface ble_iface() {
  FakeIface e;
  e.kind = 5;
  e.phy = 4;
  e.ble_power = -8;
  e.repeats = 3;
  e.interval = 100;
  e.mode = 2;
  return e;
}

// Hook helper that replaces the reply to one read on one interface. The payload must be empty, so
// a request that carries data is still answered by the node itself.
std::optional<Reply> when(std::uint8_t i, std::uint8_t cmd, bool empty_payload, std::uint8_t want_i,
                          std::uint8_t want_cmd, Reply r) {
  if (i == want_i && cmd == want_cmd && empty_payload) return r;
  return std::nullopt;
}

// With an antenna gain of 0.0 dBd the e.r.p. equals the transmit power, 14.0 dBm, and the dBi
// figure is the bare 2.15 offset of a dipole.
const std::string kLoraDefaults =
    "freq    : 869475000 Hz\n"
    "bw      : 125000 Hz\n"
    "sf      : 7\n"
    "cr      : 4/5\n"
    "txpower : 14 dBm\n"
    "antenna : a dipole (+0.0 dBd, 2.15 dBi)\n"
    "e.r.p.  : 14.0 dBm\n"
    "frame gap: off (packets back to back, as stock Tarvik)\n"
    "mode    : full (paths expire after 1 week)\n";

}  // namespace

// Interface 0 is read with plain commands, without the 9e prefix used for other interfaces. The
// trace is compared whole, so an added, dropped or reordered read fails here; be 03 and be 04 are
// expected twice.
TEST(Get, LoraInterfaceZeroBare) {
  SettingsNode node;
  const auto r = get(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kLoraDefaults);
  EXPECT_EQ(r.err, "");
  // The reads in their order; the options the board refuses leave their
  // lines out and the defaults in.
  EXPECT_EQ(node.trace(), (std::vector<std::string>{"8f", "01", "02", "04", "05", "03", "92", "95", "be 01",
                                                    "be 03", "be 04", "be 03", "be 04", "be 02"}));
}

TEST(Get, LoraWithEveryOption) {
  FakeState s;
  // The antenna gain is in tenths of a dBd: 30 prints as +3.0 dBd, which is 3.0 + 2.15 = 5.15 dBi,
  // and lifts the e.r.p. from 14 to 17.0 dBm.
  s.ifaces[0].antenna = 30;
  s.ifaces[0].mode = 3;
  // Without these flags the node refuses both options and their lines disappear, as in the bare
  // read above.
  s.has_multi_sf = s.has_rx_boost = true;
  s.multi_sf = 1;
  s.rx_boost = 2;
  s.frame_gap = 1;
  SettingsNode node(s);
  const auto r = get(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "freq    : 869475000 Hz\n"
            "bw      : 125000 Hz\n"
            "sf      : 7\n"
            "cr      : 4/5\n"
            "txpower : 14 dBm\n"
            "antenna : +3.0 dBd (5.15 dBi)\n"
            "e.r.p.  : 17.0 dBm\n"
            "multi-SF: on (also hears the faster SFs on the channel, down to SF5; sends at its own)\n"
            "rx boost: auto (on while the battery can afford it, and without one)\n"
            "frame gap: on (each packet is followed by a listen long enough for an RN2483)\n"
            "mode    : accesspoint (paths expire after 1 day)\n");
}

// A reply holds the option number and then its value. A reply with the number alone prints as off,
// and so does a frame gap value of 7, while 1 prints as on in the test above.
TEST(Get, OptionLinesFollowTheirReplies) {
  struct Case {
    const char* name;
    Bytes multi_sf, boost, gap;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"short replies",
       {3},
       {4},
       {2},
       "multi-SF: off (hears its own SF only)\nrx boost: off\n"
       "frame gap: off (packets back to back, as stock Tarvik)\n"},
      {"boost on, negative gain",
       {3, 0},
       {4, 1},
       {2, 7},
       "multi-SF: off (hears its own SF only)\n"
       "rx boost: on (about 1 dB more sensitive, 1.16 mA more while listening)\n"
       "frame gap: off (packets back to back, as stock Tarvik)\n"},
  };
  for (const auto& c : cases) {
    SettingsNode node({}, [&c](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
      // A read carries just the option number; a longer payload is left to the node.
      if (cmd != proto::CMD_RADIO_OPT || p.size() != 1) return std::nullopt;
      // Sent as the byte 235, which the tool must read as signed: -2.1 dBd, so 2.15 - 2.1 = 0.05
      // dBi and 14 - 2.1 = 11.9 dBm e.r.p.
      if (p[0] == 1) return answer(cmd, {1, static_cast<std::uint8_t>(-21)});
      if (p[0] == 3) return answer(cmd, c.multi_sf);
      if (p[0] == 4) return answer(cmd, c.boost);
      if (p[0] == 2) return answer(cmd, c.gap);
      return std::nullopt;
    });
    const auto r = get(node);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out,
              "freq    : 869475000 Hz\nbw      : 125000 Hz\nsf      : 7\ncr      : 4/5\ntxpower : 14 dBm\n"
              "antenna : -2.1 dBd (0.05 dBi)\ne.r.p.  : 11.9 dBm\n" +
                  c.lines + "mode    : full (paths expire after 1 week)\n")
        << c.name;
  }
}

TEST(Get, WrappedDormantInterface) {
  FakeState s;
  s.ifaces.push_back(FakeIface{});
  // Cleared flags make the interface dormant. Its settings are still read and printed with status
  // 0, and the note goes to stderr so that stdout holds settings alone.
  s.ifaces[1].flags = 0;
  s.ifaces[1].freq = 868'100'000;
  SettingsNode node(s);
  const auto r = get(node, {"--iface", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "note: iface 1 is dormant (config shown is what it will use)\n");
  EXPECT_TRUE(r.out.starts_with("freq    : 868100000 Hz\n")) << r.out;
  const auto t = node.trace();
  // An assertion that stops the test, because the lines below index the trace.
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], "8f");
  // A wrapped request is 9e, the interface number, then the plain command, here the frequency read
  // 01.
  EXPECT_EQ(t[1], "9e 01 01");
  EXPECT_EQ(t.back(), "9e 01 be 02");
}

// Three interfaces are numbered 0 to 2, so 3 is the first number to be refused.
TEST(Get, InterfaceOutOfRange) {
  FakeState s;
  s.ifaces = {FakeIface{}, dect_iface(), ble_iface()};
  SettingsNode node(s);
  const auto r = get(node, {"--iface", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: iface 3 out of range (device reports 3 interfaces)\n");
  EXPECT_EQ(r.out, "");
}

TEST(Get, WordsOtherThanTheInterfaceFailBeforeThePortOpens) {
  SettingsNode node;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"lora"}, "unknown flag 'lora'"},
      {{"--iface"}, "missing value for flag"},
      {{"--iface", "256"}, "value out of u8 range: 256"},
      {{"--iface=x"}, "invalid number: x"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = get(node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  // Looks at the raw requests, which would include the opening greeting, so an empty list shows
  // that nothing at all was sent.
  EXPECT_TRUE(node.fake().requests().empty());
}

TEST(Get, DectInterface) {
  FakeState s;
  s.ifaces = {dect_iface()};
  SettingsNode node(s);
  const std::string lines =
      "carrier : 1657\n"
      "netid   : 0x0000abcd\n"
      "txpwr   : 10\n"
      "mcs     : 1\n"
      "greet   : off\n"
      "mode    : full (paths expire after 1 week)\n";
  auto r = get(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, lines);
  EXPECT_EQ(node.trace(), (std::vector<std::string>{"8f", "82", "83", "84", "85", "8e", "92"}));
  // Naming interface 0 outright must print the same as leaving the flag out.
  r = get(node, {"--iface=0"});
  EXPECT_EQ(r.out, lines);
}

// Without --iface, a BLE interface at 0 gets the DECT reads. The node refuses the first one, 82,
// with code 0x02, and the command ends there with nothing printed.
TEST(Get, BleInterfaceZeroBareAsksTheDectReads) {
  FakeState s;
  s.ifaces = {ble_iface()};
  SettingsNode node(s);
  const auto r = get(node);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
  EXPECT_EQ(node.trace(), (std::vector<std::string>{"8f", "82"}));
}

// The interface list is never answered, so the tool has no kind to go by, yet it still reads and
// prints the DECT settings with status 0.
TEST(Get, WithoutAListTheDectReadsGoBare) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeState s;
  s.ifaces = {dect_iface()};
  SettingsNode node(s, [](std::uint8_t, std::uint8_t cmd, const Bytes&) -> std::optional<Reply> {
    if (cmd == proto::CMD_IFACE_LIST) return silence();
    return std::nullopt;
  });
  const auto r = get(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("carrier : 1657\n")) << r.out;
}

TEST(Get, BleInterface) {
  FakeState s;
  s.ifaces = {FakeIface{}, ble_iface()};
  SettingsNode node(s);
  auto r = get(node, {"--iface", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "phy     : prefer LE Coded S=8 (long range)\n"
            "txpower : -8 dBm\n"
            "repeats : 3 (per fragment)\n"
            "interval: 100 ms (between repeats)\n"
            "mode    : pointtopoint (paths expire after 1 week)\n");
  // The mode read, 92, goes out third although its line is printed last, so request order and line
  // order differ here.
  EXPECT_EQ(node.trace(),
            (std::vector<std::string>{"8f", "9e 01 a0", "9e 01 a1", "9e 01 92", "9e 01 a8", "9e 01 a9"}));

  // The interval is two bytes, high byte first: 00 64 is 100 ms, and zero means the default.
  // Replies of other lengths, here three bytes and none, print a question mark in place of the
  // value.
  const std::vector<std::pair<Bytes, std::string>> intervals = {
      {{0, 0}, "default"}, {{0x00, 0x64}, "100 ms"}, {{0, 0, 1}, "?"}, {{}, "?"}};
  for (const auto& [reply, text] : intervals) {
    node.set_hook([reply](std::uint8_t i, std::uint8_t cmd, const Bytes& p) {
      return when(i, cmd, p.empty(), 1, proto::CMD_BLE_INTERVAL, answer(cmd, reply));
    });
    r = get(node, {"--iface", "1"});
    EXPECT_NE(r.out.find("interval: " + text + " (between repeats)\n"), std::string::npos) << r.out;
  }
}

// BLE lines already printed stay on stdout when a later value turns out empty. An empty mode reply
// is reported after the interval line, even though the mode was requested earlier.
TEST(Get, BleEmptyRepliesFailAfterTheLinesBefore) {
  FakeState s;
  s.ifaces = {FakeIface{}, ble_iface()};
  SettingsNode node(s);
  struct Case {
    std::uint8_t cmd;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {proto::CMD_BLE_PHY, "", "empty phy reply"},
      {proto::CMD_BLE_TXPWR, "phy     : prefer LE Coded S=8 (long range)\n", "empty txpower reply"},
      {proto::CMD_BLE_REPEATS, "phy     : prefer LE Coded S=8 (long range)\ntxpower : -8 dBm\n",
       "empty repeats reply"},
      {proto::CMD_IFACE_MODE,
       "phy     : prefer LE Coded S=8 (long range)\ntxpower : -8 dBm\nrepeats : 3 (per fragment)\n"
       "interval: 100 ms (between repeats)\n",
       "empty mode reply"},
  };
  for (const auto& c : cases) {
    node.set_hook([&c](std::uint8_t i, std::uint8_t cmd, const Bytes& p) {
      return when(i, cmd, p.empty(), 1, c.cmd, answer(cmd));
    });
    const auto r = get(node, {"--iface", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

// Unlike the BLE output, LoRa and DECT settings are printed only once the reads have succeeded:
// stdout stays empty even when the mode, the last DECT read, is the one that fails.
TEST(Get, ShortRepliesFailTheRead) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t cmd;
    Bytes reply;
    std::string err;
  };
  const std::vector<Case> cases = {
      {2, proto::CMD_LORA_FREQ, {1, 2, 3}, "freq reply too short"},
      {2, proto::CMD_LORA_BW, {1}, "bandwidth reply too short"},
      {2, proto::CMD_LORA_SF, {}, "sf reply empty"},
      {2, proto::CMD_LORA_CR, {}, "cr reply empty"},
      {2, proto::CMD_LORA_TXPWR, {}, "txpower reply empty"},
      {2, proto::CMD_IFACE_MODE, {}, "iface mode reply empty"},
      {1, proto::CMD_DECT_CARRIER, {1}, "carrier reply too short"},
      {1, proto::CMD_DECT_NETID, {1, 2, 3}, "netid reply too short"},
      {1, proto::CMD_DECT_TXPWR, {}, "txpwr reply empty"},
      {1, proto::CMD_DECT_MCS, {}, "mcs reply empty"},
      {1, proto::CMD_GREET, {}, "greet reply empty"},
      {1, proto::CMD_IFACE_MODE, {}, "iface mode reply empty"},
  };
  for (const auto& c : cases) {
    FakeState s;
    // Kind 2 leads to the LoRa reads and kind 1 to the DECT reads, so each row's command is really
    // asked.
    s.ifaces[0].kind = c.kind;
    SettingsNode node(s, [&c](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
      if (cmd == c.cmd && p.empty()) return answer(cmd, c.reply);
      return std::nullopt;
    });
    const auto r = get(node);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
}

// A refused duty read fails the whole configuration, whereas an antenna option that is silent or
// lacks its value just falls back to 0.
TEST(GetLoraConfig, DutyAndOptionReads) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  struct Case {
    const char* name;
    SettingsNode::Hook hook;
    std::int8_t stored_antenna;
    std::uint16_t duty;
    std::int8_t antenna;
    const char* err;  // nullptr: read succeeds
  };
  const auto duty = [](Reply r) {
    // The reply is captured by copy because the returned hook outlives this call's parameter.
    return [r](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
      if (cmd == proto::CMD_LORA_DUTY && p.empty()) return r;
      return std::nullopt;
    };
  };
  // Rows give the stored antenna gain, then the expected duty and antenna. The one-byte duty reply
  // expects 0, not 5, so a partial value is not used; the last two rows store 25 but expect 0.
  const std::vector<Case> cases = {
      {"derived budget", {}, 25, 10, 25, nullptr},
      {"one-byte duty reply", duty(answer(proto::CMD_LORA_DUTY, {5})), 0, 0, 0, nullptr},
      {"refused duty", duty(refuse(2)), 0, 0, 0,
       "device rejected: bad value (out of range / capability ceiling) (0x02)"},
      {"antenna without a value",
       [](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
         if (cmd == proto::CMD_RADIO_OPT && p == Bytes{1}) return answer(cmd, {1});
         return std::nullopt;
       },
       25, 10, 0, nullptr},
      {"antenna silent",
       [](std::uint8_t, std::uint8_t cmd, const Bytes& p) -> std::optional<Reply> {
         if (cmd == proto::CMD_RADIO_OPT && p == Bytes{1}) return silence();
         return std::nullopt;
       },
       25, 10, 0, nullptr},
  };
  for (const auto& c : cases) {
    FakeState s;
    s.ifaces[0].antenna = c.stored_antenna;
    SettingsNode node(s, c.hook);
    auto port = qvcfg::open_port(node.path());
    ASSERT_TRUE(port.ok()) << c.name;
    const auto got = qvcfg::get_lora_config(**port, std::nullopt);
    if (c.err) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, c.err);
      // A failed result holds no configuration, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->duty_permille, c.duty) << c.name;
    EXPECT_EQ(got->antenna, c.antenna) << c.name;
    // The node's default state refuses these options, which must read as off and not as an error.
    EXPECT_FALSE(got->multi_sf);
    EXPECT_FALSE(got->rx_boost_on || got->rx_boost_auto);
  }
}
