#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane_supe {

// The first three bytes of a hash that names a node, a link or a packet.
// All zero stands for an anonymous sender.
using Tag = std::array<std::uint8_t, 3>;

inline constexpr Tag kAnonymous{};

inline constexpr bool is_anonymous(const Tag& t) { return t == kAnonymous; }

inline Tag tag_of(std::span<const std::uint8_t> hash) { return Tag{hash[0], hash[1], hash[2]}; }

// Whether a hash begins with the tag.
inline bool starts_with(std::span<const std::uint8_t> hash, const Tag& t) {
  return hash.size() >= 3 && hash[0] == t[0] && hash[1] == t[1] && hash[2] == t[2];
}

// The rendezvous clock wraps every 49 days; a time has come when the signed
// difference from now is 0 or more.
inline constexpr bool has_come(std::uint32_t now, std::uint32_t t) {
  return static_cast<std::int32_t>(now - t) >= 0;
}
inline constexpr bool is_ahead(std::uint32_t now, std::uint32_t t) { return !has_come(now, t); }

}  // namespace orvane_supe
