#include "orvane_core/burst.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using orvane_core::Burst;

TEST(Burst, TellsTheFirstOfABurstAndCountsTheRestForTheNext) {
  Burst b(1000);
  struct Step {
    std::uint64_t at;
    bool report;
    std::uint64_t held;
  };
  const std::vector<Step> steps = {
      {0, true, 0},                       // the first event ever
      {1, false, 1},                      // inside the window: counted
      {999, false, 2},                    // the window's last millisecond
      {1000, true, 2},                    // the window is over: told, with the two held back
      {1500, false, 1},                   // a new window began at 1000
      {5000, true, 1},  {9000, true, 0},  // alone after a quiet spell: nothing held back
  };
  for (const Step& s : steps) {
    const Burst::Verdict v = b.note(s.at);
    EXPECT_EQ(v.report, s.report) << "at " << s.at;
    EXPECT_EQ(v.held, s.held) << "at " << s.at;
  }
}

TEST(Burst, AFloodWithinOneWindowIsToldOnce) {
  Burst b(10'000);
  int told = 0;
  for (std::uint64_t i = 0; i < 100'000; ++i) told += b.note(5 + i / 100).report;
  EXPECT_EQ(told, 1);
  EXPECT_EQ(b.note(20'000).held, 99'999u);
}

}  // namespace
