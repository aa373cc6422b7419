#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include "fake_node.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/transact.hpp"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<qvcfg::Port> open(const FakeNode& node) {
  auto p = qvcfg::open_port(node.path());
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
  return p.ok() ? std::move(*p) : nullptr;
}

}  // namespace

TEST(Transact, OpeningGreetsTheBoardOnce) {
  FakeNode node(FakeNode::greeting_then([](const Frame&) { return answer(0x8F, {0}); }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact(*port, 0x8F, {}, 0x8F);
  ASSERT_TRUE(r.ok());
  const auto reqs = node.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (Frame{proto::CMD_DETECT, {proto::DETECT_HANDSHAKE}}));
  EXPECT_EQ(reqs[1], (Frame{0x8F, {}}));
}

TEST(Transact, RefusalsAreWordedByCode) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{1}, "device rejected: bad length (0x01)"},
      {{2}, "device rejected: bad value (out of range / capability ceiling) (0x02)"},
      {{3}, "device rejected: NVS store failed (0x03)"},
      {{4}, "device rejected: authorized-keys store full (0x04)"},
      {{5},
       "device rejected: not allowed by the band plan (an alarm slice, past the band's edge, too wide, or "
       "too "
       "loud) (0x05)"},
      {{6}, "device rejected: unknown error (0x06)"},
      {{0xFF, 1}, "device rejected: unknown error (0xff)"},
      {{}, "device rejected: unknown error (0x00)"},
  };
  for (const auto& [data, want] : cases) {
    FakeNode node(
        FakeNode::greeting_then([d = data](const Frame&) { return answer(proto::CMD_REFUSED, d); }));
    auto port = open(node);
    ASSERT_TRUE(port);
    auto r = qvcfg::transact(*port, 0x01, Bytes{0x33, 0x9B, 0x10, 0x00}, 0x01);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, want);
  }
}

TEST(Transact, TimeoutNamesTheRequestByte) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode node(FakeNode::greeting_then([](const Frame&) { return silence(); }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto bare = qvcfg::transact_iface(*port, std::nullopt, 0x92, {}, 0x92);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().message, "timeout waiting for reply cmd 0x92");
  auto wrapped = qvcfg::transact_iface(*port, 2, 0x92, Bytes{4}, 0x92);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message, "timeout waiting for reply cmd 0x9e");
  const auto cmds = node.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (Frame{0x92, {}}));
  EXPECT_EQ(cmds[1], (Frame{0x9E, {2, 0x92, 4}}));
}

TEST(Transact, WrappedRequestsAwaitTheInnerReply) {
  FakeNode node(FakeNode::greeting_then([](const Frame&) {
    // A stray 0x9e-coded frame first: it must not be taken for the reply.
    return Reply{{concat({frame(0x9E, {1}), frame(0x92, {3})})}};
  }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact_iface(*port, 0, 0x92, {}, 0x92);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Bytes{3});
}

TEST(Transact, SplitAndEscapedRepliesAreAssembled) {
  // The reply comes in three pieces, one of them cut inside an escape pair.
  FakeNode node(FakeNode::greeting_then([](const Frame&) {
    return Reply{{{0xC0, 0x98, 0x10, 0xDB}, {0xDC, 0x20}, {0xDB, 0xDD, 0xC0}}};
  }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact(*port, 0x98, {}, 0x98);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (Bytes{0x10, 0xC0, 0x20, 0xDB}));
}

TEST(Transact, StaleInputIsNeverTakenForTheReply) {
  FakeNode node([](const Frame& f) {
    if (f.cmd == proto::CMD_DETECT) {
      // An unasked status record follows the greeting's answer.
      return Reply{{frame(proto::CMD_DETECT, {proto::DETECT_ANSWER}), frame(0xA6, {0xEE})}};
    }
    return answer(0xA6, {0x01});
  });
  auto port = open(node);
  ASSERT_TRUE(port);
  ASSERT_TRUE(node.wait_replies_sent(1));  // the stale frame is in the socket
  auto r = qvcfg::transact(*port, 0xA6, {}, 0xA6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Bytes{0x01});
}

TEST(Transact, DataFramesAndOtherFramesWhileWaiting) {
  FakeNode node(FakeNode::greeting_then([](const Frame&) {
    return Reply{{frame(0x23, {0x40}), frame(0x00, {1, 2, 3}), frame(0x9F, {0, 0, 0, 0, 0, 0, 0, 9, 1})}};
  }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact(*port, 0x9F, {}, 0x9F);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 9u);
}

TEST(Transact, LongRequestsArriveWhole) {
  Bytes page(600);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);  // C0 and DB included
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    return answer(0x9B,
                  {static_cast<std::uint8_t>(f.data.size() >> 8), static_cast<std::uint8_t>(f.data.size())});
  }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact(*port, 0x9B, page, 0x9B);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{0x02, 0x58}));
  ASSERT_EQ(node.commands().size(), 1u);
  EXPECT_EQ(node.commands()[0].data, page);
}

TEST(Transact, NodeClosingTheConnectionEndsTheRequestAtOnce) {
  // With a minute's timeout, only the closed connection can end this request.
  EnvVar slow("QVCFG_TIMEOUT_MS", "60000");
  FakeNode node(FakeNode::greeting_then([](const Frame&) { return Reply{{}, true}; }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact(*port, 0xA6, {}, 0xA6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "port: the node closed the connection");
  // Every later request says the same.
  auto again = qvcfg::transact(*port, 0xA6, {}, 0xA6);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "port: the node closed the connection");
}

TEST(Transact, ANodeThatIgnoresTheGreetingIsStillUsed) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode node([](const Frame& f) { return f.cmd == proto::CMD_DETECT ? silence() : answer(0x47, {0x00}); });
  auto port = open(node);
  ASSERT_TRUE(port);
  auto r = qvcfg::transact(*port, 0x47, {}, 0x47);
  ASSERT_TRUE(r.ok());
}

TEST(Transact, RadioOptionRequestsKeepTheLinkError) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.cmd == 0x9E) return refuse(2);
    return answer(0xBE, {1, 30});
  }));
  auto port = open(node);
  ASSERT_TRUE(port);
  auto bare = qvcfg::request_iface(*port, std::nullopt, Bytes{1}, 500);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (Bytes{1, 30}));
  auto wrapped = qvcfg::request_iface(*port, 1, Bytes{5, 9}, 500);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(fmt::format("{}", wrapped.error()), "device rejected: error 0x02");
  EXPECT_EQ(node.commands()[1], (Frame{0x9E, {1, 0xBE, 5, 9}}));
}

TEST(OpenPort, SerialDeviceFailuresGiveHints) {
  // A pseudo-terminal held by another opener: the lock refuses the second.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  EnvVar fast("QVCFG_TIMEOUT_MS", "50");
  {
    auto first = qvcfg::open_port(slave);
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto second = qvcfg::open_port(slave);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message,
              "failed to open " + slave +
                  ": Device or resource busy\n"
                  "Another process holds the port: a daemon, a monitor, or a second qvcfg.");
  }
  // Closing gave the device back.
  auto again = qvcfg::open_port(slave);
  EXPECT_TRUE(again.ok());
  again = qvcfg::Failure{"closed"};
  ::close(master);

  EnvVar baud("QVCFG_BAUD", "12345");
  auto odd = qvcfg::open_port("/dev/null");
  ASSERT_FALSE(odd.ok());
  // A speed no port takes is the setting's, and named so.
  EXPECT_EQ(odd.error().message, "failed to open /dev/null: QVCFG_BAUD=12345: unsupported baud rate");
}

TEST(OpenPort, ADoorSocketThatClosesAtOnceIsBusy) {
  // A node's door that serves another host closes on any other at once.
  char dir[] = "/tmp/qvcfg-busy-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/kiss";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread door([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  EnvVar slow("QVCFG_TIMEOUT_MS", "20000");
  auto r = qvcfg::open_port(path);
  door.join();
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "failed to open " + path +
                                   ": the node's door is busy with another host\n"
                                   "Another process holds the port: a daemon, a monitor, or a second qvcfg.");
}

TEST(OpenPort, PermissionHint) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open anything";
  char tmpl[] = "/tmp/qvcfg-perm-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0);
  ::close(fd);
  auto r = qvcfg::open_port(tmpl);
  ::unlink(tmpl);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            std::string("failed to open ") + tmpl +
                ": Permission denied\n"
                "Your user may not open serial ports. Add it to the `dialout` group:\n"
                "  sudo usermod -aG dialout $USER\n"
                "Then log OUT and back in - group membership only applies to a new login.\n"
                "For this shell only:  newgrp dialout");
}

TEST(OpenPort, SerialDeviceCarriesEveryByteUnchanged) {
  // A pseudo-terminal stands in for a board. Its slave starts in cooked mode,
  // which would turn CR into LF, eat XON/XOFF and take ^C as a signal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  std::thread board([master] {
    orvane_hostlink::Deframer d;
    int answered = 0;
    while (answered < 2) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      std::uint8_t buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      for (const Frame& f : d.push(std::span(buf, static_cast<std::size_t>(n)))) {
        const Bytes reply =
            f.cmd == proto::CMD_DETECT ? frame(f.cmd, {proto::DETECT_ANSWER}) : frame(f.cmd, f.data);
        (void)!::write(master, reply.data(), reply.size());
        ++answered;
      }
    }
  });
  const Bytes awkward = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0x04, 0x1A, 0xC0, 0xDB, 0x00, 0xFF};
  {
    auto port = qvcfg::open_port(slave);
    ASSERT_TRUE(port.ok()) << port.error().message;
    EXPECT_EQ(*(*port)->baud_rate(), 115200u);
    auto r = qvcfg::transact(**port, 0x0B, awkward, 0x0B);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, awkward);
  }
  board.join();
  ::close(master);
}
