#pragma once

#include <cstdint>

namespace orvane_supe {

// One step of a rate ladder; airtime of a step is taken from its
// low-data-rate flag.
struct RateStep {
  std::uint32_t bandwidth = 0;  // Hz
  std::uint8_t sf = 0;
  bool ldro = false;

  friend bool operator==(const RateStep&, const RateStep&) = default;
};

}  // namespace orvane_supe
