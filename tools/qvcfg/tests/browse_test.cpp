/*
 * Checks browse, which asks the board to fetch another node's page, and velder, which reads or
 * switches the board's own page node. A browse turns its words into one request frame, prints a
 * line for each "fetching" answer, and ends at a page, a failure status, a read error or the
 * deadline. Most tests are tables run through tool() against a scripted FakeNode. The deadline
 * test calls browse_on directly with a TickClock and a TickPort, so its 90 seconds are counted on
 * the test's clock.
 */
#include <gtest/gtest.h>

#include "orvane_tarvik_proto/app_session.hpp"
#include "qvcfg/browse.hpp"
#include "qvcfg/ports.hpp"
#include "scripted_node.hpp"
#include "tick_port.hpp"

using namespace testing_support;

namespace {

// The same 16 bytes as typed text and as sent in the request. The two constants must change
// together, or every request comparison below fails.
const std::string kNode = "00112233445566778899aabbccddeeff";
const Bytes kNodeBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::uint8_t kApp = proto::CMD_APP_SESSION;

// Builds a finished page: application byte, status byte, filler up to PAGE_TEXT_AT, then the text
// with no terminator. The filler is 0xab, which is not valid UTF-8 by itself, so a tool that began
// reading the text too early would print replacement characters and fail the comparison.
Bytes page_answer(std::string_view text) {
  Bytes d = {proto::APP_PAGE, proto::PAGE_DONE};
  // Sized first: GCC 12 takes an insert into a small vector of known size for a write past its end.
  d.reserve(proto::PAGE_TEXT_AT + text.size());
  // Keeps the two bytes already there and fills only the rest of the header.
  d.resize(proto::PAGE_TEXT_AT, 0xab);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// A node that answers the page request with these frames, in one write.
FakeNode::Script answering(std::vector<Frame> frames) {
  // The frames are encoded and joined before they are sent, so the tool may find several in one
  // read and has to handle each in turn.
  return FakeNode::greeting_then([frames](const Frame& f) {
    if (f.cmd != kApp) return silence();
    Bytes all;
    for (const auto& a : frames) {
      const Bytes one = frame(a.cmd, a.data);
      all.insert(all.end(), one.begin(), one.end());
    }
    return Reply{{all}};
  });
}

Frame app(Bytes data) { return Frame{kApp, std::move(data)}; }

// The expected request: one application byte, the 16 bytes of the node hash, then the path up to
// the end of the frame. No length field is sent. With the longest path this comes to 1 + 16 + 1083
// = 1100 bytes.
Bytes request(std::uint8_t application, std::string_view path) {
  Bytes d = {application};
  // Sized first: GCC 12 takes an insert into a small vector of known size for a write past its end.
  d.reserve(d.size() + kNodeBytes.size() + path.size());
  d.insert(d.end(), kNodeBytes.begin(), kNodeBytes.end());
  d.insert(d.end(), path.begin(), path.end());
  return d;
}

}  // namespace

TEST(BrowseArgs, ErrorsComeBeforeThePortIsOpened) {
  const std::string usage = "qvcfg browse <PORT> <NODE> [PATH] [--identify]";
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string error;
  };
  // Replacing the first digit with "z" keeps the length at 32, so that word passes the length
  // check and reaches the hex check. The long path is a slash plus 1083 letters, one byte over the
  // limit. Errors about the hash begin with "send:" even when browse reports them.
  const std::vector<Case> cases = {
      {"only --identify", {"--identify"}, usage},
      {"--identify twice", {"--identify", "--identify"}, usage},
      {"a short node",
       {"abc"},
       "send: \"abc\" is not a destination hash — that is 32 hex digits, and this has 3"},
      {"a node that is not hex",
       {"--identify", "z" + kNode.substr(1)},
       "send: \"z" + kNode.substr(1) + "\" is not hex"},
      {"a path too long for one request",
       {kNode, "/" + std::string(1083, 'a')},
       "browse: PATH is 1084 bytes, the node takes at most 1083"},
  };
  // This node would answer with a page, so a word list that slipped through the checks would exit
  // with 0 and fail the test.
  FakeNode node(answering({app(page_answer("x"))}));
  for (const auto& c : cases) {
    const auto r = tool("browse", node, c.words);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.label;
    EXPECT_EQ(r.out, "") << c.label;
  }
  // Empty means that not even the greeting was sent, for all cases together.
  EXPECT_TRUE(node.requests().empty());

  // Without PORT the dispatcher answers with the same line.
  const auto bare = run_tool({"browse"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "error: " + usage + "\n");
}

TEST(Browse, TheRequestNamesTheNodeAndThePath) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    Bytes data;
  };
  // --identify may stand before or after the other words and changes just the application byte.
  // The hash may carry a 0x prefix, the path has a default, and a path of exactly 1083 bytes is
  // accepted, without a leading slash too.
  const std::vector<Case> cases = {
      {"default path", {kNode}, request(proto::APP_PAGE, "/page/index.tvn")},
      {"identified, before the node",
       {"--identify", kNode},
       request(proto::APP_PAGE_IDENTIFIED, "/page/index.tvn")},
      {"a path, then --identify",
       {"0x" + kNode, "/page/a.tvn", "--identify"},
       request(proto::APP_PAGE_IDENTIFIED, "/page/a.tvn")},
      {"further words ignored", {kNode, "/page/b.tvn", "extra"}, request(proto::APP_PAGE, "/page/b.tvn")},
      {"the longest path", {kNode, std::string(1083, 'p')}, request(proto::APP_PAGE, std::string(1083, 'p'))},
  };
  for (const auto& c : cases) {
    FakeNode node(answering({app(page_answer("ok"))}));
    const auto r = tool("browse", node, c.words);
    EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
    // The whole list is compared, so a repeated or additional request would fail as well as a
    // wrong one.
    EXPECT_EQ(sent(node), (std::vector<std::pair<std::uint8_t, Bytes>>{{kApp, c.data}})) << c.label;
  }
}

TEST(Browse, WhatEachAnswerPrints) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::vector<Frame> frames;
    int status;
    std::string out;
    std::string error;
  };
  // Some cases below write the application and status bytes as plain numbers such as {1, 2}. These
  // fix the values on the wire, so changing a constant alone cannot go unnoticed.
  const Frame fetching = app({proto::APP_PAGE, proto::PAGE_FETCHING});
  // The header with no text after it, which is the 18 bytes that the case further down speaks of.
  Bytes bare_page = page_answer("");
  // Each fetching answer prints its own line, and a page gets a newline after its text. Tabs and
  // newlines in a page are kept, while escape, 0x7f and 0xff each become U+FFFD. The literals are
  // split before "d" because a hex escape takes in every hex digit that follows it. A "cannot
  // fetch" under the identified application is dropped when the plain page was asked for, but ends
  // the run when --identify was given.
  const std::vector<Case> cases = {
      {"fetching, then the page",
       {kNode},
       {fetching, app(page_answer("# Hello\nworld"))},
       0,
       "fetching /page/index.tvn...\n# Hello\nworld\n",
       ""},
      {"identified",
       {"--identify", kNode},
       {fetching, fetching, app(page_answer("hi"))},
       0,
       "fetching /page/index.tvn, identified...\nfetching /page/index.tvn, identified...\nhi\n",
       ""},
      {"a path of its own",
       {kNode, "/page/x.tvn"},
       {fetching, app(page_answer("x"))},
       0,
       "fetching /page/x.tvn...\nx\n",
       ""},
      {"exactly 18 bytes: an empty page", {kNode}, {app(bare_page)}, 0, "\n", ""},
      {"shorter than 18 bytes: an empty page", {kNode}, {app({1, 1, 9, 9})}, 0, "\n", ""},
      {"controls and bad UTF-8 replaced",
       {kNode},
       {app(page_answer("a\x1b[2Jb\tc\xff"
                        "d\x7f"))},
       0,
       "a\xEF\xBF\xBD[2Jb\tc\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\n",
       ""},
      {"other frames are dropped",
       {kNode},
       {app({proto::APP_CHAT, proto::CHAT_STATE, 1}), app({}),
        Frame{proto::CMD_DETECT, {proto::DETECT_ANSWER}},
        app({proto::APP_PAGE_IDENTIFIED, proto::PAGE_CANNOT_FETCH}), app(page_answer("kept"))},
       0,
       "kept\n",
       ""},
      {"busy",
       {kNode},
       {fetching, app({1, 2})},
       1,
       "fetching /page/index.tvn...\n",
       "browse: the board is fetching another page"},
      {"no path", {kNode}, {app({1, 3})}, 1, "", "browse: no path to that node yet; the board asked for one"},
      {"no answer", {kNode}, {app({1, 4})}, 1, "", "browse: the node did not answer"},
      {"too large", {kNode}, {app({1, 5})}, 1, "", "browse: the page is too large for this board"},
      {"not a page", {kNode}, {app({1, 6})}, 1, "", "browse: not a page address"},
      {"cannot fetch", {kNode}, {app({1, 7})}, 1, "", "browse: this board cannot fetch pages"},
      {"a node without fetching, asked identified",
       {kNode, "--identify"},
       {app({proto::APP_PAGE_IDENTIFIED, proto::PAGE_CANNOT_FETCH})},
       1,
       "",
       "browse: this board cannot fetch pages"},
      {"status 8", {kNode}, {app({1, 8})}, 1, "", "browse: an answer this qvcfg does not know"},
      {"status 255", {kNode}, {app({1, 255, 0})}, 1, "", "browse: an answer this qvcfg does not know"},
      {"no status", {kNode}, {app({1})}, 1, "", "browse: an answer this qvcfg does not know"},
  };
  for (const auto& c : cases) {
    FakeNode node(answering(c.frames));
    const auto r = tool("browse", node, c.words);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    // An empty error field demands an empty stderr, so a stray warning on a successful run fails
    // too.
    EXPECT_EQ(r.err, c.error.empty() ? "" : "error: " + c.error + "\n") << c.label;
  }
}

// The answer is delivered before the connection closes, so the progress line appears first and the
// failure is then reported as a read error instead of a timeout.
TEST(Browse, ANodeThatHangsUpIsAReadError) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    Reply r = f.cmd == kApp ? Reply{{frame(kApp, {1, 0})}} : silence();
    // Set for every command after the greeting, whether or not the node had something to say.
    r.close = true;
    return r;
  }));
  const auto r = tool("browse", node, {kNode});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "fetching /page/index.tvn...\n");
  EXPECT_EQ(r.err, "error: read error: the node closed the connection\n");
}

namespace {

// What one browse left behind. The seconds are measured on the test's clock, not in real time.
struct Waited {
  int status;
  std::string out;
  std::string err;
  double seconds;
};

// One browse on the node's socket, under the test's clock.
Waited browse_waiting(const FakeNode& node, std::vector<std::string> words) {
  auto args = qvcfg::parse_browse_args(words);
  EXPECT_TRUE(args);
  // Created before the browse starts, since it has to be in place to collect what the command
  // prints.
  Capture cap;
  auto port = qvcfg::open_port(node.path());
  EXPECT_TRUE(port);
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value.
  // This return prevents the lines below from dereferencing a failed result.
  if (!args || !port) return {};
  TickClock clock;
  // The opened port is moved into the TickPort, so it must not be used directly after this line.
  TickPort tick(std::move(*port), clock, answered_by(node));
  const std::uint64_t start = clock.now;
  const auto done = qvcfg::browse_on(tick, *args, clock);
  // Prints the error in the form the command line gives it, so callers can compare the text as
  // they do for a full run.
  if (!done.ok()) qvcfg::note("error: {}\n", done.error().message);
  // The clock counts microseconds, hence the division by 1e6.
  return {done.ok() ? 0 : 1, cap.out(), cap.err(), static_cast<double>(clock.now - start) / 1e6};
}

}  // namespace

TEST(BrowseWait, TheDeadlineIsFixedAndTheBoardHearsFromUsMeanwhile) {
  // The second pass keeps sending fetching answers. Both passes must end at the same moment, which
  // shows that such answers do not extend the wait.
  for (const bool fetching : {false, true}) {
    // Each keep-alive after the greeting may bring a fetching answer too.
    auto detects = std::make_shared<int>(0);
    FakeNode node([fetching, detects](const Frame& f) {
      if (f.cmd != proto::CMD_DETECT) return silence();
      Bytes reply = frame(proto::CMD_DETECT, Bytes{proto::DETECT_ANSWER});
      // The first detect request is the greeting and finds the counter at 0, so it gets the plain
      // answer; from the second on a fetching frame follows in the same write. The counter sits
      // behind a shared pointer because the closure's own members are const, and copies of the
      // script must share one count.
      if (fetching && (*detects)++ > 0) reply = concat({reply, frame(kApp, {1, 0})});
      return Reply{{reply}};
    });
    const auto w = browse_waiting(node, {kNode});
    EXPECT_EQ(w.status, 1) << fetching;
    EXPECT_EQ(w.err, "error: browse: no page in 90 s\n") << fetching;
    EXPECT_GE(w.seconds, 90.0) << fetching;
    EXPECT_LE(w.seconds, 91.0) << fetching;
    // Keep-alives all along the wait, each the detect request.
    std::size_t alives = 0;
    const auto reqs = node.requests();
    // Starts at 1 to leave out the greeting, which is a detect request too and would be counted as
    // a keep-alive.
    for (std::size_t i = 1; i < reqs.size(); ++i) {
      if (reqs[i].cmd != proto::CMD_DETECT) continue;
      EXPECT_EQ(reqs[i].data, Bytes{proto::DETECT_HANDSHAKE});
      ++alives;
    }
    // Between 30 and 45 keep-alives in 90 seconds means one every 2 to 3 seconds on average.
    EXPECT_GE(alives, 30u);
    EXPECT_LE(alives, 45u);
    std::string lines;
    // One line is expected for each keep-alive. In the silent pass the string stays empty, and so
    // must the output.
    if (fetching) {
      for (std::size_t i = 0; i < alives; ++i) lines += "fetching /page/index.tvn...\n";
    }
    // The last keep-alive's answer may come after the deadline.
    EXPECT_TRUE(w.out == lines || lines.ends_with(w.out + "fetching /page/index.tvn...\n")) << w.out;
  }
}

// ---- velder ----

TEST(Velder, ReadsAndSwitchesThePageNode) {
  const std::string on = "velder: on (default): veldergrid.node announced, pages served\n";
  const std::string off = "velder: off: not announced, no page served\n";
  struct Case {
    const char* label;
    std::vector<std::string> words;
    Bytes request;
    Bytes reply;
    std::string out;
  };
  // A read sends {1}, and a switch sends {1, 0} or {1, 1}. The second byte of the reply decides
  // what is printed: exactly 1 is on, and any other value or a missing byte is off.
  const std::vector<Case> cases = {
      {"no word", {}, {1}, {1, 1}, on},
      {"get", {"get"}, {1}, {1, 0}, off},
      {"on", {"on"}, {1, 1}, {1, 1}, on},
      {"off", {"off"}, {1, 0}, {1, 0}, off},
      {"the state the node reports, not the one asked", {"on"}, {1, 1}, {1, 0}, off},
      {"any other state byte is off", {}, {1}, {1, 2}, off},
      {"a reply too short is off", {}, {1}, {1}, off},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{proto::CMD_NODE_OPT, always(proto::CMD_NODE_OPT, c.reply)}}));
    const auto r = tool("velder", node, c.words);
    EXPECT_EQ(r.status, 0) << c.label << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
    // One request per run: after a switch the tool relies on the reply and does not read the state
    // again.
    EXPECT_EQ(sent(node), (std::vector<std::pair<std::uint8_t, Bytes>>{{proto::CMD_NODE_OPT, c.request}}))
        << c.label;
  }
}

// Refusal code 2 means that the build has no page node and exits with 0, while code 3 and a
// timeout are errors with status 1. In contrast to browse, the words are checked after the port
// has been opened.
TEST(Velder, RefusalsAndUsage) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  struct Case {
    const char* label;
    std::vector<std::string> words;
    Handler handler;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage = "error: qvcfg velder <PORT> [get | on | off]\n";
  // The cases with wrong words keep a node that refuses with code 2. If such a request were sent,
  // the output would be the "not in this build" line and not the usage error.
  const std::vector<Case> cases = {
      {"a node without a page node",
       {"on"},
       refusing(2),
       0,
       "velder: not in this build (no Velder node, no pages)\n",
       ""},
      {"another refusal", {}, refusing(3), 1, "", "error: device rejected: NVS store failed (0x03)\n"},
      {"no answer",
       {},
       [](const Bytes&) { return silence(); },
       1,
       "",
       "error: timeout waiting for reply cmd 0xbf\n"},
      {"an unknown word", {"status"}, refusing(2), 1, "", usage},
      {"two words", {"on", "off"}, refusing(2), 1, "", usage},
      {"get with more", {"get", "now"}, refusing(2), 1, "", usage},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{proto::CMD_NODE_OPT, c.handler}}));
    const auto r = tool("velder", node, c.words);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
  }

  // The words are checked once the port is open: its error comes first, and
  // a usage error leaves the node with the greeting alone.
  const auto missing = run_tool({"velder", "/nonexistent/ttyACM9", "status"});
  EXPECT_EQ(missing.err, "error: failed to open /nonexistent/ttyACM9: No such file or directory\n");
  // A node with no handlers is enough, since no command should reach it.
  FakeNode node(serve({}));
  const auto r = tool("velder", node, {"status"});
  EXPECT_EQ(r.err, usage);
  EXPECT_EQ(node.requests().size(), 1u);
  EXPECT_TRUE(node.commands().empty());

  const auto bare = run_tool({"velder"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, usage);
}
