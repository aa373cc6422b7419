/*
 * Exercises SocketPort over real Unix stream sockets. Most tests use Pair, a connected socketpair
 * with the port on one end and the test playing the node on the other; the path tests use
 * Listener, which binds a socket at a path of an exact length. The port keeps a queue in front of
 * its socket: bytes_to_read moves arrived bytes into it, and the tests check how reads, clearing
 * and cloning treat queued bytes against those still in the socket.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "orvane_hostlink/link.hpp"
#include "orvane_hostlink/socket_port.hpp"

using namespace orvane_hostlink;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

struct Pair {
  std::unique_ptr<SocketPort> port;
  int peer = -1;

  Pair() {
    int sv[2];
    // A constructor cannot use the ASSERT macros, because they return on failure, so setup
    // problems are recorded with EXPECT and the test carries on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    port = std::make_unique<SocketPort>("pair", sv[0], 20ms);
    EXPECT_TRUE(port->set_timeout(20ms).ok());
    peer = sv[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void peer_send(const Bytes& b) {
    // A failed ASSERT here leaves only this helper; the calling test is marked failed but keeps
    // running.
    ASSERT_EQ(::send(peer, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  void close_peer() {
    ::close(peer);
    // The destructor tests for this value, so the descriptor is not closed twice.
    peer = -1;
  }
};

Bytes read_some(Port& p, std::size_t n) {
  Bytes buf(n);
  auto r = p.read(buf);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  // Shrinks to the count actually read; a failed read gives an empty vector besides the recorded
  // failure.
  buf.resize(r.ok() ? *r : 0);
  return buf;
}

// A listening socket in a fresh directory of the requested path length.
struct Listener {
  std::string dir;
  std::string path;
  int fd = -1;

  // For path_len 99 the 20-character temp directory first grows by '/' and 60 'd's to 81, then by
  // '/' and 8 more to 90. The added slash makes 91, which leaves 8 'k's for the socket name.
  explicit Listener(std::size_t path_len) {
    char tmpl[] = "/tmp/hostlink-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string d = dir;
    // Pad with nested directories until only the socket name is left to add.
    while (d.size() + 1 + 8 < path_len) {
      const std::size_t room = path_len - d.size() - 1 - 8;
      d.push_back('/');
      d.append(std::min<std::size_t>(room > 1 ? room - 1 : 1, 60), 'd');
      ::mkdir(d.c_str(), 0700);
    }
    path = d + "/";
    path += std::string(path_len - path.size(), 'k');
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Bind through the directory too: the address cannot hold the long path.
    const std::string parent = path.substr(0, path.rfind('/'));
    const std::string leaf = path.substr(path.rfind('/') + 1);
    // The working directory belongs to the whole process, so it is kept as a descriptor and
    // restored once the relative bind is done.
    const int saved = ::open(".", O_RDONLY);
    EXPECT_EQ(::chdir(parent.c_str()), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating null after the copied name.
    std::memcpy(addr.sun_path, leaf.data(), leaf.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::fchdir(saved), 0);
    ::close(saved);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~Listener() {
    ::close(fd);
    std::system(("rm -rf " + dir).c_str());
  }
};

}  // namespace

TEST(SocketPort, ReadTimesOutWithNothingYet) {
  Pair p;
  Bytes buf(16);
  auto r = p.port->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().text, "nothing yet");
}

TEST(SocketPort, CountedBytesAreReadBeforeNewOnes) {
  Pair p;
  p.peer_send({1, 2, 3, 4, 5});
  // The count moves what the socket held into the queue...
  for (int i = 0; i < 100; ++i) {
    auto n = p.port->bytes_to_read();
    ASSERT_TRUE(n.ok());
    // Arrival may lag behind the send, so the count is polled for up to 100 rounds of 1 ms.
    if (*n == 5) break;
    std::this_thread::sleep_for(1ms);
  }
  p.peer_send({6, 7});
  // ...and reads empty the queue first, never mixing in what came later.
  EXPECT_EQ(read_some(*p.port, 3), (Bytes{1, 2, 3}));
  // Asks for 16 but gets only the two queued bytes, although 6 and 7 are already sent.
  EXPECT_EQ(read_some(*p.port, 16), (Bytes{4, 5}));
  EXPECT_EQ(read_some(*p.port, 16), (Bytes{6, 7}));
}

TEST(SocketPort, ClearingInputDropsQueueAndSocket) {
  Pair p;
  p.peer_send({1, 2, 3});
  // Puts 1, 2, 3 into the queue, while 4, 5 sent next stay in the socket, so the clear has both
  // places to empty.
  ASSERT_TRUE(p.port->bytes_to_read().ok());
  p.peer_send({4, 5});
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(p.port->clear(ClearBuffer::Input).ok());
  auto n = p.port->bytes_to_read();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  p.peer_send({9});
  EXPECT_EQ(read_some(*p.port, 16), (Bytes{9}));
}

TEST(SocketPort, PeerClosingIsAnErrorNotSilence) {
  Pair p;
  p.peer_send({1});
  p.close_peer();
  // Data sent before the close is still delivered; only the following read reports the end.
  EXPECT_EQ(read_some(*p.port, 16), (Bytes{1}));
  Bytes buf(16);
  auto r = p.port->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().transient());
  EXPECT_EQ(r.error().text, "the node closed the connection");
  auto w = p.port->write(Bytes{1});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "the node closed the connection");

  // A request on it ends at once with that text.
  Link link(*p.port);
  auto req = link.request(0x08, Bytes{0x73}, 0x08, 60'000);
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(fmt::format("{}", req.error()), "port: the node closed the connection");
}

TEST(SocketPort, FixedSettingsAndTimeout) {
  Pair p;
  EXPECT_EQ(*p.port->baud_rate(), 115200u);
  EXPECT_EQ(*p.port->data_bits(), DataBits::Eight);
  EXPECT_EQ(*p.port->parity(), Parity::None);
  EXPECT_EQ(*p.port->read_ring_indicator(), false);
  EXPECT_EQ(*p.port->read_carrier_detect(), true);
  EXPECT_EQ(*p.port->bytes_to_write(), 0u);
  EXPECT_EQ(*p.port->name(), "pair");
  auto zero = p.port->set_timeout(0ns);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, IoKind::InvalidInput);
  // The rejected zero left the earlier timeout in place.
  EXPECT_EQ(p.port->timeout(), 20ms);
  ASSERT_TRUE(p.port->set_timeout(10ns).ok());
  EXPECT_EQ(p.port->timeout(), 10ns);
}

TEST(SocketPort, CloneHasItsOwnQueue) {
  Pair p;
  p.peer_send({1, 2});
  // Both bytes must be in the original's queue before cloning; left in the socket, they could be
  // counted by the clone as well.
  for (int i = 0; i < 100 && *p.port->bytes_to_read() < 2; ++i) std::this_thread::sleep_for(1ms);
  auto c = p.port->try_clone();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*(*c)->name(), "pair");
  EXPECT_EQ((*c)->timeout(), 20ms);
  EXPECT_EQ(*(*c)->bytes_to_read(), 0u);
  EXPECT_EQ(read_some(*p.port, 16), (Bytes{1, 2}));
  ASSERT_TRUE((*c)->write(Bytes{7}).ok());
  Bytes got(1);
  ASSERT_EQ(::recv(p.peer, got.data(), 1, 0), 1);
  EXPECT_EQ(got[0], 7);
}

TEST(SocketPort, ConnectsShortAndLongPaths) {
  for (std::size_t len : {std::size_t{60}, std::size_t{99}, std::size_t{100}, std::size_t{160}}) {
    Listener l(len);
    ASSERT_EQ(l.path.size(), len);
    // Connecting succeeds before accept is called because the listen backlog holds the pending
    // connection.
    auto p = SocketPort::connect(l.path, 20ms);
    ASSERT_TRUE(p.ok()) << len << ": " << p.error().text;
    EXPECT_EQ(*(*p)->name(), l.path);
    EXPECT_EQ((*p)->timeout(), 20ms);
    const int c = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    ASSERT_TRUE((*p)->write(Bytes{0x42}).ok());
    std::uint8_t b = 0;
    ASSERT_EQ(::recv(c, &b, 1, 0), 1);
    EXPECT_EQ(b, 0x42);
    ::close(c);
  }
}

TEST(SocketPort, LongPathsNeedADirectoryAndAName) {
  const std::string no_dir(100, 'x');
  // 5 + 94 + 1 characters make 100, a length that connects in the test above, so the missing
  // socket name is what gets refused.
  const std::string trailing = "/tmp/" + std::string(94, 'y') + "/";
  ASSERT_EQ(trailing.size(), 100u);
  for (const auto& path : {no_dir, trailing}) {
    auto p = SocketPort::connect(path, 20ms);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(p.error().text, "not a socket path");
  }
  auto missing = SocketPort::connect("/tmp/no-such-door-here", 20ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}
