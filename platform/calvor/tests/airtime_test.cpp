// Time on air after the datasheet formula, checked against the figures the
// node's own time-on-air code is specified with, and the moments inside a
// frame.

#include <gtest/gtest.h>

#include <string>

#include "airtime.hpp"
#include "calvor/sim.hpp"

namespace {

struct ToaCase {
  std::uint8_t len;
  std::uint8_t sf;
  std::uint8_t bw;
  bool ldro;
  std::uint16_t preamble;
  std::int64_t ms;  // ceiling
};

class Airtime : public ::testing::TestWithParam<ToaCase> {};

TEST_P(Airtime, MatchesWholeMilliseconds) {
  const auto& c = GetParam();
  std::int64_t us = calvor::lora_airtime_us(c.len, c.sf, c.bw, 5, c.ldro, c.preamble, false, true);
  EXPECT_EQ((us + 999) / 1000, c.ms);
}

INSTANTIATE_TEST_SUITE_P(Datasheet, Airtime,
                         ::testing::Values(ToaCase{10, 7, 0x04, false, 24, 58},  // 57,600 us
                                           ToaCase{255, 7, 0x04, false, 24, 416},
                                           ToaCase{10, 12, 0x04, true, 18, 1319},
                                           ToaCase{0, 7, 0x04, false, 24, 43},
                                           ToaCase{10, 5, 0x06, false, 94, 9},
                                           ToaCase{255, 11, 0x04, false, 18, 4346}),
                         [](const auto& info) {
                           const ToaCase& c = info.param;
                           return "Len" + std::to_string(c.len) + "Sf" + std::to_string(c.sf) + "Bw" +
                                  std::to_string(c.bw) + "Preamble" + std::to_string(c.preamble) +
                                  (c.ldro ? "Ldro" : "");
                         });

TEST(Airtime, ExactFigures) {
  EXPECT_EQ(calvor::lora_airtime_us(10, 7, 0x04, 5, false, 24, false, true), 57'600);
  // Implicit header and no CRC save payload symbols.
  EXPECT_LT(calvor::lora_airtime_us(10, 7, 0x04, 5, false, 24, true, false),
            calvor::lora_airtime_us(10, 7, 0x04, 5, false, 24, false, true));
  // 7.8 kHz is 7812.5 Hz on the chip: one SF7 symbol lasts 16,384 us.
  EXPECT_EQ(calvor::quarters_us(4, 7, 0x00), 16'384);
}

TEST(Airtime, MilestonesOfAFrame) {
  calvor::Air air;
  air.sf = 7;
  air.bw_code = 0x04;
  air.preamble = 24;
  air.len = 10;
  auto m = calvor::milestones(air);
  // One SF7 symbol at 125 kHz lasts 1,024 us.
  EXPECT_EQ(m.detect, 4 * 1024);
  EXPECT_EQ(m.preamble, 24 * 1024);
  EXPECT_EQ(m.sync, 24 * 1024 + 4352);  // 4.25 symbols
  EXPECT_EQ(m.header, m.sync + 8 * 1024);
  EXPECT_EQ(m.end, 57'600);
  air.sf = 6;
  air.bw_code = 0x06;
  m = calvor::milestones(air);
  EXPECT_EQ(m.sync - m.preamble, 6 * 128 + 32);  // SF6 carries 6.25 symbols
}

}  // namespace
