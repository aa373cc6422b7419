/*
 * Derives a link's part size and timeouts from its payload size and round-trip time; the
 * arithmetic saturates, so a huge round-trip time gives the longest wait, not one that has wrapped
 * to something short.
 */
#include "orvane_resource/config.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_resource {

namespace {
constexpr std::size_t kMaxPart = 500;
constexpr std::size_t kMinPart = 64;
constexpr std::uint64_t kAdvTimeoutRtts = 6;
constexpr std::uint64_t kStallRtts = 96;
constexpr std::uint64_t kStallGraceMs = 78'000;
}  // namespace

std::uint64_t stall_limit_ms(std::uint64_t rtt_ms) {
  return orvane_core::sat_add(orvane_core::sat_mul(kStallRtts, rtt_ms), kStallGraceMs);
}

ResourceConfig ResourceConfig::for_link(std::size_t iface_payload, std::uint64_t rtt_ms) {
  ResourceConfig c;
  const std::size_t p = std::min(iface_payload, kMaxPart);
  // The test keeps the unsigned subtraction from wrapping; a payload within the overhead gets
  // kMinPart.
  c.sdu = std::max(kMinPart, p > kPartOverhead ? p - kPartOverhead : 0);
  c.rtt_ms = rtt_ms;
  c.adv_timeout_ms = orvane_core::sat_mul(rtt_ms, kAdvTimeoutRtts);
  return c;
}

}  // namespace orvane_resource
