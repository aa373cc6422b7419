/*
 * Lists the rate steps reachable from a starting SF and bandwidth, then picks the highest one a
 * measured SNR supports. Building trades SF against bandwidth doublings and stores the results in
 * order of total change, with the starting step at index 0. The SNR choice walks that list and
 * corrects for each step's bandwidth before comparing with the floor for its SF.
 */
#include "orvane_supe/ladder.hpp"

#include <algorithm>
#include <limits>

#include "orvane_lora_toa/toa.hpp"

namespace orvane_supe::ladder {

bool step_ldro(std::uint8_t sf, std::uint32_t bandwidth) { return orvane_lora_toa::ldro_for(sf, bandwidth); }

Ladder Ladder::build_versioned(std::uint8_t version, std::uint8_t our_family, std::uint8_t their_family,
                               std::uint8_t sf, std::uint32_t bandwidth, std::uint32_t widest) {
  if (their_family == kFamilyUnknown) their_family = our_family;
  Ladder l;
  l.steps_[0] = RateStep{bandwidth, sf, step_ldro(sf, bandwidth)};
  l.count_ = 1;

  int doublings = 0;
  // With a zero bandwidth the loop would never end; the 64-bit b keeps b * 2 from wrapping.
  if (version != 0 && bandwidth != 0) {
    for (std::uint64_t b = bandwidth; b * 2 <= widest; b *= 2) ++doublings;
  }
  const int lowest_sf = (our_family == 1 || their_family == 1) ? 7 : 5;
  // Level i spends i moves, each one SF down or one bandwidth doubling. SF 7 at 125,000 with
  // widest 500,000 has two doublings and so 4 levels; level 1 tries SF 6 at 125,000, then SF 7 at
  // 250,000.
  const int levels = int{sf} + doublings - 5;
  for (int i = 1; i <= levels && l.count_ < kMaxSteps; ++i) {
    for (int j = 0; j <= std::min(i, doublings) && l.count_ < kMaxSteps; ++j) {
      const int s = int{sf} - i + j;
      const std::uint64_t bw = std::uint64_t{bandwidth} << j;
      if (s < 5 || s > 12 || s < lowest_sf || bw > widest) continue;
      const auto b = static_cast<std::uint32_t>(bw);
      const auto f = static_cast<std::uint8_t>(s);
      l.steps_[l.count_++] = RateStep{b, f, step_ldro(f, b)};
    }
  }
  return l;
}

std::int16_t bandwidth_penalty_deci(std::uint32_t step_bw, std::uint32_t reference_bw) {
  if (step_bw == reference_bw || step_bw == 0 || reference_bw == 0) return 0;
  std::uint64_t narrow = std::min(step_bw, reference_bw);
  const std::uint64_t wide = std::max(step_bw, reference_bw);
  int k = 0;
  while (narrow < wide) {
    narrow *= 2;
    ++k;
  }
  // k is at least 1 here, since equal widths returned earlier. 125,000 against 500,000 takes two
  // doublings: (301 + 306) / 10 = 60 tenths of a dB.
  const auto g = static_cast<std::int16_t>((301 * (k - 1) + 306) / 10);
  return step_bw > reference_bw ? g : static_cast<std::int16_t>(-g);
}

std::uint8_t Ladder::top_reachable(std::int16_t snr_deci, std::uint32_t reference_bw) const {
  if (count_ < 2 || reference_bw == 0) return 0;
  std::uint8_t best = 0;
  for (std::uint8_t i = 1; i < count_; ++i) {
    const RateStep& s = steps_[i];
    if (s.bandwidth == 0) continue;
    const std::int32_t e = std::clamp<std::int32_t>(
        std::int32_t{snr_deci} - bandwidth_penalty_deci(s.bandwidth, reference_bw),
        std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
    // A later step that passes wins even if an earlier one failed; with no pass the result stays
    // 0, the starting step.
    if (e >= snr_floor_deci(s.sf)) best = i;
  }
  return best;
}

// Returns 100 * log10(x), rounded, with 0 taken as 1: 2 gives 30 and 1000 gives 300. Each squaring
// of the mantissa yields the next fraction bit of log2.
std::int16_t log10_deci_x10(std::uint32_t x) {
  if (x == 0) x = 1;
  const int s = 31 - __builtin_clz(x);
  std::uint64_t m = (std::uint64_t{x} << 16) >> s;  // [1, 2) with 16 fraction bits
  std::uint64_t fraction = 0;
  for (int bit = 15; bit >= 0; --bit) {
    m *= m;
    if (m >= (std::uint64_t{1} << 33)) {
      fraction |= std::uint64_t{1} << bit;
      m >>= 17;
    } else {
      m >>= 16;
    }
  }
  const std::uint64_t log2_q16 = (std::uint64_t(s) << 16) + fraction;
  return static_cast<std::int16_t>((log2_q16 * 1'972'830 + (std::uint64_t{1} << 31)) >> 32);
}

}  // namespace orvane_supe::ladder
