#pragma once

// The driver's side of a chip model in the same process: a transaction in,
// its answer out, as the commands of radio.hpp send them.

#include <cstdint>
#include <vector>

#include "chip.hpp"

namespace calvor::testing {

struct ChipSpi {
  calvor::Chip& chip;
  std::vector<std::uint8_t> command(const std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> in(out.size());
    chip.transfer(out.data(), in.data(), out.size());
    return in;
  }
};

}  // namespace calvor::testing
