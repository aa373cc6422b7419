#pragma once

#include <cstdint>
#include <span>

#include "orvane_node/radio_phy.hpp"

namespace orvane_node {

// One received packet handed to the frame dispatch.
struct RxFrame {
  std::span<const std::uint8_t> bytes;
  std::uint64_t len = 0;
  std::uint64_t iface = 0;
  std::int16_t rssi = kNoRssi;
  std::int16_t snr = 0;
  FrameKind kind = FrameKind::Data;
  bool from_host = false;

  static constexpr std::int16_t kNoRssi = -32768;
};

}  // namespace orvane_node
