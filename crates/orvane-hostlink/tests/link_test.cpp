/*
 * Checks the deframer on raw byte strings, then Link against a scripted port and clock. Most Link
 * tests arm on_write with a reply timed from the request's write, run the request, and look at the
 * result and at how far the fake clock moved. Upper bounds on elapsed time leave room for the read
 * that straddles the deadline, since a fruitless read takes 20 ms.
 */
#include <gtest/gtest.h>

#include <string>

#include "fake_port.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_hostlink;
using fake::Bytes;
using fake::FakeClock;
using fake::ScriptPort;

namespace {

// Starts from a fresh Deframer, so no case inherits the state of the one before.
std::vector<Frame> deframe(const Bytes& in) {
  Deframer d;
  return d.push(in);
}

}  // namespace

TEST(Deframer, EdgeCases) {
  struct Case {
    const char* what;
    Bytes in;
    std::vector<Frame> want;
  };
  // In the shared FEND case the second 0xC0 closes frame 0x05 and returns to hunting, so 0x06 and
  // 0x02 are skipped and the last 0xC0 merely opens a frame. The bad escape ends the same way:
  // 0x41 sends the deframer hunting, 0x42 is skipped, and nothing is completed.
  const std::vector<Case> cases = {
      {"runs of FEND before the command byte", {0xC0, 0xC0, 0xC0, 0x05, 0xC0}, {{0x05, {}}}},
      {"a shared FEND does not open the next frame",
       {0xC0, 0x05, 0x01, 0xC0, 0x06, 0x02, 0xC0},
       {{0x05, {0x01}}}},
      {"FEND FEND between frames gives both",
       {0xC0, 0x05, 0x01, 0xC0, 0xC0, 0x06, 0x02, 0xC0},
       {{0x05, {0x01}}, {0x06, {0x02}}}},
      {"escapes inside data", {0xC0, 0x05, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}, {{0x05, {0xC0, 0xDB}}}},
      {"a bad escape abandons the frame", {0xC0, 0x05, 0xDB, 0x41, 0x42, 0xC0}, {}},
      {"a FEND after FESC opens the next frame", {0xC0, 0x05, 0xDB, 0xC0, 0x06, 0xC0}, {{0x06, {}}}},
      {"FESC as command byte is not an escape", {0xC0, 0xDB, 0x07, 0xC0}, {{0xDB, {0x07}}}},
      {"bytes before the first FEND are ignored", {0x11, 0x22, 0xC0, 0x09, 0xC0}, {{0x09, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(deframe(c.in), c.want) << c.what;
}

TEST(Deframer, FramesSplitAcrossPushes) {
  const Bytes whole = {0xC0, 0x98, 0x01, 0xDB, 0xDC, 0x02, 0xC0};
  // The eight cuts include both ends and the one between 0xDB and 0xDC, where the pending escape
  // has to survive until the next push.
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    Deframer d;
    auto a = d.push(std::span(whole).first(cut));
    auto b = d.push(std::span(whole).subspan(cut));
    a.insert(a.end(), b.begin(), b.end());
    ASSERT_EQ(a.size(), 1u) << cut;
    EXPECT_EQ(a[0], (Frame{0x98, {0x01, 0xC0, 0x02}})) << cut;
  }
}

TEST(Deframer, OversizedFrameIsDroppedAndCounted) {
  Deframer d;
  Bytes big = {0xC0, 0x00};
  big.insert(big.end(), Deframer::kMaxData + 1, 0x41);
  big.push_back(0xC0);
  EXPECT_TRUE(d.push(big).empty());
  EXPECT_EQ(d.dropped(), 1u);
  // An escaped byte past the limit overflows as well.
  Bytes esc = {0xC0, 0x00};
  esc.insert(esc.end(), Deframer::kMaxData, 0x41);
  esc.insert(esc.end(), {0xDB, 0xDC, 0xC0});
  EXPECT_TRUE(d.push(esc).empty());
  EXPECT_EQ(d.dropped(), 2u);

  // Exactly 8192 bytes still pass, and on the same deframer, so the overflow of the frame before
  // must have been forgotten.
  Bytes exact = {0xC0, 0x00};
  exact.insert(exact.end(), Deframer::kMaxData, 0x42);
  exact.push_back(0xC0);
  auto got = d.push(exact);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), Deframer::kMaxData);
  // A short frame after the longest one shows that the old length does not carry over.
  EXPECT_EQ(d.push(Bytes{0xC0, 0x05, 0x01, 0xC0}), (std::vector<Frame>{{0x05, {0x01}}}));
}

TEST(ErrorText, DisplayForms) {
  EXPECT_EQ(fmt::format("{}", Error::timeout(0x9e)), "timeout waiting for reply cmd 0x9e");
  EXPECT_EQ(fmt::format("{}", Error::refused(5)), "device rejected: error 0x05");
  EXPECT_EQ(fmt::format("{}", Error::from_io(IoError{IoKind::Other, "boom"})), "port: boom");
}

// The order of the members matters: port refers to clock, and link to both, so they are built in
// this order and destroyed in reverse.
class LinkTest : public ::testing::Test {
 protected:
  FakeClock clock;
  ScriptPort port{clock};
  Link link{port, clock};

  // Frames of raw bytes arriving at offsets (µs) after each write.
  void answer_after_write(std::vector<std::pair<std::uint64_t, Bytes>> script) {
    // The script is copied into the hook, which outlives the call. It runs after each accepted
    // write, so a request split into several writes would schedule its answer several times; the
    // requests here are short enough for one.
    port.on_write = [script](ScriptPort& p, const Bytes&) {
      for (const auto& [off, bytes] : script) p.arrive(p.writes.back().at + off, bytes);
    };
  }
};

TEST_F(LinkTest, SendEscapesDataNeverTheCommand) {
  ASSERT_TRUE(link.send(0x05, Bytes{0xC0, 0xDB}).ok());
  EXPECT_EQ(port.written(), (Bytes{0xC0, 0x05, 0xDB, 0xDC, 0xDB, 0xDD, 0xC0}));
  port.writes.clear();
  ASSERT_TRUE(link.send(0xC0, {}).ok());
  ASSERT_TRUE(link.send(0xDB, {}).ok());
  // Two frames of three bytes, with the command bytes 0xC0 and 0xDB left unescaped between their
  // FENDs.
  EXPECT_EQ(port.written(), (Bytes{0xC0, 0xC0, 0xC0, 0xC0, 0xDB, 0xC0}));
}

TEST_F(LinkTest, LongFramesArePacedInChunks) {
  // 61 data bytes encode to exactly 64: one write, no pacing.
  ASSERT_TRUE(link.send(0x9B, Bytes(61, 0x41)).ok());
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0].bytes.size(), 64u);

  port.writes.clear();
  // One more data byte makes 65 encoded bytes, which go out as 64 and 1.
  ASSERT_TRUE(link.send(0x9B, Bytes(62, 0x41)).ok());
  ASSERT_EQ(port.writes.size(), 2u);
  EXPECT_EQ(port.writes[0].bytes.size(), 64u);
  EXPECT_EQ(port.writes[1].bytes.size(), 1u);
  EXPECT_EQ(port.writes[1].at - port.writes[0].at, 800'000'000u / 115200);  // 6944 µs

  // A slower port is paced further apart; one that cannot tell its speed is
  // written unpaced.
  port.writes.clear();
  port.baud = 9600;
  // 203 encoded bytes make chunks of 64, 64, 64 and 11, started 83,333 µs apart.
  ASSERT_TRUE(link.send(0x9B, Bytes(200, 0x41)).ok());
  ASSERT_EQ(port.writes.size(), 4u);
  for (std::size_t i = 1; i < port.writes.size(); ++i) {
    EXPECT_EQ(port.writes[i].at - port.writes[i - 1].at, 800'000'000u / 9600);
  }
  // The first pass reports a speed of zero, the second fails to report one.
  for (std::uint32_t none : {0u, 1u}) {
    port.writes.clear();
    port.baud = 0;
    port.baud_fails = none == 1;
    ASSERT_TRUE(link.send(0x9B, Bytes(200, 0x41)).ok());
    EXPECT_EQ(port.writes.size(), 1u);
  }
}

TEST_F(LinkTest, PartialAndRetriedWrites) {
  // A short write, a would-block and an interrupt: the rest still goes out whole.
  port.write_script.push_back(std::size_t{3});
  port.write_script.push_back(IoError{IoKind::WouldBlock, "later"});
  port.write_script.push_back(IoError{IoKind::Interrupted, "signal"});
  ASSERT_TRUE(link.send(0x01, Bytes{1, 2, 3, 4}).ok());
  // The first write takes three of the seven bytes; after the two transient errors the other four
  // go out in one piece.
  EXPECT_EQ(port.written(), (Bytes{0xC0, 0x01, 1, 2, 3, 4, 0xC0}));

  // Zero bytes taken is an error and not a reason to retry, since the loop would make no progress.
  port.write_script.push_back(std::size_t{0});
  auto zero = link.send(0x01, {});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, IoKind::WriteZero);
  EXPECT_EQ(zero.error().text, "the port took nothing");

  port.write_script.push_back(IoError{IoKind::BrokenPipe, "gone"});
  auto broken = link.send(0x01, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text, "gone");
}

TEST_F(LinkTest, WriteGivesUpAfterItsDeadline) {
  port.write_script.push_back(std::size_t{2});
  // Each refused attempt lets 100 ms pass.
  for (int i = 0; i < 100; ++i) port.write_script.push_back(IoError{IoKind::TimedOut, "full"});
  struct Ticker final : Clock {
    FakeClock& c;
    explicit Ticker(FakeClock& c) : c(c) {}
    // Time moves 100 ms whenever it is asked for. The first call sets the deadline and each
    // refused write makes one more, so the 40th refusal reaches 4 s, well within the 100 scripted.
    std::uint64_t now_us() override { return c.now += 100'000; }
    void sleep_us(std::uint64_t us) override { c.now += us; }
  } ticker(clock);
  Link slow_link(port, ticker);
  auto r = slow_link.send(0x01, Bytes{1, 2, 3});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  // Three data bytes encode to six, of which the first write took two.
  EXPECT_EQ(r.error().text, "the device took 2 of 6 bytes in 4 s");
}

TEST_F(LinkTest, RequestMatchesTheExpectedCommand) {
  // Other frames are passed over; the first frame with the expected command wins.
  answer_after_write(
      {{1000, {0xC0, 0x23, 0x10, 0xC0, 0xC0, 0x98, 0xAA, 0xC0}}, {2000, {0xC0, 0x98, 0xBB, 0xC0}}});
  auto r = link.request(0x98, {}, 0x98, 2000);
  // The message is built only when the assertion fails, so error() is not called on a successful
  // result.
  ASSERT_TRUE(r.ok()) << fmt::format("{}", r.error());
  EXPECT_EQ(*r, Bytes{0xAA});
}

TEST_F(LinkTest, ReplySplitOverReadsIsAssembled) {
  // The cuts fall after the command byte and between 0xDB and 0xDC. The gaps exceed the 20 ms read
  // timeout, so transient errors between the pieces must not disturb the half-built frame.
  answer_after_write({{1000, {0xC0, 0x9F}}, {30'000, {0x00, 0xDB}}, {60'000, {0xDC, 0x01, 0xC0}}});
  auto r = link.request(0x9F, {}, 0x9F, 2000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{0x00, 0xC0, 0x01}));
}

TEST_F(LinkTest, RefusalsCarryTheirCode) {
  answer_after_write({{1000, {0xC0, 0x90, 0x05, 0xC0}}});
  auto r = link.request(0x01, Bytes{0, 0, 0, 1}, 0x01, 2000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Refused);
  EXPECT_EQ(r.error().code, 5);

  // A refusal without data is still a refusal and gets code 0.
  answer_after_write({{1000, {0xC0, 0x90, 0xC0}}});
  auto empty = link.request(0x01, {}, 0x01, 2000);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, Error::Kind::Refused);
  EXPECT_EQ(empty.error().code, 0);
}

TEST_F(LinkTest, TimeoutNamesTheRequestCommand) {
  // The reply would come half a second after the 2 s deadline. The last read starts at the
  // deadline and ends 20 ms later, inside the upper bound below.
  answer_after_write({{2'500'000, {0xC0, 0x92, 0x01, 0xC0}}});
  const std::uint64_t start = clock.now;
  auto r = link.request(0x9E, Bytes{0, 0x92}, 0x92, 2000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout);
  // The code is the request's command and not the 0x92 it was waiting for.
  EXPECT_EQ(r.error().code, 0x9E);
  EXPECT_GE(clock.now - start, 2'000'000u);
  EXPECT_LT(clock.now - start, 2'100'000u);
}

TEST_F(LinkTest, DataFramesStretchTheWaitUpToFifteenTimeouts) {
  // A data frame every second keeps a 2-s request alive; the reply after 29 s is taken.
  std::vector<std::pair<std::uint64_t, Bytes>> script;
  for (std::uint64_t s = 1; s <= 40; ++s) script.push_back({s * 1'000'000, {0xC0, 0x00, 0x41, 0xC0}});
  // The data frame at 29 s asks for a deadline of 31 s but gets the cap, 15 times 2 s = 30 s, so a
  // reply at 29.5 s is still in time.
  script.push_back({29'500'000, {0xC0, 0x9F, 0x07, 0xC0}});
  answer_after_write(script);
  auto ok = link.request(0x9F, {}, 0x9F, 2000);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, Bytes{0x07});

  // Without a reply the stream cannot hold the request past 30 s. (What is
  // left of the last script arrives meanwhile and is drained as stale.)
  clock.now += 60'000'000;
  // Removes the reply, which was added last, and leaves the data frames alone.
  script.pop_back();
  answer_after_write(script);
  const std::uint64_t start = clock.now;
  auto r = link.request(0x9F, {}, 0x9F, 2000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout);
  EXPECT_GE(clock.now - start, 30'000'000u);
  EXPECT_LT(clock.now - start, 31'000'000u);

  // Other frames do not stretch it.
  clock.now += 60'000'000;
  script.clear();
  // These come every half second, so the line is never quiet, yet the deadline stays at 2 s.
  for (std::uint64_t s = 1; s <= 40; ++s) script.push_back({s * 500'000, {0xC0, 0x23, 0x41, 0xC0}});
  answer_after_write(script);
  const std::uint64_t start2 = clock.now;
  auto r2 = link.request(0x9F, {}, 0x9F, 2000);
  ASSERT_FALSE(r2.ok());
  EXPECT_LT(clock.now - start2, 2'100'000u);
}

TEST_F(LinkTest, StaleInputIsDrainedBeforeTheRequest) {
  // An earlier reply with the same command byte, and half a frame, wait in the port.
  port.arrive_now({0xC0, 0xA6, 0x01, 0xC0, 0xC0, 0xA6, 0x02});
  answer_after_write({{1000, {0xC0, 0xA6, 0x03, 0xC0}}});
  // Both leftovers must go. If the half frame stayed in the deframer, the first 0xC0 of the real
  // reply would close it and the request would return 0x02.
  auto r = link.request(0xA6, {}, 0xA6, 2000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Bytes{0x03});
}

TEST_F(LinkTest, QueuedFramesAreDiscardedByTheNextRequest) {
  // Both frames arrive in one read, so the second stays in the link's queue when the first request
  // returns. Draining the port cannot reach it; without clearing the queue the next request would
  // return 0x02.
  answer_after_write({{1000, {0xC0, 0x47, 0x01, 0xC0, 0xC0, 0x47, 0x02, 0xC0}}});
  auto first = link.request(0x47, {}, 0x47, 2000);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Bytes{0x01});
  answer_after_write({{1000, {0xC0, 0x47, 0x03, 0xC0}}});
  auto second = link.request(0x47, {}, 0x47, 2000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, Bytes{0x03});
}

TEST_F(LinkTest, PortErrorsEndTheRequest) {
  // Nothing waits in the port, so the drain makes no read and both errors are met while waiting
  // for the reply. The interrupt is retried; the end of the stream is final.
  port.read_errors.push_back(IoError{IoKind::Interrupted, "signal"});
  port.read_errors.push_back(IoError{IoKind::UnexpectedEof, "the node closed the connection"});
  auto r = link.request(0x8F, {}, 0x8F, 2000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  EXPECT_EQ(fmt::format("{}", r.error()), "port: the node closed the connection");
}

TEST_F(LinkTest, RecvReadsOnceEvenPastTheDeadline) {
  port.arrive_now({0xC0, 0x08, 0x46, 0xC0});
  // A deadline of 0 is long past, yet bytes already waiting are still picked up.
  auto f = link.recv(0);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ(**f, (Frame{0x08, {0x46}}));
  // A deadline equal to the current time counts as passed, so one empty read ends the wait without
  // an error.
  auto none = link.recv(clock.now);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}
