// The node-settings record: its codec, the interval in ticks, and the
// names of the status page modes.

#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_node/node_settings.hpp"

namespace orvane_node {

std::string_view status_page_mode_name(std::uint8_t mode) {
  switch (mode) {
    case 0: return "off";
    case 1: return "safe";
    case 2: return "full";
    default: return "?";
  }
}

// Rounds to the nearest tick, with halves going up, and never returns 0. Testing the remainder
// avoids adding half a tick to interval_ms, which could overflow near the top of the range. If a
// tick were 100 ms, 149 would give 1, 150 would give 2 and 20 would give 1.
std::uint32_t interval_ticks_for(std::uint32_t interval_ms) {
  const std::uint32_t ticks = interval_ms / kTickMs + (interval_ms % kTickMs >= kTickMs / 2 ? 1 : 0);
  return ticks == 0 ? 1 : ticks;
}

std::uint32_t interval_ms_of(std::uint32_t ticks) {
  // The product is formed in 64 bits and then capped at the 32-bit maximum, so a huge tick count
  // cannot wrap to a short interval.
  return orvane_core::sat_cast<std::uint32_t>(std::uint64_t{ticks} * kTickMs);
}

// Layout: format byte, epoch in bytes 1 to 8, two role bytes, interval in bytes 11 to 14, flags in
// byte 15. decode_node_config must change in step. interval_ticks is left out because it is
// derived.
std::array<std::uint8_t, kNodeConfigLen> encode_node_config(const NodeSettings& s, std::uint64_t epoch_s) {
  std::array<std::uint8_t, kNodeConfigLen> out{};
  out[0] = 1;
  orvane_core::store_be64(out.data() + 1, epoch_s);
  out[9] = s.transport_enabled ? 1 : 0;
  out[10] = s.propagation_enabled ? 1 : 0;
  orvane_core::store_be32(out.data() + 11, s.announce_interval_ms);
  std::uint8_t flags = s.status_page_mode & 0x03;
  if (s.status_page_public) flags |= 0x04;
  if (s.ble_enabled) flags |= 0x08;
  // Duty enforcement and the page node are stored inverted, so a clear bit means on. Mode 2,
  // public, with BLE, duty and page node on and the rest off gives 2 + 4 + 8 = 0x0E.
  if (!s.duty_enforced) flags |= 0x10;
  if (s.probe_enabled) flags |= 0x20;
  if (s.frame_gap) flags |= 0x40;
  if (!s.page_node_enabled) flags |= 0x80;
  out[15] = flags;
  return out;
}

std::optional<StoredNodeConfig> decode_node_config(std::span<const std::uint8_t, kNodeConfigLen> in) {
  const std::uint8_t flags = in[15];
  // One bad field rejects the whole record, so no partly decoded settings get out. Mode 3 fits the
  // two bits but names no mode.
  if (in[0] != 1 || in[9] > 1 || in[10] > 1 || (flags & 0x03) == 3) return std::nullopt;
  StoredNodeConfig out;
  out.epoch_s = orvane_core::load_be64(in.data() + 1);
  NodeSettings& s = out.settings;
  s.transport_enabled = in[9] == 1;
  s.propagation_enabled = in[10] == 1;
  s.announce_interval_ms = orvane_core::load_be32(in.data() + 11);
  s.status_page_mode = flags & 0x03;
  s.status_page_public = flags & 0x04;
  s.ble_enabled = flags & 0x08;
  s.duty_enforced = !(flags & 0x10);
  s.probe_enabled = flags & 0x20;
  s.frame_gap = flags & 0x40;
  s.page_node_enabled = !(flags & 0x80);
  return out;
}

}  // namespace orvane_node
