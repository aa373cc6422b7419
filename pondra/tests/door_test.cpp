#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_hostlink/link.hpp"
#include "platform.hpp"
#include "pondra_hal/hal.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using pondra::door::HostItem;
using pondra::door::Opened;
using pondra_test::eventually;
using pondra_test::TempDir;
using Bytes = std::vector<std::uint8_t>;

namespace {

// How often the door's reader thread has gone to sleep: each of its passes
// ends in one wait, and looks at the exclusive hold before the next.
std::uint64_t reader_waits() {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "kiss-rx") continue;
    std::ifstream status(task.path() / "status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(key, 0) == 0) n += std::stoull(line.substr(key.size()));
    }
  }
  return n;
}

class Received {
 public:
  explicit Received(Opened& door) : door_(door) {}
  // Takes what came; a new host's mark is accepted as the engine would.
  bool has(const Bytes& want) {
    while (auto item = door_.rx.try_recv()) {
      if (item->new_host != 0) {
        EXPECT_TRUE(item->bytes.empty());
        EXPECT_GT(item->new_host, last_host_);
        last_host_ = item->new_host;
        door_.door->accept_host(item->new_host);
        continue;
      }
      door_.rx.release(item->bytes.size());
      EXPECT_GE(item->bytes.size(), 1u);
      EXPECT_LE(item->bytes.size(), 1024u);
      got_.insert(got_.end(), item->bytes.begin(), item->bytes.end());
    }
    return got_ == want;
  }
  const Bytes& bytes() const { return got_; }
  // The number of the last host whose mark came.
  std::uint64_t host() {
    has(got_);
    return last_host_;
  }

 private:
  Opened& door_;
  Bytes got_;
  std::uint64_t last_host_ = 0;
};

// Reads what the host side has been sent until want bytes came or time ran out.
Bytes read_host(int fd, std::size_t want) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// What is waiting on the host side right now, without waiting for more.
Bytes read_available(int fd) {
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return out;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

int connect_door(const char* path = "kiss") {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_host_pty() {
  const int fd = ::open("kiss", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

void write_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

}  // namespace

TEST(PondraDoorSocket, CarriesBytesBothWaysAndIsForItsOwnerOnly) {
  TempDir dir(true);
  std::ofstream("kiss") << "stale";  // left over from an earlier run
  auto opened = pondra::door::open_private_socket();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  EXPECT_EQ(door.path, "kiss");
  struct stat st {};
  ASSERT_EQ(::lstat("kiss", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int host = connect_door();
  ASSERT_GE(host, 0);
  const auto rx_before = pondra::door::LAST_HOST_RX_MS.load();
  (void)pondra_hal::ATTENTION.drain();
  (void)pondra::START.instant();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // More than one read's worth arrives whole and in order.
  const Bytes sent = pattern(3000);
  write_all(host, sent);
  Received rx(door);
  EXPECT_TRUE(eventually([&] { return rx.has(sent); }));
  EXPECT_GT(pondra::door::LAST_HOST_RX_MS.load(), rx_before);
  // Each item sent wakes the engine.
  EXPECT_GE(pondra_hal::ATTENTION.drain(), 1u);

  // Once the client is registered, frames reach it.
  const Bytes frame = {0xC0, 0x01, 0x02, 0xC0};
  ASSERT_TRUE(eventually([&] {
    door.door->tx(frame);
    return !read_available(host).empty();
  }));
  door.door->tx(frame);
  EXPECT_EQ(read_host(host, frame.size()), frame);
  ::close(host);
}

TEST(PondraDoorSocket, WithoutAClientFramesVanishUncountedAndAReconnectIsServed) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_socket();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  const auto drops = pondra::door::HOST_TX_DROPS.load();
  const Bytes frame = {0xC0, 0x07, 0xC0};
  door.door->tx(frame);
  EXPECT_EQ(pondra::door::HOST_TX_DROPS.load(), drops);

  Received rx(door);
  int host = connect_door();
  ASSERT_GE(host, 0);
  write_all(host, {1});
  ASSERT_TRUE(eventually([&] { return rx.has({1}); }));
  ::close(host);

  host = connect_door();
  ASSERT_GE(host, 0);
  write_all(host, {2});
  ASSERT_TRUE(eventually([&] { return rx.has({1, 2}); }));
  door.door->tx(frame);
  EXPECT_EQ(read_host(host, frame.size()), frame);
  EXPECT_EQ(pondra::door::HOST_TX_DROPS.load(), drops);
  ::close(host);
}

TEST(PondraDoorSocket, OneHostAtATimeAndAnyOtherIsClosedAtOnce) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_socket();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  Received rx(door);
  const int first = connect_door();
  ASSERT_GE(first, 0);
  write_all(first, {1});
  ASSERT_TRUE(eventually([&] { return rx.has({1}); }));
  EXPECT_EQ(rx.host(), 1u);

  // The second host's bytes are never read: its connection just ends,
  // maybe before they are even written.
  const int second = connect_door();
  ASSERT_GE(second, 0);
  const std::uint8_t two = 2;
  (void)::send(second, &two, 1, MSG_NOSIGNAL);
  pollfd p{second, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  std::uint8_t b = 0;
  const ssize_t n = ::recv(second, &b, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  ::close(second);

  write_all(first, {3});
  ASSERT_TRUE(eventually([&] { return rx.has({1, 3}); }));
  ::close(first);

  // The next host is a new one.
  const int third = connect_door();
  ASSERT_GE(third, 0);
  write_all(third, {4});
  ASSERT_TRUE(eventually([&] { return rx.has({1, 3, 4}); })) << rx.bytes().size();
  EXPECT_EQ(rx.host(), 2u);
  ::close(third);
}

// Hosts that leave without reading their answer, the next one connecting at
// once: the door sees the leaver's last bytes and the newcomer together, and
// must still take the newcomer as the next host.
TEST(PondraDoorSocket, AHostThatConnectsAsTheLastOneLeavesIsServed) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_socket();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();

  std::uint64_t host_no = 0;
  Bytes since_mark;
  auto take = [&] {
    while (auto item = door.rx.try_recv()) {
      if (item->new_host != 0) {
        host_no = item->new_host;
        since_mark.clear();
        door.door->accept_host(item->new_host);
        continue;
      }
      door.rx.release(item->bytes.size());
      since_mark.insert(since_mark.end(), item->bytes.begin(), item->bytes.end());
    }
  };
  // Until the door has read the host's hello as that of host `number`; false
  // once the door has closed the host instead.
  auto read_as = [&](int host, const Bytes& hello, std::uint64_t number) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      take();
      if (host_no == number && since_mark == hello) return true;
      pollfd p{host, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) return false;  // nothing is sent to it before it is served
    }
    return false;
  };

  const Bytes reply = {0xC0, 0x07, 0xC0};
  std::uint64_t served = 0;
  int host = connect_door();
  ASSERT_GE(host, 0);
  for (std::uint8_t k = 1; k <= 100; ++k) {
    const Bytes hello = {0xC0, 0x00, k, 0xC0};
    ASSERT_EQ(::send(host, hello.data(), hello.size(), MSG_NOSIGNAL), 4);
    if (read_as(host, hello, served + 1)) {
      door.door->tx(reply);
      if (read_host(host, reply.size()) == reply) ++served;
    }
    // Its last request, whole or cut short, goes unanswered: the host
    // closes at once and the next one comes straight after.
    const Bytes last = k % 2 == 0 ? Bytes{0xC0, 0x00, 0x55, 0xC0} : Bytes{0xC0, 0x00, 0x55};
    (void)::send(host, last.data(), last.size(), MSG_NOSIGNAL);
    ::close(host);
    host = connect_door();
    ASSERT_GE(host, 0);
  }
  ::close(host);
  EXPECT_EQ(served, 100u);
}

TEST(PondraDoorSocket, AHostIsReadOnlyWhileTheNodeHasRoomForItsBytes) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_socket();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  const int host = connect_door();
  ASSERT_GE(host, 0);
  ASSERT_EQ(::fcntl(host, F_SETFL, O_NONBLOCK), 0);

  // Nothing is released: the host's writes must come to a stop with the
  // node holding no more than its bound.
  const Bytes chunk = pattern(64 * 1024);
  std::size_t written = 0;
  std::size_t held = 0;
  auto take = [&](bool release) {
    while (auto item = door.rx.try_recv()) {
      held += item->bytes.size();
      if (release) door.rx.release(item->bytes.size());
    }
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool stopped = false;
  while (!stopped && written < (64u << 20) && std::chrono::steady_clock::now() < end) {
    const ssize_t n = ::send(host, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    // The socket is full; it stays full once the reader has stopped.
    pollfd p{host, POLLOUT, 0};
    stopped = ::poll(&p, 1, 500) == 0;
    take(false);
  }
  take(false);
  EXPECT_TRUE(stopped) << written << " bytes written, " << held << " taken";
  EXPECT_LE(held, pondra::door::kHeldMax);
  EXPECT_GE(held, pondra::door::kHeldMax / 2);

  // Room again: the rest comes through.
  ASSERT_TRUE(eventually(
      [&] {
        take(true);
        door.rx.release(pondra::door::kHeldMax);
        return held == written;
      },
      std::chrono::seconds(30)))
      << held << " of " << written;
  ::close(host);
}

TEST(PondraDoorPty, LinkLeadsToAnOwnerOnlySlaveThatCarriesBytesBothWays) {
  TempDir dir(true);
  auto first = pondra::door::open_private_pty();
  ASSERT_TRUE(first.ok()) << first.error().text;
  // A second start in the same directory replaces the link.
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  EXPECT_EQ(fs::read_symlink("kiss").string(), door.path);
  EXPECT_NE(door.path, first->path);
  struct stat st {};
  ASSERT_EQ(::stat("kiss", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int host = open_host_pty();
  ASSERT_GE(host, 0);
  // Raw mode on the node's side: every byte value passes untouched.
  Bytes sent(256);
  for (int i = 0; i < 256; ++i) sent[i] = static_cast<std::uint8_t>(i);
  write_all(host, sent);
  Received rx(door);
  EXPECT_TRUE(eventually([&] { return rx.has(sent); })) << rx.bytes().size();

  door.door->tx(sent);
  EXPECT_EQ(read_host(host, sent.size()), sent);
  ::close(host);
}

TEST(PondraDoorPty, TheLastHostsCloseDiscardsItsUnreadRepliesAndNothingIsWrittenUntilAHostOpens) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  int host = open_host_pty();
  ASSERT_GE(host, 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));
  const Bytes stale = {0xC0, 0x01, 0x11, 0xC0};
  door.door->tx(stale);
  door.door->tx(stale);
  ::close(host);  // gone without reading
  ASSERT_TRUE(eventually([&] { return !door.door->host_held(); }));
  door.door->tx(stale);  // for nobody

  host = open_host_pty();
  ASSERT_GE(host, 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));
  const Bytes fresh = {0xC0, 0x02, 0x22, 0xC0};
  door.door->tx(fresh);
  // A host that opened before the discard could have read part of a frame.
  Bytes want = {0xDB, 0xDB};
  want.insert(want.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(read_available(host), want);
  ::close(host);
}

namespace {

Bytes echo_request(std::uint8_t a, std::uint8_t b) { return {0xC0, 0x0B, a, b, 0xC0}; }

// The engine's side of the pty door: every byte the hosts wrote, through the
// node's own deframer, each request answered with its data.
class EchoNode {
 public:
  explicit EchoNode(Opened& door) : door_(door) {}
  void serve() {
    while (auto item = door_.rx.try_recv()) {
      EXPECT_EQ(item->new_host, 0u);
      door_.rx.release(item->bytes.size());
      for (const std::uint8_t b : item->bytes) {
        const auto f = deframer_.push(b);
        if (!f) continue;
        frames_.emplace_back(f->data.begin(), f->data.end());
        Bytes reply = {0xC0, f->cmd};
        reply.insert(reply.end(), f->data.begin(), f->data.end());
        reply.push_back(0xC0);
        door_.door->tx(reply);
      }
    }
  }
  // The data of every request seen, and forgets them.
  std::vector<Bytes> take_frames() { return std::exchange(frames_, {}); }

 private:
  Opened& door_;
  orvane_hdlc::HostDeframer deframer_;
  std::vector<Bytes> frames_;
};

}  // namespace

// A host that leaves a backlog of requests and half a frame unread, and the
// next one writing its request the instant it opens: the pty cannot tell
// their bytes apart, yet every request of both reaches the node whole, the
// cut frame is dropped, and the new host is answered, every time.
TEST(PondraDoorPty, AHostThatWritesAsItOpensIsAnsweredAfterAHostThatLeftABacklogAndHalfAFrame) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  EchoNode node(door);

  Bytes backlog;
  for (int i = 0; i < 2000; ++i) {
    const Bytes r = echo_request(0x41, static_cast<std::uint8_t>(i % 100));
    backlog.insert(backlog.end(), r.begin(), r.end());
  }
  const Bytes half = {0xC0, 0x0B, 0x41};
  backlog.insert(backlog.end(), half.begin(), half.end());
  const Bytes mine = echo_request(0x58, 0x59);

  int answered = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const int gone = open_host_pty();
    ASSERT_GE(gone, 0);
    write_all(gone, backlog);
    ::close(gone);

    const int host = open_host_pty();
    ASSERT_GE(host, 0);
    ::tcflush(host, TCIFLUSH);
    write_all(host, mine);
    orvane_hostlink::Deframer deframer;
    bool got = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!got && std::chrono::steady_clock::now() < end) {
      node.serve();
      pollfd p{host, POLLIN, 0};
      if (::poll(&p, 1, 2) != 1) continue;
      std::uint8_t buf[4096];
      const ssize_t n = ::read(host, buf, sizeof buf);
      if (n <= 0) continue;
      for (const auto& f : deframer.push(std::span(buf, static_cast<std::size_t>(n)))) {
        got = got || (f.cmd == 0x0B && f.data == Bytes{0x58, 0x59});
      }
    }
    answered += got;
    ::close(host);
    // Every request of the last host came whole, then this host's: the
    // half frame went alone.
    const auto frames = node.take_frames();
    ASSERT_EQ(frames.size(), 2001u);
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(frames[i], (Bytes{0x41, static_cast<std::uint8_t>(i % 100)})) << i;
    EXPECT_EQ(frames.back(), (Bytes{0x58, 0x59}));
  }
  EXPECT_EQ(answered, 100);
}

// A second host opening while one holds the pty (as a second tool does
// before it finds the port taken) changes nothing for the holder.
TEST(PondraDoorPty, ASecondOpenChangesNothingForTheHolder) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  Received rx(door);
  const int holder = open_host_pty();
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));
  write_all(holder, {0xC0, 0x01});
  ASSERT_TRUE(eventually([&] { return rx.has({0xC0, 0x01}); }));
  const Bytes reply = {0xC0, 0x08, 0x46, 0xC0};
  door.door->tx(reply);
  const auto flushes = pondra::door::STALE_FLUSHES.load();

  const int second = open_host_pty();
  ASSERT_GE(second, 0);
  ::close(second);
  // The rest of the holder's request, written around the other's visit.
  write_all(holder, {0x02, 0xC0});
  ASSERT_TRUE(eventually([&] { return rx.has({0xC0, 0x01, 0x02, 0xC0}); }));
  EXPECT_TRUE(door.door->host_held());
  door.door->tx(reply);
  Bytes both = reply;
  both.insert(both.end(), reply.begin(), reply.end());
  EXPECT_EQ(read_host(holder, both.size()), both);
  EXPECT_EQ(pondra::door::STALE_FLUSHES.load(), flushes);
  ::close(holder);
}

// Two hosts opening together, as two tools started at once do, and one of
// them leaving at once: the pty may report the two opens as one, and the
// one that stays keeps the door, its replies and its requests, every time.
TEST(PondraDoorPty, OfTwoHostsOpeningTogetherTheOneThatStaysKeepsTheDoor) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  Received rx(door);
  Bytes sent;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const int holder = open_host_pty();
    const int other = open_host_pty();
    ASSERT_GE(holder, 0);
    ASSERT_GE(other, 0);
    ::close(other);
    const Bytes request = {0xC0, 0x0B, static_cast<std::uint8_t>(round), 0xC0};
    write_all(holder, request);
    sent.insert(sent.end(), request.begin(), request.end());
    ASSERT_TRUE(eventually([&] { return rx.has(sent); }));
    const Bytes reply = {0xC0, 0x0B, static_cast<std::uint8_t>(round), 0xC0};
    // The reader has seen the other host go before it handed on the
    // request written after it.
    door.door->tx(reply);
    EXPECT_TRUE(door.door->host_held());
    // After the last round's host left, the first frame cuts what it might
    // have half read.
    Bytes want = round == 0 ? Bytes{} : Bytes{0xDB, 0xDB};
    want.insert(want.end(), reply.begin(), reply.end());
    EXPECT_EQ(read_host(holder, want.size()), want);
    ::close(holder);
    ASSERT_TRUE(eventually([&] { return !door.door->host_held(); }));
  }
}

// A host that reads slower than the node answers loses none of the
// answers to its request, however many wait unread; once it asks again
// without reading them, the next frame finds them gone and starts with the
// resync bytes.
TEST(PondraDoorPty, UnreadAnswersStayUntilTheHostAsksAgainThenTheNextFrameFlushesThem) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  Received rx(door);
  const int host = open_host_pty();
  ASSERT_GE(host, 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));
  Bytes asked;
  auto ask = [&](std::uint8_t n) {
    const Bytes request = {0xC0, 0x0B, n, 0xC0};
    write_all(host, request);
    asked.insert(asked.end(), request.begin(), request.end());
    ASSERT_TRUE(eventually([&] { return rx.has(asked); }));
  };
  auto unread = [&] {
    int n = -1;
    ::ioctl(host, FIONREAD, &n);
    return n;
  };
  Bytes frame = pattern(300, 5);
  frame.front() = 0xC0;
  frame.back() = 0xC0;
  const auto flushes = pondra::door::STALE_FLUSHES.load();
  const auto drops = pondra::door::HOST_TX_DROPS.load();

  ask(1);
  // Ten answers, well past 2,048 unread bytes. The pty hands written bytes
  // over asynchronously, so each is let settle.
  for (int i = 1; i <= 10; ++i) {
    door.door->tx(frame);
    ASSERT_TRUE(eventually([&] { return unread() == 300 * i; })) << i << ": " << unread();
  }
  EXPECT_EQ(pondra::door::STALE_FLUSHES.load(), flushes);
  EXPECT_EQ(pondra::door::HOST_TX_DROPS.load(), drops);
  EXPECT_FALSE(door.door->resync_pending());

  ask(2);
  door.door->tx(frame);
  EXPECT_EQ(pondra::door::STALE_FLUSHES.load(), flushes + 1);
  EXPECT_FALSE(door.door->resync_pending());  // the resync went out with it
  Bytes want = {0xDB, 0xDB};
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(read_available(host), want);

  // Once resynchronised, frames go out plain.
  door.door->tx(frame);
  EXPECT_EQ(read_host(host, frame.size()), frame);
  EXPECT_EQ(pondra::door::HOST_TX_DROPS.load(), drops);
  ::close(host);
}

TEST(PondraDoorPty, AnIdleExclusiveHoldIsReleased) {
  TempDir dir(true);
  pondra_test::CaptureLog log;
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  const int host = open_host_pty();
  ASSERT_GE(host, 0);
  ASSERT_EQ(::ioctl(host, TIOCEXCL), 0);
  auto released = [&] {
    for (const auto& l : log.lines()) {
      if (l.rfind("INFO [kiss] released an exclusive hold idle for ", 0) == 0 && l.size() > 48 &&
          l.substr(l.size() - 3) == " ms") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(released, std::chrono::seconds(20)));
  int excl = 1;
  ASSERT_EQ(::ioctl(host, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  // One line per release: with the hold gone there is nothing to repeat,
  // however often the reader looks again.
  const std::uint64_t waits = reader_waits();
  ASSERT_TRUE(eventually([&] { return reader_waits() >= waits + 3; }, std::chrono::seconds(20)));
  int count = 0;
  for (const auto& l : log.lines()) count += l.find("released an exclusive hold") != std::string::npos;
  EXPECT_EQ(count, 1);
  ::close(host);
}

// A host that dies holding the slave exclusively leaves the flag behind,
// and with it the door cannot let go of its own descriptor to look: the
// host is seen gone once the idle hold is released, not never.
TEST(PondraDoorPty, AHostGoneWithAnExclusiveHoldIsSeenGoneOnceItIsReleased) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  const int host = open_host_pty();
  ASSERT_GE(host, 0);
  ASSERT_EQ(::ioctl(host, TIOCEXCL), 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));
  ::close(host);
  EXPECT_TRUE(eventually([&] { return !door.door->host_held(); }, std::chrono::seconds(20)));
  // The next host finds the door free and is served.
  const int next = open_host_pty();
  ASSERT_GE(next, 0);
  int excl = 1;
  ASSERT_EQ(::ioctl(next, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));
  const Bytes reply = {0xC0, 0x08, 0x46, 0xC0};
  door.door->tx(reply);
  EXPECT_EQ(read_available(next), reply);
  ::close(next);
}

// What the node's deframer is handed of the pty's stream, before an open,
// while the seam watches after one, and once the watch is over.
TEST(PondraDoorPty, TheSeamCutsOnlyAFrameThatAnotherFrameFollowsAtOnce) {
  using pondra::door::Seam;
  struct Case {
    const char* name;
    Bytes before;  // read before the open
    Bytes after;   // read after it
    Bytes want;    // all the node sees once the watch is over
  };
  const Case cases[] = {
      {"no open pending: bytes pass as read", {0xC0, 1, 2, 0xC0, 3, 0xC0}, {}, {0xC0, 1, 2, 0xC0, 3, 0xC0}},
      {"half a frame, then a frame",
       {0xC0, 0x0B, 0x41},
       {0xC0, 0x0B, 0x58, 0xC0},
       {0xC0, 0x0B, 0x41, 0xDB, 0xC0, 0x0B, 0x58, 0xC0}},
      {"whole frames pass whole", {}, {0xC0, 1, 2, 0xC0, 0xC0, 3, 0xC0}, {0xC0, 1, 2, 0xC0, 0xC0, 3, 0xC0}},
      {"a half frame read with the new one",
       {},
       {0xC0, 7, 0xC0, 1, 2, 0xC0},
       {0xC0, 7, 0xDB, 0xC0, 1, 2, 0xC0}},
      {"an escape in flight is kept",
       {0xC0, 7, 0xDB},
       {0xDC, 0xC0, 0xC0, 1, 0xC0},
       {0xC0, 7, 0xDB, 0xDC, 0xC0, 0xC0, 1, 0xC0}},
      {"a broken escape opens a frame, as in the deframer",
       {0xC0, 7, 0xDB},
       {0xC0, 1, 0xC0},
       {0xC0, 7, 0xDB, 0xC0, 1, 0xC0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam seam;
    Bytes out;
    seam.feed(c.before, out);
    seam.stirred(1000);
    seam.feed(c.after, out);
    // Not yet over: a FEND it holds stays held, until it too has been held
    // that long.
    seam.quiet(1000 + Seam::kWatchMs - 1, out);
    seam.quiet(1000 + Seam::kWatchMs, out);
    seam.quiet(1000 + 2 * Seam::kWatchMs, out);
    EXPECT_FALSE(seam.watching());
    EXPECT_EQ(out, c.want);

    // Each frame through the node's own deframer: the cut one is gone.
    orvane_hdlc::HostDeframer node;
    std::vector<Bytes> frames;
    for (const std::uint8_t b : out) {
      if (const auto f = node.push(b)) frames.emplace_back(f->data.begin(), f->data.end());
    }
    EXPECT_LE(frames.size(), 2u);
  }

  // While a frame stays open the watch goes on, and a frame that follows
  // it much later still cuts it.
  Seam seam;
  Bytes out;
  seam.feed(Bytes{0xC0, 5, 6}, out);
  seam.stirred(0);
  seam.quiet(10'000, out);
  EXPECT_TRUE(seam.watching());
  seam.feed(Bytes{0xC0, 1, 0xC0}, out);
  seam.quiet(10'000, out);
  seam.quiet(10'000 + Seam::kWatchMs, out);
  EXPECT_EQ(out, (Bytes{0xC0, 5, 6, 0xDB, 0xC0, 1, 0xC0}));
  EXPECT_FALSE(seam.watching());

  // A new host's write read in two pieces, cut right behind its opening
  // FEND, long after the open: the FEND is held until the rest comes, and
  // the half frame before it goes, not the new one.
  Seam split;
  out.clear();
  split.feed(Bytes{0xC0, 0x0B, 0x41}, out);
  split.stirred(0);
  split.feed(Bytes{0xC0}, out);
  split.quiet(10'000, out);
  split.quiet(10'000 + Seam::kWatchMs - 1, out);
  EXPECT_TRUE(split.watching());
  split.feed(Bytes{0x0B, 0x58, 0x59, 0xC0}, out);
  split.quiet(20'000, out);
  split.quiet(20'000 + Seam::kWatchMs, out);
  EXPECT_EQ(out, (Bytes{0xC0, 0x0B, 0x41, 0xDB, 0xC0, 0x0B, 0x58, 0x59, 0xC0}));
  orvane_hdlc::HostDeframer deframer;
  std::vector<Bytes> frames;
  for (const std::uint8_t b : out) {
    if (const auto f = deframer.push(b)) frames.emplace_back(f->data.begin(), f->data.end());
  }
  EXPECT_EQ(frames, (std::vector<Bytes>{{0x58, 0x59}}));

  // Input thrown away mid-frame: the node drops the frame.
  Seam flushed;
  out.clear();
  flushed.feed(Bytes{0xC0, 5, 6}, out);
  flushed.cut(out);
  flushed.feed(Bytes{0xC0, 1, 0xC0}, out);
  EXPECT_EQ(out, (Bytes{0xC0, 5, 6, 0xDB, 0xDB, 0xC0, 1, 0xC0}));
}

TEST(PondraDoorPty, ABrokenHostChannelEndsTheReader) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  const int host = open_host_pty();
  ASSERT_GE(host, 0);
  // The door outlives the receiver only in the reader's hands.
  std::weak_ptr<pondra::door::Door> weak = door.door;
  door.door.reset();
  door.rx = pondra::door::HostReceiver();
  write_all(host, {1, 2, 3});
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  ::close(host);
}

TEST(PondraDoorBridge, SignalBytes) {
  using pondra::door::rssi_byte;
  using pondra::door::snr_byte;
  EXPECT_EQ(rssi_byte(-300), 7);
  EXPECT_EQ(rssi_byte(-400), 0);
  EXPECT_EQ(rssi_byte(-315), 0);  // -157 dBm after truncation
  EXPECT_EQ(rssi_byte(-313), 1);  // -156.5 truncates to -156
  EXPECT_EQ(rssi_byte(0), 157);
  EXPECT_EQ(rssi_byte(32767), 255);
  EXPECT_EQ(snr_byte(-200), 0x80);
  EXPECT_EQ(snr_byte(200), 0x7F);
  EXPECT_EQ(snr_byte(-1), 0xFF);
  EXPECT_EQ(snr_byte(25), 25);
}

TEST(PondraDoorBridge, SendsSignalNoiseAndDataFramesAndDropsADataFrameThatDoesNotFit) {
  TempDir dir(true);
  auto opened = pondra::door::open_private_pty();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  Opened door = std::move(opened).value();
  const int host = open_host_pty();
  ASSERT_GE(host, 0);
  ASSERT_TRUE(eventually([&] { return door.door->host_held(); }));

  // 0xC0 as the RSSI byte (35 dBm) and 0xDB as the SNR byte are escaped.
  door.door->bridge_rx(Bytes{0x01, 0xC0, 0xDB}, 70, static_cast<std::int16_t>(-37));
  const Bytes want = {0xC0, 0x23, 0xDB, 0xDC, 0xC0, 0xC0, 0x24, 0xDB, 0xDD,
                      0xC0, 0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0};
  EXPECT_EQ(read_host(host, want.size()), want);

  door.door->bridge_rx(Bytes{}, -300, -200);
  const Bytes empty = {0xC0, 0x23, 0x07, 0xC0, 0xC0, 0x24, 0x80, 0xC0, 0xC0, 0x00, 0xC0};
  EXPECT_EQ(read_host(host, empty.size()), empty);

  const Bytes reports = {0xC0, 0x23, 0x07, 0xC0, 0xC0, 0x24, 0x80, 0xC0};
  Bytes fits(1017, 0x11);
  door.door->bridge_rx(fits, -300, -200);
  Bytes got = read_host(host, reports.size() + 1020);
  ASSERT_EQ(got.size(), reports.size() + 1020);
  EXPECT_TRUE(std::equal(reports.begin(), reports.end(), got.begin()));
  EXPECT_EQ(got[reports.size()], 0xC0);
  EXPECT_EQ(got[reports.size() + 1], 0x00);
  EXPECT_EQ(got.back(), 0xC0);

  for (const Bytes& too_long : {Bytes(1018, 0x11), Bytes(509, 0xC0)}) {
    door.door->bridge_rx(too_long, -300, -200);
    EXPECT_EQ(read_available(host), reports);
  }
  ::close(host);
}

TEST(PondraDoorProcess, OnlyOneDoorPerProcessAndFramesGoToIt) {
  TempDir dir(true);
  // Before a door exists, frames vanish.
  pondra::door::host_tx(Bytes{0xC0, 0x01, 0xC0});
  auto opened = pondra::door::open_socket();
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  auto again = pondra::door::open();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "the KISS door is already open");
  auto again_socket = pondra::door::open_socket();
  ASSERT_FALSE(again_socket.ok());
  EXPECT_EQ(again_socket.error().text, "the KISS door is already open");

  const int host = connect_door();
  ASSERT_GE(host, 0);
  Received rx(*opened);
  write_all(host, {9});
  ASSERT_TRUE(eventually([&] { return rx.has({9}); }));
  const Bytes frame = {0xC0, 0x05, 0xC0};
  pondra::door::host_tx(frame);
  EXPECT_EQ(read_host(host, frame.size()), frame);

  // The node's host output goes the same way and counts as activity.
  pondra::SimPlatform platform(pondra::Entropy::with_seed("x", 1));
  for (bool answering : {true, false}) {
    const auto acts = pondra::ACTS.load();
    platform.host_send(frame, answering);
    EXPECT_EQ(pondra::ACTS.load() - acts, 1u);
    EXPECT_EQ(read_host(host, frame.size()), frame);
  }
  ::close(host);
}

TEST(PondraDoorErrors, CheckNamesTheCallAndKeepsTheErrorKind) {
  errno = ENOENT;
  auto r = pondra::door::check(-1, "openpty");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(r.error().text, "openpty: No such file or directory");
  auto ok = pondra::door::check(7, "x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);

  auto bad = pondra::door::set_flags(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, EBADF);
  EXPECT_EQ(bad.error().text.rfind("F_SETFD: ", 0), 0u);
}

TEST(PondraDoorErrors, ASocketThatCannotBeBoundNamesTheDoor) {
  TempDir dir(true);
  fs::create_directories("kiss/inside");  // cannot be removed as a file
  auto opened = pondra::door::open_private_socket();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text.rfind("remove kiss: ", 0), 0u) << opened.error().text;
}

// The node asks whether a host holds its door before it proves what only
// a host could keep: held from the moment the engine accepts a host, let go
// as that host leaves, on either kind of door.
TEST(PondraDoor, KnowsWhileAHostHoldsIt) {
  struct Kind {
    const char* name;
    bool socket;
  };
  for (const Kind k : {Kind{"socket", true}, Kind{"pty", false}}) {
    SCOPED_TRACE(k.name);
    TempDir dir(true);
    auto opened = k.socket ? pondra::door::open_private_socket() : pondra::door::open_private_pty();
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    Opened door = std::move(opened).value();
    Received rx(door);
    EXPECT_FALSE(door.door->host_held());
    for (std::uint64_t round = 1; round <= 2; ++round) {
      const int host = k.socket ? connect_door() : open_host_pty();
      ASSERT_GE(host, 0);
      // Only the socket door marks a new host.
      if (k.socket) {
        ASSERT_TRUE(eventually([&] { return rx.host() == round; }));
      }
      EXPECT_TRUE(eventually([&] { return door.door->host_held(); }));
      ::close(host);
      EXPECT_TRUE(eventually([&] {
        rx.host();
        return !door.door->host_held();
      }));
    }
  }
}
