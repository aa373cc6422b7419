/*
 * Computes how long frames and bursts stay on air, and from that how many full frames fit a time
 * limit.
 */
#include "orvane_supe/airtime.hpp"

#include "orvane_core/sat.hpp"
#include "orvane_lora_toa/toa.hpp"

namespace orvane_supe::airtime {

namespace {
constexpr std::uint32_t kGapMs = 2;
constexpr std::uint64_t kBurstFrameLen = 255;
}  // namespace

std::uint32_t frame_ms(std::uint64_t len, const RateStep& step, std::uint8_t cr, std::uint16_t preamble,
                       bool crc) {
  return orvane_lora_toa::frame_ms(len, step.sf, step.bandwidth, cr, preamble, crc, step.ldro);
}

std::uint32_t burst_ms(std::uint8_t n, const RateStep& step, std::uint8_t cr, std::uint16_t preamble) {
  using orvane_core::sat_add;
  using orvane_core::sat_mul;
  if (n == 0) return 0;
  // Counts full 255-byte frames with a 2 ms gap between neighbours: three frames of 300 ms take
  // 904 ms.
  const std::uint32_t frames = sat_mul<std::uint32_t>(n, frame_ms(kBurstFrameLen, step, cr, preamble, true));
  return sat_add<std::uint32_t>(frames, kGapMs * (n - 1u));
}

std::uint8_t count_that_fits(std::uint32_t budget_ms, const RateStep& step, std::uint8_t cr,
                             std::uint16_t preamble) {
  // A budget of 0 means no limit of its own, so only kBurstCapMs holds. With a cap of 1,000 ms and
  // 300 ms frames, four need 1,206 ms and the answer is 3; it is 0 when one frame is too long.
  const std::uint32_t cap = budget_ms >= 1 && budget_ms < kBurstCapMs ? budget_ms : kBurstCapMs;
  for (std::uint8_t n = 1; n <= kMaxBurstFrames; ++n) {
    if (burst_ms(n, step, cr, preamble) > cap) return static_cast<std::uint8_t>(n - 1);
  }
  return kMaxBurstFrames;
}

}  // namespace orvane_supe::airtime
