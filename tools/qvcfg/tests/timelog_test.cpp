#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"
#include "qvcfg/cli.hpp"
#include "qvcfg/commands.hpp"

using namespace testing_support;

namespace {

Bytes clock_reply(std::uint64_t s, std::optional<std::uint8_t> set) {
  Bytes b(8);
  orvane_core::store_be64(b.data(), s);
  if (set) b.push_back(*set);
  return b;
}

const char* const kFreeRunning =
    "source  : free-running counter (NOT real time — no RTC, no host has set it)\n"
    "          announce ordering is correct; VESK timestamps are not.\n"
    "          run `qvcfg time <PORT> set now` to fix.\n";

}  // namespace

TEST(Time, EpochFormatting) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {4102444800, "2100-01-01 00:00:00 UTC"},
      {1700000000, "2023-11-14 22:13:20 UTC"},
      {951868799, "2000-02-29 23:59:59 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {253402300800, "10000-01-01 00:00:00 UTC"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(qvcfg::format_epoch_utc(s), want) << s;
  // The largest clock a node can report still formats.
  EXPECT_FALSE(qvcfg::format_epoch_utc(UINT64_MAX).empty());
}

TEST(Time, GetFreeRunningAndHostSet) {
  FakeNode fresh(FakeNode::greeting_then([](const Frame&) { return answer(0x9F, clock_reply(42, 0)); }));
  auto r = run_tool({"time", fresh.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("epoch   : 42\nutc     : 1970-01-01 00:00:42 UTC\n") + kFreeRunning);

  FakeNode set(
      FakeNode::greeting_then([](const Frame&) { return answer(0x9F, clock_reply(1700000000, 1)); }));
  r = run_tool({"time", set.path(), "get", "ignored"});
  EXPECT_EQ(r.out,
            "epoch   : 1700000000\nutc     : 2023-11-14 22:13:20 UTC\nsource  : host-set (real wall time)\n");

  FakeNode shorty(
      FakeNode::greeting_then([](const Frame&) { return answer(0x9F, clock_reply(1, std::nullopt)); }));
  r = run_tool({"time", shorty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: time reply too short (8 bytes, want 9)\n");
}

TEST(Time, SetAnEpoch) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.cmd == 0x9F) return answer(0x9F, clock_reply(120, 0));
    if (f.cmd == 0x9D) return answer(0x9D, f.data);
    return silence();
  }));
  const auto r = run_tool({"time", node.path(), "set", "+1700000000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "was     : 120 (1970-01-01 00:02:00 UTC)\n"
            "epoch   : 1700000000\n"
            "utc     : 2023-11-14 22:13:20 UTC\n"
            "source  : host-set (real wall time)\n"
            "(persisted immediately)\n");
  const auto cmds = node.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1], (Frame{0x9D, {0x00, 0x00, 0x00, 0x00, 0x65, 0x53, 0xF1, 0x00}}));
}

TEST(Time, SetNowSendsThisComputersClock) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.cmd == 0x9D) return answer(0x9D, f.data);
    return refuse(2);  // the old clock cannot be read: nothing printed, the set goes on
  }));
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto r = run_tool({"time", node.path(), "set"});
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 8), "epoch   ");
  const auto cmds = node.commands();
  ASSERT_EQ(cmds.size(), 2u);
  ASSERT_EQ(cmds[1].cmd, 0x9D);
  ASSERT_EQ(cmds[1].data.size(), 8u);
  const auto sent = static_cast<std::int64_t>(orvane_core::load_be64(cmds[1].data.data()));
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
}

TEST(Time, SetGoesOnWhenTheOldClockTimesOut) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.cmd == 0x9D) return answer(0x9D, Bytes{0, 0, 0, 0, 0, 0, 0, 5});
    return silence();
  }));
  const auto r = run_tool({"time", node.path(), "set", "5"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "epoch   : 5\nutc     : 1970-01-01 00:00:05 UTC\nsource  : host-set (real wall time)\n"
            "(persisted immediately)\n");
}

TEST(Time, BadWordsAndShortAcks) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.cmd == 0x9D) return answer(0x9D, Bytes{0, 0, 0, 0, 0, 0, 5});
    return answer(0x9F, clock_reply(1, 0));
  }));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set", "-5"}, "error: invalid epoch '-5' (want UNIX seconds, or `now`)\n"},
      {{"set", "12ab"}, "error: invalid epoch '12ab' (want UNIX seconds, or `now`)\n"},
      {{"set", "18446744073709551616"},
       "error: invalid epoch '18446744073709551616' (want UNIX seconds, or `now`)\n"},
      {{"sync"}, "error: time: unknown action 'sync' (want get | set)\n"},
      {{"set", "7"}, "error: time set ack too short (7 bytes)\n"},
  };
  for (const auto& [words, err] : cases) {
    std::vector<std::string> all = {"time", node.path()};
    all.insert(all.end(), words.begin(), words.end());
    const auto r = run_tool(all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
}

namespace {

// A log ring that hands out the given pieces in turn, then empty replies.
FakeNode::Script ring(std::vector<Bytes> pieces) {
  auto left = std::make_shared<std::deque<Bytes>>(pieces.begin(), pieces.end());
  return FakeNode::greeting_then([left](const Frame& f) {
    if (f.cmd != 0xA4 || f.data != Bytes{0}) return silence();
    if (left->empty()) return answer(0xA4);
    Bytes next = left->front();
    left->pop_front();
    return answer(0xA4, next);
  });
}

}  // namespace

TEST(Log, ReadDrainsUntilEmpty) {
  FakeNode node(ring({text_bytes("    1.000 I [boot] up\n"), text_bytes("    2.000 W [duty] low\n")}));
  const auto r = run_tool({"log", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "    1.000 I [boot] up\n    2.000 W [duty] low\n");
  EXPECT_EQ(node.commands().size(), 3u);

  FakeNode empty(ring({}));
  const auto e = run_tool({"log", empty.path(), "read"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "(log empty — nothing buffered since the last read)\n");
}

TEST(Log, SequencesCutBetweenDrainsAreJoined) {
  // "€" arrives split over two replies; a sequence the ring ends in is shown replaced.
  FakeNode node(ring({text_bytes("price \xE2\x82"), text_bytes("\xAC 5\nend \xF0\x9F")}));
  const auto r = run_tool({"log", node.path()});
  EXPECT_EQ(r.out, "price \xE2\x82\xAC 5\nend \xEF\xBF\xBD");
}

TEST(Log, ControlsFromTheNodeNeverReachTheTerminal) {
  FakeNode node(
      ring({text_bytes("a\x1b[2Jb\tc\r\n\xC2\x9B"
                       "d\x7f\n")}));
  const auto r = run_tool({"log", node.path()});
  EXPECT_EQ(r.out,
            "a\xEF\xBF\xBD[2Jb\tc\xEF\xBF\xBD\n\xEF\xBF\xBD"
            "d\xEF\xBF\xBD\n");
}

TEST(Log, StatsClearAndUnknownWords) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.data == Bytes{1}) return answer(0xA4, {0x01, 0x00, 0x00, 0x00, 0x00, 0x2A});
    if (f.data == Bytes{2}) return answer(0xA4);
    return silence();
  }));
  auto r = run_tool({"log", node.path(), "stats"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "buffered: 256 B\ndropped : 42 B (overwritten before being read)\n");
  r = run_tool({"log", node.path(), "clear", "now"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "log cleared\n");
  r = run_tool({"log", node.path(), "tail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: log: unknown action 'tail' (want read | follow | stats | clear)\n");

  FakeNode zero(FakeNode::greeting_then([](const Frame&) { return answer(0xA4, Bytes(6, 0)); }));
  r = run_tool({"log", zero.path(), "stats"});
  EXPECT_EQ(r.out,
            "buffered: 0 B\ndropped : 0 B (overwritten before being read)\n"
            "(nothing logged since boot or last clear — or this board has no log ring)\n");

  FakeNode shorty(FakeNode::greeting_then([](const Frame&) { return answer(0xA4, Bytes(5, 0)); }));
  r = run_tool({"log", shorty.path(), "stats"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: log stats reply too short (5 B, want 6)\n");
}

TEST(Log, FollowKeepsDrainingUntilTheNodeGoes) {
  // Two rounds of lines, then the node closes its door.
  auto reads = std::make_shared<int>(0);
  FakeNode node(FakeNode::greeting_then([reads](const Frame&) {
    switch ((*reads)++) {
      case 0: return answer(0xA4, text_bytes("one\n"));
      case 1: return answer(0xA4);
      case 2: return answer(0xA4, text_bytes("two \xE2\x82"));
      case 3: return answer(0xA4);
      case 4: return answer(0xA4, text_bytes("\xAC\n"));
      case 5: return answer(0xA4);
      default: return Reply{{}, true};
    }
  }));
  const auto r = run_tool({"log", node.path(), "follow"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "one\ntwo \xE2\x82\xAC\n");
  EXPECT_EQ(r.err, "(following " + node.path() +
                       " — Ctrl-C to stop)\n"
                       "error: port: the node closed the connection\n");
}
