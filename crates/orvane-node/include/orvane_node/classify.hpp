#pragma once

#include <cstdint>
#include <span>

#include "orvane_node/radio_phy.hpp"

namespace orvane_node::engine {

// Sorts raw packet bytes into a frame kind; never fails (anything too short
// to hold a header is Data).
FrameKind classify_frame(std::span<const std::uint8_t> bytes);

}  // namespace orvane_node::engine
