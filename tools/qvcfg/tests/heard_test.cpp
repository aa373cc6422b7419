/*
 * Runs the tool's heard command against a scripted node and compares its exact output, errors and
 * requests. The first helpers build hashes, log entries and reply bodies; a HeardLog holds what
 * the node should report, and script() turns it into the answers to the tool's requests. heard()
 * runs the tool once on the node's port and returns its status, output and error text. In a
 * listing the tool asks for the summary, then the clock, the interface list and the entries by
 * index, so a test can break the exchange at a chosen step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "qvcfg/network.hpp"

using namespace testing_support;
using orvane_tarvik_proto::Hash16;
using orvane_tarvik_proto::HeardLogEntry;
using orvane_tarvik_proto::HeardLogSummary;

namespace {

// Fills the hash with one repeated byte, so a printed hash can be traced to its entry at sight:
// h(0x22) prints as 32 digits of 2.
Hash16 h(std::uint8_t b) {
  Hash16 x{};
  x.fill(b);
  return x;
}

// The arguments come in a different order from the struct's fields, with both hashes and the kind
// first. The rssi is in half dBm and the snr in quarter dB, so -195 is shown as -97.5 dBm and 33
// as 8.25 dB.
HeardLogEntry entry(Hash16 dest, Hash16 identity, std::uint8_t kind, std::int16_t rssi, std::int16_t snr,
                    std::uint32_t age, std::uint8_t hops, std::uint8_t iface) {
  return HeardLogEntry{dest, rssi, snr, age, hops, iface, kind, identity};
}

// The vector is sized to kWireLen before encoding, because encode() writes into a span of fixed
// length and cannot grow it.
Bytes wire(const HeardLogEntry& e) {
  Bytes out(HeardLogEntry::kWireLen);
  e.encode(std::span<std::uint8_t, HeardLogEntry::kWireLen>(out.data(), out.size()));
  return out;
}

// The capacity is fixed at 128, which the expected outputs repeat as "of 128". The span's literal
// 6 has to equal kWireLen, since a fixed span over a different size is undefined behaviour.
Bytes summary(std::uint16_t stored, std::uint16_t dropped = 0) {
  Bytes out(HeardLogSummary::kWireLen);
  HeardLogSummary{stored, dropped, 128}.encode(std::span<std::uint8_t, 6>(out.data(), out.size()));
  return out;
}

// Nine bytes: the seconds in big-endian order, then a flag that says whether the clock was set.
// The tool turns ages into dates only when that flag is set.
Bytes clock(std::uint64_t s, std::uint8_t set) {
  Bytes b(9);
  orvane_core::store_be64(b.data(), s);
  b[8] = set;
  return b;
}

// With this reply the tool names interface 0 "LoRa sub-GHz". Other indexes used in the tests, such
// as 2 and 5, have no name and print as bare numbers.
const Bytes kOneLora = {1, 2, 1};

// A node whose heard log holds the given entries. Entry indexes past them
// are refused as gone; the clock and interface list are refused when absent.
struct HeardLog {
  std::vector<HeardLogEntry> entries;
  // A value above zero makes the tool add the line that calls the trail PARTIAL.
  std::uint16_t dropped = 0;
  std::optional<std::uint16_t> stored;  // what the summary claims; default the entry count
  // The body of the 0x9F answer, sent unchanged, so a test can also supply one of the wrong
  // length.
  std::optional<Bytes> clock;
  std::optional<Bytes> ifaces = kOneLora;
  // An answer of its own for some requests of one entry.
  std::function<std::optional<Reply>(std::uint16_t index)> entry_reply;
};

// Takes the log by value and keeps it in shared storage that the returned callback holds. A test
// may therefore change its own HeardLog and build a second node without affecting the first one.
FakeNode::Script script(HeardLog log) {
  auto l = std::make_shared<HeardLog>(std::move(log));
  return FakeNode::greeting_then([l](const Frame& f) -> Reply {
    switch (f.cmd) {
      case 0x9F: return l->clock ? answer(0x9F, *l->clock) : refuse(2);
      case 0x8F: return l->ifaces ? answer(0x8F, *l->ifaces) : refuse(2);
      case 0xBA: break;
      // A command outside these three gets no answer, so a tool that started sending another one
      // would run into a timeout here.
      default: return silence();
    }
    // Three requests share command 0xBA and differ in their data: none asks for the summary, the
    // clear word empties the log, and two bytes are a big-endian entry index.
    if (f.data.empty()) {
      return answer(0xBA,
                    summary(l->stored.value_or(static_cast<std::uint16_t>(l->entries.size())), l->dropped));
    }
    // Compared before the length check below, which would refuse the four-byte clear word as a bad
    // length.
    if (f.data ==
        Bytes(orvane_tarvik_proto::HEARD_CLEAR_WORD.begin(), orvane_tarvik_proto::HEARD_CLEAR_WORD.end())) {
      return answer(0xBA, summary(0));
    }
    if (f.data.size() != 2) return refuse(1);
    const std::uint16_t i = orvane_core::load_be16(f.data.data());
    // The override runs ahead of the range check. When it returns nullopt the request falls
    // through to the normal answer, so a test can spoil one index and leave the others intact.
    if (l->entry_reply) {
      if (auto r = l->entry_reply(i)) return *r;
    }
    // Code 2 is what the tool takes as "this entry is gone". With stored set to 8 and five
    // entries, index 5 is refused here and the listing ends early.
    if (i >= l->entries.size()) return refuse(2);
    return answer(0xBA, wire(l->entries[i]));
  });
}

// Puts the command name and the port in front, so tests pass just the words that follow the port.
// Each call is a complete run of the tool, and a node can serve several in a row.
Outcome heard(FakeNode& node, std::vector<std::string> words = {}) {
  words.insert(words.begin(), {"heard", node.path()});
  return run_tool(words);
}

const std::string kHops =
    "hops counts as qvpath and qvprobe do: 1 is one hop away, heard directly.\n"
    "More than 1 means another node passed it along.\n";
const std::string kNothing = "(nothing heard yet — announces arrive as peers send them)\n";

}  // namespace

// Checks both sides of each change of unit. Seconds are dropped from one hour on and there is no
// unit for days: 90061 s is 25 hours and 61 seconds, shown as 25h01m. The largest 32-bit age is
// 1193046 hours plus 1695 seconds, hence 28m.
TEST(Heard, AgesFormat) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "0s"},        {59, "59s"},     {60, "1m00s"},     {61, "1m01s"},
      {3599, "59m59s"}, {3600, "1h00m"}, {90061, "25h01m"}, {4294967295u, "1193046h28m"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(qvcfg::format_age(s), want) << s;
}

// An empty log is a success, not an error: the stored line is followed directly by the notice,
// with no table header and no hops explanation.
TEST(Heard, EmptyLog) {
  FakeNode node(script({}));
  const auto r = heard(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored : 0 of 128\n" + kNothing);
  // A hash prefix changes nothing while the log is empty.
  EXPECT_EQ(heard(node, {"0xabcd"}).out, "stored : 0 of 128\n" + kNothing);
}

// Receptions are grouped by identity, or by destination when no identity is known. The a1 row
// joins entries of kind 1 and kind 0, hence "mixed"; first is the oldest age (3600 s), last the
// youngest (59 s), and the best rssi is the larger of -195 and -180, which is -90 dBm. The 22 row
// shows how differing hops become a range, 1-3, and differing interfaces a list, 0,2.
TEST(Heard, PeersListing) {
  HeardLog log;
  log.entries = {
      entry(h(0x11), h(0xA1), 1, -195, 33, 3600, 1, 0),  // A announces
      entry(h(0x11), {}, 0, -180, -10, 59, 1, 0),        // data to A's destination: counted under A
      entry(h(0x22), {}, 3, -200, 0, 60, 3, 2),          // no identity known: by destination
      entry(h(0x22), {}, 3, -210, 0, 120, 1, 0),        entry(h(0x33), h(0xA3), 1, -195, 0, 0, 2, 0),
  };
  log.dropped = 9;
  FakeNode node(script(log));
  const auto r = heard(node, {"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "stored : 5 of 128\n"
            "dropped: 9 older entries — the log wrapped, this trail is PARTIAL\n"
            "\n"
            "node (identity, else dest hash)    kind      heard    first     last  hops   if  best rssi\n"
            "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1   mixed         2    1h00m      59s     1    0    -90 dBm\n"
            "22222222222222222222222222222222   proof         2    2m00s    1m00s   1-3  0,2   -100 dBm\n"
            "a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3   announce      1       0s       0s     2    0  -97.5 dBm\n"
            "\n"
            "if: 0 LoRa sub-GHz, 2\n" +
                kHops + "For one node's trail: qvcfg heard <PORT> <HASH>   (a prefix is enough)\n");

  // One request per entry, each with its index; the summary, clock and list first.
  const auto cmds = node.commands();
  // Three opening requests plus five entries. This is an ASSERT because the checks below index
  // into the vector and must not run when it is shorter.
  ASSERT_EQ(cmds.size(), 8u);
  EXPECT_EQ(cmds[0], (Frame{0xBA, {}}));
  EXPECT_EQ(cmds[1].cmd, 0x9F);
  EXPECT_EQ(cmds[2].cmd, 0x8F);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(cmds[3 + i], (Frame{0xBA, {0x00, static_cast<std::uint8_t>(i)}}));
}

TEST(Heard, ClockAndInterfaceListAreOptional) {
  HeardLog log;
  // Kind 9 has no name in the tool and prints as "?". The raw rssi of -1 checks that the half dBm
  // survives as -0.5.
  log.entries = {entry(h(0x11), {}, 9, -1, 0, 5, 1, 0)};
  log.clock.reset();
  log.ifaces.reset();
  FakeNode node(script(log));
  const auto r = heard(node);
  EXPECT_EQ(r.status, 0) << r.err;
  // Without an interface list there is no "if:" line.
  EXPECT_EQ(r.out,
            "stored : 1 of 128\n"
            "\n"
            "node (identity, else dest hash)    kind      heard    first     last  hops   if  best rssi\n"
            "11111111111111111111111111111111   ?             1       5s       5s     1    0   -0.5 dBm\n"
            "\n" +
                kHops + "For one node's trail: qvcfg heard <PORT> <HASH>   (a prefix is enough)\n");
}

namespace {

// The entries are deliberately not in order of age, so the trail has to sort them oldest first:
// the third one here (3600 s) becomes row 0. The h(0x44) entry belongs to another node and must
// not show up in the trail.
HeardLog trail_log() {
  HeardLog log;
  log.entries = {
      entry(h(0x11), {}, 0, -180, -10, 59, 1, 0), entry(h(0x44), h(0xB4), 1, -100, 4, 10, 1, 0),
      entry(h(0x11), h(0xA1), 1, -195, 33, 3600, 1, 0),
      entry(h(0x11), {}, 2, -170, 1, 59, 2, 5),  // same age as the first: stays after it
  };
  return log;
}

}  // namespace

// The time shown is the node's clock less the entry's age. 1700000000 is 22:13:20 UTC, so an age
// of 3600 s gives 21:13:20 and 59 s gives 22:12:21.
TEST(Heard, TrailWithASetClock) {
  HeardLog log = trail_log();
  log.clock = clock(1700000000, 1);
  FakeNode node(script(log));
  // The identity's prefix picks A's announce only; the destination's picks all three.
  const auto r = heard(node, {"1111"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "stored : 4 of 128\n"
            "\n"
            "node: a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\n"
            "\n"
            "#    kind            heard at (UTC)       rssi       snr  hops  interface\n"
            "0    announce   2023-11-14 21:13:20  -97.5 dBm   8.25 dB     1  0 LoRa sub-GHz\n"
            "1    data       2023-11-14 22:12:21    -90 dBm   -2.5 dB     1  0 LoRa sub-GHz\n"
            "2    linkreq    2023-11-14 22:12:21    -85 dBm   0.25 dB     2  5\n"
            "\n" +
                kHops);
}

// Three ways to have no usable clock: the flag is 0, the reply is one byte short, or the node
// refuses the request. None is an error; the date column gives way to an age column.
TEST(Heard, TrailWithoutASetClockShowsAges) {
  for (const auto& c : {std::optional<Bytes>(clock(1700000000, 0)), std::optional<Bytes>(Bytes(8, 0)),
                        std::optional<Bytes>()}) {
    HeardLog log = trail_log();
    log.clock = c;
    FakeNode node(script(log));
    // The prefix has a leading 0x and mixed case, and still matches. It matches the identity, so
    // the two entries under the same destination that carry no identity are left out.
    const auto r = heard(node, {"0xA1a1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "stored : 4 of 128\n"
              "\n"
              "node: a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\n"
              "\n"
              "#    kind                       age       rssi       snr  hops  interface\n"
              "0    announce                 1h00m  -97.5 dBm   8.25 dB     1  0 LoRa sub-GHz\n"
              "\n" +
                  kHops);
  }
}

// 50 less 100 would fall before the epoch, and in unsigned arithmetic would wrap to a huge date.
// The tool stops at 1970-01-01 00:00:00 instead.
TEST(Heard, ClockEarlierThanAnAgeShowsTheEpoch) {
  HeardLog log;
  log.entries = {entry(h(0x11), {}, 0, 0, 0, 100, 1, 0)};
  log.clock = clock(50, 1);
  FakeNode node(script(log));
  const auto r = heard(node, {"11"});
  EXPECT_NE(r.out.find("0    data       1970-01-01 00:00:00      0 dBm      0 dB     1  0 LoRa sub-GHz\n"),
            std::string::npos)
      << r.out;
}

// A prefix may match an identity or a destination, and has to lead to one node. Failures go to the
// error text with status 1, and an ambiguous prefix lists its candidates with their reception
// counts.
TEST(Heard, TrailErrors) {
  HeardLog log;
  log.entries = {
      entry(h(0x11), h(0xA1), 1, 0, 0, 1, 1, 0), entry(h(0x12), {}, 0, 0, 0, 1, 1, 0),
      entry(h(0x11), {}, 0, 0, 0, 1, 1, 0),      entry(h(0x55), h(0xC1), 1, 0, 0, 1, 1, 0),
      entry(h(0x55), h(0xC2), 1, 0, 0, 1, 1, 0),  // a second identity announcing the same destination
      entry(h(0x66), {}, 0, 0, 0, 1, 1, 0),
  };
  FakeNode node(script(log));
  const std::string port = node.path();
  const std::string none = " — `qvcfg heard " + port + "` lists what was heard\n";
  const std::string more = "       give more digits, or paste one of the hashes above\n";
  const std::string two =
      "         c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1  1 reception(s)\n"
      "         c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2c2  1 reception(s)\n";
  // An empty second string means the run should succeed; the loop derives the expected status from
  // it. "C1" also checks that capital digits match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"77", "error: heard: no node matching 77" + none},
      // An entry without an identity is not matched by a prefix of zeros.
      {"00", "error: heard: no node matching 00" + none},
      // Two identities under one destination, in the order they first appear.
      {"55", "error: heard: 55 matches 2 nodes:\n" + two + more},
      {std::string(32, '5'), "error: heard: 55555555555555555555555555555555 matches 2 nodes:\n" + two +
                                 "       that is a whole hash, so there are no more digits to give — paste "
                                 "one of the hashes above\n"},
      {"C1", ""},
      {"11", ""},  // the data entry to A's destination joins A's announce
      {"12", ""},
  };
  for (const auto& [word, err] : cases) {
    const auto r = heard(node, {word});
    EXPECT_EQ(r.status, err.empty() ? 0 : 1) << word;
    EXPECT_EQ(r.err, err);
  }
  // The heading tells which hash a node goes by: its identity when an announce gave one, otherwise
  // the destination itself.
  EXPECT_NE(heard(node, {"11"}).out.find("node: a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1\n"), std::string::npos);
  EXPECT_NE(heard(node, {"12"}).out.find("node: 12121212121212121212121212121212\n"), std::string::npos);
}

// A leading 0x is removed before the check, so "0x" alone is reported as an empty prefix. Capital
// 0X is not removed and fails on the X. The last word has an even length of four, so it fails as
// not hex, and its tab is escaped in the message.
TEST(Heard, PrefixWords) {
  FakeNode node(script({}));
  const std::string not_prefix = " is not a hash prefix — give an even number of hex digits, up to 32\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0x", "error: heard: \"\"" + not_prefix},
      {"abc", "error: heard: \"abc\"" + not_prefix},
      {std::string(34, 'a'), "error: heard: \"" + std::string(34, 'a') + "\"" + not_prefix},
      {"0X12", "error: heard: \"0X12\" is not hex\n"},
      {"zz", "error: heard: \"zz\" is not hex\n"},
      {"a\tb ", "error: heard: \"a\\tb \" is not hex\n"},
  };
  for (const auto& [word, err] : cases) {
    const auto r = heard(node, {word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, err);
  }
  // The log is empty, so status 0 here means that the word was accepted as a prefix, not that
  // anything matched.
  for (const std::string& ok : std::vector<std::string>{"ab", "0xAB", std::string(32, 'F')}) {
    EXPECT_EQ(heard(node, {ok}).status, 0) << ok;
  }
}

// The count of words is checked after the connection is made, so the node sees the greeting but no
// command.
TEST(Heard, TwoWordsAfterThePortOpenedIt) {
  FakeNode node(script({}));
  const auto r = heard(node, {"list", "more"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: usage: qvcfg heard <PORT> [list | <HASH> | clear]\n");
  EXPECT_EQ(node.requests().size(), 1u);  // the greeting only
  EXPECT_TRUE(node.commands().empty());
}

// Clearing sends a single request with the clear word and reads no summary first. The second node
// refuses it, which must reach the user as an error with the code's text.
TEST(Heard, Clear) {
  FakeNode node(script({}));
  const auto r = heard(node, {"clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "heard log cleared\n");
  ASSERT_EQ(node.commands().size(), 1u);
  EXPECT_EQ(node.commands()[0], (Frame{0xBA, {0x68, 0x43, 0x4C, 0x52}}));

  FakeNode refusing(FakeNode::greeting_then([](const Frame&) { return refuse(2); }));
  const auto e = heard(refusing, {"clear"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
}

TEST(Heard, ClearedWhileReading) {
  HeardLog log;
  for (std::uint8_t i = 0; i < 5; ++i) log.entries.push_back(entry(h(0x11), {}, 0, 0, 0, i, 1, 0));
  // The summary claims 8 while the node holds 5, which is how a log cleared between the summary
  // and the last entry looks to the tool.
  log.stored = 8;
  FakeNode node(script(log));
  const auto r = heard(node);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the text up to the first blank line; the + 1 keeps the newline that ends the
  // "cleared" line.
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 1),
            "stored : 8 of 128\n"
            "cleared: the log was cleared while it was being read; 5 of 8 entries are listed\n");
  EXPECT_NE(r.out.find("11111111111111111111111111111111   data          5"), std::string::npos) << r.out;
  // Entry 5 was the last one asked for.
  EXPECT_EQ(node.commands().back(), (Frame{0xBA, {0x00, 0x05}}));

  // Cleared before the first entry: nothing to list.
  HeardLog gone;
  gone.stored = 3;
  FakeNode empty(script(gone));
  EXPECT_EQ(heard(empty).out,
            "stored : 3 of 128\n"
            "cleared: the log was cleared while it was being read; 0 of 3 entries are listed\n" +
                kNothing);
}

// Silence is retried, unlike a refusal. The first node answers on the third ask and the run
// succeeds; the second never answers, and the run fails after three.
TEST(Heard, EntryTimeoutsAreRetriedTwice) {
  // The two runs leave five entry requests unanswered, and each waits out this timeout.
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  // Held by pointer because script() copies the log along with its callback; the copies must count
  // into the same number that the test reads.
  auto asks = std::make_shared<std::atomic<int>>(0);
  HeardLog log;
  log.entries = {entry(h(0x11), {}, 0, 0, 0, 1, 1, 0)};
  log.entry_reply = [asks](std::uint16_t) -> std::optional<Reply> {
    if (++*asks < 3) return silence();
    return std::nullopt;
  };
  FakeNode node(script(log));
  auto r = heard(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(asks->load(), 3);

  log.entry_reply = [](std::uint16_t) -> std::optional<Reply> { return silence(); };
  FakeNode mute(script(log));
  r = heard(mute);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: heard entry 0: timeout waiting for reply cmd 0xba\n");
  // The summary, clock and interface list, then entry 0 asked for three times.
  EXPECT_EQ(mute.commands().size(), 3u + 3u);
  EXPECT_EQ(r.out, "");  // nothing is printed before every entry is in
}

// Entry 0 is sound in each case and entry 1 fails, so the empty output shows that rows already
// read are not printed when a later one fails.
TEST(Heard, EntryFailures) {
  struct Case {
    std::function<std::optional<Reply>(std::uint16_t)> reply;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[](std::uint16_t i) -> std::optional<Reply> {
         // Code 1, unlike code 2, does not mean that the entry is gone, so the tool reports an
         // error instead of a shortened list.
         if (i == 1) return refuse(1);
         return std::nullopt;
       },
       "error: heard entry 1: device rejected: bad length (0x01)\n"},
      {[](std::uint16_t i) -> std::optional<Reply> {
         if (i == 1) return answer(0xBA, Bytes(42, 0));
         return std::nullopt;
       },
       "error: heard entry 1 too short (42 bytes)\n"},
      {[](std::uint16_t i) -> std::optional<Reply> {
         if (i == 1) return Reply{{}, true};
         return std::nullopt;
       },
       "error: heard entry 1: port: the node closed the connection\n"},
  };
  for (const auto& c : cases) {
    HeardLog log;
    log.entries = {entry(h(0x11), {}, 0, 0, 0, 1, 1, 0), entry(h(0x12), {}, 0, 0, 0, 1, 1, 0)};
    log.entry_reply = c.reply;
    FakeNode node(script(log));
    const auto r = heard(node);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A five-byte summary is one byte short of the six that summary() encodes, and the tool rejects it
// rather than filling in the missing part. A silent node fails with a message that names no entry,
// since none was asked for yet.
TEST(Heard, SummaryFailures) {
  FakeNode shorty(FakeNode::greeting_then([](const Frame&) { return answer(0xBA, Bytes(5, 0)); }));
  auto r = heard(shorty);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: heard summary too short (5 bytes)\n");

  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode mute(FakeNode::greeting_then([](const Frame&) { return silence(); }));
  r = heard(mute);
  EXPECT_EQ(r.err, "error: timeout waiting for reply cmd 0xba\n");
}
