/*
 * Packs a Wi-Fi station status into a fixed head followed by the variable-length joined bytes, and
 * unpacks it again.
 */
#include "orvane_tarvik_proto/wifi_status.hpp"

#include <algorithm>
#include <cstring>

namespace orvane_tarvik_proto {

std::vector<std::uint8_t> WifiStaStatus::encode() const {
  // The length travels in one byte, so anything past 255 bytes is cut off.
  const std::size_t n = std::min<std::size_t>(joined.size(), 255);
  std::vector<std::uint8_t> out(kHeadLen + n);
  out[0] = kVersion;
  out[1] = flags;
  std::memcpy(out.data() + 2, address.data(), 4);
  std::memcpy(out.data() + 6, gateway.data(), 4);
  std::memcpy(out.data() + 10, dns.data(), 4);
  out[14] = prefix_len;
  out[15] = static_cast<std::uint8_t>(rssi_dbm);
  out[16] = static_cast<std::uint8_t>(n);
  std::copy_n(joined.begin(), n, out.begin() + kHeadLen);
  return out;
}

std::optional<WifiStaStatus> WifiStaStatus::decode(std::span<const std::uint8_t> in) {
  if (in.size() < kHeadLen || in[0] != kVersion) return std::nullopt;
  WifiStaStatus s;
  s.flags = in[1];
  std::memcpy(s.address.data(), in.data() + 2, 4);
  std::memcpy(s.gateway.data(), in.data() + 6, 4);
  std::memcpy(s.dns.data(), in.data() + 10, 4);
  s.prefix_len = in[14];
  s.rssi_dbm = static_cast<std::int8_t>(in[15]);
  const std::size_t n = in[16];
  // If fewer bytes arrived than the length states, joined stays empty and the fixed fields are
  // still returned.
  if (in.size() >= kHeadLen + n) s.joined.assign(in.begin() + kHeadLen, in.begin() + kHeadLen + n);
  return s;
}

}  // namespace orvane_tarvik_proto
