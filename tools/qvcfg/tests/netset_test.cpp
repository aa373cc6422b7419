/*
 * Runs the tool's network subcommands (announce, transport, relay, prop, probe and name) against a
 * fake node and checks the status, the printed text and the payloads that reached the node.
 * Handlers given to serve either return a fixed reply or keep a setting behind a shared pointer,
 * so later runs in a test see what earlier ones changed. The payload checks also pin down each
 * command's order of work: transport and relay read before they write, prop and name write at
 * once, and probe writes and then reads back. Most bad words must be caught before a command is
 * sent; relay may do its read first.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"
#include "qvcfg/network.hpp"

using namespace testing_support;

namespace {

using Handler = std::function<Reply(const Bytes&)>;

// Answers each command with its handler; the rest goes unanswered.
FakeNode::Script serve(std::map<std::uint8_t, Handler> handlers) {
  // The handlers move into shared storage because the script outlives this call, and copies of the
  // script then use the same map.
  auto hs = std::make_shared<std::map<std::uint8_t, Handler>>(std::move(handlers));
  // The greeting is answered by greeting_then, so handlers see only the commands after it. A
  // command with no entry gets silence, which the tool meets as a timeout.
  return FakeNode::greeting_then([hs](const Frame& f) {
    auto it = hs->find(f.cmd);
    return it == hs->end() ? silence() : it->second(f.data);
  });
}

// Ignores the request, so a read and a write get the same bytes back. Suits tests of how a reply
// is printed, not of what was stored.
Handler always(std::uint8_t cmd, Bytes reply) {
  return [cmd, reply](const Bytes&) { return answer(cmd, reply); };
}

// A one-byte on/off setting that answers its state, as transport and probe do.
Handler flag(std::uint8_t cmd, std::shared_ptr<std::uint8_t> state) {
  // No payload reads the setting and one byte changes it. Longer payloads are refused with 1 and
  // values above 1 with 2, in both cases before the state is touched.
  return [cmd, state](const Bytes& d) {
    if (d.size() > 1) return refuse(1);
    if (d.size() == 1) {
      if (d[0] > 1) return refuse(2);
      *state = d[0];
    }
    return answer(cmd, {*state});
  };
}

// Puts the subcommand and the node's port in front of the words, so {"on"} for transport becomes
// transport, port, on. The words are taken by value because the list is extended here.
Outcome tool(const std::string& sub, FakeNode& node, std::vector<std::string> words = {}) {
  words.insert(words.begin(), {sub, node.path()});
  return run_tool(words);
}

// Returns the data of each command since the node started, without the command byte. Tests that
// share a node over several runs have to allow for the earlier entries.
std::vector<Bytes> payloads(const FakeNode& node) {
  std::vector<Bytes> out;
  for (const auto& f : node.commands()) out.push_back(f.data);
  return out;
}

}  // namespace

// ---- announce ----

TEST(Announce, Now) {
  // The reply is a single count. A count of 4 adds vesk.propagation to the names, while an empty
  // reply is shown as 0 with the usual three names.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{3}, "announce: queued 3 destination(s) — orvane.node, vesk.delivery, veldergrid.node\n"},
      {{4},
       "announce: queued 4 destination(s) — orvane.node, vesk.delivery, veldergrid.node, vesk.propagation\n"},
      {{}, "announce: queued 0 destination(s) — orvane.node, vesk.delivery, veldergrid.node\n"},
  };
  for (const auto& [reply, first] : cases) {
    FakeNode node(serve({{0xA3, always(0xA3, reply)}}));
    // No words and "now" must behave alike, and a word after "now" is dropped.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"now", "ignored"}}) {
      const auto r = tool("announce", node, words);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, first +
                           "(one goes out per poll, ~0.5 s apart, each through the duty-cycle gate;\n"
                           " `qvcfg log " +
                           node.path() + "` shows `tx announce broadcast` or `skipped` per destination)\n");
    }
    // One {0} for each of the two runs.
    EXPECT_EQ(payloads(node), (std::vector<Bytes>{{0}, {0}}));
  }
}

TEST(Announce, Interval) {
  // Milliseconds; 1'800'000 is the 30 minutes the node goes back to when it is sent 0.
  auto kept = std::make_shared<std::uint32_t>(1'800'000);
  // The first payload byte selects the operation: 1 reads the interval and 2 sets it from four
  // bytes with the highest first. Both answer with the interval in force, again as four bytes.
  FakeNode node(serve({{0xA3, [kept](const Bytes& d) {
                          if (d == Bytes{1}) {
                            Bytes r(4);
                            orvane_core::store_be32(r.data(), *kept);
                            return answer(0xA3, r);
                          }
                          if (d.size() != 5 || d[0] != 2) return refuse(1);
                          // Adding 250 before dividing by 500 rounds to the nearest period: 1700
                          // gives 1950 / 500 = 3 periods, so 1500 ms is kept. The lower bound of
                          // one period stops a small non-zero value from rounding to 0.
                          const std::uint32_t ms = orvane_core::load_be32(d.data() + 1);
                          // The node keeps whole poll periods of 500 ms.
                          *kept = ms == 0 ? 1'800'000 : std::max<std::uint32_t>(1, (ms + 250) / 500) * 500;
                          Bytes r(4);
                          orvane_core::store_be32(r.data(), *kept);
                          return answer(0xA3, r);
                        }}}));
  struct Case {
    std::vector<std::string> words;
    std::string out;
    Bytes sent;
  };
  // Seconds are sent as milliseconds: 600 becomes 600000, or 0x000927C0, and 1.7 becomes 1700, or
  // 0x06A4. The printed interval is the one the node answers, which is why 1.7 s is reported as
  // 1.5 s.
  const std::vector<Case> cases = {
      {{"interval"}, "announce interval: 30 min (1800000 ms)\n", {1}},
      {{"interval", "get", "x"}, "announce interval: 30 min (1800000 ms)\n", {1}},
      {{"interval", "set", "600"},
       "announce interval: 10 min (600000 ms) (effective)\n(persisted immediately)\n",
       {2, 0x00, 0x09, 0x27, 0xC0}},
      {{"interval", "set", "1.7"},
       "announce interval: 1.5 s (1500 ms) (effective)\n(persisted immediately)\n",
       {2, 0x00, 0x00, 0x06, 0xA4}},
      {{"interval", "set", "default"},
       "announce interval: 30 min (1800000 ms) (effective)\n(persisted immediately)\n",
       {2, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto before = node.commands().size();
    const auto r = tool("announce", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Asserted, not expected, since the next line takes the last command. It also shows that a set
    // is not preceded by a get.
    ASSERT_EQ(node.commands().size(), before + 1);
    EXPECT_EQ(node.commands().back().data, c.sent);
  }
}

TEST(Announce, Errors) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode node(serve({{0xA3, always(0xA3, {0, 0, 0})}}));
  // The upper limit in the last message is the largest number of whole seconds whose milliseconds
  // still fit in 32 bits: 4294967295 / 1000 is 4294967.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"later"}, "announce: unknown action 'later' (want now | interval)"},
      {{"Now"}, "announce: unknown action 'Now' (want now | interval)"},
      {{"interval", "put"}, "announce interval: unknown action 'put' (want get | set <SECONDS|default>)"},
      {{"interval", "set"}, "announce interval set: want SECONDS (e.g. 600) or `default`"},
      {{"interval", "set", "5m"}, "announce interval set: '5m' is not a number of seconds"},
      {{"interval", "set", "-1"}, "announce interval set: -1 s is out of range (0 .. 4294967)"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("announce", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  // All the words above were rejected by the tool itself, so the node's three-byte reply has not
  // come into play yet.
  EXPECT_TRUE(node.commands().empty());
  // A short interval reply is the formatter's error.
  const auto r = tool("announce", node, {"interval"});
  EXPECT_EQ(r.err, "error: announce interval reply too short (3 B, want 4)\n");

  FakeNode refusing(serve({{0xA3, [](const Bytes&) { return refuse(3); }}}));
  EXPECT_EQ(tool("announce", refusing, {"interval", "set", "60"}).err,
            "error: device rejected: NVS store failed (0x03)\n");
}

// ---- transport ----

TEST(Transport, GetAndSwitch) {
  auto state = std::make_shared<std::uint8_t>(0);
  FakeNode node(serve({{0x91, flag(0x91, state)}}));
  // Expected whenever the new state is on, even if it was on before, and not after a plain get or
  // a switch to off.
  const std::string warn =
      "(this node will now relay other stations' traffic — it spends your\n"
      " airtime and duty budget on packets you have no stake in)\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::vector<Bytes> sent;
  };
  // The cases share one state, so the third shows what the second stored. A switch sends an empty
  // read first, for the value left of the arrow, and then the new value; {{}} stands for a single
  // read with no payload.
  const std::vector<Case> cases = {
      {{}, "transport: off\n", {{}}},
      {{"on"}, "transport: off → on\n" + warn + "(persisted immediately)\n", {{}, {1}}},
      {{"get"}, "transport: on\n", {{}}},
      {{"on"}, "transport: on → on\n" + warn + "(persisted immediately)\n", {{}, {1}}},
      {{"off", "extra"}, "transport: on → off\n(persisted immediately)\n", {{}, {0}}},
  };
  for (const auto& c : cases) {
    const auto before = node.commands().size();
    const auto r = tool("transport", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto all = payloads(node);
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent);
  }
}

TEST(Transport, OddReplies) {
  // The old state cannot be read: shown as "?"; the switch goes on.
  FakeNode unread(serve({{0x91, [](const Bytes& d) { return d.empty() ? refuse(2) : answer(0x91, d); }}}));
  auto r = tool("transport", unread, {"on"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the first line is compared here; the warning and the saved note that follow it are
  // covered by GetAndSwitch.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "transport: ? → on");

  // This node echoes the request. The read is empty and so is its answer, which leaves the old
  // state unknown, while the switch gets its own byte back as the new state.
  FakeNode empty_old(serve({{0x91, [](const Bytes& d) { return answer(0x91, d); }}}));
  r = tool("transport", empty_old, {"off"});
  EXPECT_EQ(r.out, "transport: ? → off\n(persisted immediately)\n");

  // 7 is neither on nor off, and it is printed as "unexpected" on both sides of the arrow without
  // making the command fail.
  FakeNode odd(serve({{0x91, always(0x91, {7})}}));
  EXPECT_EQ(tool("transport", odd).out, "transport: unexpected\n");
  // Only a new state of 1 carries the relay warning.
  EXPECT_EQ(tool("transport", odd, {"on"}).out,
            "transport: unexpected → unexpected\n(persisted immediately)\n");

  // An empty reply is an error for a plain read and for the answer to a switch, with a different
  // text for each. The read before a switch may be empty, so in the second run it is the
  // acknowledgement that fails.
  FakeNode silent(serve({{0x91, always(0x91, {})}}));
  r = tool("transport", silent);
  EXPECT_EQ(r.err, "error: transport reply empty\n");
  r = tool("transport", silent, {"on"});
  EXPECT_EQ(r.err, "error: transport ack empty\n");

  // The old state can be read but the change is refused. Nothing may be printed then, not even the
  // old state, or the output would look like a completed switch.
  FakeNode unsaved(serve({{0x91, [](const Bytes& d) { return d.empty() ? answer(0x91, {0}) : refuse(3); }}}));
  r = tool("transport", unsaved, {"on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
  EXPECT_EQ(r.out, "");

  r = tool("transport", unsaved, {"enable"});
  EXPECT_EQ(r.err, "error: transport: unknown action 'enable' (want on | off)\n");
}

// ---- relay ----

namespace {

// A node that keeps the block it is given, as the wire carries it.
struct RelayNode {
  // One code byte each for hold, stand-down, rediscover and path-answer, then the window cap as
  // four bytes with the highest first; 0x2710 is 10000. Shared, so that a test can rewrite or
  // inspect the block while the node is running.
  std::shared_ptr<Bytes> block = std::make_shared<Bytes>(Bytes{1, 1, 1, 2, 0x00, 0x00, 0x27, 0x10});
  FakeNode::Script script() const {
    // Copies the pointer into the handler, so the script does not depend on this object staying
    // alive.
    auto b = block;
    return serve({{0xBC, [b](const Bytes& d) {
                     // Eight bytes replace the whole block, none reads it, and other lengths are
                     // refused. The block is stored before the answer is made, so a write is
                     // answered with the new values.
                     if (d.size() == 8) *b = d;
                     if (!d.empty() && d.size() != 8) return refuse(1);
                     return answer(0xBC, *b);
                   }}});
  }
};

// The text form of the block RelayNode starts with: the codes 1, 1, 1, 2 and the cap of 10000. The
// two have to be changed together.
const std::string kDefaults =
    "hold        : unknown\n"
    "stand-down  : siblings\n"
    "rediscover  : second\n"
    "path-answer : nearest\n"
    "window-cap  : 10000 ms\n";

}  // namespace

TEST(Relay, Get) {
  RelayNode rn;
  FakeNode node(rn.script());
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"get"}}) {
    const auto r = tool("relay", node, words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kDefaults);
  }
  EXPECT_EQ(payloads(node), (std::vector<Bytes>{{}, {}}));

  // Bytes a table lacks show as "?"; 255 as "engine".
  *rn.block = {7, 255, 9, 255, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(tool("relay", node).out,
            "hold        : ?\n"
            "stand-down  : engine\n"
            "rediscover  : ?\n"
            "path-answer : engine\n"
            "window-cap  : 4294967295 ms\n");
}

TEST(Relay, EditsKeepWhatTheyDoNotName) {
  RelayNode rn;
  FakeNode node(rn.script());
  // Edits apply from left to right, so the second hold replaces the first. The + sign in front of
  // a number is accepted.
  const auto r = tool("relay", node, {"hold=news", "window-cap=+1500", "hold=all"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One read, then one write of the complete block for all three edits. Hold is now 3 and the cap
  // 1500, or 0x05DC; the three codes between them are the ones that were read.
  EXPECT_EQ(payloads(node), (std::vector<Bytes>{{}, {3, 1, 1, 2, 0x00, 0x00, 0x05, 0xDC}}));
  EXPECT_EQ(r.out,
            "hold        : all\n"
            "stand-down  : siblings\n"
            "rediscover  : second\n"
            "path-answer : nearest\n"
            "window-cap  : 1500 ms\n"
            "(RAM only — a reboot restores what the firmware shipped)\n");

  const auto all = tool(
      "relay", node,
      {"stand-down=sparing-news", "rediscover=never", "path-answer=engine", "hold=engine", "window-cap=0"});
  EXPECT_EQ(all.status, 0) << all.err;
  // The bytes follow the block's order and not the order of the words: hold came fourth but fills
  // the first byte. engine is 255 in each field that takes it.
  EXPECT_EQ(payloads(node).back(), (Bytes{255, 3, 2, 255, 0, 0, 0, 0}));
}

TEST(Relay, BadEditsWriteNothing) {
  RelayNode rn;
  FakeNode node(rn.script());
  // Where a valid edit comes before a bad one, the valid one must not be written either. Numbers
  // are read digit by digit, and the first problem decides the message: 4294967295 still fits in
  // 32 bits, so the x after it is the invalid digit, while 99999999999 overflows before its x is
  // reached.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"hold=everything"}, "relay: hold=\"everything\" is not drop | unknown | news | all | engine"},
      {{"hold=all", "stand-down=far"},
       "relay: stand-down=\"far\" is not canon | siblings | close | sparing-news | engine"},
      {{"rediscover=Never"}, "relay: rediscover=\"Never\" is not canon | second | never | engine"},
      {{"path-answer="}, "relay: path-answer=\"\" is not canon | one | nearest | engine"},
      {{"window-cap="}, "relay: window-cap=\"\": cannot parse integer from empty string"},
      {{"window-cap=4294967296"}, "relay: window-cap=\"4294967296\": number too large to fit in target type"},
      {{"window-cap=4294967295x"}, "relay: window-cap=\"4294967295x\": invalid digit found in string"},
      {{"window-cap=99999999999x"},
       "relay: window-cap=\"99999999999x\": number too large to fit in target type"},
      {{"window-cap=-1"}, "relay: window-cap=\"-1\": invalid digit found in string"},
      {{"window-cap=+"}, "relay: window-cap=\"+\": invalid digit found in string"},
      {{"window-cap= 5"}, "relay: window-cap=\" 5\": invalid digit found in string"},
      {{"hold"}, "relay: \"hold\" is not FIELD=VALUE"},
      {{"hold=all", "colour=\"red\""},
       "relay: unknown field \"colour\" (hold | stand-down | rediscover | path-answer | window-cap)"},
      {{"=all"}, "relay: unknown field \"\" (hold | stand-down | rediscover | path-answer | window-cap)"},
      {{"get", "hold=all"}, "relay: `get` takes no further arguments"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("relay", node, words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err, "error: " + err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Reads are allowed, since they have no payload; any non-empty payload would be a write.
  for (const auto& p : payloads(node)) EXPECT_TRUE(p.empty()) << "a block was written";
  EXPECT_EQ(*rn.block, (Bytes{1, 1, 1, 2, 0x00, 0x00, 0x27, 0x10}));

  // A value holding "=" keeps everything after the first one.
  EXPECT_EQ(tool("relay", node, {"hold=all=3"}).err,
            "error: relay: hold=\"all=3\" is not drop | unknown | news | all | engine\n");
}

TEST(Relay, ShortReplies) {
  // One byte short. The first run is a plain get and the second an edit, which must give up after
  // its read because it has no full block to change.
  FakeNode node(serve({{0xBC, always(0xBC, {1, 2, 3, 4, 5, 6, 7})}}));
  auto r = tool("relay", node);
  EXPECT_EQ(r.err, "error: relay reply is 7 bytes, want 8\n");
  r = tool("relay", node, {"hold=all"});
  EXPECT_EQ(r.err, "error: relay reply is 7 bytes, want 8\n");
  EXPECT_EQ(payloads(node).size(), 2u);  // the reads only

  // A short answer to the write.
  FakeNode half(
      serve({{0xBC, [](const Bytes& d) { return answer(0xBC, d.empty() ? Bytes(8, 0) : Bytes{3}); }}}));
  // The read succeeds with eight zero bytes, so the edit is sent and only the answer to it is too
  // short.
  r = tool("relay", half, {"hold=all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: relay reply is 1 bytes, want 8\n");

  // The read is answered and the write refused, so the node's refusal is what gets reported.
  FakeNode refusing(
      serve({{0xBC, [](const Bytes& d) { return d.empty() ? answer(0xBC, Bytes(8, 0)) : refuse(2); }}}));
  EXPECT_EQ(tool("relay", refusing, {"hold=all"}).err,
            "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
}

TEST(Relay, ValueTables) {
  using qvcfg::relay_table;
  using qvcfg::relay_value;
  // The codes rise in the order in which the error texts list the names, as unknown 1, news 2 and
  // all 3 show for hold. engine stands outside that count at 255. These numbers go on the wire, so
  // they must not shift when a name is added.
  EXPECT_EQ(*relay_value(relay_table("hold"), "hold", "unknown"), 1);
  EXPECT_EQ(*relay_value(relay_table("hold"), "hold", "news"), 2);
  EXPECT_EQ(*relay_value(relay_table("stand-down"), "stand-down", "close"), 2);
  EXPECT_EQ(*relay_value(relay_table("path-answer"), "path-answer", "one"), 1);
  EXPECT_EQ(*relay_value(relay_table("rediscover"), "rediscover", "engine"), 255);
  // The window cap is a plain number, so it has no names to look up.
  EXPECT_TRUE(relay_table("window-cap").empty());
  EXPECT_EQ(relay_value(relay_table("hold"), "hold", "ALL").error().message,
            "relay: hold=\"ALL\" is not drop | unknown | news | all | engine");
}

// ---- prop ----

namespace {

// Five reply bytes: the switch, the kilobytes used and the capacity, the last two as 16-bit values
// with the high byte first. The used part is fixed at 12, and a capacity of 0 stands for a board
// without a store.
Handler prop_node(std::shared_ptr<std::uint8_t> on, std::uint16_t cap) {
  return [on, cap](const Bytes& d) {
    if (d.size() > 1) return refuse(1);
    if (d.size() == 1) {
      if (d[0] > 1) return refuse(2);
      *on = d[0];
    }
    Bytes r = {*on, 0, 12, 0, 0};
    // Fills the last two bytes; a capacity of 64 makes the reply end in 0x00 0x40.
    orvane_core::store_be16(r.data() + 3, cap);
    return answer(0x94, r);
  };
}

}  // namespace

TEST(Prop, GetAndSwitch) {
  auto on = std::make_shared<std::uint8_t>(0);
  FakeNode node(serve({{0x94, prop_node(on, 0)}}));
  const std::string off_lines =
      "propagation : off\n"
      "store       : none (this board has no message store)\n"
      "node        : inactive\n";
  // Switching on does not make the node active when there is no store. The 12 KB in the reply are
  // not shown either, because the capacity is 0.
  const std::string on_lines =
      "propagation : on\n"
      "store       : none (this board has no message store)\n"
      "node        : inactive\n";
  const std::string on_note =
      "(this node will now store-and-forward VESK for its whitelisted circle,\n"
      " if the board provides a message store)\n"
      "(persisted immediately)\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
    Bytes sent;
  };
  // Run in order on one shared switch: the "status" case reads on because the case before it set
  // that. "set on" and "on" are the same request, and a word after it is ignored.
  const std::vector<Case> cases = {
      {{}, off_lines, {}},
      {{"get"}, off_lines, {}},
      {{"on"}, on_lines + on_note, {1}},
      {{"status"}, on_lines, {}},
      {{"set", "off"}, off_lines + "(persisted immediately)\n", {0}},
      {{"set", "on", "now"}, on_lines + on_note, {1}},
      {{"off"}, off_lines + "(persisted immediately)\n", {0}},
  };
  for (const auto& c : cases) {
    const auto r = tool("prop", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(node.commands().back().data, c.sent);
  }

  // Both conditions are met here, switched on and a capacity above 0, so the store line shows
  // numbers and the node counts as active.
  FakeNode store(serve({{0x94, prop_node(std::make_shared<std::uint8_t>(1), 64)}}));
  EXPECT_EQ(tool("prop", store).out,
            "propagation : on\n"
            "store       : 12 KB used / 64 KB capacity\n"
            "node        : ACTIVE (announcing vesk.propagation, accepting deposits)\n");
}

TEST(Prop, Errors) {
  // One byte short of the five a reply needs, with the same bytes for a read and for a switch.
  FakeNode node(serve({{0x94, always(0x94, {1, 0, 0, 0})}}));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "prop set: want on | off"},
      {{"set", "yes"}, "prop set: want on | off"},
      {{"enable"}, "prop: unknown action 'enable' (want get | status | on | off)"},
      {{}, "prop reply too short (4 bytes, want 5)"},
      {{"on"}, "prop reply too short (4 bytes, want 5)"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("prop", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Five runs but two commands: the first three were stopped by their words. The {1} has no read
  // before it, so the switch is sent straight away.
  EXPECT_EQ(payloads(node), (std::vector<Bytes>{{}, {1}}));
}

// ---- probe ----

TEST(Probe, StatesAndNotes) {
  auto state = std::make_shared<std::uint8_t>(0);
  FakeNode node(serve({{0xB9, flag(0xB9, state)}}));
  // The port name is part of the hints the tool prints, so the expected texts have to be put
  // together at run time.
  const std::string port = node.path();
  const std::string head_off = "probe   : off (default)\n";
  // Printed in both states, between the state line and the notes that belong to that state.
  const std::string common = "hash    : `qvcfg addr " + port +
                             "` prints the identity a prober needs\n"
                             "board   : `qvcfg detect " +
                             port + "` is the other one — it asks the BOARD what it is\n";
  const std::string off_note =
      "note    : a disabled probe destination is silent, not an error — probers\n"
      "          see a timeout. Answering costs airtime out of a regulated\n"
      "          budget, which is why this is opt-in.\n";
  const std::string on_note =
      "aspect  : qvstransport.probe\n"
      "derive  : a prober whose node has heard this one announce turns any\n"
      "          announced hash of it into this destination with\n"
      "            qvid -p -R -i <an announced hash> -H qvstransport.probe\n"
      "note    : replies are rationed to half this interface's duty budget, so a\n"
      "          prober in a loop cannot silence the node. Past that share the\n"
      "          node stops answering until the window rolls, and a prober sees\n"
      "          a timeout — the same thing it sees for a node out of range.\n"
      "          `qvcfg duty " +
      port + "` shows how much of the window is spent.\n";

  // The four runs share one state, so the get after "on" must still show on, and "off" must bring
  // back the first text exactly.
  auto r = tool("probe", node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head_off + common + off_note);
  r = tool("probe", node, {"on"});
  EXPECT_EQ(r.out, "probe   : on\n" + common + on_note);
  r = tool("probe", node, {"get"});
  EXPECT_EQ(r.out, "probe   : on\n" + common + on_note);
  r = tool("probe", node, {"off"});
  EXPECT_EQ(r.out, head_off + common + off_note);
  // Each switch is followed by a read of the state.
  EXPECT_EQ(payloads(node), (std::vector<Bytes>{{}, {1}, {}, {}, {0}, {}}));
}

TEST(Probe, WordsAndFailures) {
  auto state = std::make_shared<std::uint8_t>(0);
  FakeNode node(serve({{0xB9, flag(0xB9, state)}}));
  // Two states at once, an unknown word, a word after get and a wrong case all end in the same
  // usage line.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"on", "off"}, {"enable"}, {"get", "x"}, {"ON"}}) {
    const auto r = tool("probe", node, words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err, "error: qvcfg probe <PORT> [get | on | off]\n");
  }
  EXPECT_TRUE(node.commands().empty());
  EXPECT_EQ(node.requests().size(), 4u);  // the port was opened each time

  FakeNode unsaved(serve({{0xB9, [](const Bytes& d) { return d.empty() ? answer(0xB9, {1}) : refuse(3); }}}));
  const auto r = tool("probe", unsaved, {"on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
  // After a refused switch the tool stops: the read that normally follows is not sent, and no
  // state is shown.
  EXPECT_EQ(payloads(unsaved), (std::vector<Bytes>{{1}}));

  // An empty state reply reads as off.
  FakeNode empty(serve({{0xB9, always(0xB9, {})}}));
  // The state line is 24 characters long with its newline, so only that line is compared.
  EXPECT_EQ(tool("probe", empty).out.substr(0, 24), "probe   : off (default)\n");

  // With no port, probe prints its own usage line with status 1, unlike the commands in
  // MissingPort, which end with the general usage text and status 2.
  const auto bare = run_tool({"probe"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "error: qvcfg probe <PORT> [get | on | off]\n");
}

// ---- name ----

namespace {

// An empty payload reads the name, 1 to 32 bytes replace it, and more are refused. Since empty
// means read, a name cannot be cleared through this command.
Handler name_node(std::shared_ptr<Bytes> name) {
  return [name](const Bytes& d) {
    if (d.size() > 32) return refuse(1);
    if (!d.empty()) *name = d;
    return answer(0xA2, *name);
  };
}

}  // namespace

TEST(Name, GetShowsTheNodesTextSafely) {
  auto name = std::make_shared<Bytes>(text_bytes("emcomm orvane node"));
  FakeNode node(serve({{0xA2, name_node(name)}}));
  EXPECT_EQ(tool("name", node).out, "name: emcomm orvane node\n");
  *name = text_bytes("a\x1b[2J\xff\xc2\x85z");
  // The escape byte, the stray 0xFF and the two-byte control character C2 85 each become one
  // replacement character. The "[2J" after the escape is ordinary text and stays, harmless without
  // the byte in front of it.
  EXPECT_EQ(tool("name", node, {"get"}).out, "name: a\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBDz\n");
}

TEST(Name, Set) {
  auto name = std::make_shared<Bytes>(text_bytes("old"));
  FakeNode node(serve({{0xA2, name_node(name)}}));
  const std::string tail =
      "(persisted immediately — announced under this name from the next rotation;\n"
      " `qvcfg announce " +
      node.path() + "` pushes it out now)\n";
  // The words after "set" are joined with single spaces into one name, so a name with spaces needs
  // no quotes.
  auto r = tool("name", node, {"set", "Rooftop", "North", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name: Rooftop North 3\n" + tail);
  EXPECT_EQ(payloads(node).back(), text_bytes("Rooftop North 3"));

  // Exactly 32 bytes, and code points beyond the C1 range, are sent.
  for (const std::string& ok : {std::string(32, 'x'), std::string("R\xC4\x81zekne \xE2\x82\xAC")}) {
    // The letter C4 81 and the sign E2 82 AC contain bytes between 0x80 and 0x9F. They must pass,
    // which means that control characters are looked for among decoded characters and not among
    // raw bytes.
    r = tool("name", node, {"set", ok});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(payloads(node).back(), text_bytes(ok));
  }
}

TEST(Name, SetRefusals) {
  auto name = std::make_shared<Bytes>(text_bytes("old"));
  FakeNode node(serve({{0xA2, name_node(name)}}));
  const std::string x33(33, 'x');
  const std::string control = "name set: control characters (newline, tab, escape) are not allowed";
  // The limit applies to the joined name: two words of 16 bytes and the space between them make
  // 33. The name ending in a tab is exactly 32 bytes long, so it passes the length check and fails
  // only on the tab. C2 9F is the last of the C1 controls.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "name set: want a name (e.g. `qvcfg name COM7 set Rooftop North 3`)"},
      {{"set", ""}, "name set: want a name (e.g. `qvcfg name COM7 set Rooftop North 3`)"},
      {{"set", x33}, "name set: '" + x33 + "' is 33 bytes, the device stores at most 32"},
      {{"set", std::string(16, 'x'), std::string(16, 'y')},
       "name set: '" + std::string(16, 'x') + " " + std::string(16, 'y') +
           "' is 33 bytes, the device stores at most 32"},
      {{"set", std::string(31, 'x') + "\t"}, control},
      {{"set", "a\x7f"}, control},
      {{"set", "a\xC2\x9F"}, control},
      {{"set", "line\nbreak"}, control},
      {{"rename", "x"}, "name: unknown action 'rename' (want get | set <NAME…>)"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("name", node, words);
    EXPECT_EQ(r.status, 1) << words.back();
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  // All of these are refused by the tool before a command goes out, although name_node would
  // itself refuse the names that are too long.
  EXPECT_TRUE(node.commands().empty());

  FakeNode refusing(serve({{0xA2, [](const Bytes&) { return refuse(2); }}}));
  EXPECT_EQ(tool("name", refusing, {"set", "ok"}).err,
            "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
}

// ---- dispatch ----

TEST(NetworkCommands, MissingPort) {
  // These commands share the general answer to a missing port: the full usage text and status 2.
  for (const char* word : {"announce", "transport", "relay", "prop", "name"}) {
    const auto r = run_tool({word});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, qvcfg::usage_text());
  }
  // Like probe, heard has a usage line of its own and ends with status 1.
  const auto r = run_tool({"heard"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: usage: qvcfg heard <PORT> [list | <HASH> | clear]\n");
}

TEST(NetworkCommands, PortErrorsComeFirst) {
  // The words after the port are wrong for these commands too, yet the port error is the one
  // reported, so opening comes before any check of the words.
  for (const char* word : {"announce", "transport", "relay", "prop", "probe", "name", "heard", "paths"}) {
    const auto r = run_tool({word, "/nonexistent/ttyACM9", "bogus", "words"});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "error: failed to open /nonexistent/ttyACM9: No such file or directory\n");
  }
}
