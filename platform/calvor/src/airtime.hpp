#pragma once

// LoRa time on air after the SX126x datasheet, in whole microseconds, and
// the moments inside a frame at which a receiver learns something.

#include <cstdint>
#include <optional>

#include "air.hpp"

namespace calvor {

// Exact bandwidth of a SetModulationParams code in millihertz (7.8 kHz is
// 7812.5 Hz on the chip), none for an unknown code.
std::optional<std::uint64_t> bandwidth_mhz(std::uint8_t code);
// The nominal bandwidth in Hz as it is named (7,810 for 7.8 kHz).
std::uint32_t bandwidth_hz(std::uint8_t code);

// Duration of q quarter symbols.
std::int64_t quarters_us(std::uint64_t q, std::uint8_t sf, std::uint8_t bw_code);

// Quarter symbols of the preamble, sync word and start-of-frame delimiter.
std::uint64_t sync_quarters(std::uint16_t preamble, std::uint8_t sf);
// Quarter symbols of the whole frame.
std::uint64_t frame_quarters(std::uint8_t len, std::uint8_t sf, std::uint8_t cr, bool ldro,
                             std::uint16_t preamble, bool implicit_header, bool crc_on);

std::int64_t airtime_us(const Air& air);

// Offsets from the frame's start.
struct Milestones {
  std::int64_t detect;    // a receiver has seen enough preamble to lock
  std::int64_t preamble;  // the programmed preamble symbols are over
  std::int64_t sync;      // sync word and delimiter are over
  std::int64_t header;    // the explicit header has been read
  std::int64_t end;       // the frame is over
};
Milestones milestones(const Air& air);

// Symbols a receiver needs to lock onto a preamble.
inline constexpr std::uint16_t kDetectSymbols = 4;

}  // namespace calvor
