#pragma once

// Application data of the announced destinations that carry any.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_announce/announce.hpp"
#include "orvane_core/result.hpp"

namespace orvane_announce {

// The node name is at most 32 bytes in every form below.
inline constexpr std::size_t kMaxName = 32;

// "vesk.delivery": [bin name, nil]; the nil is the stamp-cost slot, never
// filled by this node.
orvane_core::Result<std::size_t, AnnounceError> delivery_app_data(std::span<const std::uint8_t> name,
                                                                  std::span<std::uint8_t> out);

// "vesk.propagation": [false, wall seconds, true, 1, 1, [1, 1, 18], {1: bin name}].
orvane_core::Result<std::size_t, AnnounceError> propagation_app_data(std::span<const std::uint8_t> name,
                                                                     std::uint64_t wall_s,
                                                                     std::span<std::uint8_t> out);

}  // namespace orvane_announce
