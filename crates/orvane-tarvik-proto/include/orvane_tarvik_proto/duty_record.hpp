#pragma once

// The duty record of CMD_DUTY_STATS: the ledger that governs an interface's
// current channel, and overruns summed over all its ledgers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane_tarvik_proto {

struct DutyRecord {
  static constexpr std::size_t kWireLen = 20;
  // Older firmware sends only the first fields: the window figures, then
  // the enforcement and overrun.
  static constexpr std::size_t kWindowLen = 8;
  static constexpr std::size_t kEnforcementLen = 15;

  std::uint16_t used_permille = 0;  // of the window
  std::uint16_t budget_permille = 0;
  std::uint32_t window_s = 0;
  bool enforced = false;
  std::uint32_t overrun_ms = 0;
  std::uint16_t overrun_count = 0;
  std::uint32_t spent_ms = 0;  // in the window
  std::uint8_t ledgers_in_use = 0;

  void encode(std::span<std::uint8_t, kWireLen> out) const;
  static std::optional<DutyRecord> decode(std::span<const std::uint8_t> in);
  // What a reply of at least kWindowLen bytes holds; the fields it does not
  // reach keep their defaults. Bytes past kWireLen are ignored.
  static std::optional<DutyRecord> decode_prefix(std::span<const std::uint8_t> in);

  bool operator==(const DutyRecord&) const = default;
};

}  // namespace orvane_tarvik_proto
