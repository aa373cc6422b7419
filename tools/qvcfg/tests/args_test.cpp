/*
 * Pins down how command words are parsed and how device replies are worded, comparing whole
 * strings including error messages. Most tests walk a table of inputs and expected results, with
 * show() folding success and failure into one string. Printed output is caught by a Capture
 * object. Changing a message or a unit in the tested functions means changing the matching row
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"
#include "qvcfg/args.hpp"

using namespace qvcfg;
using testing_support::Capture;
using W = std::vector<std::string>;

namespace {

// "ok:<value>" or "err:<message>", so a table can hold both outcomes.
template <class T>
std::string show(const Res<T>& r) {
  if (!r.ok()) return "err:" + r.error().message;
  // An absent flag needs its own text, "ok:none", so that it cannot be confused with interface 0,
  // shown as "ok:0".
  if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) {
    return r->has_value() ? fmt::format("ok:{}", **r) : "ok:none";
  } else {
    return fmt::format("ok:{}", *r);
  }
}

}  // namespace

// A reply is a count followed by two bytes per interface, kind and live flag. Count 2 therefore
// needs 1 + 2 * 2 = 5 bytes, and the four-byte reply is refused.
TEST(IfaceList, Decoding) {
  EXPECT_EQ(decode_iface_list(Bytes{}).error().message, "iface list reply empty");
  EXPECT_EQ(decode_iface_list(Bytes{2, 2, 1, 4}).error().message,
            "iface list reply too short (4 bytes for count 2, want 5)");
  // The sixth byte, 0xEE, lies past the two counted entries and must be ignored.
  auto two = decode_iface_list(Bytes{2, 2, 1, 4, 0, 0xEE});
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].kind, 2);
  EXPECT_TRUE((*two)[0].live());
  EXPECT_EQ((*two)[1].kind, 4);
  EXPECT_FALSE((*two)[1].live());
  // A count of zero is a valid, empty list, unlike a reply with no bytes at all.
  auto none = decode_iface_list(Bytes{0});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(IfaceList, KindAndModeNames) {
  // Kinds 0 and 10 sit just outside the named range 1 to 9 and check both of its edges.
  const std::vector<std::pair<int, const char*>> kinds = {
      {1, "DECT NR+"}, {2, "LoRa sub-GHz"}, {3, "LoRa 2.4 GHz"}, {4, "TCP client"},
      {5, "BLE"},      {6, "Wi-Fi mesh"},   {7, "FLRC 2.4 GHz"}, {8, "FSK"},
      {9, "802.15.4"}, {0, "unknown"},      {10, "unknown"}};
  for (auto [k, name] : kinds) EXPECT_EQ(iface_kind_name(static_cast<std::uint8_t>(k)), name) << k;
  // Only modes 3 and 4 have a shorter expiry; the unknown mode 7 falls back to one week as well.
  const std::vector<std::tuple<int, const char*, const char*>> modes = {
      {0, "unset", "1 week"},      {1, "full", "1 week"},   {2, "pointtopoint", "1 week"},
      {3, "accesspoint", "1 day"}, {4, "roaming", "6 h"},   {5, "boundary", "1 week"},
      {6, "gateway", "1 week"},    {7, "unknown", "1 week"}};
  for (auto [m, name, expiry] : modes) {
    EXPECT_EQ(mode_name(static_cast<std::uint8_t>(m)), name);
    EXPECT_EQ(mode_expiry(static_cast<std::uint8_t>(m)), expiry);
  }
}

// The strict parser refuses each word that is not the interface flag. The lenient one passes over
// plain words and single-dash words but still refuses an unknown double-dash flag. In both, the
// last of several flags wins and a bad value is an error.
TEST(IfaceFlag, StrictAndLenient) {
  struct Case {
    W words;
    std::string strict;
    std::string lenient;
  };
  const std::vector<Case> cases = {
      {{}, "ok:none", "ok:none"},
      {{"--iface", "1", "--iface=2"}, "ok:2", "ok:2"},
      {{"--iface", "0x1f"}, "ok:31", "ok:31"},
      {{"--iface=0"}, "ok:0", "ok:0"},
      {{"foo"}, "err:unknown flag 'foo'", "ok:none"},
      {{"get", "--iface", "1"}, "err:unknown flag 'get'", "ok:1"},
      {{"--verbose"}, "err:unknown flag '--verbose'", "err:unknown flag '--verbose'"},
      {{"-"}, "err:unknown flag '-'", "ok:none"},
      {{"-x", "--iface", "3"}, "err:unknown flag '-x'", "ok:3"},
      {{"--iface", "256"}, "err:value out of u8 range: 256", "err:value out of u8 range: 256"},
      {{"--iface"}, "err:missing value for flag", "err:missing value for flag"},
      {{"--iface", "x"}, "err:invalid number: x", "err:invalid number: x"},
      {{"--iface="}, "err:invalid number: ", "err:invalid number: "},
  };
  for (const auto& c : cases) {
    // The joined words are printed on failure, to show which row broke.
    EXPECT_EQ(show(parse_iface_flag(c.words)), c.strict) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(show(parse_iface_flag_lenient(c.words)), c.lenient)
        << fmt::format("{}", fmt::join(c.words, " "));
  }
}

// Both spellings are removed, the separate one together with its value, and a flag with no value
// after it is dropped alone. The match is exact: "--ifacex" stays, and so does the word after it.
TEST(IfaceFlag, Stripping) {
  EXPECT_EQ(strip_iface_positional(W{"--iface", "1", "set", "host:1"}), (W{"set", "host:1"}));
  EXPECT_EQ(strip_iface_positional(W{"--iface=2", "get"}), (W{"get"}));
  EXPECT_EQ(strip_iface_positional(W{"get", "--iface"}), (W{"get"}));
  EXPECT_EQ(strip_iface_positional(W{"-", "--ifacex", "x"}), (W{"-", "--ifacex", "x"}));
}

TEST(Numbers, ParseNumAndRanges) {
  // One leading plus is accepted, also after the 0x prefix, but a minus sign, spaces and trailing
  // characters are not. The rows 18446744073709551615 and 18446744073709551616 stand on either
  // side of the 64-bit limit; the long hex row is the same first value past it.
  const std::vector<std::pair<std::string, std::string>> nums = {
      {"0", "ok:0"},
      {"+7", "ok:7"},
      {"0X1F", "ok:31"},
      {"0x+ff", "ok:255"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "err:invalid number: 18446744073709551616"},
      {"0x10000000000000000", "err:invalid hex number: 0x10000000000000000"},
      {"", "err:invalid number: "},
      {"+", "err:invalid number: +"},
      {"-", "err:invalid number: -"},
      {"-1", "err:invalid number: -1"},
      {"++1", "err:invalid number: ++1"},
      {" 1", "err:invalid number:  1"},
      {"1x", "err:invalid number: 1x"},
      {"0x", "err:invalid hex number: 0x"},
      {"0x-", "err:invalid hex number: 0x-"},
      {"0x+", "err:invalid hex number: 0x+"},
      {"0xg", "err:invalid hex number: 0xg"},
  };
  for (const auto& [text, want] : nums) EXPECT_EQ(show(parse_num(text)), want) << text;

  // The narrower parsers add a range message of their own, while text that is no number keeps the
  // message of parse_num.
  EXPECT_EQ(show(parse_u32("4294967295")), "ok:4294967295");
  EXPECT_EQ(show(parse_u32("4294967296")), "err:value out of u32 range: 4294967296");
  EXPECT_EQ(show(parse_u32("nope")), "err:invalid number: nope");
  EXPECT_EQ(show(parse_u8("0xff")), "ok:255");
  EXPECT_EQ(show(parse_u8("256")), "err:value out of u8 range: 256");
}

TEST(Hex, DecodeAndEncode) {
  // Length is judged before digits: the three-character input with a quote and a newline reports
  // odd length, and one more character is needed before its digits are looked at. The "not hex"
  // message quotes the input with its special characters escaped.
  EXPECT_EQ(decode_hex("abc").error().message, "hex string has odd length: 3");
  EXPECT_EQ(decode_hex("0g").error().message, "\"0g\" is not hex");
  EXPECT_EQ(decode_hex("0x12").error().message, "\"0x12\" is not hex");
  EXPECT_EQ(decode_hex("a\"\n").error().message, "hex string has odd length: 3");
  EXPECT_EQ(decode_hex("a\"\n\\").error().message, "\"a\\\"\\n\\\\\" is not hex");
  EXPECT_EQ(*decode_hex(""), Bytes{});
  EXPECT_EQ(*decode_hex("00Ff7a"), (Bytes{0x00, 0xFF, 0x7A}));
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
  EXPECT_EQ(hexrep(Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_list(Bytes{0x12, 0x0A}), "[12, 0a]");
  EXPECT_EQ(hex_list(Bytes{}), "[]");
}

// Whole minutes are shown in minutes and other values in seconds without trailing zeros: 90000 ms
// is not a multiple of 60000, so it reads 90 s. Zero reads 0 s, not 0 min. The last row is the
// largest 32-bit value.
TEST(Formatting, AnnounceInterval) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1800000, "30 min (1800000 ms)"},
      {60000, "1 min (60000 ms)"},
      {90000, "90 s (90000 ms)"},
      {500, "0.5 s (500 ms)"},
      {1500, "1.5 s (1500 ms)"},
      {30000, "30 s (30000 ms)"},
      {0, "0 s (0 ms)"},
      {1234, "1.234 s (1234 ms)"},
      {4294967295u, "4294967.295 s (4294967295 ms)"}};
  for (const auto& [ms, want] : cases) {
    Bytes reply(4);
    orvane_core::store_be32(reply.data(), ms);
    reply.push_back(0xEE);  // bytes past the first four are ignored
    EXPECT_EQ(*format_interval(reply), want) << ms;
  }
  EXPECT_EQ(format_interval(Bytes{0, 0, 1}).error().message,
            "announce interval reply too short (3 B, want 4)");
}

// The argument is in seconds and the result in milliseconds, with "default" sent as 0. Half a
// millisecond, 0.0005, rounds up to 1. The top is 4294967 because 4294967000 ms fits in 32 bits,
// while 4294967.5 s would need 4294967500.
TEST(Formatting, IntervalArgument) {
  // A number too small to represent counts as 0, while one too large is out of range rather than
  // "not a number of seconds".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default", "ok:0"},
      {"0", "ok:0"},
      {"1.5", "ok:1500"},
      {"+2", "ok:2000"},
      {"1e3", "ok:1000000"},
      {".5", "ok:500"},
      {"0.0005", "ok:1"},
      {"4294967", "ok:4294967000"},
      {"1e-400", "ok:0"},
      {"4294967.5", "err:announce interval set: 4294967.5 s is out of range (0 .. 4294967)"},
      {"-1", "err:announce interval set: -1 s is out of range (0 .. 4294967)"},
      {"nan", "err:announce interval set: nan s is out of range (0 .. 4294967)"},
      {"inf", "err:announce interval set: inf s is out of range (0 .. 4294967)"},
      {"1e400", "err:announce interval set: 1e400 s is out of range (0 .. 4294967)"},
      {"abc", "err:announce interval set: 'abc' is not a number of seconds"},
      {"", "err:announce interval set: '' is not a number of seconds"},
      {"5s", "err:announce interval set: '5s' is not a number of seconds"},
      {"+-1", "err:announce interval set: '+-1' is not a number of seconds"},
      {"0x10", "err:announce interval set: '0x10' is not a number of seconds"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(show(parse_interval_arg(word)), want) << word;
}

// The reply holds an on flag, then used and total kilobytes as big-endian pairs. The node is
// active only when the flag is on and the capacity is not zero. A flag of 2 reads as off, so only
// 1 means on.
TEST(Formatting, Propagation) {
  struct Case {
    Bytes reply;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{1, 0, 12, 0, 64},
       "propagation : on\nstore       : 12 KB used / 64 KB capacity\n"
       "node        : ACTIVE (announcing vesk.propagation, accepting deposits)\n"},
      {{0, 0, 12, 0, 64},
       "propagation : off\nstore       : 12 KB used / 64 KB capacity\nnode        : inactive\n"},
      {{1, 0, 0, 0, 0},
       "propagation : on\nstore       : none (this board has no message store)\nnode        : inactive\n"},
      {{2, 0, 0, 0, 1},
       "propagation : off\nstore       : 0 KB used / 1 KB capacity\nnode        : inactive\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps one row's output out of the next comparison.
    Capture cap;
    ASSERT_TRUE(print_prop(c.reply).ok());
    EXPECT_EQ(cap.out(), c.out);
  }
  Capture cap;
  EXPECT_EQ(print_prop(Bytes{1, 0, 0, 0}).error().message, "prop reply too short (4 bytes, want 5)");
  // A short reply must fail before anything is printed, so no partial report appears.
  EXPECT_EQ(cap.out(), "");
}

// The port comes first as two big-endian bytes, and the rest is the host: 0x13 0x65 is 19 * 256 +
// 101 = 4965. With no host bytes the peer counts as unconfigured, even though a port is present.
TEST(Formatting, TcpPeer) {
  auto reply = [](std::uint16_t port, std::string host) {
    Bytes b(2 + host.size());
    orvane_core::store_be16(b.data(), port);
    std::copy(host.begin(), host.end(), b.begin() + 2);
    return b;
  };
  EXPECT_EQ(format_tcp_config(Bytes{0x13}), "(malformed reply)");
  EXPECT_EQ(format_tcp_config(Bytes{0x13, 0x65}), "(unconfigured — no uplink)");
  EXPECT_EQ(format_tcp_config(reply(4965, "hub.example.net")), "hub.example.net:4965");
  // 64 characters is the longest host accepted; the next row, with 65, is refused.
  EXPECT_EQ(format_tcp_config(reply(4965, std::string(64, 'h'))), std::string(64, 'h') + ":4965");
  EXPECT_EQ(format_tcp_config(reply(4965, std::string(65, 'h'))), "(malformed reply: host too long)");
  // A host with a non-ASCII byte is replaced as a whole, but the port is still shown.
  EXPECT_EQ(format_tcp_config(reply(80, "h\xff")), "(non-ASCII host):80");
  // A host name is the node's text: no terminal controls get through.
  EXPECT_EQ(format_tcp_config(reply(80, "a\x1b]0;x")), "a\xEF\xBF\xBD]0;x:80");
}

TEST(Formatting, SmallValues) {
  const std::uint8_t addr[4] = {192, 168, 4, 1};
  EXPECT_EQ(ipv4(addr), "192.168.4.1");
  // The argument is in tenths of a dBd, and dBi is 2.15 higher: -21 gives -2.1 dBd and 0.05 dBi.
  // The rows 127 and -128 are the ends of a signed byte.
  EXPECT_EQ(antenna_text(0), "+0.0 dBd (2.15 dBi)");
  EXPECT_EQ(antenna_text(-21), "-2.1 dBd (0.05 dBi)");
  EXPECT_EQ(antenna_text(30), "+3.0 dBd (5.15 dBi)");
  EXPECT_EQ(antenna_text(127), "+12.7 dBd (14.85 dBi)");
  EXPECT_EQ(antenna_text(-128), "-12.8 dBd (-10.65 dBi)");
  EXPECT_EQ(greet_str(0), "off");
  EXPECT_EQ(greet_str(1), "on");
  EXPECT_EQ(greet_str(7), "7 (unexpected)");
  // Two big-endian bytes are expected, where 0 means default and 0x0064 is 100 ms. Shorter and
  // longer replies both give "?".
  EXPECT_EQ(interval_str(Bytes{0, 0}), "default");
  EXPECT_EQ(interval_str(Bytes{0x00, 0x64}), "100 ms");
  EXPECT_EQ(interval_str(Bytes{0, 0, 0}), "?");
  EXPECT_EQ(interval_str(Bytes{1}), "?");
  EXPECT_EQ(repeats_str(0), "default");
  EXPECT_EQ(repeats_str(3), "3");
  // The value 9 checks that an unnamed setting is shown with its number instead of being hidden.
  const std::vector<std::pair<int, const char*>> phys = {{0, "auto (controller decides)"},
                                                         {1, "prefer LE 1M"},
                                                         {2, "prefer LE 2M"},
                                                         {3, "prefer LE Coded S=2"},
                                                         {4, "prefer LE Coded S=8 (long range)"},
                                                         {9, "9 (unknown)"}};
  for (auto [v, name] : phys) EXPECT_EQ(ble_phy_name(static_cast<std::uint8_t>(v)), name);
}
