#pragma once

// The relay rule block of CMD_RELAY_RULES.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_tarvik_proto {

// A rule byte of 255 leaves the choice to the interface's default.
inline constexpr std::uint8_t RELAY_DEFAULT = 255;
// A window cap of 0 stands for this.
inline constexpr std::uint32_t RELAY_WINDOW_CAP_DEFAULT_MS = 10'000;

// Hold codes as the wire carries them. The engine numbers the middle two the
// other way round (1 news, 2 unknown); convert with the functions below.
inline constexpr std::uint8_t RELAY_HOLD_DROP = 0;
inline constexpr std::uint8_t RELAY_HOLD_UNKNOWN = 1;
inline constexpr std::uint8_t RELAY_HOLD_NEWS = 2;
inline constexpr std::uint8_t RELAY_HOLD_ALL = 3;

std::uint8_t hold_wire_to_engine(std::uint8_t wire);
std::uint8_t hold_engine_to_wire(std::uint8_t engine);

struct RelayRules {
  static constexpr std::size_t kWireLen = 8;

  std::uint8_t hold = RELAY_DEFAULT;        // wire code
  std::uint8_t stand_down = RELAY_DEFAULT;  // 0 canon, 1 siblings, 2 close siblings, 3 sparing news
  std::uint8_t rediscover = RELAY_DEFAULT;  // 0 canon, 1 second failure, 2 never
  std::uint8_t answer = RELAY_DEFAULT;      // 0 canon, 1 one is enough, 2 nearest first
  std::uint32_t window_cap_ms = 0;          // 0: RELAY_WINDOW_CAP_DEFAULT_MS

  // Every byte within its field's range, or RELAY_DEFAULT.
  bool valid() const;
  void encode(std::span<std::uint8_t, kWireLen> out) const;
  // The first 8 bytes, taken as they are: the range check is valid()'s.
  static std::optional<RelayRules> decode(std::span<const std::uint8_t> in);

  bool operator==(const RelayRules&) const = default;
};

}  // namespace orvane_tarvik_proto
