#pragma once

// The charge of the board's battery cell by its voltage, as the node
// reports it and the tool prints it.

#include <cstdint>

namespace orvane_tarvik_proto {

// Per cent: 0 at 3,300 mV and below, 100 above 4,149 mV, linear between
// the points of the cell's discharge curve (truncated).
std::uint8_t battery_percent(std::uint16_t mv);

}  // namespace orvane_tarvik_proto
