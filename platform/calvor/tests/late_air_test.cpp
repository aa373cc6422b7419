// Frames a station learns of late, as when its process was off the
// processor while they were on the air: the chip takes them as it would have
// had they come on time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "air.hpp"
#include "calvor/sim.hpp"
#include "chip.hpp"
#include "chip_spi.hpp"
#include "radio.hpp"

namespace {

using calvor::Outcome;

struct StillClock final : calvor::Clock {
  std::int64_t t = 0;
  std::int64_t now_us() const override { return t; }
};

struct Outcomes final : calvor::ChipPort {
  std::vector<std::pair<std::uint32_t, Outcome>> got;
  void transmit(const calvor::Air&) override {}
  void cut(const calvor::Air&, std::int64_t) override {}
  void reception(std::int64_t, const calvor::Air& air, Outcome outcome, double, double) override {
    got.emplace_back(air.seq, outcome);
  }
};

}  // namespace

TEST(LateAir, TwoFramesBackToBackLearntOfAfterBothEndedAreBothTaken) {
  const calvor::testing::LoRa lora;
  const std::int64_t air_us =
      calvor::lora_airtime_us(10, lora.sf, lora.bw, lora.cr, lora.ldro, lora.preamble, false, true);
  constexpr std::int64_t kLate = 50'000;
  StillClock clock;
  Outcomes port;
  calvor::ChipOptions options;
  // Shorter than the lateness: the host's grace runs from when it could know.
  options.host_grace_us = 40'000;
  calvor::Chip chip(clock, port, 2, options);
  calvor::testing::ChipSpi host{chip};
  calvor::testing::setup(host, lora);
  calvor::testing::listen(host);

  std::vector<calvor::Air> frames;
  for (std::uint32_t seq = 1; seq <= 2; ++seq) {
    calvor::Air a;
    a.sender = 1;
    a.seq = seq;
    a.start_us = seq == 1 ? 100'000 : 100'000 + air_us + 400;
    a.freq_hz = lora.freq_hz;
    a.bw_code = lora.bw;
    a.sf = lora.sf;
    a.cr = lora.cr;
    a.preamble = lora.preamble;
    a.len = 10;
    const auto bytes = calvor::testing::payload(10, static_cast<std::uint8_t>(seq));
    std::copy(bytes.begin(), bytes.end(), a.payload.begin());
    frames.push_back(a);
  }
  clock.t = frames[1].start_us + air_us + kLate;
  for (const auto& a : frames) chip.hear(a, -80.0, a.start_us);

  EXPECT_EQ(port.got,
            (std::vector<std::pair<std::uint32_t, Outcome>>{{1, Outcome::Decoded}, {2, Outcome::Decoded}}));
  // Both reach the host, in order.
  for (std::uint8_t seq = 1; seq <= 2; ++seq) {
    ASSERT_NE(calvor::testing::irq(host) & calvor::irq::RxDone, 0) << int{seq};
    calvor::testing::clear(host);
    EXPECT_EQ(calvor::testing::read_frame(host), calvor::testing::payload(10, seq));
  }
}
