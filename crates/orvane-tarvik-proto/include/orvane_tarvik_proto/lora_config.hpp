#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_tarvik_proto {

// One LoRa interface's settings.
struct LoRaConfig {
  static constexpr std::size_t kStoredLen = 16;

  std::uint32_t frequency = 869'475'000;  // Hz
  std::uint32_t bandwidth = 125'000;      // Hz
  std::uint16_t duty_permille = 0;        // 0: the band plan's figure
  std::uint8_t spreading_factor = 7;
  std::uint8_t coding_rate = 5;  // denominator
  std::int8_t tx_power = 14;     // dBm
  std::uint8_t option = 0;       // 0..6
  std::int8_t antenna_gain = 0;  // tenths of a dB
  // Bits 7, 6 and 5 of the stored option byte.
  bool multi_sf = false;
  bool rx_boost = false;
  bool rx_boost_auto = false;  // rx_boost follows the battery

  // Transmit power and antenna gain as the band plan weighs them, in
  // tenths of a dBm.
  std::int16_t radiated_ddbm() const { return static_cast<std::int16_t>(tx_power * 10 + antenna_gain); }

  // Every field within its range.
  bool validate() const;

  void encode(std::span<std::uint8_t, kStoredLen> out) const;
  // The stored form with version 1 and exactly 16 bytes; the ranges are the
  // caller's to check with validate().
  static std::optional<LoRaConfig> decode(std::span<const std::uint8_t> in);

  friend bool operator==(const LoRaConfig&, const LoRaConfig&) = default;
};

}  // namespace orvane_tarvik_proto
