#pragma once

// The rate ladder: the steps two nodes can meet at, built the same way on
// both sides from the calling rate, and the fastest step an SNR supports.

#include <array>
#include <cstdint>

#include "orvane_supe/rate_step.hpp"

namespace orvane_supe::ladder {

inline constexpr std::uint8_t kMaxSteps = 15;
// A partner whose family is not known yet.
inline constexpr std::uint8_t kFamilyUnknown = 255;

class Ladder {
 public:
  // The lowest rung is the calling rate. A partner family of 255 counts as ours.
  static Ladder build_versioned(std::uint8_t version, std::uint8_t our_family, std::uint8_t their_family,
                                std::uint8_t sf, std::uint32_t bandwidth, std::uint32_t widest);

  // The highest step index whose SNR floor the measured SNR (tenths of a dB,
  // against the reference bandwidth) clears; 0 when none does.
  std::uint8_t top_reachable(std::int16_t snr_deci, std::uint32_t reference_bw) const;

  std::uint8_t count() const { return count_; }
  const RateStep& operator[](std::uint8_t i) const { return steps_[i]; }
  bool has(std::uint8_t i) const { return i < count_; }

 private:
  std::array<RateStep, kMaxSteps> steps_{};
  std::uint8_t count_ = 0;
};

// A step's low-data-rate optimisation: the radio's own rule, so that a
// step's airtime is what the configured radio spends.
bool step_ldro(std::uint8_t sf, std::uint32_t bandwidth);

// Tenths of a dB a step of bandwidth `step_bw` loses (negative: gains)
// against `reference_bw`: about 3 dB per doubling.
std::int16_t bandwidth_penalty_deci(std::uint32_t step_bw, std::uint32_t reference_bw);

// The SNR floor of an SF, tenths of a dB: +0.5 dB at SF5, -17 dB at SF12.
constexpr std::int32_t snr_floor_deci(std::uint8_t sf) { return 130 - 25 * std::int32_t{sf}; }

// The integer nearest to 100 x log10(x), x >= 1; integer only.
std::int16_t log10_deci_x10(std::uint32_t x);

}  // namespace orvane_supe::ladder
