/*
 * Checks, in milliseconds, how long one frame lasts, how long a burst lasts with its gaps, and how
 * many frames a budget holds. Single frames are compared with orvane_lora_toa, while bursts and
 * budgets are held to fixed numbers. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/airtime.hpp"

using namespace orvane_supe;
using namespace orvane_supe::airtime;

namespace {
constexpr RateStep kSf7At125{125'000, 7, false};
constexpr RateStep kSf7At500{500'000, 7, false};
constexpr RateStep kSf5At500{500'000, 5, false};
}  // namespace

TEST(SupeFrameMs, AgreesWithThePlainFramingOnTheSameChoices) {
  for (std::uint64_t len : {0u, 1u, 9u, 100u, 255u}) {
    EXPECT_EQ(frame_ms(len, kSf7At125, 5, 24, true), orvane_lora_toa::tarvik_frame_ms(len, 7, 125'000, 5));
  }
  EXPECT_EQ(frame_ms(9, kSf7At125, 5, 24, false), 53u);
  // A zero bandwidth or zero spreading factor gives 0 ms.
  EXPECT_EQ(frame_ms(10, RateStep{0, 7, false}, 5, 24, true), 0u);
  EXPECT_EQ(frame_ms(10, RateStep{125'000, 0, false}, 5, 24, true), 0u);
}

TEST(SupeFrameMs, OptimisationComesFromTheStep) {
  // The flag comes from the step, not from the bandwidth.
  EXPECT_EQ(orvane_lora_toa::tarvik_frame_ms(255, 11, 125'000, 5), 4'346u);
  EXPECT_EQ(frame_ms(255, RateStep{125'000, 11, true}, 5, 18, true), 5'166u);
  EXPECT_EQ(frame_ms(255, RateStep{125'000, 11, false}, 5, 18, true), 4'346u);
}

TEST(BurstMs, FramesAndGaps) {
  EXPECT_EQ(burst_ms(0, kSf7At500, 5, 94), 0u);
  EXPECT_EQ(burst_ms(1, kSf7At500, 5, 94), 122u);  // no gap
  // Two frames of 122 ms and one gap of 2 ms; n frames have n - 1 gaps, hence 22 ms for twelve.
  EXPECT_EQ(burst_ms(2, kSf7At500, 5, 94), 246u);
  EXPECT_EQ(burst_ms(12, kSf7At500, 5, 94), 12u * 122u + 22u);
}

TEST(CountThatFits, Budgets) {
  struct Case {
    std::uint32_t budget;
    RateStep step;
    std::uint16_t preamble;
    std::uint8_t frames;
  };
  // Ten frames need 10 * 122 + 9 * 2 = 1,238 ms, so 1,237 yields nine; eleven would need 1,362,
  // over the 1,275 ceiling. A budget of 0 selects that ceiling, whereas 1 is a real budget too
  // small for a frame.
  const Case cases[] = {
      {990, kSf7At500, 94, 8},  // 8 frames take exactly 990 ms
      {989, kSf7At500, 94, 7},    {1'237, kSf7At500, 94, 9},    {1'274, kSf7At500, 94, 10},
      {1'275, kSf7At500, 94, 10}, {100'000, kSf7At500, 94, 10},  // held at 1,275 ms
      {0, kSf7At500, 94, 10},                                    // none given: 1,275 ms
      {5'000, kSf5At500, 94, 12},                                // never more than twelve
      {416, kSf7At125, 24, 1},    {415, kSf7At125, 24, 0},       // not even one frame
      {0, kSf7At125, 24, 3},      {1, kSf7At125, 24, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_that_fits(c.budget, c.step, 5, c.preamble), c.frames)
        << c.budget << " ms at SF" << int(c.step.sf) << " " << c.step.bandwidth << " Hz";
  }
}
