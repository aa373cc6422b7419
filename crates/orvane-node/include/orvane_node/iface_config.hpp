#pragma once

// One interface's configuration record: a tagged variant over the radio
// kinds the host can configure.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_node {

struct DectConfig {
  std::uint32_t network_id = 0;
  std::uint16_t carrier = 0;
  std::uint8_t tx_power = 0;
  std::uint8_t mcs = 0;  // modulation-and-coding scheme
  std::uint8_t greet = 0;
  std::uint8_t mode = 0;
};

struct TcpConfig {
  static constexpr std::size_t kHostMax = 64;

  std::array<std::uint8_t, kHostMax> host{};
  std::uint16_t port = 0;
  std::uint8_t mode = 0;
  std::uint8_t host_len = 0;  // at most kHostMax

  std::span<const std::uint8_t> host_bytes() const { return {host.data(), host_len}; }
};

struct BleConfig {
  std::uint16_t interval_ms = 0;  // fragment repeat interval
  std::uint8_t phy = 0;           // 0 automatic, 1 1M, 2 2M, 3 coded S2, 4 coded S8
  std::int8_t tx_power = 0;
  std::uint8_t mode = 0;
  std::uint8_t repeats = 0;  // fragment repeats
};

// The modes, as mode() reads them.
inline constexpr std::uint8_t kModeFull = 1;
inline constexpr std::uint8_t kModePointToPoint = 2;
inline constexpr std::uint8_t kModeAccessPoint = 3;
inline constexpr std::uint8_t kModeRoaming = 4;
inline constexpr std::uint8_t kModeBoundary = 5;
inline constexpr std::uint8_t kModeGateway = 6;

struct IfaceConfig {
  static constexpr std::uint16_t kNone = 0xFFFF;
  static constexpr std::uint16_t kDect = 0;
  static constexpr std::uint16_t kLora = 1;
  static constexpr std::uint16_t kTcp = 2;
  static constexpr std::uint16_t kBle = 3;

  std::uint16_t variant = kNone;
  orvane_tarvik_proto::LoRaConfig lora{};
  DectConfig dect{};
  TcpConfig tcp{};
  BleConfig ble{};

  bool is_lora() const { return variant == kLora; }
  bool is_dect() const { return variant == kDect; }
  bool is_tcp() const { return variant == kTcp; }
  bool is_ble() const { return variant == kBle; }
  bool known() const { return variant <= kBle; }

  // The mode as stored in the variant (0 when there is none).
  std::uint8_t raw_mode() const {
    switch (variant) {
      case kDect: return dect.mode;
      case kLora: return lora.option;
      case kTcp: return tcp.mode;
      case kBle: return ble.mode;
      default: return 0;
    }
  }
  void set_mode(std::uint8_t m) {
    switch (variant) {
      case kDect: dect.mode = m; break;
      case kLora: lora.option = m; break;
      case kTcp: tcp.mode = m; break;
      case kBle: ble.mode = m; break;
      default: break;
    }
  }
  // 1 full, 2 pointtopoint, 3 accesspoint, 4 roaming, 5 boundary, 6 gateway;
  // anything else reads as full.
  std::uint8_t mode() const {
    const std::uint8_t m = raw_mode();
    return (m >= kModeFull && m <= kModeGateway) ? m : kModeFull;
  }
};

// "full", "pointtopoint", ... as log lines and pages name a mode.
std::string_view mode_name(std::uint8_t mode);

// Stored forms: an interface record under store kind 1 (sub-index = the
// interface), the node's one TCP uplink under kind 9.
inline constexpr std::size_t kIfaceRecordLen = 16;
inline constexpr std::size_t kTcpRecordLen = 69;

std::array<std::uint8_t, kIfaceRecordLen> encode_dect_record(const DectConfig& c);
std::array<std::uint8_t, kIfaceRecordLen> encode_ble_record(const BleConfig& c);
std::array<std::uint8_t, kTcpRecordLen> encode_tcp_record(const TcpConfig& c);

}  // namespace orvane_node
