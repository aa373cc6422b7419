#include <gtest/gtest.h>

#include <cstdint>

#include "orvane_supe/ledger.hpp"

using namespace orvane_supe;

TEST(SupeHourLedger, RollsMinutesOutAcrossTheClockWrap) {
  ledger::HourLedger l;
  const std::uint32_t start = 0xFFFF'FFFFu - 90'000;  // 90 s before the wrap
  l.roll(start);
  l.add(500);
  EXPECT_EQ(l.hour_ms(), 500u);
  l.roll(start + 120'000);  // past the wrap: two minutes on
  EXPECT_EQ(l.clock_ms(), std::uint64_t{start} + 120'000);
  l.add(300);
  EXPECT_EQ(l.hour_ms(), 800u);
  EXPECT_EQ(l.last_minutes_ms(1), 300u);
  // A clock that reads earlier is ignored.
  l.roll(start + 100'000);
  EXPECT_EQ(l.clock_ms(), std::uint64_t{start} + 120'000);
  // An hour later the first minute has gone, the second not yet.
  l.roll(start + 120'000 + 59 * 60'000);
  EXPECT_EQ(l.hour_ms(), 300u);
  l.roll(start + 120'000 + 61 * 60'000);
  EXPECT_EQ(l.hour_ms(), 0u);

  // A long gap clears every bucket once.
  ledger::HourLedger g;
  g.roll(0);
  g.add(100);
  g.roll(0x7FFF'0000u);
  EXPECT_EQ(g.hour_ms(), 0u);

  // Sums saturate.
  ledger::HourLedger s;
  s.roll(0);
  s.add(0xFFFF'FFF0u);
  s.add(100);
  s.roll(60'000);
  s.add(100);
  EXPECT_EQ(s.hour_ms(), 0xFFFF'FFFFu);
}
