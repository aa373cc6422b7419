// The door under a hostile or careless host: one host at a time, a flood
// that cannot grow the node, a new host that never sees the previous one's
// bytes, a bounded console line and a store that follows no planted link.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "orvane_hdlc/kiss.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

constexpr std::string_view kTurnedAway =
    "[kiss] a second host was turned away: the door serves one host at a time";
constexpr std::string_view kBusyHint =
    "Another process holds the port: a daemon, a monitor, or a second qvcfg.";

// Resident memory of a process in KiB; 0 when it cannot be read.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A plain connection to a door socket, for hosts that misbehave.
class RawHost {
 public:
  explicit RawHost(const fs::path& door) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = door.string();
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) {
      close();
      return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~RawHost() { close(); }
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send_all(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // True once the node has closed the connection (end of stream or reset),
  // false at the deadline.
  bool closed_by_node(Millis deadline = kWait) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Bytes frame(std::uint8_t cmd, std::initializer_list<std::uint8_t> data) {
  Bytes out(2 * data.size() + 4);
  const Bytes d(data);
  const auto n = orvane_hdlc::encode_frame_raw(cmd, d, out);
  out.resize(n.ok() ? n.value() : 0);
  return out;
}

Bytes repeated(const Bytes& one, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

class Door : public PondraTest {
 protected:
  Pondra& start_host(bool socket) {
    dir_ = node_dir("host");
    Options o = node(1, dir_);
    if (socket) o.env["PONDRA_DOOR"] = "unix";
    // The address sanitizer keeps freed blocks resident for a while; the
    // memory readings are of what the node itself holds.
    o.env["ASAN_OPTIONS"] = "quarantine_size_mb=0";
    host_ = &start_node(o);
    return *host_;
  }

  fs::path door() const { return dir_ / "kiss"; }

  std::unique_ptr<Kiss> open_door(bool socket) {
    return socket ? Kiss::connect_socket(door()) : Kiss::open_pty(door());
  }

  // A host whose detect request was answered: the door is its own.
  std::unique_ptr<Kiss> taken_door(bool socket) {
    auto k = open_door(socket);
    if (!k) return k;
    const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
    const auto reply = k->request(tp::CMD_DETECT, hello);
    if (!reply || reply->cmd != tp::CMD_DETECT) return nullptr;
    return k;
  }

  Options tool(std::vector<std::string> args) {
    Options o;
    o.program = qvcfg_path();
    o.args = std::move(args);
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    return o;
  }

  fs::path dir_;
  Pondra* host_ = nullptr;
};

TEST_F(Door, ASecondHostIsTurnedAwayAtOnceAndItsRequestNeverRuns) {
  Pondra& p = start_host(true);
  auto first = taken_door(true);
  ASSERT_TRUE(first) << p.transcript();

  // A second host asks for a restart, and the node closes on it unread
  // (the close may even come before the request is written).
  {
    RawHost second(door());
    ASSERT_TRUE(second.connected());
    (void)second.send_all(frame(tp::CMD_RESET_REQ, {tp::RESET_GUARD}));
    EXPECT_TRUE(second.closed_by_node()) << p.transcript();
  }
  EXPECT_TRUE(p.wait_for(kTurnedAway)) << p.transcript();

  // The tool says the door is taken, in the words it has for a taken port.
  const auto busy = run(tool({"detect", door().string()}));
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->exit.ok(1)) << describe(*busy);
  EXPECT_NE(busy->err.find(fmt::format("error: failed to open {}: ", door().string())), std::string::npos)
      << describe(*busy);
  EXPECT_NE(busy->err.find(kBusyHint), std::string::npos) << describe(*busy);

  // Once the first host has left the door serves the next one, and the
  // restart the second host asked for never happened.
  first.reset();
  const auto detect = run(tool({"detect", door().string()}));
  ASSERT_TRUE(detect);
  EXPECT_TRUE(detect->exit.ok(0)) << describe(*detect) << "\n" << p.transcript();
  EXPECT_TRUE(p.running());
  EXPECT_FALSE(p.wait_for("[boot] reboot requested", Millis(0))) << p.transcript();
}

// Hosts that leave without waiting for the answer to their last request,
// the next one connecting at once: every one is served, whether the last
// left a whole request behind or half of one.
TEST_F(Door, AHostConnectingAsTheLastOneLeavesIsServed) {
  Pondra& p = start_host(true);
  const Bytes last = frame(tp::CMD_DETECT, {tp::DETECT_HANDSHAKE});
  const Bytes half(last.begin(), last.end() - 1);
  std::size_t served = 0;
  for (int k = 0; k < 100; ++k) {
    auto host = taken_door(true);
    if (!host) continue;
    ++served;
    (void)host->send_raw(k % 2 == 0 ? last : half);
  }
  EXPECT_EQ(served, 100u) << p.transcript();
  EXPECT_FALSE(p.wait_for(kTurnedAway, Millis(0))) << p.transcript();
}

TEST_F(Door, AFloodHoldsTheNodesMemoryFlatAndAHostThatNeverLetsGoIsClosed) {
  Pondra& p = start_host(true);
  // Let the boot settle before the first reading.
  auto probe = taken_door(true);
  ASSERT_TRUE(probe) << p.transcript();
  probe.reset();
  const std::uint64_t before = rss_kib(p.pid());
  ASSERT_GT(before, 0u);

  // Requests as fast as the node takes them, never reading a reply, until
  // the node lets the host go (or, without a bound, until far more than
  // the node could ever hold has been written).
  RawHost flood(door());
  ASSERT_TRUE(flood.connected());
  ASSERT_EQ(::fcntl(flood.fd(), F_SETFL, O_NONBLOCK), 0);
  const Bytes chunk = repeated(frame(tp::CMD_DETECT, {tp::DETECT_HANDSHAKE}), 16 * 1024);
  std::uint64_t written = 0;
  std::uint64_t peak = before;
  bool let_go = false;
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end && written < (std::uint64_t{512} << 20)) {
    const ssize_t n = ::send(flood.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      let_go = true;
      break;
    }
    peak = std::max(peak, rss_kib(p.pid()));
    pollfd w{flood.fd(), POLLOUT, 0};
    (void)::poll(&w, 1, 100);
  }
  flood.close();
  peak = std::max(peak, rss_kib(p.pid()));
  EXPECT_TRUE(let_go) << written << " bytes written\n" << p.transcript();
  EXPECT_TRUE(p.wait_for("[kiss] a host kept the door full for ")) << p.transcript();
  EXPECT_LT(peak, before + 8 * 1024) << "resident KiB before " << before << ", at most " << peak << " after "
                                     << written << " bytes";

  // The next host is answered at once: nothing of the flood waits ahead
  // of it.
  auto next = taken_door(true);
  EXPECT_TRUE(next) << p.transcript();
}

TEST_F(Door, KnockingHostsAndGarbageFramesAreLoggedOncePerBurstAndTheHostIsStillServed) {
  Pondra& p = start_host(true);
  auto first = taken_door(true);
  ASSERT_TRUE(first) << p.transcript();
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : p.lines()) n += l.find(text) != std::string::npos;
    return n;
  };

  // Two hundred hosts connect and go while the door is taken; each is
  // closed at once.
  for (int i = 0; i < 200; ++i) {
    RawHost knock(door());
    ASSERT_TRUE(knock.connected()) << i;
    ASSERT_TRUE(knock.closed_by_node()) << i << "\n" << p.transcript();
  }
  // A line the engine logs after the door has told of every knock.
  ASSERT_TRUE(first->send(0xC5, {}));
  ASSERT_TRUE(p.wait_for("host KISS cmd 0xc5 len 0 — ignored")) << p.transcript();
  EXPECT_GE(count(kTurnedAway), 1u);
  EXPECT_LT(count(kTurnedAway), 5u) << p.transcript();

  // Frames of no known command, frames past the limit and broken escapes,
  // then a request: it is answered, and the garbage left a line or two.
  Bytes garbage;
  for (int i = 0; i < 3000; ++i) {
    const Bytes f = frame(static_cast<std::uint8_t>(0xC6 + i % 0x39), {0x01, 0x02});
    garbage.insert(garbage.end(), f.begin(), f.end());
    garbage.insert(garbage.end(), {0xC0, 0x07, 0xDB, 0x41, 0xC0});
  }
  for (int i = 0; i < 30; ++i) {
    garbage.insert(garbage.end(), {0xC0, 0xC4});
    garbage.insert(garbage.end(), 1500, 0x33);
    garbage.push_back(0xC0);
  }
  ASSERT_TRUE(first->send_raw(garbage));
  const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
  const auto reply = first->request(tp::CMD_DETECT, hello);
  ASSERT_TRUE(reply) << p.transcript();
  EXPECT_EQ(reply->cmd, tp::CMD_DETECT);
  ASSERT_TRUE(p.wait_for("[host] a frame over 1100 B from the host was dropped")) << p.transcript();
  EXPECT_LT(count("— ignored"), 5u) << p.transcript();
  EXPECT_LT(count("[host] a frame over 1100 B"), 5u) << p.transcript();

  // Once the host leaves, the next one is served.
  first.reset();
  EXPECT_TRUE(taken_door(true)) << p.transcript();
  EXPECT_TRUE(p.running());
}

class DoorKind : public Door, public ::testing::WithParamInterface<bool> {
 protected:
  bool socket() const { return GetParam(); }
};

// The socket's next host gets none of the previous host's replies; the pty,
// one line for both, may hand it the late ones, and the host skips them.
TEST_P(DoorKind, ANewHostIsAnsweredAfterThePreviousHostsBacklog) {
  Pondra& p = start_host(socket());
  {
    auto first = taken_door(socket());
    ASSERT_TRUE(first) << p.transcript();
    // A backlog of requests, a frame cut in half, and gone as soon as the
    // node has begun to answer.
    Bytes backlog = repeated(frame(tp::CMD_LOG_RING, {tp::LOG_RING_STATS}), 2000);
    const Bytes half = {0xC0, tp::CMD_NODE_NAME, 0x01, 0x41, 0x42};
    backlog.insert(backlog.end(), half.begin(), half.end());
    ASSERT_TRUE(first->send_raw(backlog));
    ASSERT_TRUE(first->recv_cmd(tp::CMD_LOG_RING)) << p.transcript();
  }

  // Its request goes out the instant it opens.
  auto next = open_door(socket());
  ASSERT_TRUE(next);
  // The node answers in order, so once the detect reply is in, every reply
  // still owed to the first host would have come ahead of it.
  std::vector<std::uint8_t> skipped;
  const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
  const auto reply = next->request(tp::CMD_DETECT, hello, kWait, &skipped);
  ASSERT_TRUE(reply) << "the half frame swallowed the request\n" << p.transcript();
  EXPECT_EQ(reply->cmd, tp::CMD_DETECT);
  if (socket()) {
    EXPECT_EQ(std::count(skipped.begin(), skipped.end(), tp::CMD_LOG_RING), 0)
        << "replies meant for the previous host";
  }
}

TEST_P(DoorKind, AHalfFrameLeftBehindNeverJoinsTheNextHostsRequest) {
  Pondra& p = start_host(socket());
  {
    auto first = taken_door(socket());
    ASSERT_TRUE(first) << p.transcript();
    // A request and, in the same write, the start of a name change: once
    // the request is answered the node holds the half frame.
    Bytes bytes = frame(tp::CMD_DETECT, {tp::DETECT_HANDSHAKE});
    const Bytes half = {0xC0, tp::CMD_NODE_NAME, 'A', 'B'};
    bytes.insert(bytes.end(), half.begin(), half.end());
    ASSERT_TRUE(first->send_raw(bytes));
    ASSERT_TRUE(first->recv_cmd(tp::CMD_DETECT)) << p.transcript();
  }

  auto next = open_door(socket());
  ASSERT_TRUE(next);
  // Joined, the two would be a name change to "AB" with this host's
  // request as its end.
  const auto reply = next->request(tp::CMD_NODE_NAME, {}, kWait);
  ASSERT_TRUE(reply) << p.transcript();
  ASSERT_EQ(reply->cmd, tp::CMD_NODE_NAME);
  EXPECT_EQ(std::string(reply->data.begin(), reply->data.end()), "emcomm orvane node") << p.transcript();
  EXPECT_FALSE(p.wait_for("[cfg] node name set", Millis(0))) << p.transcript();
}

INSTANTIATE_TEST_SUITE_P(BothDoors, DoorKind, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Socket" : "Pty"; });

// Two tools started together on the pty: the one that takes the door is
// answered, the other is told the door is busy (or, once the first is
// done, answered too); neither waits in vain.
TEST_F(Door, TwoToolsRacingOnThePtyTheHolderIsAnsweredAndTheOtherToldTheDoorIsBusy) {
  Pondra& p = start_host(false);
  int busy = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<Options> tools;
    for (int i = 0; i < 2; ++i) {
      tools.push_back(tool({"status", door().string()}));
      tools.back().stderr_path = tree_.root() / fmt::format("race-{}-{}", round, i);
    }
    Pondra& a = start(tools[0]);
    Pondra& b = start(tools[1]);
    int answered = 0;
    for (Pondra* t : {&a, &b}) {
      t->close_stdin();
      const auto exit = t->wait_exit();
      ASSERT_TRUE(exit) << t->transcript();
      const Bytes err = read_file(tools[t == &a ? 0 : 1].stderr_path);
      const std::string text(err.begin(), err.end());
      if (exit->ok(0)) {
        ++answered;
        continue;
      }
      EXPECT_TRUE(exit->ok(1)) << describe(*exit) << text;
      EXPECT_NE(text.find(kBusyHint), std::string::npos) << text << "\n" << p.transcript();
      ++busy;
    }
    EXPECT_GE(answered, 1);
  }
  std::cout << busy << " of 30 rounds ended with a tool told the door is busy\n";
}

// A FIFO, a directory or a socket at every record path holds nothing up:
// each is named once, and the node runs on defaults and leaves it there.
TEST_F(Door, RecordsThatAreNoFilesAreNamedAndKept) {
  enum class Kind { Fifo, Directory, Socket };
  for (const Kind kind : {Kind::Fifo, Kind::Directory, Kind::Socket}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path dir = node_dir(fmt::format("odd-records-{}", static_cast<int>(kind)));
    const fs::path kv = dir / "state" / "kv";
    fs::create_directories(kv);
    fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(kv, fs::perms::owner_all, fs::perm_options::replace);
    // Every record the boot reads but the identity, which it cannot do
    // without (below).
    const std::vector<std::string> records = {"2", "3", "5", "6", "7", "8", "9", "10", "11", "16"};
    std::vector<int> sockets;
    for (const auto& r : records) {
      const fs::path at = kv / r;
      if (kind == Kind::Fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      }
      if (kind == Kind::Directory) fs::create_directory(at);
      if (kind == Kind::Socket) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = at.string();
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        sockets.push_back(fd);
      }
    }
    Options o = node(1, dir);
    o.env["PONDRA_DOOR"] = "unix";
    dir_ = dir;
    Pondra& p = start_node(o);
    EXPECT_TRUE(taken_door(true)) << p.transcript();
    for (const auto& r : records) {
      const std::string named = fmt::format("[kv] read state/kv/{}: ", r);
      std::size_t lines = 0;
      for (const auto& l : p.lines()) lines += l.find(named) != std::string::npos;
      EXPECT_EQ(lines, 1u) << r << "\n" << p.transcript();
      const auto line = p.wait_for(named, Millis(0));
      EXPECT_TRUE(line && line->find("the record is kept as it is") != std::string::npos) << r;
      const auto st = fs::symlink_status(kv / r);
      EXPECT_NE(st.type(), fs::file_type::regular) << r << " was written over";
    }
    p.stop();
    for (int fd : sockets) ::close(fd);
  }

  // An identity that can be neither read nor made anew stops the start,
  // at once and in words, and is left where it is.
  const fs::path dir = node_dir("odd-identity");
  fs::create_directories(dir / "state" / "kv");
  fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir / "state" / "kv", fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::mkfifo((dir / "state" / "kv" / "1").c_str(), 0600), 0);
  Options o = node(1, dir);
  o.env["PONDRA_DOOR"] = "unix";
  Pondra& p = start(o);
  const auto exit = p.wait_exit();
  ASSERT_TRUE(exit) << p.transcript();
  EXPECT_TRUE(exit->ok(1)) << describe(*exit);
  EXPECT_TRUE(p.wait_for("[kv] read state/kv/1: not a regular file", Millis(0))) << p.transcript();
  EXPECT_TRUE(p.wait_for("[boot] engine boot failed: Identity", Millis(0))) << p.transcript();
  EXPECT_EQ(fs::symlink_status(dir / "state" / "kv" / "1").type(), fs::file_type::fifo);
}

// Something other than a station's file in the ether directory (a FIFO, a
// directory, a socket) is named once and stops no node on that ether.
TEST_F(Door, AStationFileThatIsNoFileIsNamedAndHoldsNoNodeUp) {
  const fs::path ether_dir = tree_.root() / "calvor" / "e2e";
  fs::create_directories(ether_dir);
  fs::permissions(tree_.root() / "calvor", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(ether_dir, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::mkfifo((ether_dir / "station.7").c_str(), 0600), 0);
  fs::create_directory(ether_dir / "station.8");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (ether_dir / "station.9").string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  std::vector<Options> nodes = {node(1, node_dir("a")), node(2, node_dir("b"))};
  for (std::size_t i = 0; i < nodes.size(); ++i)
    nodes[i].stderr_path = tree_.root() / fmt::format("err-{}", i);
  Pondra& a = start_node(nodes[0]);
  Pondra& b = start_node(nodes[1]);
  // Each has looked at the directory to send, and the one that came first
  // hears the other.
  for (Pondra* n : {&a, &b}) EXPECT_TRUE(n->wait_for("[qvs] tx veldergrid.node (announce broadcast)"));
  EXPECT_TRUE(a.wait_for("[qvs] rx announce peer-fp=")) << a.transcript();
  for (const Options& n : nodes) {
    const Bytes err = read_file(n.stderr_path);
    const std::string text(err.begin(), err.end());
    for (const char* name : {"station.7", "station.8", "station.9"}) {
      const std::string line = (ether_dir / name).string() + " is not a station's file";
      std::size_t seen = 0;
      for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++seen;
      EXPECT_EQ(seen, 1u) << name << "\n" << text;
    }
  }
  ::close(sock);
}

TEST_F(Door, AConsoleLineIsCutAtItsLimitWithOneWarning) {
  const fs::path dir = fs::canonical(node_dir("console"));
  Options o = node(1, dir);
  o.env["PONDRA_DOOR"] = "unix";
  Pondra& p = start_node(o);
  const std::uint64_t before = rss_kib(p.pid());

  // 8 MiB without a line end; the byte limit falls inside a two-byte
  // character, which must not make the line invalid text.
  std::string endless = "a";
  endless.reserve(8 << 20);
  while (endless.size() < (8u << 20)) endless += "\xc3\xa9";
  ASSERT_TRUE(p.write_stdin(endless));
  ASSERT_TRUE(p.write_stdin("\nhelp\n"));

  const std::string answer =
      "no text commands here: configure this station with qvcfg on " + (dir / "kiss").string();
  const auto first = p.wait_index([&](const std::string& l) { return l == answer; });
  ASSERT_TRUE(first) << p.transcript();
  ASSERT_TRUE(p.wait_index([&](const std::string& l) { return l == answer; }, kWait, *first + 1))
      << "the console ended on the cut line\n"
      << p.transcript();
  std::size_t warnings = 0;
  for (const auto& l : p.lines())
    warnings += l.find("[console] a line longer than 1024 bytes") != std::string::npos;
  EXPECT_EQ(warnings, 1u) << p.transcript();
  EXPECT_LT(rss_kib(p.pid()), before + 4 * 1024);
}

TEST_F(Door, AStoreRecordPlantedAsALinkIsNotFollowed) {
  const fs::path dir = node_dir("planted");
  fs::create_directories(dir / "state" / "kv");
  fs::permissions(dir / "state", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir / "state" / "kv", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path elsewhere = tree_.root() / "elsewhere-name";
  std::ofstream(elsewhere) << "planted";
  fs::create_symlink(elsewhere, dir / "state" / "kv" / "7");

  Options o = node(1, dir);
  o.env["PONDRA_DOOR"] = "unix";
  Pondra& p = start_node(o);
  EXPECT_TRUE(p.wait_for("[kv] read state/kv/7: Too many levels of symbolic links", Millis(0)))
      << p.transcript();
  EXPECT_FALSE(p.wait_for("[cfg] boot node name set by operator", Millis(0))) << p.transcript();
}

}  // namespace
}  // namespace orvane_e2e
