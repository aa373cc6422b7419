#pragma once

// The channel sweep and the channel-activity census of CMD_RADIO_OPT. Unlike
// the rest of the host link, every number of the sweep is little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_tarvik_proto {

// Status byte of a sweep or census reply: 0 done, else the radio's error + 1.
inline constexpr std::uint8_t SENSE_DONE = 0;
inline constexpr std::uint8_t SENSE_UNSUPPORTED = 1;  // no level reading / no CAD
inline constexpr std::uint8_t SENSE_BUSY = 2;
inline constexpr std::uint8_t SENSE_OUT_OF_RANGE = 3;  // sweep: the radio does not tune there

struct SweepRequest {
  static constexpr std::uint8_t kOption = RADIO_OPT_SWEEP;
  static constexpr std::size_t kWireLen = 11;
  static constexpr std::uint8_t kMaxPoints = 64;
  static constexpr std::uint8_t kMaxSamples = 32;
  // (samples + 4) × points may not exceed this.
  static constexpr std::uint32_t kWorkMax = 2000;

  std::uint32_t start_hz = 0;
  std::uint32_t step_hz = 0;
  std::uint8_t points = 0;
  std::uint8_t samples = 0;

  void encode(std::span<std::uint8_t, kWireLen> out) const;
};

// One measured channel; levels in tenths of a dBm.
struct SweepPoint {
  static constexpr std::size_t kWireLen = 7;

  std::int16_t lowest = 0;
  std::int16_t highest = 0;
  std::int16_t mean = 0;
  std::uint8_t samples = 0;  // 0: no reading

  void encode(std::span<std::uint8_t, kWireLen> out) const;
  static std::optional<SweepPoint> decode(std::span<const std::uint8_t> in);

  bool operator==(const SweepPoint&) const = default;
};

// The head of a sweep or census reply: option, status, count.
inline constexpr std::size_t SENSE_REPLY_HEAD = 3;

struct CensusRequest {
  static constexpr std::uint8_t kOption = RADIO_OPT_CENSUS;
  static constexpr std::uint8_t kMaxTries = 8;
  static constexpr std::size_t kMaxPairs = 6;
};

}  // namespace orvane_tarvik_proto
