#pragma once

// Time on air of a LoRa frame, after the SX126x modem's formula, in whole
// milliseconds rounded up. Everything that budgets, schedules or times out on
// airtime asks these functions, so every part of the node agrees on it.
// Integer arithmetic only; no state.

#include <cstdint>

namespace orvane_lora_toa {

// Preamble length in symbols by this system's rule: long enough to cover
// about 24 ms on slow settings and 6 ms on fast ones, never below 18 symbols.
std::uint16_t preamble_symbols(std::uint32_t bandwidth_hz, std::uint8_t sf, std::uint8_t cr);

// Low-data-rate optimisation as this system runs it: on when a symbol lasts
// 17 ms or more by the coarse kHz rule (so SF11 at 125 kHz runs without it).
bool ldro_for(std::uint8_t sf, std::uint32_t bandwidth_hz);

// One explicit-header frame of `len` payload bytes with the given preamble,
// payload CRC and low-data-rate optimisation. 0 when the SF is not 1..31, the
// bandwidth is 0 or the optimisation leaves no bits per symbol.
std::uint32_t frame_ms(std::uint64_t len, std::uint8_t sf, std::uint32_t bandwidth_hz, std::uint8_t cr,
                       std::uint16_t preamble, bool crc, bool ldro);

// A frame of this system's radio framing: preamble by the rule above, CRC on,
// low-data-rate optimisation by `ldro_for`. `cr` is the denominator of 4/cr.
std::uint32_t tarvik_frame_ms(std::uint64_t len, std::uint8_t sf, std::uint32_t bandwidth_hz,
                              std::uint8_t cr);

}  // namespace orvane_lora_toa
