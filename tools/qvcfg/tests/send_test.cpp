/*
 * Checks the `send` command from its words to its exit status. Some argument tests compare parsed
 * words with exact payload bytes; others run the whole tool against MessageNode, which returns
 * scripted status frames. Waits of minutes go through wait_out, which uses the same kind of socket
 * but drives qvcfg::send_on with a TickClock that ArmedTickPort moves on at empty reads. A status
 * is a message id and a code, and the id it carries and the statuses before it can decide whether
 * the tool prints it, passes over it or fails.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fake_node.hpp"
#include "orvane_hostlink/clock.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/send.hpp"
#include "tick_port.hpp"

using namespace testing_support;

namespace {

const std::string kDest = "00112233445566778899aabbccddeeff";
const Bytes kDestBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const std::string kNode = "ffeeddccbbaa99887766554433221100";
const Bytes kNodeBytes = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                          0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};

Bytes id_of(std::uint8_t fill) { return Bytes(16, fill); }
std::string hex_of(std::uint8_t fill) {
  std::string s;
  for (int i = 0; i < 16; ++i) s += fmt::format("{:02x}", fill);
  return s;
}

// The body is 17 bytes: the 16-byte message id, here one repeated byte, then the code. A fill of 0
// makes the id that names no message.
Bytes status(std::uint8_t fill, std::uint8_t code) {
  Bytes d = id_of(fill);
  d.push_back(code);
  return d;
}

// Apart sends each status as its own piece, Together joins them so that one read may hold several,
// and ThenClose hangs up after the last.
enum class Pace : std::uint8_t { Apart, Together, ThenClose };

// A node that answers the message request with these status frames, a
// little apart or all in one write, and answers every keep-alive.
struct MessageNode {
  explicit MessageNode(std::vector<Bytes> statuses, Pace pace = Pace::Apart)
      : node(FakeNode::greeting_then([statuses, pace](const Frame& f) {
          if (f.cmd != proto::CMD_MSG_SEND && f.cmd != proto::CMD_MSG_SEND_VIA) return silence();
          Reply r;
          // Statuses are framed as CMD_MSG_SEND for a CMD_MSG_SEND_VIA request too, so the tool
          // has to await that code whichever way it sent.
          for (const auto& s : statuses) r.pieces.push_back(frame(proto::CMD_MSG_SEND, s));
          if (pace == Pace::Together) {
            Bytes all;
            for (const auto& p : r.pieces) all.insert(all.end(), p.begin(), p.end());
            r.pieces = {all};
          }
          r.close = pace == Pace::ThenClose;
          return r;
        })) {}

  std::vector<Frame> sends() const {
    std::vector<Frame> out;
    for (const auto& f : node.requests()) {
      if (f.cmd == proto::CMD_MSG_SEND || f.cmd == proto::CMD_MSG_SEND_VIA) out.push_back(f);
    }
    return out;
  }
  // Takes everything but the sends and the one greeting as a keep-alive. Call it after a run: with
  // no requests recorded the unsigned subtraction would wrap.
  std::size_t keep_alives() const { return node.requests().size() - sends().size() - 1; }

  FakeNode node;
};

Outcome send(const FakeNode& node, std::vector<std::string> words) {
  words.insert(words.begin(), {"send", node.path()});
  return run_tool(words);
}

Bytes concat_text(const Bytes& head, std::string_view text) {
  Bytes b = head;
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

}  // namespace

// ---- the words ----

TEST(SendArgs, ErrorsComeBeforeThePortIsOpened) {
  const std::string cost_error = "send: --via HASH:COST, COST 0-20";
  const std::string no_dest = "send: give a destination hash and something to say";
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string error;
  };
  // The order of checks decides the message: cost before node, node before destination, length
  // before digits. `xyz:30` therefore fails on its cost, and the three special characters are
  // followed by 29 digits so that the word is 32 long and fails as not hex. The cap applies to the
  // joined text: 512 + 1 space + 512 = 1025 bytes.
  const std::vector<Case> cases = {
      {"nothing", {}, no_dest},
      {"a destination alone", {kDest}, no_dest},
      {"options alone", {"--no-wait", "--via", kNode}, no_dest},
      {"--via last", {"--via"}, "send: --via wants a node, as HASH or HASH:COST"},
      {"--via last after --no-wait",
       {"--no-wait", "--via"},
       "send: --via wants a node, as HASH or HASH:COST"},
      {"empty cost", {"--via", kNode + ":", kDest, "hi"}, cost_error},
      {"lone plus", {"--via", kNode + ":+", kDest, "hi"}, cost_error},
      {"lone minus", {"--via", kNode + ":-", kDest, "hi"}, cost_error},
      {"negative", {"--via", kNode + ":-1", kDest, "hi"}, cost_error},
      {"above 20", {"--via", kNode + ":21", kDest, "hi"}, cost_error},
      {"huge", {"--via", kNode + ":99999999999999999999999", kDest, "hi"}, cost_error},
      {"not digits", {"--via", kNode + ":1a", kDest, "hi"}, cost_error},
      {"a second colon", {"--via", kNode + ":1:2", kDest, "hi"}, cost_error},
      {"cost checked before the node", {"--via", "xyz:30", kDest, "hi"}, cost_error},
      {"bad node",
       {"--via", "abc:5", kDest, "hi"},
       "send: \"abc\" is not a destination hash — that is 32 hex digits, and this has 3"},
      {"node checked before the destination",
       {"--via", "abc", "def", "hi"},
       "send: \"abc\" is not a destination hash — that is 32 hex digits, and this has 3"},
      {"31 digits",
       {kDest.substr(1), "hi"},
       "send: \"" + kDest.substr(1) +
           "\" is not a destination hash — that is 32 hex digits, and this has 31"},
      {"0X is not stripped",
       {"0X" + kDest, "hi"},
       "send: \"0X" + kDest + "\" is not a destination hash — that is 32 hex digits, and this has 34"},
      {"a g among the digits",
       {"g" + kDest.substr(1), "hi"},
       "send: \"g" + kDest.substr(1) + "\" is not hex"},
      {"special characters quoted",
       {"\"\\\n" + kDest.substr(3), "hi"},
       "send: \"\\\"\\\\\\n" + kDest.substr(3) + "\" is not hex"},
      {"one byte past the cap",
       {kDest, std::string(1025, 'x')},
       "send: 1025 bytes is more than a board sends — the cap is 1024.\n  Up to 280 goes as one packet, and "
       "past it by link."},
      {"the cap counts the joining spaces",
       {kDest, std::string(512, 'x'), std::string(512, 'y')},
       "send: 1025 bytes is more than a board sends — the cap is 1024.\n  Up to 280 goes as one packet, and "
       "past it by link."},
  };
  // One node serves the whole loop, so its empty request list proves at the end that no case got
  // as far as a greeting.
  MessageNode node({status(1, 0)});
  for (const auto& c : cases) {
    const auto r = send(node.node, c.words);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.label;
    EXPECT_EQ(r.out, "") << c.label;
  }
  EXPECT_TRUE(node.node.requests().empty());
}

// A missing port gives the full help and status 2, where bad words after a port give one error and
// status 1.
TEST(SendArgs, MissingPortShowsTheHelp) {
  const auto r = run_tool({"send"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, qvcfg::usage_text());
}

TEST(SendArgs, WhatGoesToTheNode) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::uint8_t cmd;
    Bytes payload;
    bool no_wait;
  };
  // The payload is the destination and the text, preceded in a via send by the 16-byte node and
  // one cost byte. No cost means 13, and a later --via replaces an earlier one, so 0 then 20 sends
  // 20. An empty word still gets its joining space, which is why two spaces follow `hello`.
  // Options end at the destination; after it the same words are text.
  const std::vector<Case> cases = {
      {"plain", {kDest, "hello"}, proto::CMD_MSG_SEND, concat_text(kDestBytes, "hello"), false},
      {"words joined by single spaces",
       {kDest, "hello", "", "big  world"},
       proto::CMD_MSG_SEND,
       concat_text(kDestBytes, "hello  big  world"),
       false},
      {"0x before the destination",
       {"0x" + kDest, "hi"},
       proto::CMD_MSG_SEND,
       concat_text(kDestBytes, "hi"),
       false},
      {"upper-case digits",
       {"00112233445566778899AABBCCDDEEFF", "hi"},
       proto::CMD_MSG_SEND,
       concat_text(kDestBytes, "hi"),
       false},
      {"options after the destination are text",
       {kDest, "--no-wait", "--via", "x"},
       proto::CMD_MSG_SEND,
       concat_text(kDestBytes, "--no-wait --via x"),
       false},
      {"no-wait", {"--no-wait", kDest, "hi"}, proto::CMD_MSG_SEND, concat_text(kDestBytes, "hi"), true},
      {"via without a cost",
       {"--via", kNode, kDest, "hi"},
       proto::CMD_MSG_SEND_VIA,
       concat_text(concat({kNodeBytes, {13}, kDestBytes}), "hi"),
       false},
      {"via with +7",
       {"--via", kNode + ":+7", kDest, "hi"},
       proto::CMD_MSG_SEND_VIA,
       concat_text(concat({kNodeBytes, {7}, kDestBytes}), "hi"),
       false},
      {"via with 0 and 20",
       {"--via", kNode + ":0", "--via", "0x" + kNode + ":20", kDest, "hi"},
       proto::CMD_MSG_SEND_VIA,
       concat_text(concat({kNodeBytes, {20}, kDestBytes}), "hi"),
       false},
      {"options repeat in any order",
       {"--via", kNode + ":3", "--no-wait", "--no-wait", kDest, "hi"},
       proto::CMD_MSG_SEND_VIA,
       concat_text(concat({kNodeBytes, {3}, kDestBytes}), "hi"),
       true},
      {"a text of 1024 bytes",
       {kDest, std::string(1024, 't')},
       proto::CMD_MSG_SEND,
       concat_text(kDestBytes, std::string(1024, 't')),
       false},
  };
  for (const auto& c : cases) {
    auto a = qvcfg::parse_send_args(c.words);
    ASSERT_TRUE(a) << c.label << ": " << a.error().message;
    EXPECT_EQ(qvcfg::send_command(*a), c.cmd) << c.label;
    EXPECT_EQ(qvcfg::send_payload(*a), c.payload) << c.label;
    EXPECT_EQ(a->no_wait, c.no_wait) << c.label;
  }
}

TEST(SendArgs, TheWaitGrowsWithTheText) {
  const auto wait = [](std::vector<std::string> words) {
    auto a = qvcfg::parse_send_args(words);
    EXPECT_TRUE(a);
    // EXPECT does not leave the lambda, so a failed parse needs a value to return; 0 matches none
    // of the expected waits.
    return a ? qvcfg::send_wait_s(*a) : 0;
  };
  // The wait steps up just past 280 bytes, the most that goes as one packet. A via send waits 190
  // s for 1 byte and for 1000 alike.
  EXPECT_EQ(wait({kDest, std::string(280, 'x')}), 90u);
  EXPECT_EQ(wait({kDest, std::string(281, 'x')}), 130u);
  EXPECT_EQ(wait({"--via", kNode, kDest, "x"}), 190u);
  EXPECT_EQ(wait({"--via", kNode, kDest, std::string(1000, 'x')}), 190u);
}

// ---- the node's answers ----

TEST(Send, SentThenDeliveredOnTheWire) {
  // The two words make one message, so a single request must reach the node.
  MessageNode node({status(0xa1, 0), status(0xa1, 1)});
  const auto r = send(node.node, {kDest, "hello", "there"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent    : " + hex_of(0xa1) + "\ndelivered: the recipient proved it\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(node.sends().size(), 1u);
  EXPECT_EQ(node.sends()[0].cmd, proto::CMD_MSG_SEND);
  EXPECT_EQ(node.sends()[0].data, concat_text(kDestBytes, "hello there"));
}

TEST(Send, StatusSequences) {
  const std::string sent = "sent    : " + hex_of(0xa1) + "\n";
  const std::string delivered = "delivered: the recipient proved it\n";
  const std::string asking =
      "asking  : the board has no path yet and is asking for one, holding the message\n";
  const std::string stamping =
      "stamping: " + hex_of(0xa1) + " — the recipient asks a stamp; the board is working it out\n";
  struct Case {
    const char* label;
    std::vector<Bytes> statuses;
    std::string out;
  };
  // Delivery and propagation count only for the id that a sent status has named. In the second
  // case the first delivered comes too early and the next has another id, so the last one ends the
  // run. Stamping prints an id but does not make it the sent one.
  const std::vector<Case> cases = {
      {"asking with no id, then sent, then delivered",
       {status(0, 7), status(0xa1, 0), status(0xa1, 1)},
       asking + sent + delivered},
      {"delivered before sent, or for another id, is passed over",
       {status(0xa1, 1), status(0xa1, 0), status(0xb2, 1), status(0xa1, 1)},
       sent + delivered},
      {"stamping, then sent and delivered",
       {status(0xa1, 9), status(0xa1, 0), status(0xa1, 1)},
       stamping + sent + delivered},
      {"stamping alone is not sent: its id proves nothing",
       {status(0xa1, 9), status(0xa1, 1), status(0xa1, 0), status(0xa1, 1)},
       stamping + sent + delivered},
      {"propagated for the sent id",
       {status(0xa1, 0), status(0xb2, 8), status(0xa1, 8)},
       sent + "propagated: the node holds it for the recipient's next sync\n"},
      {"a no-path that names no message, before anything, waits for what follows",
       {status(0, 3), status(0xa1, 0), status(0xa1, 1)},
       sent + delivered},
      {"two of them in a row",
       {status(0, 2), status(0, 3), status(0xa1, 0), status(0xa1, 1)},
       sent + delivered},
  };
  // Frames that come in one read with the reply count as much as later ones.
  for (const Pace pace : {Pace::Apart, Pace::Together}) {
    for (const auto& c : cases) {
      MessageNode node(c.statuses, pace);
      const auto r = send(node.node, {kDest, "hi"});
      EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << c.label;
      EXPECT_EQ(r.err, "") << c.label;
    }
  }
}

TEST(Send, FailureStatuses) {
  const std::string sent = "sent    : " + hex_of(0xa1) + "\n";
  const std::string asking =
      "asking  : the board has no path yet and is asking for one, holding the message\n";
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::vector<Bytes> statuses;
    std::string out;
    std::string error;
  };
  const std::string no_path =
      "send: no path to that destination, and nobody answered the board's path request.\n  It has been heard "
      "of, but not lately.";
  // No path is final once it has an id or follows an asking status; with neither it is set aside,
  // and here code 4 then ends the run. Code 6 fails the run though its id is not the one sent, so
  // it is not matched by id as delivery is. Lines printed before a failure stay on the output.
  const std::vector<Case> cases = {
      {"no key, named as typed",
       {"0x00112233445566778899AABBCCDDEEFF", "hi"},
       {status(0xa1, 2)},
       "",
       "send: this board has heard no announce from 0x00112233445566778899AABBCCDDEEFF and asking brought "
       "none, "
       "so it has no key to encrypt to."},
      {"no path after asking", {kDest, "hi"}, {status(0, 7), status(0, 3)}, asking, no_path},
      {"no path with an id", {kDest, "hi"}, {status(0xa1, 3)}, "", no_path},
      {"after a no-path that named no message",
       {kDest, "hi"},
       {status(0, 3), status(0, 4)},
       "",
       "send: the board says that is too long for one packet"},
      {"too long", {kDest, "hi"}, {status(0, 4)}, "", "send: the board says that is too long for one packet"},
      {"busy",
       {kDest, "hi"},
       {status(0, 5)},
       "",
       "send: the board is already holding as many messages as it can.\n  Give it a minute: unproved "
       "messages "
       "release their slots."},
      {"not sent, after sent, whatever its id",
       {kDest, "hi"},
       {status(0xa1, 0), status(0x77, 6)},
       sent,
       "send: the board could not put it on the air or deliver it over its link (duty budget, a busy "
       "channel, a link that never came up, or a recipient that refused it)"},
      {"unknown status", {kDest, "hi"}, {status(0xa1, 10)}, "", "send: unknown status 0x0a"},
      {"unknown status 255",
       {kDest, "hi"},
       {status(0xa1, 0), status(0xa1, 0xff)},
       sent,
       "send: unknown status 0xff"},
  };
  for (const auto& c : cases) {
    MessageNode node(c.statuses);
    const auto r = send(node.node, c.words);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.label;
  }
}

// Sent, asking or stamping as the first status each ends a --no-wait run with success, so the exit
// status does not promise that the message went on the air.
TEST(Send, NoWaitEndsOnceTheBoardHasIt) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {status(0xa1, 0), "sent    : " + hex_of(0xa1) + "\n"},
      {status(0, 7), "asking  : the board has no path yet and is asking for one, holding the message\n"},
      {status(0xa1, 9),
       "stamping: " + hex_of(0xa1) + " — the recipient asks a stamp; the board is working it out\n"},
  };
  for (const auto& [first, line] : cases) {
    // What would follow is never read.
    MessageNode node({first, status(0xa1, 6)});
    // The second scripted status is a failure code, so a tool that read on would exit with 1 and
    // print an error.
    const auto r = send(node.node, {"--no-wait", kDest, "hi"});
    EXPECT_EQ(r.status, 0) << line << r.err;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Send, RequestFailures) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "300");
  {
    // Five bytes cannot hold the 16-byte id and the code, hence the 17 in the message.
    MessageNode node({Bytes{1, 2, 3, 4, 5}});
    const auto r = send(node.node, {kDest, "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: send: reply is 5 bytes, want 17\n");
  }
  {
    FakeNode node(FakeNode::greeting_then([](const Frame&) { return refuse(1); }));
    const auto r = send(node, {kDest, "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: device rejected: bad length (0x01)\n");
  }
  {
    // A node that does not know the propagated send stays silent.
    FakeNode node(FakeNode::greeting_then([](const Frame&) { return silence(); }));
    const auto r = send(node, {"--via", kNode, kDest, "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: timeout waiting for reply cmd 0xc2\n");
    EXPECT_EQ(r.out, "");
  }
  {
    const auto r = run_tool({"send", "/nonexistent/kiss", kDest, "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: failed to open /nonexistent/kiss: No such file or directory\n");
  }
}

// A closed connection is not taken for a quiet one: the sent line is already out, but the run
// fails with a read error instead of ending in the no-proof note.
TEST(Send, ANodeThatGoesAwayIsAReadError) {
  MessageNode node({status(0xa1, 0)}, Pace::ThenClose);
  const auto r = send(node.node, {kDest, "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sent    : " + hex_of(0xa1) + "\n");
  EXPECT_EQ(r.err, "error: read error: the node closed the connection\n");
}

// ---- waiting ----

namespace {

using orvane_hostlink::IoResult;
using orvane_hostlink::Port;

// The node's real socket where, once the first reply has come, every read
// that finds nothing moves the test's clock on by half a second: a wait of
// minutes takes a moment, and the node's own pace does not count.
class ArmedTickPort final : public ForwardingPort {
 public:
  // Takes over the real port but keeps just a reference to the clock, so the clock must outlive
  // it. The 1 ms timeout is meant for the socket's own reads.
  ArmedTickPort(std::unique_ptr<Port> inner, TickClock& clock)
      : ForwardingPort(std::move(inner)), clock_(clock) {
    (void)inner_->set_timeout(std::chrono::milliseconds(1));
  }

  // Until bytes have come, reads go straight to the socket and leave the clock alone. Afterwards
  // an empty queue moves the clock on one tick and reports a timeout; waiting bytes, or a failed
  // query, go on to the real read, so its data and errors still reach the caller.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (armed_) {
      // The socket's own timeout is too coarse for hundreds of empty reads.
      auto waiting = inner_->bytes_to_read();
      if (waiting && *waiting == 0) {
        // Each tick costs a short real pause. At half a second a tick, a 90 s wait takes 180 empty
        // reads and at least 36 ms of sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        clock_.now += TickPort::kTickUs;
        return orvane_hostlink::IoError{orvane_hostlink::IoKind::TimedOut, "nothing yet"};
      }
    }
    auto r = inner_->read(buf);
    // The first bytes arm the port for good; an empty or failed read does not.
    if (r && *r > 0) armed_ = true;
    return r;
  }

 private:
  TickClock& clock_;
  bool armed_ = false;
};

struct Waited {
  int status;
  std::string out;
  std::string err;
  double seconds;  // on the test's clock, from the request to the end
};

// One send on the node's socket, under the test's clock.
Waited wait_out(MessageNode& node, std::vector<std::string> words) {
  // The reply timeout counts ticks here too: give the node all the real
  // time it may need.
  EnvVar patient("QVCFG_TIMEOUT_MS", "100000000");
  auto args = qvcfg::parse_send_args(words);
  EXPECT_TRUE(args);
  Capture cap;
  auto port = qvcfg::open_port(node.node.path());
  EXPECT_TRUE(port);
  // EXPECT records a failure but goes on, and ASSERT cannot be used in a function that returns a
  // value. This guard keeps the lines below from reading through an empty result.
  if (!args || !port) return {};
  TickClock clock;
  ArmedTickPort tick(std::move(*port), clock);
  // Taken after the port is open, so opening it is not part of the measured wait.
  const std::uint64_t start = clock.now;
  const auto done = qvcfg::send_on(tick, *args, clock);
  const double seconds = static_cast<double>(clock.now - start) / 1e6;
  // An error with an empty message means the run failed after saying why on its output, so no bare
  // `error:` line is added. A message that was never sent ends this way.
  if (!done.ok() && !done.error().message.empty()) qvcfg::note("error: {}\n", done.error().message);
  return {done.ok() ? 0 : 1, cap.out(), cap.err(), seconds};
}

const std::string kNeverSent = "(the board never said it went out — try again)\n";
const std::string kNoProof =
    "(no proof after the board's attempts — it may still arrive; sending again stores it twice if it did)\n";

}  // namespace

TEST(SendWait, SentWithoutProofEndsWithTheNoteAndSucceeds) {
  MessageNode node({status(0xa1, 0)});
  const auto w = wait_out(node, {kDest, "hi"});
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "sent    : " + hex_of(0xa1) + "\n" + kNoProof);
  EXPECT_EQ(w.err, "");
  // A text of up to 280 bytes waits 90 s; the upper bound leaves one second, or two ticks, for the
  // tool to notice that the time is up.
  EXPECT_GE(w.seconds, 90.0);
  EXPECT_LE(w.seconds, 91.0);
  // Keep-alives all along the wait, none sooner than 2 s after the one before.
  EXPECT_GE(node.keep_alives(), 30u);
  // Spacing of at least 2 s allows about 90 / 2 = 45 keep-alives, and the lower bound of 30 asks
  // for one every 3 s on average.
  EXPECT_LE(node.keep_alives(), 45u);
  for (const auto& f : node.node.requests()) {
    if (f.cmd == proto::CMD_DETECT) {
      EXPECT_EQ(f.data, Bytes{proto::DETECT_HANDSHAKE});
    }
  }
}

TEST(SendWait, NeverSentEndsWithTheNoteAndFails) {
  // A status that is set aside, and nothing after it.
  MessageNode node({status(0, 2)});
  // Setting the status aside neither fails the run nor cuts it short: it waits out the full 90 s,
  // prints the note on the output and exits with 1, leaving the error stream empty.
  const auto w = wait_out(node, {kDest, "hi"});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.out, kNeverSent);
  EXPECT_EQ(w.err, "");
  EXPECT_GE(w.seconds, 90.0);
  EXPECT_LE(w.seconds, 91.0);
}

TEST(SendWait, HowLongEachRunWaits) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::vector<Bytes> statuses;
    double seconds;
    bool sent;
  };
  // Asking and stamping lengthen the base wait for the text: 90 + 15 = 105 and 90 + 300 = 390. A
  // sent status that follows stamping leaves the extension in place, so that case also ends at
  // 390, but now as a success.
  const std::vector<Case> cases = {
      {"280 bytes", {kDest, std::string(280, 'x')}, {status(0xa1, 0)}, 90, true},
      {"281 bytes", {kDest, std::string(281, 'x')}, {status(0xa1, 0)}, 130, true},
      {"through a propagation node", {"--via", kNode, kDest, "x"}, {status(0xa1, 0)}, 190, true},
      {"asking adds 15 s", {kDest, "x"}, {status(0, 7)}, 105, false},
      {"stamping adds 300 s", {kDest, "x"}, {status(0xa1, 9)}, 390, false},
      {"stamping, then sent", {kDest, "x"}, {status(0xa1, 9), status(0xa1, 0)}, 390, true},
  };
  for (const auto& c : cases) {
    // All at once: the node's pace must not eat into the waits measured.
    MessageNode node(c.statuses, Pace::Together);
    const auto w = wait_out(node, c.words);
    EXPECT_GE(w.seconds, c.seconds) << c.label;
    EXPECT_LE(w.seconds, c.seconds + 1) << c.label;
    EXPECT_EQ(w.status, c.sent ? 0 : 1) << c.label;
    // Just the end is compared, since a sent, asking or stamping line comes first. The closing
    // note and the exit status both turn on whether a sent status came, not on how long the run
    // waited.
    EXPECT_TRUE(w.out.ends_with(c.sent ? kNoProof : kNeverSent)) << c.label << ": " << w.out;
  }
}
