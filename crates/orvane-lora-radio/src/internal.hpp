#pragma once

// Figures shared by the interface's receive, transmit and sensing code.

#include <cstdint>

namespace orvane_lora_radio::iface {

// Every wait is cut into slices this long with a drain after each, so
// reception goes on while the engine thread waits; the shorter slice while
// a frame is expected soon.
inline constexpr std::uint32_t kSliceMs = 5;
inline constexpr std::uint32_t kPromptSliceMs = 1;
// The largest radio frame: a header byte and a full frame part.
inline constexpr std::uint8_t kFullFrame = 255;
// Slack after one full frame's time on air before a waiting half or the
// packet-arriving latch is taken as stale.
inline constexpr std::uint32_t kStaleMarginMs = 100;

// A header byte and one packet byte: the shortest frame that ends a split
// packet. While its time on air is at most about one step of the engine's
// wait, a frame on its way in is followed closely by drains.
inline constexpr std::size_t kShortestFrame = 2;
inline constexpr std::uint32_t kPromptFrameMs = 30;

// Noise and occupancy sampling.
inline constexpr std::uint8_t kSampleEvery = 4;
inline constexpr std::uint16_t kOccupancyWindow = 600;
inline constexpr std::uint16_t kOccupancyMinSamples = 60;

// Backend codes of a failed transmission.
inline constexpr std::int32_t kBackendTimeout = -2;
inline constexpr std::int32_t kBackendOther = -1;

// Radio-frame header byte: bits 3..1 are 0 in plain framing, bit 0 marks a
// half of a split packet, bits 7..4 are a random nibble shared by both halves.
inline constexpr std::uint8_t kNotPlainBits = 0x0E;
inline constexpr std::uint8_t kSplitBit = 0x01;
inline constexpr std::uint8_t kNibbleBits = 0xF0;

// An instantaneous RSSI byte (-2 x dBm) as deci-dBm.
constexpr std::int16_t level_ddbm(std::uint8_t raw) { return static_cast<std::int16_t>(-5 * int{raw}); }

// CAD completion is polled every millisecond, this many times at most.
inline constexpr int kCadPolls = 1000;

}  // namespace orvane_lora_radio::iface
