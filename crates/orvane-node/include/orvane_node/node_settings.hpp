#pragma once

// The node settings and their stored record (store kind 4, 16 bytes):
// version 1, epoch seconds u64, transport, propagation, announce interval
// ms u32, and a flags byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane_node {

inline constexpr std::uint32_t kDefaultAnnounceIntervalMs = 1'800'000;
inline constexpr std::uint32_t kTickMs = 500;

struct NodeSettings {
  std::array<std::uint8_t, 4> iface_enabled{1, 1, 1, 1};
  std::uint32_t interval_ticks = kDefaultAnnounceIntervalMs / kTickMs;
  std::uint32_t announce_interval_ms = 0;  // as stored; 0 = default
  bool greet = false;
  bool transport_enabled = false;
  bool propagation_enabled = false;
  std::uint8_t status_page_mode = 0;  // 0 off, 1 safe, 2 full
  bool status_page_public = false;
  bool ble_enabled = false;
  bool duty_enforced = true;
  bool probe_enabled = false;
  bool frame_gap = false;
  bool page_node_enabled = true;
};

// "off", "safe", "full", "?" for anything else.
std::string_view status_page_mode_name(std::uint8_t mode);

// Ticks of an interval in ms: to the nearest tick, at least 1.
std::uint32_t interval_ticks_for(std::uint32_t interval_ms);
// The interval of that many ticks in ms, as a host reads it: held at the
// u32 top.
std::uint32_t interval_ms_of(std::uint32_t ticks);

inline constexpr std::size_t kNodeConfigLen = 16;

std::array<std::uint8_t, kNodeConfigLen> encode_node_config(const NodeSettings& s, std::uint64_t epoch_s);

struct StoredNodeConfig {
  std::uint64_t epoch_s = 0;
  NodeSettings settings;  // the fields of the record over the defaults
};

// The record's checks: version 1, transport and propagation bytes 0 or 1,
// status page mode not 3. The caller treats a short record as absent.
std::optional<StoredNodeConfig> decode_node_config(std::span<const std::uint8_t, kNodeConfigLen> in);

}  // namespace orvane_node
