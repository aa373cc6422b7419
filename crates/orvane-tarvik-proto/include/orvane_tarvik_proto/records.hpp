#pragma once

// Records that the node and the configuration tool exchange over the host
// link or keep in the node's store. Multi-byte numbers are big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_tarvik_proto {

using Hash16 = std::array<std::uint8_t, 16>;

// A list of up to 8 identity hashes (authorized keys, management list,
// mailbox lists).
struct AuthStore {
  static constexpr std::size_t kCapacity = 8;
  static constexpr std::size_t kStoredLen = 2 + 16 * kCapacity;  // 130

  std::array<Hash16, kCapacity> entries{};
  std::uint8_t count = 0;

  enum class AddResult : std::uint8_t { Added, AlreadyPresent, Full };

  bool contains(const Hash16& h) const;
  // An entry already present is not added again; a full store takes no more.
  AddResult add(const Hash16& h);
  // The last entry moves into the freed slot; answers whether it was present.
  bool remove(const Hash16& h);

  void encode(std::span<std::uint8_t, kStoredLen> out) const;
  static std::optional<AuthStore> decode(std::span<const std::uint8_t> in);
};

struct MailboxConfig {
  static constexpr std::size_t kMinLen = 5;
  static constexpr std::size_t kMaxLen = 5 + 16 * 2 * AuthStore::kCapacity;  // 261

  std::uint8_t rule_a = 0;  // shown as "write"
  std::uint8_t rule_b = 1;  // shown as "read"
  AuthStore list_a{};
  AuthStore list_b{};

  std::size_t stored_len() const { return 5 + 16 * (std::size_t{list_a.count} + list_b.count); }
  // Answers the bytes written, or none when out is shorter than stored_len().
  std::optional<std::size_t> encode(std::span<std::uint8_t> out) const;
  static std::optional<MailboxConfig> decode(std::span<const std::uint8_t> in);

  // One of the two lists as a host writes it back: [count][count x 16].
  static constexpr std::size_t kListWireMax = 1 + 16 * AuthStore::kCapacity;
  static std::size_t list_to_wire(const AuthStore& list, std::span<std::uint8_t, kListWireMax> out);
};

// Wi-Fi access point. The key is kept in the stored form the board reads;
// it is never logged or shown.
struct WifiConfig {
  static constexpr std::size_t kStoredLen = 101;

  bool enabled = false;
  std::uint8_t channel = 0;
  std::uint8_t max_connections = 0;
  std::array<std::uint8_t, 32> ssid{};
  std::uint8_t ssid_len = 0;
  std::array<std::uint8_t, 63> psk{};
  std::uint8_t psk_len = 0;

  void encode(std::span<std::uint8_t, kStoredLen> out) const;
  static std::optional<WifiConfig> decode(std::span<const std::uint8_t> in);
};

// Wi-Fi station.
struct WifiStaConfig {
  static constexpr std::size_t kStoredLen = 99;

  bool enabled = false;
  std::array<std::uint8_t, 32> ssid{};
  std::uint8_t ssid_len = 0;
  std::array<std::uint8_t, 63> psk{};
  std::uint8_t psk_len = 0;

  void encode(std::span<std::uint8_t, kStoredLen> out) const;
  static std::optional<WifiStaConfig> decode(std::span<const std::uint8_t> in);
};

// One radio interface's statistics.
struct RadioStats {
  static constexpr std::size_t kWireLen = 33;
  static constexpr std::size_t kMinLen = 31;

  std::uint32_t rx_frames = 0;
  std::uint32_t rx_headers = 0;
  std::uint32_t rx_drops = 0;
  std::uint32_t tx_frames = 0;
  std::uint32_t tx_failures = 0;
  std::uint32_t busy_looks = 0;
  std::optional<std::int16_t> last_rssi;    // half-dB
  std::optional<std::int16_t> last_snr;     // quarter-dB
  std::optional<std::int16_t> noise_floor;  // half-dB
  std::optional<std::uint16_t> busy_share;  // permille
  bool keeps_counters = false;
};

void encode_radio_stats(const RadioStats& s, std::span<std::uint8_t, RadioStats::kWireLen> out);
// Readers accept 31 bytes or more; the busy share needs 33.
std::optional<RadioStats> decode_radio_stats(std::span<const std::uint8_t> in);

// The node status record.
struct NodeStatsBlob {
  static constexpr std::size_t kWireLen = 111;
  static constexpr std::size_t kMinLen = 101;
  static constexpr std::size_t kDutyLen = 108;

  std::uint32_t uptime_s = 0;
  std::uint32_t boot_number = 0;
  std::uint8_t reset_reason = 0;
  std::uint8_t status_page_mode = 0;  // 0..3
  bool status_page_public = false;
  std::uint8_t transport_enabled = 0;
  std::uint8_t propagation_enabled = 0;
  std::uint8_t links_open = 0;
  std::uint8_t link_capacity = 0;
  std::uint16_t paths_known = 0;
  std::uint16_t path_capacity = 0;
  std::uint32_t announces_sent = 0;
  std::uint32_t announces_duty_skipped = 0;
  std::uint32_t announces_received = 0;
  std::uint32_t path_requests = 0;
  std::uint32_t link_requests = 0;
  std::uint32_t links_accepted = 0;
  std::uint32_t requests_served = 0;
  std::uint32_t announces_relayed = 0;
  std::uint32_t packets_forwarded = 0;
  std::uint32_t store_used = 0;
  std::uint32_t store_capacity = 0;
  std::uint8_t mailbox_messages = 0;
  std::uint8_t page_slots = 0;
  std::uint16_t log_buffered = 0;
  std::uint32_t log_dropped = 0;
  std::uint16_t duty_used_permille = 0;
  std::uint16_t duty_budget_permille = 0;
  std::uint16_t duty_window_s = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint32_t tx_deferred = 0;
  std::uint32_t tx_deferral_expired = 0;
  // Present only in records of 108 bytes or more; a shorter record reads
  // as enforced with no overrun.
  bool duty_enforced = true;
  std::uint32_t over_budget_ms = 0;
  std::uint16_t over_budget_events = 0;
  // Present only in records of 111 bytes.
  std::uint16_t battery_mv = 0;
  std::uint8_t battery_state = 0;

  void encode(std::span<std::uint8_t, kWireLen> out) const;
  static std::optional<NodeStatsBlob> decode(std::span<const std::uint8_t> in);
};

}  // namespace orvane_tarvik_proto
