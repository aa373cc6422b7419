// The interface over a scripted chip whose commands fail on the bus: what it
// claims about the radio afterwards, how it recovers, and what it logs.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_node/radio_phy.hpp"
#include "script_chip.hpp"

using namespace script;
using orvane_node::CadPair;
using orvane_node::ParamId;
using orvane_node::RadioError;
using orvane_node::RadioParam;
using orvane_node::SweepPoint;
using orvane_node::SweepSpec;

namespace {

// Drives the interface over a scripted chip on which chosen opcodes fail, and checks that it stops
// claiming to receive and recovers once the chip answers again. A test names the opcodes in
// rig.chip->failing, makes a call, then reads the receiving state, the command counts and, in some
// tests, the captured log. Recovery follows one pattern: empty failing, usually clear the command
// record, and make the next pass, so that the counts belong to that pass alone.
constexpr std::uint8_t kSetPacketParams = 0x8C;
constexpr std::uint8_t kClearIrq = 0x02;
constexpr std::uint8_t kSetRx = 0x82;
constexpr std::uint8_t kSetRfFrequency = 0x86;
constexpr std::uint8_t kSetModulation = 0x8B;
const std::string kRestartFailed = "[lora] the chip did not restart receive — tried again at the next pass";

// Adds to the rig's nanosecond count, so the once-per-minute test can space its passes without
// sleeping.
void advance_s(Rig& rig, std::uint64_t s) { rig.delayed_ns += s * 1'000'000'000; }

}  // namespace

// Each opcode is one step of the restart, and failing any of them must give the same outcome.
// Capture and Rig live inside the loop so that one opcode's log and pending retry do not leak into
// the next.
TEST(ChipFailure, AReceiveRestartThatFailsIsNotReceivingAndIsTriedAgain) {
  for (const std::uint8_t op : {kSetPacketParams, kClearIrq, kSetRx}) {
    SCOPED_TRACE(op);
    Capture log;
    Rig rig;
    rig.chip->failing = {op};
    rig.iface->rx_window(500);
    EXPECT_FALSE(rig.iface->radio().receiving());
    EXPECT_EQ(rig.chip->count(kSetRx), 0u);
    EXPECT_EQ(log.lines, std::vector<std::string>{kRestartFailed});

    rig.chip->failing.clear();
    rig.chip->clear();
    rig.iface->rx_window(500);
    EXPECT_TRUE(rig.iface->radio().receiving());
    EXPECT_EQ(rig.chip->count(kSetRx), 1u);
  }
}

// A frame whose flags stay set would be read again at the next drain, so it may be taken only once
// the clear succeeds. The second drain after the recovery proves that it is not counted twice.
TEST(ChipFailure, AFrameWhoseFlagsCannotBeClearedIsTakenOnceWhenTheyCan) {
  Rig rig;
  rig.iface->rx_window(500);
  rig.chip->mode = 5;
  rig.chip->rx = {0x50, 1, 2, 3};
  rig.chip->irq = 0x0002;
  rig.chip->failing = {kClearIrq};
  rig.iface->drain_radio();
  EXPECT_EQ(rig.iface->counters().rx_frames, 0u);
  EXPECT_FALSE(rig.iface->rx_queued());

  rig.chip->failing.clear();
  rig.iface->drain_radio();
  rig.iface->drain_radio();
  EXPECT_EQ(rig.iface->counters().rx_frames, 1u);
  std::array<std::uint8_t, 512> buf{};
  EXPECT_EQ(rig.iface->poll_recv(buf).len, 3u);
  EXPECT_FALSE(rig.iface->rx_queued());
}

TEST(ChipFailure, ACensusAtSettingsNotTakenStopsAndTheRestoreIsGivenAgain) {
  Capture log;
  Rig rig;
  rig.iface->rx_window(500);
  const auto before = rig.iface->radio().settings();
  rig.chip->cad_flags = 0x0080;
  rig.chip->failing = {kSetModulation};
  std::array<CadPair, 6> pairs{};
  const auto r = rig.iface->cad_census(2, pairs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 3);
  EXPECT_EQ(rig.chip->count(0xC5), 0u);  // no detection ran
  // The way back failed too: the radio does not claim to receive.
  EXPECT_FALSE(rig.iface->radio().receiving());
  // settings() keeps giving the wanted values even though the chip did not take them, so
  // receiving() has to carry the failure.
  EXPECT_EQ(rig.iface->radio().settings(), before);
  EXPECT_EQ(log.lines, std::vector<std::string>{"[lora] the chip did not take 869475000 Hz SF7 BW125000 — "
                                                "given again at the next receive restart"});

  rig.chip->failing.clear();
  rig.chip->clear();
  rig.iface->rx_window(500);
  EXPECT_TRUE(rig.iface->radio().receiving());
  // The pending modulation is given again within the restart, and only once.
  EXPECT_EQ(rig.chip->count(kSetModulation), 1u);
  EXPECT_EQ(rig.chip->count(kSetRx), 1u);
}

TEST(ChipFailure, ASweepThatCannotTuneHasNoReadingsAndLeavesTheRadioNotReceiving) {
  Rig rig;
  rig.iface->rx_window(500);
  rig.chip->failing = {kSetRfFrequency};
  std::array<SweepPoint, 64> points{};
  // A non-zero start value, so the 0 expected below shows that the survey wrote the point.
  points[0].samples = 99;
  const auto r = rig.iface->survey(SweepSpec{868'000'000u, 100'000u, 2, 3}, points);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(points[0].samples, 0);
  EXPECT_EQ(points[1].samples, 0);
  EXPECT_EQ(rig.chip->count(0x15), 0u);  // no level was read
  EXPECT_FALSE(rig.iface->radio().receiving());
  // The sweep's 868 MHz must not replace the configured frequency.
  EXPECT_EQ(rig.iface->get_param(4).as_u32(), 869'475'000u);
}

TEST(ChipFailure, ASettingTheChipDidNotTakeIsABackendError) {
  Rig rig;
  rig.chip->failing = {kSetRfFrequency};
  const auto r = rig.iface->set_param(RadioParam::u32(ParamId::LoraFrequency, 868'100'000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RadioError::backend(-1));
  EXPECT_FALSE(rig.iface->radio().receiving());

  rig.chip->failing.clear();
  rig.chip->clear();
  rig.iface->rx_window(500);
  EXPECT_TRUE(rig.iface->radio().receiving());
  EXPECT_EQ(rig.chip->count(kSetRfFrequency), 1u);
}

TEST(ChipFailure, AChipThatFailsAtEveryPassIsToldOncePerMinute) {
  Capture log;
  Rig rig;
  rig.chip->failing = {kSetRx};
  for (int s = 0; s < 100; ++s) {
    rig.iface->rx_window(500);
    advance_s(rig, 1);
  }
  // Passes run at seconds 0 to 99. Second 0 is logged, seconds 1 to 59 make the 59 unlogged ones,
  // second 60 logs their sum and its own failure, and the rest stay silent.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           kRestartFailed,
                           "[lora] 59 more receive restarts failed unlogged",
                           kRestartFailed,
                       }));
}
