#pragma once

// The 16-byte hash arguments that several commands take (destinations,
// nodes, hubs), typed as 32 hex digits.

#include <array>
#include <cstdint>
#include <string_view>

#include "qvcfg/console.hpp"

namespace qvcfg {

using DestHash = std::array<std::uint8_t, 16>;

// An optional "0x" (lower-case x only), then exactly 32 hex digits of either
// case. The errors begin "send:" whichever command asks.
Res<DestHash> parse_dest_hash(std::string_view word);

}  // namespace qvcfg
