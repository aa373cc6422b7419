#pragma once

// The heard log as it crosses the host link (CMD_HEARD_LOG): the summary and
// one reception per request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_tarvik_proto/records.hpp"

namespace orvane_tarvik_proto {

inline constexpr std::uint16_t HEARD_LOG_CAPACITY = 128;

// Packet types of a reception.
inline constexpr std::uint8_t HEARD_KIND_DATA = 0;
inline constexpr std::uint8_t HEARD_KIND_ANNOUNCE = 1;
inline constexpr std::uint8_t HEARD_KIND_LINK_REQUEST = 2;
inline constexpr std::uint8_t HEARD_KIND_PROOF = 3;

// One reception from the node's heard ring.
struct HeardLogEntry {
  static constexpr std::size_t kWireLen = 43;

  Hash16 destination{};
  std::int16_t rssi = 0;    // half-dBm, as the radio reported it
  std::int16_t snr = 0;     // quarter-dB
  std::uint32_t age_s = 0;  // seconds before the node answered
  std::uint8_t hops = 0;    // as received plus one
  std::uint8_t iface = 0;
  std::uint8_t kind = 0;  // HEARD_KIND_*; other values pass through
  Hash16 identity{};      // of the announcing node; all zero when none is known

  bool has_identity() const;
  void encode(std::span<std::uint8_t, kWireLen> out) const;
  // Reads the first 43 bytes; a longer reply carries nothing more for us.
  static std::optional<HeardLogEntry> decode(std::span<const std::uint8_t> in);

  bool operator==(const HeardLogEntry&) const = default;
};

// The answer to an empty request, and to a clear.
struct HeardLogSummary {
  static constexpr std::size_t kWireLen = 6;

  std::uint16_t stored = 0;
  std::uint16_t dropped = 0;  // overwritten because the ring wrapped
  std::uint16_t capacity = HEARD_LOG_CAPACITY;

  void encode(std::span<std::uint8_t, kWireLen> out) const;
  static std::optional<HeardLogSummary> decode(std::span<const std::uint8_t> in);

  bool operator==(const HeardLogSummary&) const = default;
};

}  // namespace orvane_tarvik_proto
