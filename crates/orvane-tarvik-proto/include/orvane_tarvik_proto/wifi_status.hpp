#pragma once

// What a board reports of the upstream Wi-Fi network it joins
// (CMD_STA_STATE). A node without a station answers an empty reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane_tarvik_proto {

struct WifiStaStatus {
  static constexpr std::size_t kHeadLen = 17;
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::uint8_t kAssociated = 0x01;
  static constexpr std::uint8_t kLeaseHeld = 0x02;

  std::uint8_t flags = 0;
  std::array<std::uint8_t, 4> address{};  // network order
  std::array<std::uint8_t, 4> gateway{};
  std::array<std::uint8_t, 4> dns{};
  std::uint8_t prefix_len = 0;
  std::int8_t rssi_dbm = 0;
  std::vector<std::uint8_t> joined;  // the joined network's name, at most 255 bytes

  bool associated() const { return (flags & kAssociated) != 0; }
  bool lease_held() const { return (flags & kLeaseHeld) != 0; }

  // The head and the name; the name's length byte is cut to what it holds.
  std::vector<std::uint8_t> encode() const;
  // A reply longer than the head with version 1. A name that the reply does
  // not hold whole reads as empty.
  static std::optional<WifiStaStatus> decode(std::span<const std::uint8_t> in);
};

}  // namespace orvane_tarvik_proto
