// The hardware layer against a recording stand-in for the library.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "pondra_hal/hal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using pondra_hal::Chip;

// What the fake library has been asked and what it shall answer. A chip without an entry in quiet
// answers 0, which stretches no delay.
struct Fake {
  std::vector<Bytes> transfers;
  int resets = 0;
  std::vector<calvor_chip*> closed;
  std::map<calvor_chip*, std::int64_t> quiet;
  int quiet_asked = 0;
  std::int32_t busy_level = 0;
  std::int32_t dio1_level = 0;
};
// The table holds plain function pointers, which cannot capture, so its lambdas reach the running
// test's Fake through this global.
Fake* g_fake = nullptr;

// Distinct addresses stand for chip handles.
char g_handles[4];
// The addresses are only compared and stored, never read through.
calvor_chip* handle(int i) { return reinterpret_cast<calvor_chip*>(&g_handles[i]); }

// The entries follow the member order of LibraryCalls. Only slot 0 opens, and the two null sleeps
// make sleep_in_chip answer none.
const pondra_hal::LibraryCalls kFake{
    [](std::int32_t slot, calvor_pin_fn, void*) -> calvor_chip* { return slot == 0 ? handle(0) : nullptr; },
    [](calvor_chip*, const std::uint8_t* out, std::size_t len, std::uint8_t* in) {
      g_fake->transfers.emplace_back(out, out + len);
      // The chip answers 0xA0 + position, so copies from the wrong place show.
      for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(0xA0 + i);
    },
    [](calvor_chip*, std::int32_t pin) { return pin == 2 ? g_fake->busy_level : g_fake->dio1_level; },
    [](calvor_chip*) { ++g_fake->resets; },
    [](calvor_chip* c) {
      ++g_fake->quiet_asked;
      auto it = g_fake->quiet.find(c);
      return it == g_fake->quiet.end() ? std::int64_t{0} : it->second;
    },
    [](calvor_chip* c) { g_fake->closed.push_back(c); },
    nullptr,
    nullptr,
};

// Gives each test a fresh Fake. Chips local to a test body are closed before TearDown runs, so
// their close calls still find g_fake and this table.
class Hal : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    pondra_hal::use_library_calls(&kFake);
  }
  void TearDown() override {
    pondra_hal::use_library_calls(nullptr);
    g_fake = nullptr;
  }
  Fake fake;
};

std::size_t open_chips() {
  std::lock_guard lock(pondra_hal::CHIPS.mu);
  return pondra_hal::CHIPS.count;
}

TEST_F(Hal, WriteThenReadIsOneTransferAtTheRead) {
  auto p = Chip(handle(0)).split();
  p.nss.set_low();
  EXPECT_FALSE(p.nss.is_high());
  p.spi.write(Bytes{0x12, 0x00});
  EXPECT_TRUE(fake.transfers.empty());
  std::uint8_t got[2] = {};
  p.spi.read(got);
  ASSERT_EQ(fake.transfers.size(), 1u);
  // The read adds one zero byte for each byte it wants, behind the two written ones.
  EXPECT_EQ(fake.transfers[0], (Bytes{0x12, 0x00, 0x00, 0x00}));
  // The reply starts after the two written bytes, so the first value is 0xA0 + 2.
  EXPECT_EQ(got[0], 0xA2);
  EXPECT_EQ(got[1], 0xA3);
  p.nss.set_high();
  EXPECT_TRUE(p.nss.is_high());
  EXPECT_EQ(fake.transfers.size(), 1u);  // nothing more at the rise
  EXPECT_FALSE(p.busy.is_high());        // and no BUSY pulse armed
}

TEST_F(Hal, WriteOnlyCommandGoesAtTheRise) {
  auto p = Chip(handle(0)).split();
  p.nss.set_low();
  p.spi.write(Bytes{0x0D, 0x07});
  p.spi.write(Bytes{0x40, 0x14, 0x24});
  EXPECT_TRUE(fake.transfers.empty());
  p.nss.set_high();
  ASSERT_EQ(fake.transfers.size(), 1u);
  // Two writes within one NSS frame arrive as one command, in order.
  EXPECT_EQ(fake.transfers[0], (Bytes{0x0D, 0x07, 0x40, 0x14, 0x24}));
  EXPECT_FALSE(p.busy.is_high());
  // An NSS frame with nothing written sends nothing.
  p.nss.set_low();
  p.nss.set_high();
  EXPECT_EQ(fake.transfers.size(), 1u);
  // A rise without a fall sends nothing either.
  p.spi.write(Bytes{0x80, 0x00});
  // The buffer holds 0x80 here, but selected is false since the last rise, so it is not sent.
  p.nss.set_high();
  EXPECT_EQ(fake.transfers.size(), 1u);
}

TEST_F(Hal, BusyPulseAfterBusyCommands) {
  auto p = Chip(handle(0)).split();
  // These are the opcodes makes_busy lists; one missing there would fail its first expectation.
  for (std::uint8_t op : {0x80, 0x82, 0x83, 0x86, 0x89, 0x8A, 0x94, 0x96, 0x97, 0x98, 0xC5}) {
    p.nss.set_low();
    p.spi.write(Bytes{op, 0x00});
    p.nss.set_high();
    EXPECT_TRUE(p.busy.is_high()) << int{op};
    EXPECT_FALSE(p.busy.is_high()) << int{op};  // once only
  }
  // Commands outside that list leave the pulse unarmed, so BUSY shows the fake's level of 0.
  for (std::uint8_t op : {0x8B, 0x8C, 0x8E, 0x02, 0x0E, 0x08}) {
    p.nss.set_low();
    p.spi.write(Bytes{op, 0x00});
    p.nss.set_high();
    EXPECT_FALSE(p.busy.is_high()) << int{op};
  }
  fake.busy_level = 1;
  EXPECT_TRUE(p.busy.is_high());  // otherwise the library's level
}

TEST_F(Hal, SecondReadStartsANewTransaction) {
  auto p = Chip(handle(0)).split();
  p.nss.set_low();
  p.spi.write(Bytes{0x1D, 0x07, 0x40, 0x00});
  std::uint8_t two[2];
  p.spi.read(two);
  std::uint8_t one[1];
  p.spi.read(one);
  ASSERT_EQ(fake.transfers.size(), 2u);
  // Four written bytes and two for the reply.
  EXPECT_EQ(fake.transfers[0].size(), 6u);
  // The second read drops the six bytes already sent and transfers just its own zero, so its reply
  // starts at position 0.
  EXPECT_EQ(fake.transfers[1], (Bytes{0x00}));
  EXPECT_EQ(one[0], 0xA0);
  // A write after a read starts afresh as well.
  p.spi.write(Bytes{0xC0});
  p.nss.set_high();
  // The write cleared the read mark, which is why the rise sends this byte.
  ASSERT_EQ(fake.transfers.size(), 3u);
  EXPECT_EQ(fake.transfers[2], (Bytes{0xC0}));
}

TEST_F(Hal, ResetLine) {
  auto p = Chip(handle(0)).split();
  p.nreset.set_high();
  EXPECT_EQ(fake.resets, 0);  // never held low
  p.nreset.set_low();
  EXPECT_FALSE(p.nreset.is_high());
  EXPECT_EQ(fake.resets, 0);
  p.nreset.set_high();
  EXPECT_TRUE(p.nreset.is_high());
  EXPECT_EQ(fake.resets, 1);
  // The line is already high, so no second reset follows.
  p.nreset.set_high();
  EXPECT_EQ(fake.resets, 1);
}

TEST_F(Hal, Dio1ReadsTheLibrary) {
  auto p = Chip(handle(0)).split();
  EXPECT_FALSE(p.dio1.is_high());
  fake.dio1_level = 1;
  EXPECT_TRUE(p.dio1.is_high());
  // Input pins driven as outputs do nothing.
  p.dio1.set_low();
  p.busy.set_high();
  EXPECT_TRUE(fake.transfers.empty());
  EXPECT_EQ(fake.resets, 0);
}

TEST_F(Hal, Dio1ReportsWriteOnePipeByteAPerRise) {
  auto pipe = pondra_hal::attention_pipe();
  ASSERT_GE(pipe.read_end, 0);
  // DIO1_HIGH and the pipe belong to the whole process, so both are brought to a known state
  // before rises are counted.
  pondra_hal::on_pin(nullptr, 1, 0);
  pondra_hal::ATTENTION.drain();
  pondra_hal::on_pin(nullptr, 1, 1);
  pondra_hal::on_pin(nullptr, 1, 1);
  // Any level but 0 counts as high. The three reports make one rise and hence one byte.
  pondra_hal::on_pin(nullptr, 1, 5);
  EXPECT_TRUE(pondra_hal::DIO1_HIGH.load());
  EXPECT_EQ(pondra_hal::ATTENTION.drain(), 1u);
  pondra_hal::on_pin(nullptr, 2, 0);  // not DIO1
  EXPECT_TRUE(pondra_hal::DIO1_HIGH.load());
  pondra_hal::on_pin(nullptr, 1, 0);
  EXPECT_FALSE(pondra_hal::DIO1_HIGH.load());
  // A fall changes the level but writes nothing.
  EXPECT_EQ(pondra_hal::ATTENTION.drain(), 0u);
  pondra_hal::on_pin(nullptr, 1, 1);
  EXPECT_EQ(pondra_hal::ATTENTION.drain(), 1u);
  // Leaves the level low, so that the next test's first rise counts.
  pondra_hal::on_pin(nullptr, 1, 0);
  // The same pipe every time.
  EXPECT_EQ(pondra_hal::attention_pipe().write_end, pipe.write_end);
}

// A sleep the library holds: a rise it hands on during a sleep on the pipe
// writes no pipe byte (the sleep ends on it); on any other descriptor, or
// with no chip or no such call, the pipe and the caller's own sleep stay.
TEST_F(Hal, ASleepInTheLibraryOnThePipeEndsOnTheRiseWithoutAByte) {
  // Static, because a lambda that becomes a function pointer can capture no local.
  static int s_fd = -2;
  pondra_hal::LibraryCalls calls = kFake;
  calls.sleep = [](calvor_chip*, std::int32_t fd, std::int64_t max_us, std::int32_t* ready) -> std::int64_t {
    s_fd = fd;
    // Plays the library handing on a rise on the sleeping thread, inside its own call.
    pondra_hal::on_pin(nullptr, 1, 1);
    *ready = 0;
    return max_us / 2;
  };
  pondra_hal::use_library_calls(&calls);
  const auto pipe = pondra_hal::attention_pipe();
  ASSERT_GE(pipe.read_end, 0);
  EXPECT_FALSE(pondra_hal::sleep_in_chip(pipe.read_end, 1000)) << "no chip open";
  auto parts = Chip(handle(0)).split();
  // 77 is just a number for the fake, which does not touch the descriptor; it only has to differ
  // from the pipe's read end.
  for (const int fd : {pipe.read_end, 77}) {
    // Without the fall, the second round's rise would be a repeat and write no byte on either
    // descriptor.
    pondra_hal::on_pin(nullptr, 1, 0);
    pondra_hal::ATTENTION.drain();
    const auto slept = pondra_hal::sleep_in_chip(fd, 1000);
    ASSERT_TRUE(slept) << fd;
    EXPECT_EQ(slept->us, 500u);
    EXPECT_FALSE(slept->fd_ready);
    EXPECT_EQ(s_fd, fd);
    EXPECT_TRUE(pondra_hal::DIO1_HIGH.load());
    // On the pipe the sleep's end is the wake-up; on 77 the byte must still reach whoever waits on
    // the pipe.
    EXPECT_EQ(pondra_hal::ATTENTION.drain(), fd == pipe.read_end ? 0u : 1u) << fd;
  }
  // Outside a sleep a rise writes its byte as before.
  pondra_hal::on_pin(nullptr, 1, 0);
  pondra_hal::on_pin(nullptr, 1, 1);
  EXPECT_EQ(pondra_hal::ATTENTION.drain(), 1u);
  pondra_hal::on_pin(nullptr, 1, 0);
  // calls is a local, so the table goes back before it ends.
  pondra_hal::use_library_calls(&kFake);
  EXPECT_FALSE(pondra_hal::sleep_in_chip(pipe.read_end, 1000)) << "a library without the call";
}

TEST_F(Hal, TheAttentionPipeIsReadEmptyWhateverItHolds) {
  pondra_hal::ATTENTION.drain();
  // Exactly one read's worth, and more than two.
  for (const std::size_t n : {64u, 150u}) {
    // 150 bytes come out in reads of 64, 64 and 22, the short one ending the drain; 64 bytes need
    // a second read that finds the pipe empty.
    for (std::size_t i = 0; i < n; ++i) pondra_hal::ATTENTION.notify();
    EXPECT_EQ(pondra_hal::ATTENTION.drain(), n);
    EXPECT_EQ(pondra_hal::ATTENTION.drain(), 0u);
  }
}

TEST_F(Hal, DelayPlans) {
  using pondra_hal::delay_plan_ns;
  EXPECT_EQ(delay_plan_ns(10'000), 10'000u);  // no chip
  EXPECT_EQ(fake.quiet_asked, 0);
  {
    Chip one(handle(0));
    Chip two(handle(1));
    fake.quiet[handle(0)] = 500;
    fake.quiet[handle(1)] = 800;
    // min(500, 800) µs is 500'000 ns, which is longer than the 10'000 ns asked for.
    EXPECT_EQ(delay_plan_ns(10'000), 500'000u);  // the smaller answer
    // 900'000 ns already outlasts the 500'000 ns of quiet.
    EXPECT_EQ(delay_plan_ns(900'000), 900'000u);
    EXPECT_EQ(delay_plan_ns(0), 0u);
    int asked = fake.quiet_asked;
    EXPECT_EQ(delay_plan_ns(1'000'000), 1'000'000u);  // 1 ms and more: not asked
    EXPECT_EQ(delay_plan_ns(4'000'000), 4'000'000u);
    EXPECT_EQ(fake.quiet_asked, asked);
    fake.quiet[handle(1)] = -1;
    EXPECT_EQ(delay_plan_ns(10'000), 10'000u);  // one chip cannot tell
    fake.quiet[handle(0)] = 5'000'000;
    fake.quiet[handle(1)] = 7'000'000;
    // The smaller answer, 5 s, is cut to 1'000'000 µs.
    EXPECT_EQ(delay_plan_ns(10'000), 1'000'000'000u);  // held at a second
    fake.quiet[handle(0)] = 0;
    // One chip with no quiet time left brings the minimum to 0, so the delay stays as asked.
    EXPECT_EQ(delay_plan_ns(10'000), 10'000u);
  }
  EXPECT_EQ(delay_plan_ns(10'000), 10'000u);  // both gone
}

TEST_F(Hal, DelaySleepsAtLeastThePlan) {
  Chip chip(handle(0));
  // In microseconds: the 10 µs delay below must stretch to 3 ms.
  fake.quiet[handle(0)] = 3'000;
  pondra_hal::StdDelay delay;
  auto start = std::chrono::steady_clock::now();
  delay.delay_ns(10'000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(3'000));
}

TEST_F(Hal, LastReferenceClosesTheChip) {
  {
    Chip first(handle(0));
    Chip second(handle(1));
    Chip third(handle(2));
    EXPECT_EQ(open_chips(), 3u);
    // Moving the bus out and dropping the parts releases the four pins' references, which leaves
    // the bus as the only owner.
    auto parts = std::make_unique<Chip::Parts>(std::move(second).split());
    auto spi = std::make_unique<pondra_hal::SimSpi>(std::move(parts->spi));
    parts.reset();
    EXPECT_TRUE(fake.closed.empty());  // the bus still holds it
    spi.reset();
    ASSERT_EQ(fake.closed, (std::vector<calvor_chip*>{handle(1)}));
    // Declared after the chips, the lock is released before first and third are destroyed; their
    // Inner takes the same mutex.
    std::lock_guard lock(pondra_hal::CHIPS.mu);
    ASSERT_EQ(pondra_hal::CHIPS.count, 2u);
    EXPECT_EQ(pondra_hal::CHIPS.handles[0], handle(0));  // order kept
    EXPECT_EQ(pondra_hal::CHIPS.handles[1], handle(2));
  }
  // The two remaining chips closed at the end of the scope.
  EXPECT_EQ(fake.closed.size(), 3u);
  EXPECT_EQ(open_chips(), 0u);
}

TEST_F(Hal, OpenUsesSlotAndCallback) {
  EXPECT_FALSE(Chip::open(1));
  auto chip = Chip::open(0);
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->handle(), handle(0));
  // Moving the Chip into the optional hands on its Inner, so the chip is listed once.
  EXPECT_EQ(open_chips(), 1u);
}

}  // namespace
