// Real-time stations on a UDP ether in one process: registration, who is
// heard, the link file read while stations run. Waits have generous
// deadlines; nothing asserts how long anything took.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calvor/sim.hpp"
#include "radio.hpp"
#include "temp_dir.hpp"

namespace {

namespace irq = calvor::irq;
using namespace std::chrono_literals;
using calvor::testing::LoRa;
using calvor::testing::TempDir;

// Collects DIO1 edges and the threads that reported them.
struct Pins {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> levels;
  std::vector<std::thread::id> threads;

  static void on_pin(void* ctx, std::int32_t pin, std::int32_t level) {
    auto* self = static_cast<Pins*>(ctx);
    std::lock_guard lock(self->mu);
    if (pin == 1) {
      self->levels.push_back(level);
      self->threads.push_back(std::this_thread::get_id());
    }
    self->cv.notify_all();
  }
  // Waits until at least n rising edges were reported.
  bool wait_rises(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit,
                       [&] { return std::count(levels.begin(), levels.end(), 1) >= static_cast<long>(n); });
  }
};

// The command surface of radio.hpp over a UDP station.
struct Chip {
  calvor::UdpStation* st;
  std::vector<std::uint8_t> command(const std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> in(out.size());
    st->transfer(out.data(), out.size(), in.data());
    return in;
  }
  std::vector<std::uint8_t> command(std::initializer_list<std::uint8_t> out) {
    return command(std::vector<std::uint8_t>(out));
  }
};

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Stations : public ::testing::Test {
 protected:
  void SetUp() override {
    options.dir = tmp.path() + "/reg";
    options.keep_trace = true;
  }

  std::unique_ptr<calvor::UdpStation> open(std::int32_t id, std::string_view ether = "t",
                                           std::string_view addr = "127.0.0.1") {
    std::int32_t code = 0;
    auto st = calvor::UdpStation::open(id, addr, ether, options, &code);
    EXPECT_TRUE(st) << "code " << code;
    return st;
  }

  std::int32_t refusal(std::int32_t id, std::string_view ether, std::string_view addr = "127.0.0.1") {
    std::int32_t code = 0;
    auto st = calvor::UdpStation::open(id, addr, ether, options, &code);
    return st ? 0 : code;
  }

  void write_links(const std::string& text) {
    std::string path = tmp.path() + "/reg/t/links";
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
  }

  // Station 1 to send and station 2 listening, 90 dB apart, with station
  // 2's pins reported to pins; null stations when they could not be set up.
  std::pair<std::unique_ptr<calvor::UdpStation>, std::unique_ptr<calvor::UdpStation>> sender_and_listener(
      Pins& pins) {
    auto a = open(1);
    auto b = open(2);
    if (!a || !b || !a->open_chip(nullptr, nullptr, {}) || !b->open_chip(&Pins::on_pin, &pins, {})) {
      ADD_FAILURE() << "stations not set up";
      return {};
    }
    Chip ca{a.get()};
    Chip cb{b.get()};
    calvor::testing::setup(ca, lora);
    calvor::testing::setup(cb, lora);
    calvor::testing::listen(cb);
    write_links("1 2 90\n");
    return {std::move(a), std::move(b)};
  }

  TempDir tmp;
  calvor::StationOptions options;
  LoRa lora;
};

TEST_F(Stations, Refusals) {
  EXPECT_EQ(refusal(1, "a/b"), -1);
  EXPECT_EQ(refusal(1, ".."), -1);
  EXPECT_EQ(refusal(1, "."), -1);
  EXPECT_EQ(refusal(1, std::string(65, 'e')), -1);
  EXPECT_EQ(refusal(1, "sp ace"), -1);
  EXPECT_EQ(refusal(1, "t", "not-an-address"), -2);
  EXPECT_EQ(refusal(1, "t", "10.1.2.3"), -3);
  EXPECT_EQ(refusal(1, std::string(64, 'e')), 0);
  EXPECT_EQ(refusal(1, "Ok-name_1.2"), 0);
  EXPECT_EQ(refusal(1, ""), 0);  // "default"
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/reg/default"));
}

TEST_F(Stations, RegistryIsPrivate) {
  auto st = open(1);
  struct stat s {};
  ASSERT_EQ(::stat((tmp.path() + "/reg/t").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  // A directory others may write to is not trusted.
  ASSERT_EQ(::mkdir((tmp.path() + "/open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((tmp.path() + "/open").c_str(), 0777), 0);
  calvor::StationOptions o = options;
  o.dir = tmp.path() + "/open";
  std::int32_t code = 0;
  EXPECT_FALSE(calvor::UdpStation::open(2, "127.0.0.1", "t", o, &code));
  EXPECT_EQ(code, -4);
}

TEST_F(Stations, NodeIdLiveOnlyOncePerEther) {
  auto first = open(7);
  EXPECT_EQ(refusal(7, "t"), -5);
  EXPECT_EQ(refusal(7, "other"), 0);
  first.reset();
  EXPECT_EQ(refusal(7, "t"), 0);
}

TEST_F(Stations, FrameBetweenStations) {
  // Pin records outlive the stations whose threads call into them.
  Pins pa;
  Pins pb;
  auto a = open(1);
  auto b = open(2);
  ASSERT_TRUE(a->open_chip(&Pins::on_pin, &pa, {}));
  ASSERT_TRUE(b->open_chip(&Pins::on_pin, &pb, {}));
  EXPECT_FALSE(b->open_chip(&Pins::on_pin, &pb, {}));
  Chip ca{a.get()};
  Chip cb{b.get()};
  calvor::testing::setup(ca, lora);
  calvor::testing::setup(cb, lora);
  calvor::testing::listen(cb);

  write_links("1 2 93.5\n");
  auto data = calvor::testing::payload(50);
  calvor::testing::send(ca, lora, data);
  // Quiet until the frame is over, or over already when this thread was slow.
  std::int64_t quiet = a->quiet_for_us();
  EXPECT_TRUE(quiet > 0 || (calvor::testing::irq(ca) & irq::TxDone) != 0) << quiet;
  ASSERT_TRUE(pa.wait_rises(1));
  EXPECT_EQ(calvor::testing::irq(ca), irq::TxDone);
  EXPECT_EQ(a->quiet_for_us(), 0);
  ASSERT_TRUE(eventually([&] { return (calvor::testing::irq(cb) & irq::RxDone) != 0; }));
  EXPECT_EQ(calvor::testing::read_frame(cb), data);
  EXPECT_EQ(calvor::testing::packet_status(cb).signal, 159);  // 14 - 93.5 = -79.5 dBm
  EXPECT_TRUE(pb.wait_rises(1));
  EXPECT_EQ(b->pin(2), 0);  // BUSY never reads high
  EXPECT_EQ(b->pin(1), 1);
  calvor::testing::clear(cb);
  EXPECT_EQ(b->pin(1), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(pb.mu);
    return pb.levels.size() >= 2;
  }));

  // Cut the link while both run: the next frame is not even sent to b.
  write_links("1 2 off\n");
  const std::uint64_t taken = b->counters().datagrams;
  calvor::testing::send(ca, lora, data);
  ASSERT_TRUE(pa.wait_rises(2));
  EXPECT_EQ(calvor::testing::irq(cb), 0);
  EXPECT_EQ(b->view().rx_done, 1u);

  // And back, weaker.
  write_links("1 2 100\n");
  calvor::testing::clear(ca);
  calvor::testing::send(ca, lora, data);
  ASSERT_TRUE(pa.wait_rises(3));
  ASSERT_TRUE(eventually([&] { return (calvor::testing::irq(cb) & irq::RxDone) != 0; }));
  EXPECT_EQ(calvor::testing::packet_status(cb).signal, 172);
  EXPECT_EQ(calvor::testing::outcome(b->trace(), 2, 1, 3), "decoded");
  EXPECT_EQ(calvor::testing::outcome(b->trace(), 2, 1, 2), "");
  EXPECT_EQ(b->counters().datagrams, taken + 1);
  EXPECT_EQ(calvor::testing::count_events(a->trace(), {{"event", "tx"}}), 3u);
}

TEST_F(Stations, CutTransmissionReachesTheOthers) {
  auto a = open(1);
  auto b = open(2);
  ASSERT_TRUE(a->open_chip(nullptr, nullptr, {}));
  ASSERT_TRUE(b->open_chip(nullptr, nullptr, {}));
  Chip ca{a.get()};
  Chip cb{b.get()};
  // SF12 with 18 preamble symbols: the preamble alone lasts about 0.6 s.
  lora.sf = 12;
  lora.ldro = true;
  lora.preamble = 18;
  calvor::testing::setup(ca, lora);
  calvor::testing::setup(cb, lora);
  calvor::testing::listen(cb);
  calvor::testing::send(ca, lora, calvor::testing::payload(255));
  ca.command({0x80, 0x00});
  EXPECT_TRUE(eventually([&] { return calvor::testing::outcome(b->trace(), 2, 1) == "cut"; }));
  EXPECT_EQ(calvor::testing::count_events(a->trace(), {{"event", "cut"}}), 1u);
}

// Registration files whose station is gone are skipped; a file some process
// still holds open with its lock is a live station.
TEST_F(Stations, OnlyLiveRegistrationsReceive) {
  auto a = open(1);
  ASSERT_TRUE(a->open_chip(nullptr, nullptr, {}));
  Chip ca{a.get()};
  calvor::testing::setup(ca, lora);

  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  std::string path = a->ether_dir() + "/station.9";
  std::ofstream(path) << "99999 127.0.0.1 " << ntohs(sin.sin_port) << "\n";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  char buf[512];
  calvor::testing::send(ca, lora, calvor::testing::payload(10));
  EXPECT_LT(::recv(sock, buf, sizeof buf, MSG_DONTWAIT), 0);  // stale: nothing sent
  ca.command({0x80, 0x00});  // ends that frame before the station comes alive

  int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);
  // As a station taking over a stale file does: the directory tells the others.
  ASSERT_EQ(::utimensat(AT_FDCWD, a->ether_dir().c_str(), nullptr, 0), 0);
  calvor::testing::send(ca, lora, calvor::testing::payload(10));
  EXPECT_GT(::recv(sock, buf, sizeof buf, MSG_DONTWAIT), 0);  // live: one datagram
  EXPECT_LT(::recv(sock, buf, sizeof buf, MSG_DONTWAIT), 0);

  // A stale registration does not keep its node id from opening.
  ::close(held);
  EXPECT_EQ(refusal(9, "t"), 0);
  ::close(sock);
}

// Datagrams that do not come from where a live station of the ether
// registered are not heard.
TEST_F(Stations, StrangersAreNotHeard) {
  auto b = open(2);
  ASSERT_TRUE(b->open_chip(nullptr, nullptr, {}));
  Chip cb{b.get()};
  calvor::testing::setup(cb, lora);
  calvor::testing::listen(cb);
  auto a = open(1);
  ASSERT_TRUE(a->open_chip(nullptr, nullptr, {}));
  Chip ca{a.get()};
  calvor::testing::setup(ca, lora);
  // Capture a genuine frame of station 1 on a socket posing as station 3.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  std::string path = a->ether_dir() + "/station.3";
  std::ofstream(path) << ::getpid() << " 127.0.0.1 " << ntohs(sin.sin_port) << "\n";
  int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);
  calvor::testing::send(ca, lora, calvor::testing::payload(10));
  char frame[512];
  ssize_t n = ::recv(sock, frame, sizeof frame, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  ASSERT_TRUE(eventually([&] { return (calvor::testing::irq(cb) & irq::RxDone) != 0; }));
  calvor::testing::clear(cb);

  // Replayed from the wrong address it is dropped.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::ifstream reg(b->ether_dir() + "/station.2");
  long pid = 0;
  std::string host;
  int port = 0;
  reg >> pid >> host >> port;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  auto refused = b->counters().refused;
  ASSERT_EQ(
      ::sendto(sock, frame, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), n);
  ASSERT_TRUE(eventually([&] { return b->counters().refused > refused; }));
  EXPECT_EQ(calvor::testing::irq(cb), 0);
  EXPECT_EQ(b->view().rx_done, 1u);
  ::close(held);
  ::close(sock);
}

// A host that clears the interrupts sees DIO1 fall before its call returns,
// on its own thread; the station's thread is not woken for it, neither at
// the header (the frame's end is already its next moment) nor after the end.
TEST_F(Stations, AClearFallsOnTheHostsOwnCallAndWakesNoThread) {
  Pins pb;
  auto [a, b] = sender_and_listener(pb);
  ASSERT_TRUE(a && b);
  Chip ca{a.get()};
  Chip cb{b.get()};
  // Long enough (about 0.3 s) that the header is seen well before the end.
  const auto data = calvor::testing::payload(200);
  calvor::testing::send(ca, lora, data);

  auto clear_and_see_fall = [&](const char* when) {
    const std::uint64_t pokes = b->counters().pokes;
    calvor::testing::clear(cb);
    EXPECT_EQ(b->counters().pokes, pokes) << when;
    std::lock_guard lock(pb.mu);
    ASSERT_FALSE(pb.levels.empty()) << when;
    EXPECT_EQ(pb.levels.back(), 0) << when;
    EXPECT_EQ(pb.threads.back(), std::this_thread::get_id()) << when;
  };
  ASSERT_TRUE(pb.wait_rises(1));  // the preamble
  {
    std::lock_guard lock(pb.mu);
    EXPECT_NE(pb.threads.back(), std::this_thread::get_id()) << "a rise the medium causes";
  }
  ASSERT_TRUE(eventually([&] { return (calvor::testing::irq(cb) & irq::HeaderValid) != 0; }));
  ASSERT_EQ(calvor::testing::irq(cb) & irq::RxDone, 0) << "this thread was too slow to see the header alone";
  clear_and_see_fall("at the header");
  ASSERT_TRUE(pb.wait_rises(2));  // the frame's end
  EXPECT_EQ(calvor::testing::read_frame(cb), data);
  clear_and_see_fall("after the end");
}

// A host that sleeps in the library takes the pin changes that fall due on
// its own thread; the frame's end then needs no wake of the station's thread.
TEST_F(Stations, AHostAsleepInTheLibraryTakesItsPinChangesItself) {
  options.registry_check_ms = 600'000;  // no registry look within the test
  Pins pb;
  auto [a, b] = sender_and_listener(pb);
  ASSERT_TRUE(a && b);
  Chip ca{a.get()};
  Chip cb{b.get()};
  constexpr std::int64_t kLong = 30'000'000;
  auto last_rise_here = [&](const char* when) {
    std::lock_guard lock(pb.mu);
    ASSERT_FALSE(pb.levels.empty()) << when;
    EXPECT_EQ(pb.levels.back(), 1) << when;
    EXPECT_EQ(pb.threads.back(), std::this_thread::get_id()) << when;
  };

  // From the first sleep on, the station's thread leaves the changes to
  // this one, also those that fall due while it is not asleep.
  calvor::HostSleep s = b->host_sleep(-1, 0);
  EXPECT_FALSE(s.pin_changed);
  const auto data = calvor::testing::payload(200);
  calvor::testing::send(ca, lora, data);
  // The preamble, whether it comes while the host sleeps or before.
  s = b->host_sleep(-1, kLong);
  EXPECT_TRUE(s.pin_changed);
  EXPECT_FALSE(s.fd_ready);
  EXPECT_LT(s.slept_us, kLong);
  last_rise_here("the preamble");

  ASSERT_TRUE(eventually([&] { return (calvor::testing::irq(cb) & irq::HeaderValid) != 0; }));
  ASSERT_EQ(calvor::testing::irq(cb) & irq::RxDone, 0) << "this thread was too slow to see the header alone";
  calvor::testing::clear(cb);
  const std::uint64_t wakes = b->counters().wakes;
  s = b->host_sleep(-1, kLong);
  EXPECT_TRUE(s.pin_changed);
  EXPECT_EQ(b->counters().wakes, wakes) << "the station's thread woke for the frame's end";
  last_rise_here("the frame's end");
  EXPECT_EQ(calvor::testing::read_frame(cb), data);

  // A readable descriptor ends the sleep; with nothing due it lasts its time.
  calvor::testing::clear(cb);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  for (const std::int64_t longest : {kLong, std::numeric_limits<std::int64_t>::max()}) {
    s = b->host_sleep(fds[0], longest);
    EXPECT_TRUE(s.fd_ready) << longest;
    EXPECT_FALSE(s.pin_changed) << longest;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  s = b->host_sleep(-1, 20'000);
  EXPECT_GE(s.slept_us, 20'000);
  EXPECT_FALSE(s.pin_changed);
  EXPECT_FALSE(s.fd_ready);
}

// A host that sleeps holding rises takes a preamble's rise when the frame's
// header is due, told how long ago it rose; a window that ends at the rise
// hands it on at once.
TEST_F(Stations, AHeldRiseReachesTheHostAtTheHeaderWithinItsWindow) {
  options.registry_check_ms = 600'000;  // no registry look within the test
  lora.sf = 9;                          // about 120 ms from detection to header
  Pins pb;
  auto [a, b] = sender_and_listener(pb);
  ASSERT_TRUE(a && b);
  Chip ca{a.get()};
  Chip cb{b.get()};
  constexpr std::int64_t kLong = 30'000'000;
  const auto data = calvor::testing::payload(200);
  auto rise_here = [&](const char* when) {
    std::lock_guard lock(pb.mu);
    ASSERT_FALSE(pb.levels.empty()) << when;
    EXPECT_EQ(pb.levels.back(), 1) << when;
    EXPECT_EQ(pb.threads.back(), std::this_thread::get_id()) << when;
  };

  const calvor::RiseHold wide{0, 25'000, 60'000'000};
  (void)b->host_sleep(-1, 0, &wide);
  calvor::testing::send(ca, lora, data);
  calvor::HostSleep s = b->host_sleep(-1, kLong, &wide);
  EXPECT_TRUE(s.pin_changed);
  EXPECT_GT(s.rose_ago_us, 0);
  rise_here("the preamble, held");
  EXPECT_NE(calvor::testing::irq(cb) & irq::HeaderValid, 0) << "handed on before its header";
  ASSERT_EQ(calvor::testing::irq(cb) & irq::RxDone, 0) << "this thread was too slow to see the header alone";
  calvor::testing::clear(cb);
  s = b->host_sleep(-1, kLong, &wide);
  EXPECT_TRUE(s.pin_changed) << "the frame's end is no preamble's: not held";
  EXPECT_EQ(calvor::testing::read_frame(cb), data);
  calvor::testing::clear(cb);

  const calvor::RiseHold narrow{0, 1, 1};
  calvor::testing::send(ca, lora, data);
  s = b->host_sleep(-1, kLong, &narrow);
  EXPECT_TRUE(s.pin_changed);
  EXPECT_GE(s.rose_ago_us, 0);
  EXPECT_LT(s.rose_ago_us, 100'000) << "held past the end of its window";
  rise_here("the preamble, at once");
}

// The socket is read when it holds datagrams, not on every host call.
TEST_F(Stations, SocketReadOnlyWhenReady) {
  Pins pa;
  auto a = open(1);
  auto b = open(2);
  ASSERT_TRUE(a->open_chip(&Pins::on_pin, &pa, {}));
  ASSERT_TRUE(b->open_chip(nullptr, nullptr, {}));
  Chip ca{a.get()};
  Chip cb{b.get()};
  lora.sf = 5;
  lora.bw = 0x06;  // 500 kHz: short frames
  calvor::testing::setup(ca, lora);
  calvor::testing::setup(cb, lora);
  calvor::testing::listen(cb);
  constexpr int kFrames = 20;
  for (int i = 1; i <= kFrames; ++i) {
    calvor::testing::send(ca, lora, calvor::testing::payload(20));
    ASSERT_TRUE(pa.wait_rises(static_cast<std::size_t>(i)));
    calvor::testing::clear(ca);
    // The host polls its chip meanwhile, as a node does.
    for (int k = 0; k < 50; ++k) (void)b->pin(1);
  }
  ASSERT_TRUE(eventually([&] { return b->counters().frames_heard == kFrames; }));
  auto c = b->counters();
  EXPECT_EQ(c.empty_reads, 0u);
  EXPECT_LE(c.socket_reads, c.datagrams);
  EXPECT_EQ(c.refused, 0u);
}

// A station holds no descriptor per peer, and reaches every one of them.
TEST_F(Stations, ManyPeersNeedNoDescriptorEach) {
  constexpr int kPeers = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < kPeers + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  rlimit raised = lim;
  raised.rlim_cur = std::max<rlim_t>(lim.rlim_cur, kPeers + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  auto a = open(1);
  ASSERT_TRUE(a->open_chip(nullptr, nullptr, {}));
  Chip ca{a.get()};
  calvor::testing::setup(ca, lora);
  // Every peer registers the one socket of this test, and holds its lock.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(sock, 0);
  int size = 4 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  std::vector<int> held;
  for (int i = 0; i < kPeers; ++i) {
    std::string path = a->ether_dir() + "/station." + std::to_string(100 + i);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    std::string text =
        std::to_string(::getpid()) + " 127.0.0.1 " + std::to_string(ntohs(sin.sin_port)) + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    held.push_back(fd);
  }
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  auto before = open_fds();
  calvor::testing::send(ca, lora, calvor::testing::payload(10));
  EXPECT_LE(open_fds(), before + 2);
  int got = 0;
  char buf[512];
  while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
  EXPECT_EQ(got, kPeers);
  for (int fd : held) ::close(fd);
  ::close(sock);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A frame goes only where the sender's links reach; a station that only
// reaches the sender is known, for its frames, but not sent to.
TEST_F(Stations, OnlyStationsInReachAreSentTo) {
  auto a = open(1);
  ASSERT_TRUE(a->open_chip(nullptr, nullptr, {}));
  Chip ca{a.get()};
  calvor::testing::setup(ca, lora);
  struct Fake {
    int sock = -1;
    int reg = -1;
  };
  std::vector<Fake> fakes;
  for (int id = 2; id <= 6; ++id) {
    Fake f;
    f.sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(f.sock, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(f.sock, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(::getsockname(f.sock, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    const std::string path = a->ether_dir() + "/station." + std::to_string(id);
    f.reg = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f.reg, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(f.reg, F_OFD_SETLK, &fl), 0);
    const std::string text =
        std::to_string(::getpid()) + " 127.0.0.1 " + std::to_string(ntohs(sin.sin_port)) + "\n";
    ASSERT_EQ(::write(f.reg, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fakes.push_back(f);
  }
  // Which of stations 2 to 6 a frame of station 1 reaches, as 0 and 1.
  auto reached = [&] {
    calvor::testing::send(ca, lora, calvor::testing::payload(10));
    ca.command({0x80, 0x00});
    std::string out;
    char buf[512];
    for (const Fake& f : fakes) {
      int got = 0;
      while (::recv(f.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
      out += got > 0 ? "1" : "0";  // the frame, and the cut that ended it
    }
    return out;
  };
  const std::string in_reach_only = "default off\n1 2 90\n1>3 90\n4>1 90\n1 5 off\n";
  write_links(in_reach_only);
  EXPECT_EQ(reached(), "11000");
  EXPECT_EQ(a->counters().peers, 3u);
  write_links("1 2 90\n1>3 90\n4>1 90\n1 5 off\n");
  EXPECT_EQ(reached(), "11101");
  EXPECT_EQ(a->counters().peers, 4u);
  write_links(in_reach_only);
  EXPECT_EQ(reached(), "11000");
  EXPECT_EQ(a->counters().peers, 3u);
  for (const Fake& f : fakes) {
    ::close(f.reg);
    ::close(f.sock);
  }
}

// The ether's directory removed under running stations: each says so once,
// and both are back on the medium once the directory is.
TEST_F(Stations, EtherDirectoryRemovedAndBack) {
  options.registry_check_ms = 20;
  Pins pb;
  auto a = open(1);
  auto b = open(2);
  ASSERT_TRUE(a->open_chip(nullptr, nullptr, {}));
  ASSERT_TRUE(b->open_chip(&Pins::on_pin, &pb, {}));
  Chip ca{a.get()};
  Chip cb{b.get()};
  calvor::testing::setup(ca, lora);
  calvor::testing::setup(cb, lora);
  calvor::testing::listen(cb);
  const std::string dir = a->ether_dir();

  ::testing::internal::CaptureStderr();
  // Gone at once, as after rm -r.
  std::filesystem::rename(dir, dir + ".old");
  std::filesystem::remove_all(dir + ".old");
  bool gone = eventually([&] { return !a->counters().registered && !b->counters().registered; });
  auto checks = a->counters().registry_checks;
  bool waited = eventually([&] { return a->counters().registry_checks >= checks + 5; });
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  bool back = eventually([&] { return a->counters().registered && b->counters().registered; });
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(gone && waited && back) << err;

  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  for (int id : {1, 2}) {
    EXPECT_EQ(
        count("calvor: warn: ether directory " + dir + " is gone: station " + std::to_string(id) + " is off"),
        1u)
        << err;
    EXPECT_EQ(count("calvor: info: station " + std::to_string(id) + " registered again in " + dir), 1u)
        << err;
  }
  EXPECT_TRUE(std::filesystem::exists(dir + "/station.1"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/station.2"));

  auto data = calvor::testing::payload(30);
  calvor::testing::send(ca, lora, data);
  ASSERT_TRUE(eventually([&] { return (calvor::testing::irq(cb) & irq::RxDone) != 0; }));
  EXPECT_EQ(calvor::testing::read_frame(cb), data);
}

}  // namespace
