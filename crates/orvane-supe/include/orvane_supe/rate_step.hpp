#pragma once

#include <cstdint>

namespace orvane_supe {

// One step of a rate ladder. Its low-data-rate flag comes from the ladder's
// own rule, which is not the driver's, so airtime of a step is taken from it.
struct RateStep {
  std::uint32_t bandwidth = 0;  // Hz
  std::uint8_t sf = 0;
  bool ldro = false;

  friend bool operator==(const RateStep&, const RateStep&) = default;
};

}  // namespace orvane_supe
