#pragma once

// Airtime of rendezvous frames and bursts. Same formula as the plain radio
// framing, but the caller gives the preamble, the CRC and (through the step)
// the low-data-rate optimisation, because meetings run at ladder steps.

#include <cstdint>

#include "orvane_supe/rate_step.hpp"

namespace orvane_supe::airtime {

// Frames in one burst at the most.
inline constexpr std::uint8_t kMaxBurstFrames = 12;
// Budget used when none (0) or a larger one is given.
inline constexpr std::uint32_t kBurstCapMs = 1'275;

// One frame of `len` bytes; 0 unless the SF is 1..31 and the bandwidth not 0.
std::uint32_t frame_ms(std::uint64_t len, const RateStep& step, std::uint8_t cr, std::uint16_t preamble,
                       bool crc);

// n frames of 255 bytes with CRC, 2 ms apart; saturating.
std::uint32_t burst_ms(std::uint8_t n, const RateStep& step, std::uint8_t cr, std::uint16_t preamble);

// The largest frame count 0..12 whose burst fits the budget.
std::uint8_t count_that_fits(std::uint32_t budget_ms, const RateStep& step, std::uint8_t cr,
                             std::uint16_t preamble);

}  // namespace orvane_supe::airtime
