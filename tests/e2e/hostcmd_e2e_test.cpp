// Host commands over either door of a running node: detect, the clock, the
// log ring and the reset, while another station's frames reach the node and
// come to the host as unsolicited tap frames ahead of the replies.

#include <algorithm>

#include <fmt/format.h>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;
using orvane_hostlink::Frame;

constexpr std::uint64_t kSet = 1'700'000'000;
constexpr std::uint64_t kBackwards = 1'600'000'000;
// Seconds a test may take, however slow the machine; a bound on how far a
// clock may have run on, never a claim about speed.
constexpr std::uint64_t kSlack = 3600;
// A node restarted from a stored clock resumes this far ahead of it.
constexpr std::uint64_t kBootGap = 60;

Bytes be64(std::uint64_t v) {
  Bytes b(8);
  orvane_core::store_be64(b.data(), v);
  return b;
}

std::uint64_t epoch_of(const Frame& f) { return orvane_core::load_be64(f.data.data()); }

bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t span) { return v >= lo && v - lo < span; }

class HostCommands : public PondraTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool socket() const { return GetParam(); }

  Options options(std::int32_t id, const fs::path& dir) {
    Options o = node(id, dir);
    if (socket()) o.env["PONDRA_DOOR"] = "unix";
    return o;
  }

  std::unique_ptr<Kiss> open_door() {
    return socket() ? Kiss::connect_socket(dir_ / "kiss") : Kiss::open_pty(dir_ / "kiss");
  }

  // Node 1 behind the door under test, its boot burst over and what it
  // sent before read; then a second station whose boot burst node 1 hears.
  // The tap frames of those frames wait on the door ahead of the next reply.
  void start_with_peer() {
    dir_ = node_dir("host");
    host_ = &start_node(options(1, dir_));
    ASSERT_TRUE(host_->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << host_->transcript();
    door_ = open_door();
    ASSERT_TRUE(door_);
    // Once answered, the door has taken this host.
    const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
    ASSERT_TRUE(door_->request(tp::CMD_DETECT, hello)) << host_->transcript();
    Options peer = node(2, node_dir("peer"));
    peer.env["PONDRA_DOOR"] = "unix";
    start_node(peer);
    // The radio hands a frame to the door before the node logs it.
    ASSERT_TRUE(host_->wait_for("[qvs] rx announce peer-fp=")) << host_->transcript();
  }

  std::optional<Frame> ask(std::uint8_t cmd, std::span<const std::uint8_t> data) {
    return door_->request(cmd, data, kWait, &skipped_);
  }

  void expect_refused(std::uint8_t cmd, const Bytes& data, std::uint8_t code) {
    const auto r = ask(cmd, data);
    ASSERT_TRUE(r) << host_->transcript();
    EXPECT_EQ(r->cmd, tp::CMD_REFUSED) << fmt::format("cmd 0x{:02x} with {} bytes", cmd, data.size());
    EXPECT_EQ(r->data, Bytes{code}) << fmt::format("cmd 0x{:02x} with {} bytes", cmd, data.size());
  }

  // The log ring's text, read until the node answers nothing more.
  std::string drain_ring() {
    std::string ring;
    const std::uint8_t read[] = {tp::LOG_RING_READ};
    for (int i = 0; i < 400; ++i) {
      const auto r = ask(tp::CMD_LOG_RING, read);
      if (!r) {
        ADD_FAILURE() << "no reply to a ring read\n" << host_->transcript();
        break;
      }
      EXPECT_EQ(r->cmd, tp::CMD_LOG_RING);
      EXPECT_LE(r->data.size(), 240u);
      if (r->data.empty()) return ring;
      ring.append(r->data.begin(), r->data.end());
    }
    ADD_FAILURE() << "the ring never ran dry";
    return ring;
  }

  // Waits for each of the next n lines holding text.
  void wait_lines(std::string_view text, std::size_t n, std::size_t from) {
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = host_->wait_index(text, kWait, from);
      ASSERT_TRUE(i) << "line " << k + 1 << " of " << n << ": " << text << "\n" << host_->transcript();
      from = *i + 1;
    }
  }

  fs::path dir_;
  Pondra* host_ = nullptr;
  std::unique_ptr<Kiss> door_;
  std::vector<std::uint8_t> skipped_;
};

TEST_P(HostCommands, DetectClockAndLogRingAmidTapFrames) {
  start_with_peer();
  ASSERT_FALSE(HasFatalFailure());
  Pondra& p = *host_;

  const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
  auto r = ask(tp::CMD_DETECT, hello);
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(r->cmd, tp::CMD_DETECT);
  EXPECT_EQ(r->data, Bytes{tp::DETECT_ANSWER});
  for (const std::uint8_t tap : {tp::CMD_RX_RSSI, tp::CMD_RX_SNR, tp::CMD_DATA}) {
    EXPECT_NE(std::find(skipped_.begin(), skipped_.end(), tap), skipped_.end())
        << fmt::format("no tap frame 0x{:02x} came ahead of the reply", tap);
  }

  // A wrong handshake is logged and never answered: nothing with the
  // detect code comes before the reply to the next request.
  const std::vector<Bytes> wrong = {
      {}, {0x00}, {tp::DETECT_ANSWER}, {tp::DETECT_ANSWER, tp::DETECT_HANDSHAKE}};
  const std::size_t from = p.line_count();
  for (const auto& w : wrong) ASSERT_TRUE(door_->send(tp::CMD_DETECT, w));
  wait_lines("[cfg] DETECT bad payload — ignored", wrong.size(), from);
  skipped_.clear();
  r = ask(tp::CMD_CLOCK_GET, {});
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(std::count(skipped_.begin(), skipped_.end(), tp::CMD_DETECT), 0)
      << "a wrong handshake was answered";

  // A fresh node counts seconds from zero, not set by any host.
  ASSERT_EQ(r->cmd, tp::CMD_CLOCK_GET);
  ASSERT_EQ(r->data.size(), 9u);
  EXPECT_LT(epoch_of(*r), kSlack);
  EXPECT_EQ(r->data[8], 0);

  r = ask(tp::CMD_CLOCK_SET, be64(kSet));
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(r->cmd, tp::CMD_CLOCK_SET);
  EXPECT_EQ(r->data, be64(kSet));
  EXPECT_TRUE(p.wait_for(fmt::format("→{} (real)", kSet))) << p.transcript();
  r = ask(tp::CMD_CLOCK_GET, {});
  ASSERT_TRUE(r) << p.transcript();
  ASSERT_EQ(r->data.size(), 9u);
  EXPECT_TRUE(within(epoch_of(*r), kSet, kSlack)) << epoch_of(*r);
  EXPECT_EQ(r->data[8], 1);

  r = ask(tp::CMD_CLOCK_SET, be64(kBackwards));
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(r->data, be64(kBackwards));
  const auto back = p.wait_message("[clock] host set epoch BACKWARDS ");
  ASSERT_TRUE(back) << p.transcript();
  EXPECT_NE(back->find(fmt::format("→{} — peers may ignore our path refresh until the old timebase is passed",
                                   kBackwards)),
            std::string::npos)
      << *back;

  // Any other length is refused and the clock stays.
  for (const std::size_t n : {0u, 7u, 9u})
    expect_refused(tp::CMD_CLOCK_SET, Bytes(n, 0x01), tp::REFUSE_BAD_LENGTH);
  r = ask(tp::CMD_CLOCK_GET, {});
  ASSERT_TRUE(r) << p.transcript();
  ASSERT_EQ(r->data.size(), 9u);
  EXPECT_TRUE(within(epoch_of(*r), kBackwards, kSlack)) << epoch_of(*r);
  EXPECT_EQ(r->data[8], 1);

  const std::uint8_t stats[] = {tp::LOG_RING_STATS};
  r = ask(tp::CMD_LOG_RING, stats);
  ASSERT_TRUE(r) << p.transcript();
  ASSERT_EQ(r->data.size(), 6u);
  EXPECT_GT(orvane_core::load_be16(r->data.data()), 0u);
  EXPECT_EQ(orvane_core::load_be32(r->data.data() + 2), 0u);

  // The ring holds what the node logged, at each record's level.
  const std::string ring = drain_ring();
  const auto first = ring.find(" I pondra ");
  EXPECT_TRUE(first != std::string::npos && ring.find('\n') > first)
      << "the banner comes first: " << ring.substr(0, 80);
  EXPECT_NE(ring.find(" I [cfg] DETECT bad payload — ignored\n"), std::string::npos);
  EXPECT_NE(ring.find(" I [qvs] rx announce peer-fp="), std::string::npos);
  EXPECT_NE(ring.find(" W [clock] host set epoch BACKWARDS "), std::string::npos);

  for (const Bytes& bad : {Bytes{}, Bytes{3}, Bytes{0, 0}}) {
    expect_refused(tp::CMD_LOG_RING, bad, tp::REFUSE_BAD_LENGTH);
  }

  const std::uint8_t clear[] = {tp::LOG_RING_CLEAR};
  r = ask(tp::CMD_LOG_RING, clear);
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(r->cmd, tp::CMD_LOG_RING);
  EXPECT_TRUE(r->data.empty());
  r = ask(tp::CMD_LOG_RING, stats);
  ASSERT_TRUE(r) << p.transcript();
  ASSERT_EQ(r->data.size(), 6u);
  EXPECT_EQ(orvane_core::load_be32(r->data.data() + 2), 0u);

  // After the clear the ring takes new records, and only those.
  const std::size_t mark = p.line_count();
  ASSERT_TRUE(door_->send(tp::CMD_DETECT, {}));
  wait_lines("[cfg] DETECT bad payload — ignored", 1, mark);
  const std::string after = drain_ring();
  EXPECT_NE(after.find(" I [cfg] DETECT bad payload — ignored\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("pondra "), std::string::npos) << after;
  EXPECT_EQ(after.find("[clock] host set epoch"), std::string::npos) << after;
  EXPECT_TRUE(p.running());
}

TEST_P(HostCommands, ResetAnswersEndsWithZeroAndTheClockResumes) {
  start_with_peer();
  ASSERT_FALSE(HasFatalFailure());
  Pondra& p = *host_;

  auto r = ask(tp::CMD_CLOCK_SET, be64(kSet));
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(r->data, be64(kSet));

  // The bootloader guard and a missing guard are refused; the node runs on.
  const std::uint8_t bootloader[] = {tp::BOOTLOADER_GUARD};
  expect_refused(tp::CMD_RESET_REQ, Bytes(std::begin(bootloader), std::end(bootloader)),
                 tp::REFUSE_BAD_VALUE);
  EXPECT_TRUE(p.wait_for("[cfg] bootloader entry not supported on this board")) << p.transcript();
  expect_refused(tp::CMD_RESET_REQ, {}, tp::REFUSE_BAD_VALUE);
  EXPECT_TRUE(p.wait_for("[cfg] reset bad magic — ignored")) << p.transcript();
  EXPECT_TRUE(p.running());

  const std::uint8_t guard[] = {tp::RESET_GUARD};
  r = ask(tp::CMD_RESET_REQ, guard);
  ASSERT_TRUE(r) << p.transcript();
  EXPECT_EQ(r->cmd, tp::CMD_RESET_REQ);
  EXPECT_EQ(r->data, Bytes{0x00});
  const auto exit = p.wait_exit();
  ASSERT_TRUE(exit) << p.transcript();
  EXPECT_TRUE(exit->ok(0)) << describe(*exit) << "\n" << p.transcript();

  // The clock was saved: the next boot resumes past it, as a free-running
  // clock no host has set yet.
  door_.reset();
  host_ = &start_node(options(1, dir_));
  const auto boot = host_->wait_message("[clock] boot epoch=");
  ASSERT_TRUE(boot) << host_->transcript();
  const std::string prefix = "[clock] boot epoch=";
  const std::string suffix = " (resumed +gap)";
  ASSERT_TRUE(boot->size() > prefix.size() + suffix.size() && boot->ends_with(suffix)) << *boot;
  const std::uint64_t resumed = std::stoull(boot->substr(prefix.size()));
  EXPECT_TRUE(within(resumed, kSet + kBootGap, kSlack)) << *boot;

  door_ = open_door();
  ASSERT_TRUE(door_);
  r = ask(tp::CMD_CLOCK_GET, {});
  ASSERT_TRUE(r) << host_->transcript();
  ASSERT_EQ(r->data.size(), 9u);
  EXPECT_TRUE(within(epoch_of(*r), resumed, kSlack)) << epoch_of(*r);
  EXPECT_EQ(r->data[8], 0);
}

INSTANTIATE_TEST_SUITE_P(Doors, HostCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "Pty"; });

}  // namespace
}  // namespace orvane_e2e
