#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvane_resource/wire.hpp"

namespace orvane_resource {

// An interface that sends smaller packets than this cannot carry a transfer.
inline constexpr std::size_t kMinIfacePayload = 68;
inline constexpr std::uint64_t kInitialRateBps = 40'000;
inline constexpr std::uint8_t kInitialWindow = 4;
// What a part's packet needs besides the part.
inline constexpr std::size_t kPartOverhead = 36;

// The link-derived parameters a transfer is built with.
struct ResourceConfig {
  std::uint64_t sdu = 0;  // part size in bytes
  std::uint64_t rtt_ms = 0;
  std::uint64_t adv_timeout_ms = 0;
  std::uint64_t initial_rate_bps = kInitialRateBps;
  std::uint8_t initial_window = kInitialWindow;
  // Airtime of one full part's packet on the interface; 0 when unknown.
  std::uint64_t part_airtime_ms = 0;

  // Both ends size parts the same way from the interface's packet size: a
  // part and its header fit one packet, never under 64 bytes.
  static ResourceConfig for_link(std::size_t iface_payload, std::uint64_t rtt_ms);
};

// How long a transfer may go without progress before it is given up:
// parts that stop coming mid-transfer, or a next segment that never comes.
std::uint64_t stall_limit_ms(std::uint64_t rtt_ms);

// What the caller says about a transfer it starts.
struct ResourceMeta {
  std::optional<std::vector<std::uint8_t>> request_id;
  std::optional<std::uint32_t> data_size;  // advertised instead of the plaintext length
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::uint8_t flags = 0;
  bool is_response = false;
  std::optional<ResourceHash> first_segment_hash;
};

}  // namespace orvane_resource
