#include <gtest/gtest.h>

#include <cstdint>

#include "orvane_lora_toa/toa.hpp"

using namespace orvane_lora_toa;

namespace {

struct ToaCase {
  std::uint64_t len;
  std::uint8_t sf;
  std::uint32_t bw;
  std::uint8_t cr;
  std::uint32_t ms;
};

}  // namespace

TEST(TarvikFrameMs, KnownFrames) {
  const ToaCase cases[] = {
      {11, 7, 125'000, 5, 58},
      {10, 7, 125'000, 5, 58},
      {255, 7, 125'000, 5, 416},
      {11, 9, 125'000, 5, 186},
      {11, 12, 125'000, 5, 1'483},
      {10, 12, 125'000, 5, 1'319},
      {11, 7, 500'000, 5, 33},
      // SF11 at 125 kHz runs without low-data-rate optimisation here.
      {11, 11, 125'000, 5, 660},
      // Header, CRC and preamble are on the air even without payload.
      {0, 7, 125'000, 5, 43},
      {255, 12, 125'000, 5, 9'348},
      {255, 5, 500'000, 5, 40},
      {1, 5, 500'000, 8, 8},
      // SF5 and SF6 carry two more preamble symbols.
      {10, 6, 125'000, 5, 42},
      {100, 5, 500'000, 5, 21},
      {255, 12, 7'810, 8, 229'843},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvik_frame_ms(c.len, c.sf, c.bw, c.cr), c.ms)
        << c.len << " bytes SF" << int(c.sf) << " " << c.bw << " Hz CR4/" << int(c.cr);
  }
}

TEST(TarvikFrameMs, NoTimeWithoutARate) {
  EXPECT_EQ(tarvik_frame_ms(10, 0, 125'000, 5), 0u);
  EXPECT_EQ(tarvik_frame_ms(10, 7, 0, 5), 0u);
  EXPECT_EQ(tarvik_frame_ms(10, 32, 125'000, 5), 0u);
}

TEST(TarvikFrameMs, ExactMillisecondsAreNotRoundedUp) {
  // SF7 at 32 kHz: a quarter symbol is exactly 1 ms. 10 bytes take 18
  // preamble symbols and 20 payload symbols: 201 quarter symbols, 201 ms.
  EXPECT_EQ(tarvik_frame_ms(10, 7, 32'000, 5), 201u);
}

TEST(TarvikFrameMs, ImpossibleLengthsSaturate) {
  // Never a wrapped, small time for a frame that cannot exist.
  EXPECT_EQ(tarvik_frame_ms(std::uint64_t{1} << 40, 7, 125'000, 5), 4'294'968u);
  EXPECT_EQ(tarvik_frame_ms(~std::uint64_t{0}, 12, 7'810, 8), 4'294'968u);
  EXPECT_EQ(tarvik_frame_ms(std::uint64_t{1} << 40, 31, 1, 8), 4'294'968u);
}

TEST(PreambleSymbols, Rule) {
  struct Case {
    std::uint32_t bw;
    std::uint8_t sf;
    std::uint8_t cr;
    std::uint16_t symbols;
  };
  const Case cases[] = {
      {125'000, 7, 5, 24},  {500'000, 7, 5, 94},  {500'000, 5, 5, 94},
      {125'000, 8, 5, 18},  {125'000, 12, 8, 18}, {500'000, 6, 5, 47},  // fast: 6 ms of preamble
      {500'000, 6, 8, 188},                                             // CR 4/8 halves the bit rate: 24 ms
      {500'000, 6, 4, 47},                                              // CR below 6 counts as 4/5
      {0, 7, 5, 18},        {125'000, 32, 5, 18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preamble_symbols(c.bw, c.sf, c.cr), c.symbols)
        << c.bw << " Hz SF" << int(c.sf) << " CR4/" << int(c.cr);
  }
}

TEST(LdroFor, CoarseKilohertzRule) {
  struct Case {
    std::uint8_t sf;
    std::uint32_t bw;
    bool on;
  };
  const Case cases[] = {
      {11, 125'000, false}, {12, 125'000, true}, {11, 62'500, true}, {10, 62'500, false},
      {12, 250'000, false}, {7, 1'500, true},    {7, 0, false},      {32, 125'000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ldro_for(c.sf, c.bw), c.on) << "SF" << int(c.sf) << " " << c.bw << " Hz";
  }
}

TEST(FrameMs, CrcAndOptimisationAreTheCallersChoice) {
  // The same frame as tarvik_frame_ms when given the same choices.
  EXPECT_EQ(frame_ms(255, 7, 125'000, 5, 24, true, false), 416u);
  // 9 bytes without CRC at the calling rate.
  EXPECT_EQ(frame_ms(9, 7, 125'000, 5, 24, false, false), 53u);
  // SF11 at 125 kHz with the optimisation a ladder step may ask for.
  EXPECT_GT(frame_ms(255, 11, 125'000, 5, 18, true, true), frame_ms(255, 11, 125'000, 5, 18, true, false));
  // An optimisation that leaves no bits per symbol has no time on air.
  EXPECT_EQ(frame_ms(10, 2, 125'000, 5, 18, true, true), 0u);
  EXPECT_EQ(frame_ms(10, 0, 125'000, 5, 18, true, false), 0u);
  EXPECT_EQ(frame_ms(10, 7, 0, 5, 18, true, false), 0u);
}
