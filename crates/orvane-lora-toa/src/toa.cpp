/*
 * Turns a frame's length and radio settings into its airtime. tarvik_frame_ms picks the preamble
 * with preamble_symbols and the optimisation with ldro_for, then hands both to frame_ms, which
 * counts the frame in quarter symbols and converts to time once at the end. Unusable settings come
 * back as 0, while absurd lengths stick at the largest time.
 */
#include "orvane_lora_toa/toa.hpp"

#include <algorithm>
#include <limits>

#include "orvane_core/sat.hpp"

namespace orvane_lora_toa {

namespace {

constexpr std::uint16_t kMinPreamble = 18;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::uint16_t preamble_symbols(std::uint32_t bandwidth_hz, std::uint8_t sf, std::uint8_t cr) {
  if (sf > 31) return kMinPreamble;
  const std::uint64_t b = bandwidth_hz == 0 ? 1 : bandwidth_hz;
  const std::uint64_t scaled = std::uint64_t{1'000'000} << sf;
  // A symbol under 1 µs would truncate to 0 and become a zero divisor below.
  if (scaled < b) return kMinPreamble;
  const std::uint64_t symbol_us = scaled / b;
  const std::uint64_t c = cr < 6 ? 5 : cr;
  // SF7, 125 kHz, 4/5: 28,000,000 / (1024 * 5) = 5468 bit/s, so 24 ms is wanted and 24 symbols
  // result.
  const std::uint64_t bit_rate = std::uint64_t{sf} * 4'000'000 / (symbol_us * c);
  const std::uint64_t target_us = bit_rate <= 30'000 ? 24'000 : 6'000;
  if (target_us < symbol_us) return kMinPreamble;
  // At most 24,000 symbols (a 1 µs symbol), so the narrowing is exact.
  const auto n = static_cast<std::uint16_t>(ceil_div(target_us, symbol_us));
  return std::max(n, kMinPreamble);
}

bool ldro_for(std::uint8_t sf, std::uint32_t bandwidth_hz) {
  if (bandwidth_hz == 0 || sf >= 32) return false;
  std::uint64_t k = bandwidth_hz / 1000;
  if (k < 2) k = 1;
  // SF11 at 125 kHz gives 2048 / 125 = 16, off; SF12 gives 32, on.
  return (std::uint64_t{1} << sf) / k >= 17;
}

std::uint32_t frame_ms(std::uint64_t len, std::uint8_t sf, std::uint32_t bandwidth_hz, std::uint8_t cr,
                       std::uint16_t preamble, bool crc, bool ldro) {
  using orvane_core::sat_add;
  using orvane_core::sat_mul;
  if (sf < 1 || sf > 31 || bandwidth_hz == 0) return 0;
  if (ldro && sf <= 2) return 0;
  const std::uint64_t bits_per_symbol = 4 * (std::uint64_t{sf} - (ldro ? 2 : 0));

  // Saturating throughout: a length no frame can have must still answer the
  // largest time, never a wrapped small one.
  const std::uint64_t plus = 20 + (crc ? 16 : 0) + (sf >= 7 ? 8 : 0);
  const std::uint64_t bits = sat_add(sat_mul<std::uint64_t>(len, 8), plus);
  // Stops at 0 for short frames at high SF: an empty SF12 frame has 44 bits against 48.
  const std::uint64_t n = orvane_core::sat_sub<std::uint64_t>(bits, 4 * std::uint64_t{sf});
  // 11 bytes at SF7 leave 104 bits; 104 / 28 rounds up to 4 blocks, 20 symbols at 4/5.
  const std::uint64_t payload_symbols = sat_mul<std::uint64_t>(ceil_div(n, bits_per_symbol), cr);
  // Quarter symbols: preamble, 4.25 symbols of sync word, payload; SF5 and
  // SF6 need two more preamble symbols.
  std::uint64_t quarters = sat_add<std::uint64_t>(
      sat_mul<std::uint64_t>(sat_add<std::uint64_t>(preamble, payload_symbols), 4), 49);
  if (sf < 7) quarters = sat_add<std::uint64_t>(quarters, 8);

  const std::uint64_t scaled = std::uint64_t{1'000'000} << sf;
  std::uint64_t product = 0;
  std::uint32_t us = std::numeric_limits<std::uint32_t>::max();
  // On overflow us keeps its maximum, which rounds up to 4,294,968 ms.
  if (!__builtin_mul_overflow(scaled, quarters, &product)) {
    us = orvane_core::sat_cast<std::uint32_t>(product / (4 * std::uint64_t{bandwidth_hz}));
  }
  return static_cast<std::uint32_t>(ceil_div(us, 1000));
}

std::uint32_t tarvik_frame_ms(std::uint64_t len, std::uint8_t sf, std::uint32_t bandwidth_hz,
                              std::uint8_t cr) {
  if (sf > 31 || sf == 0 || bandwidth_hz == 0) return 0;
  return frame_ms(len, sf, bandwidth_hz, cr, preamble_symbols(bandwidth_hz, sf, cr), true,
                  ldro_for(sf, bandwidth_hz));
}

}  // namespace orvane_lora_toa
