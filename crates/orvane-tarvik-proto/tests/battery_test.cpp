/*
 * Pins battery_percent at sample millivolt readings: 0 at 3301 and below, 100 at 4150 and above,
 * uneven steps in between.
 */
#include <gtest/gtest.h>

#include <utility>

#include "orvane_tarvik_proto/battery.hpp"

TEST(Battery, PercentOnTheCurve) {
  const std::pair<std::uint16_t, int> cases[] = {
      {0, 0},     {3000, 0},  {3300, 0},  {3301, 0},  {3600, 5},   {3620, 6},   {3690, 10},
      {3730, 20}, {3845, 51}, {4000, 77}, {4149, 99}, {4150, 100}, {5000, 100}, {65535, 100}};
  for (auto [mv, pct] : cases) EXPECT_EQ(orvane_tarvik_proto::battery_percent(mv), pct) << mv;
}
