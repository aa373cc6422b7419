#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "orvane_tarvik_proto/app_session.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/zrc.hpp"
#include "scripted_node.hpp"
#include "tick_port.hpp"

using namespace testing_support;
using qvcfg::InputLine;
using qvcfg::InputReader;
using qvcfg::LineChannel;

namespace {

const std::string kHub = "00112233445566778899aabbccddeeff";
const Bytes kHubBytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr std::uint8_t kApp = proto::CMD_APP_SESSION;
const std::string kUsage =
    "usage: qvcfg zrc <PORT> <HUB-HEX-32> [--nick N] [--join ROOM]... [--say TEXT]... [--wait S]";

Bytes chat(std::uint8_t op, std::string_view tail = {}) {
  Bytes d = {proto::APP_CHAT, op};
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}
Bytes open_request(std::string_view nick) {
  Bytes d = {proto::APP_CHAT, proto::CHAT_OPEN};
  // Sized first: GCC 12 takes an insert into a small vector of known size for a write past its end.
  d.reserve(d.size() + kHubBytes.size() + nick.size());
  d.insert(d.end(), kHubBytes.begin(), kHubBytes.end());
  d.insert(d.end(), nick.begin(), nick.end());
  return d;
}
Bytes say_request(std::string_view room, std::string_view text) {
  Bytes d = {proto::APP_CHAT, proto::CHAT_SAY, static_cast<std::uint8_t>(room.size())};
  d.insert(d.end(), room.begin(), room.end());
  d.insert(d.end(), text.begin(), text.end());
  return d;
}
Bytes state(std::uint8_t s, std::string_view text = {}) {
  Bytes d = {proto::APP_CHAT, proto::CHAT_STATE, s};
  d.insert(d.end(), text.begin(), text.end());
  return d;
}
Bytes joined(std::uint8_t count, std::string_view room) {
  Bytes d = {proto::APP_CHAT, proto::CHAT_JOINED, count};
  d.insert(d.end(), room.begin(), room.end());
  return d;
}
Bytes message(std::uint8_t kind, std::string_view room, std::string_view nick, std::string_view text) {
  Bytes d = {proto::APP_CHAT, proto::CHAT_MESSAGE, kind, static_cast<std::uint8_t>(room.size())};
  d.insert(d.end(), room.begin(), room.end());
  d.push_back(static_cast<std::uint8_t>(nick.size()));
  d.insert(d.end(), nick.begin(), nick.end());
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// Frames of relay-chat events, in one write.
Reply events(std::initializer_list<Bytes> datas) {
  Bytes all;
  for (const auto& d : datas) {
    const Bytes f = frame(kApp, d);
    all.insert(all.end(), f.begin(), f.end());
  }
  return Reply{{all}};
}

std::vector<Bytes> chat_requests(const FakeNode& node) {
  std::vector<Bytes> out;
  for (const auto& f : node.commands()) {
    if (f.cmd == kApp) out.push_back(f.data);
  }
  return out;
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Ran {
  int status;
  std::string out;
  std::string err;
  double seconds;
};

// One chat on the node's socket with lines the test hands over itself.
Ran chat_with(const FakeNode& node, std::vector<std::string> words, LineChannel& lines,
              bool ticking = false) {
  auto args = qvcfg::parse_zrc_args(words);
  EXPECT_TRUE(args) << (args ? "" : args.error().message);
  Capture cap;
  auto port = qvcfg::open_port(node.path());
  EXPECT_TRUE(port);
  if (!args || !port) return {};
  TickClock clock;
  qvcfg::Done done;
  std::uint64_t start = 0;
  if (ticking) {
    TickPort tick(std::move(*port), clock, answered_by(node));
    start = clock.now;
    done = qvcfg::zrc_on(tick, *args, lines, clock);
  } else {
    done = qvcfg::zrc_on(**port, *args, lines);
  }
  if (!done.ok()) qvcfg::note("error: {}\n", done.error().message);
  return {done.ok() ? 0 : 1, cap.out(), cap.err(), static_cast<double>(clock.now - start) / 1e6};
}

}  // namespace

// ---- the words ----

TEST(ZrcArgs, UsageAndLimits) {
  struct Case {
    const char* label;
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no hub", {}, kUsage},
      {"--wait last", {kHub, "--wait"}, kUsage},
      {"--nick without a value", {kHub, "--join", "#a", "--nick"}, kUsage},
      {"--wait -5", {kHub, "--wait", "-5"}, kUsage},
      {"--wait empty", {kHub, "--wait", ""}, kUsage},
      {"--wait +", {kHub, "--wait", "+"}, kUsage},
      {"--wait -", {kHub, "--wait", "-"}, kUsage},
      {"--wait not digits", {kHub, "--wait", "5s"}, kUsage},
      {"--wait past 2^64 - 1", {kHub, "--wait", "18446744073709551616"}, kUsage},
      {"an unknown option", {kHub, "--room", "#a"}, kUsage},
      {"a bare word", {kHub, "hello", "there"}, kUsage},
      {"a bad hub",
       {"0x1234"},
       "send: \"1234\" is not a destination hash — that is 32 hex digits, and this has 4"},
      {"a room name over 255 bytes",
       {kHub, "--join", std::string(256, 'r')},
       "zrc: --join \"" + std::string(256, 'r') + "\" is 256 bytes, a room name has at most 255"},
      {"a nick too long for the open request",
       {kHub, "--nick", std::string(1083, 'n')},
       "zrc: --nick is 1083 bytes, the node takes at most 1082"},
      {"a --say text too long for any room",
       {kHub, "--say", std::string(1098, 's')},
       "zrc: --say text is 1098 bytes, the node takes at most 1097"},
  };
  for (const auto& c : cases) {
    const auto a = qvcfg::parse_zrc_args(c.words);
    ASSERT_FALSE(a) << c.label;
    EXPECT_EQ(a.error().message, c.error) << c.label;
  }

  const auto a = qvcfg::parse_zrc_args(
      std::vector<std::string>{kHub, "--nick", "", "--join", "#a", "--say", "", "--join", "", "--say", "two",
                               "--wait", "+5", "--nick", "me", "--wait", "18446744073709551615"});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->nick, "me");
  EXPECT_EQ(a->joins, (std::vector<std::string>{"#a", ""}));
  EXPECT_EQ(a->says, (std::vector<std::string>{"", "two"}));
  EXPECT_EQ(a->quiet_s, 18446744073709551615u);
  const auto d = qvcfg::parse_zrc_args(std::vector<std::string>{kHub});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nick, "qvcfg");
  EXPECT_EQ(d->quiet_s, 60u);
}

TEST(ZrcArgs, ErrorsEndTheCommandBeforeThePortIsOpened) {
  FakeNode node(serve({}));
  for (const auto& words :
       std::vector<std::vector<std::string>>{{}, {kHub, "--wait", "-5"}, {kHub, "--x", "y"}}) {
    const auto r = tool("zrc", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + kUsage + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(node.requests().empty());
}

// ---- the chat ----

// The whole of one chat: the node's events, the user's lines, and which
// room each line is said in.
TEST(ZrcChat, EventsLinesAndRooms) {
  LineChannel lines;
  std::map<std::string, int> joins;
  FakeNode node(FakeNode::greeting_then([&](const Frame& f) -> Reply {
    if (f.cmd != kApp || f.data.size() < 2) return silence();
    const Bytes& d = f.data;
    if (d[1] == proto::CHAT_OPEN) {
      // Typed before any room is joined: dropped.
      lines.push(InputLine{"early"});
      return events({state(proto::CHAT_CONNECTED, "welcome to the hub")});
    }
    if (d[1] == proto::CHAT_JOIN) {
      const std::string room(d.begin() + 2, d.end());
      const int n = ++joins[room];
      if (room == "#a" && n == 1) return events({joined(3, "#a")});
      if (room == "#b" && n == 1) return events({joined(0xFF, "#b")});
      if (room == "#a") {
        lines.push(InputLine{"l2"});
        return events({joined(0xFF, "#a")});
      }
      return silence();
    }
    if (d == say_request("#a", "hi")) {
      lines.push(InputLine{""});
      lines.push(InputLine{"l1"});
      return silence();
    }
    if (d == say_request("#a", "l1")) {
      Bytes left = chat(proto::CHAT_LEFT, "#a");
      return events({left, state(proto::CHAT_CONNECTED, "again")});
    }
    if (d == say_request("#b", "l2")) {
      return events({
          message(0x80, "", "me", "hi"),
          message(1, "#b", "bob", "yo"),
          message(1, "#b", "", "notice"),
          message(2, "#b", "bob", "waves"),
          message(0x82, "#b", "me", "waves"),
          message(3, "#b", "bob", "alert"),
          message(4, "#b", "srv", "info"),
          message(9, "#b", "bob", "x"),
          message(0x80 | 0x7F, "#b", "me", "y"),
          message(0, "#b", "e\x1b[1m", "bad\xff\x07"),
          message(0, "", "", ""),
          Bytes{proto::APP_CHAT, proto::CHAT_MESSAGE, 0, 2, '#', 'b', 5, 'b'},  // the nick runs short
          Bytes{proto::APP_CHAT, proto::CHAT_MESSAGE, 0, 9, '#'},               // the room runs short
          Bytes{proto::APP_CHAT, proto::CHAT_JOINED},                           // too short
          Bytes{proto::APP_CHAT},
          Bytes{proto::APP_CHAT, 0x20, 1, 2},
          Bytes{proto::APP_PAGE, proto::CHAT_STATE, 2},  // not relay chat
          Bytes{proto::APP_CHAT, proto::CHAT_STATE},
          state(proto::CHAT_LINKING),
          state(proto::CHAT_NOT_CONNECTED),
          state(9),
          state(255, "ignored"),
          chat(proto::CHAT_LEFT, "#zz"),
          state(proto::CHAT_CLOSED),
      });
    }
    return silence();
  }));
  const auto r = chat_with(
      node, {kHub, "--nick", "me", "--join", "#a", "--join", "#b", "--say", "hi", "--wait", "0"}, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "connected: welcome to the hub\n"
            "joined #a (3 here)\n"
            "joined #b\n"
            "left #a\n"
            "connected: again\n"
            "joined #a\n"
            "[hub] <me (you)> hi\n"
            "[#b] -bob- yo\n"
            "[#b] notice\n"
            "[#b] * bob waves\n"
            "[#b] * me (you) waves\n"
            "[#b] ! alert\n"
            "[#b] info\n"
            "[#b] <bob> x\n"
            "[#b] <me (you)> y\n"
            "[#b] <e\xEF\xBF\xBD[1m> bad\xEF\xBF\xBD\xEF\xBF\xBD\n"
            "[hub] <> \n"
            "(state None)\n"
            "linking to the hub...\n"
            "(not connected)\n"
            "(state Some(9))\n"
            "(state Some(255))\n"
            "left #zz\n"
            "closed\n");
  // The --say text once, in the first room; lines in the first room still
  // joined; the joins again on the second welcome; no close request.
  EXPECT_EQ(chat_requests(node), (std::vector<Bytes>{
                                     open_request("me"),
                                     chat(proto::CHAT_JOIN, "#a"),
                                     chat(proto::CHAT_JOIN, "#b"),
                                     say_request("#a", "hi"),
                                     say_request("#a", "l1"),
                                     chat(proto::CHAT_JOIN, "#a"),
                                     chat(proto::CHAT_JOIN, "#b"),
                                     say_request("#b", "l2"),
                                 }));
}

TEST(ZrcChat, SayTextsInOrderAndLinesTooLongForTheirRoom) {
  LineChannel lines;
  const std::string room(200, 'r');
  const std::string fits(1100 - 3 - 200, 'f');
  FakeNode node(FakeNode::greeting_then([&](const Frame& f) -> Reply {
    if (f.cmd != kApp || f.data.size() < 2) return silence();
    if (f.data[1] == proto::CHAT_OPEN) return events({state(proto::CHAT_CONNECTED), joined(0xFF, room)});
    if (f.data == say_request(room, "two")) {
      lines.push(InputLine{fits + "x"});
      lines.push(InputLine{fits, true});
      return silence();
    }
    if (f.data == say_request(room, fits)) return events({state(proto::CHAT_CLOSED)});
    return silence();
  }));
  const auto r = chat_with(node, {kHub, "--say", "one", "--say", "", "--say", "two", "--wait", "0"}, lines);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "connected: \njoined " + room + "\nclosed\n");
  EXPECT_EQ(r.err, "zrc: 898 bytes is too long to say in " + room +
                       "; at most 897 fit there; the line was not sent\n"
                       "(a line over 1024 bytes was cut; its first 897 were said)\n");
  EXPECT_EQ(chat_requests(node),
            (std::vector<Bytes>{open_request("qvcfg"), say_request(room, "one"), say_request(room, ""),
                                say_request(room, "two"), say_request(room, fits)}));
}

TEST(ZrcChat, HowAChatEnds) {
  struct Case {
    const char* label;
    std::vector<Bytes> answer;  // to the open request
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"closed",
       {state(proto::CHAT_LINKING), state(proto::CHAT_CLOSED)},
       0,
       "linking to the hub...\nclosed\n",
       ""},
      {"no path",
       {state(proto::CHAT_LINKING), state(proto::CHAT_NO_PATH)},
       1,
       "linking to the hub...\n",
       "error: zrc: the board has no path to that hub yet and asked for one; try again in a moment\n"},
      {"no link",
       {state(proto::CHAT_NO_LINK, "x")},
       1,
       "",
       "error: zrc: no link to the hub, or no welcome\n"},
      {"a --say text that cannot be said in the room joined",
       {joined(0xFF, std::string(300, 'r'))},
       1,
       "joined " + std::string(300, 'r') + "\n",
       "error: zrc: the room " + std::string(300, 'r') +
           " has a name over 255 bytes; nothing can be said in it\n"},
  };
  for (const auto& c : cases) {
    LineChannel lines;
    const auto answer = c.answer;
    FakeNode node(FakeNode::greeting_then([answer](const Frame& f) {
      if (f.cmd != kApp) return silence();
      Bytes all;
      for (const auto& d : answer) all = concat({all, frame(kApp, d)});
      return Reply{{all}};
    }));
    const auto r = chat_with(node, {kHub, "--say", "hello", "--wait", "0"}, lines);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    // Only the quiet limit sends a close request.
    EXPECT_EQ(chat_requests(node).back()[1], proto::CHAT_OPEN) << c.label;
  }

  LineChannel lines;
  FakeNode hangs_up(FakeNode::greeting_then([](const Frame& f) {
    Reply r = f.cmd == kApp ? events({state(proto::CHAT_LINKING)}) : silence();
    r.close = true;
    return r;
  }));
  const auto r = chat_with(hangs_up, {kHub}, lines);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "linking to the hub...\n");
  EXPECT_EQ(r.err, "error: read error: the node closed the connection\n");
}

TEST(ZrcQuiet, ANodeWithoutRelayChatIsClosedAfterTheQuietLimit) {
  // The answer of a node without host applications restarts the quiet
  // timer and prints nothing.
  LineChannel lines;
  FakeNode node(serve({{kApp, [](const Bytes& d) {
                          return answer(kApp, {d.empty() ? std::uint8_t{0} : d[0], 7});
                        }}}));
  const auto r = chat_with(node, {kHub}, lines, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(quiet for 60 s: closing)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.seconds, 60.0);
  EXPECT_LE(r.seconds, 61.0);
  // The close request was written before the command returned.
  EXPECT_TRUE(eventually([&] { return chat_requests(node).size() >= 2; }));
  EXPECT_EQ(chat_requests(node), (std::vector<Bytes>{open_request("qvcfg"), chat(proto::CHAT_CLOSE)}));
  std::size_t alives = 0;
  for (const auto& f : node.requests()) alives += f.cmd == proto::CMD_DETECT ? 1 : 0;
  EXPECT_GE(alives, 20u);  // the greeting and a keep-alive every 2 s or so

  // Any relay-chat frame restarts the timer; --wait sets the limit.
  auto detects = std::make_shared<int>(0);
  FakeNode talky([detects](const Frame& f) {
    if (f.cmd != proto::CMD_DETECT) return silence();
    Bytes reply = frame(proto::CMD_DETECT, Bytes{proto::DETECT_ANSWER});
    // Events for the first 20 keep-alives, then silence.
    if ((*detects)++ < 20) reply = concat({reply, frame(kApp, {proto::APP_CHAT, 0x55})});
    return Reply{{reply}};
  });
  const auto t = chat_with(talky, {kHub, "--wait", "5"}, lines, true);
  EXPECT_EQ(t.out, "(quiet for 5 s: closing)\n");
  EXPECT_GE(t.seconds, 40.0);
}

TEST(ZrcQuiet, WaitZeroStaysUntilTheNodeEndsIt) {
  LineChannel lines;
  auto detects = std::make_shared<int>(0);
  FakeNode node([detects](const Frame& f) {
    if (f.cmd != proto::CMD_DETECT) return silence();
    Bytes reply = frame(proto::CMD_DETECT, Bytes{proto::DETECT_ANSWER});
    if (++*detects == 80) reply = concat({reply, frame(kApp, state(proto::CHAT_CLOSED))});
    return Reply{{reply}};
  });
  const auto r = chat_with(node, {kHub, "--wait", "0"}, lines, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "closed\n");
  EXPECT_GE(r.seconds, 150.0);
}

// ---- standard input ----

namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  void write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fds_[1], s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<InputLine> take_all(LineChannel& ch) {
  std::vector<InputLine> out;
  while (auto l = ch.try_take()) out.push_back(*l);
  return out;
}

}  // namespace

TEST(ZrcInput, LinesLoseTrailingWhiteSpaceAndKeepLeading) {
  Pipe in;
  auto ch = std::make_shared<LineChannel>();
  auto reader = InputReader::start(in.read_end(), ch);
  ASSERT_TRUE(reader);
  in.write("  lead kept \t\r\n");
  in.write("\xC2\xA0nbsp\xE2\x80\x83\n   \n\nhal");
  in.write("f a line, then the end");
  in.close_write();
  ASSERT_TRUE(eventually([&] { return reader->finished(); }));
  std::vector<std::string> got;
  for (const auto& l : take_all(*ch)) {
    EXPECT_FALSE(l.cut);
    got.push_back(l.text);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"  lead kept", "\xC2\xA0nbsp", "", "", "half a line, then the end"}));
}

TEST(ZrcInput, LongLinesAreCutAndBadUtf8EndsTheInput) {
  Pipe in;
  auto ch = std::make_shared<LineChannel>();
  auto reader = InputReader::start(in.read_end(), ch);
  ASSERT_TRUE(reader);
  std::string eacute;
  for (int i = 0; i < 1000; ++i) eacute += "\xC3\xA9";
  in.write(std::string(1024, 'x') + "\n");  // at the cap: whole
  in.write("a" + eacute + "\n");            // cut inside a character
  in.write("next\n\xFF\nnever\n");
  ASSERT_TRUE(eventually([&] { return reader->finished(); }));
  const auto got = take_all(*ch);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, std::string(1024, 'x'));
  EXPECT_FALSE(got[0].cut);
  EXPECT_EQ(got[1].text, "a" + eacute.substr(0, 1022));
  EXPECT_TRUE(got[1].cut);
  EXPECT_EQ(got[2].text, "next");
}

TEST(ZrcInput, StoppingWakesAReaderThatWaitsOnInputOrOnAFullChannel) {
  {
    // A terminal where nobody types.
    Pipe in;
    auto ch = std::make_shared<LineChannel>();
    auto reader = InputReader::start(in.read_end(), ch);
    ASSERT_TRUE(reader);
    reader.reset();
    EXPECT_FALSE(ch->push(InputLine{"late"}));
  }
  {
    // A long piped input that nobody takes.
    Pipe in;
    auto ch = std::make_shared<LineChannel>();
    auto reader = InputReader::start(in.read_end(), ch);
    ASSERT_TRUE(reader);
    std::string many;
    for (int i = 0; i < 200; ++i) many += "line " + std::to_string(i) + "\n";
    in.write(many);
    // The reader is held up once the channel is full.
    ASSERT_TRUE(eventually([&] {
      auto l = ch->try_take();
      if (l && l->text == "line 0") return true;
      return false;
    }));
    reader.reset();
    const auto left = take_all(*ch);
    EXPECT_LE(left.size(), LineChannel::kCapacity);
    EXPECT_EQ(left.front().text, "line 1");
  }
}

// ---- the whole command, standard input included ----

namespace {

// Standard input replaced for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST(ZrcCommand, EndsCleanlyWithStandardInputClosedOrIdle) {
  for (const bool closed : {true, false}) {
    Pipe in;
    if (closed) in.close_write();
    StdinFrom redirect(in.read_end());
    FakeNode node(FakeNode::greeting_then([](const Frame& f) -> Reply {
      if (f.cmd != kApp || f.data.size() < 2) return silence();
      if (f.data[1] == proto::CHAT_OPEN) return events({state(proto::CHAT_CONNECTED, "hub")});
      if (f.data == chat(proto::CHAT_JOIN, "#a")) return events({joined(2, "#a")});
      if (f.data == say_request("#a", "hello"))
        return events({message(0x80, "#a", "qvcfg", "hello"), state(proto::CHAT_CLOSED)});
      return silence();
    }));
    const auto r = tool("zrc", node, {kHub, "--join", "#a", "--say", "hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "connected: hub\njoined #a (2 here)\n[#a] <qvcfg (you)> hello\nclosed\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ZrcCommand, LinesTypedAreSaidInTheFirstRoom) {
  Pipe in;
  StdinFrom redirect(in.read_end());
  Pipe* typing = &in;
  FakeNode node(FakeNode::greeting_then([typing](const Frame& f) -> Reply {
    if (f.cmd != kApp || f.data.size() < 2) return silence();
    if (f.data[1] == proto::CHAT_OPEN) return events({state(proto::CHAT_CONNECTED), joined(0xFF, "#a")});
    if (f.data == say_request("#a", "")) {
      typing->write("good morning  \n");
      return silence();
    }
    if (f.data == say_request("#a", "good morning")) return events({state(proto::CHAT_CLOSED)});
    return silence();
  }));
  const auto r = tool("zrc", node, {kHub, "--say", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "connected: \njoined #a\nclosed\n");
}
