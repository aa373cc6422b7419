#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orvane_vesk {

// The tool shows these by name for a stored message it cannot read, so the
// order and the names are part of what both programs agree on.
enum class VeskError : std::uint8_t {
  Truncated = 0,
  BufferTooSmall = 1,
  SignatureInvalid = 2,
  StampInvalid = 3,
  StampCostNotMet = 4,
  CryptoBackend = 5,
};

std::string_view debug_name(VeskError e);

}  // namespace orvane_vesk

template <>
struct fmt::formatter<orvane_vesk::VeskError> : fmt::formatter<std::string_view> {
  auto format(orvane_vesk::VeskError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_vesk::debug_name(e), ctx);
  }
};
