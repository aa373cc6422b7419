#pragma once

// The monotonic clock the transport keeps its deadlines on, in microseconds.
// Tests replace it to run deadlines without waiting.

#include <cstdint>

namespace orvane_hostlink {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_us() = 0;
  virtual void sleep_us(std::uint64_t us) = 0;
};

// The process's monotonic clock.
Clock& system_clock();

}  // namespace orvane_hostlink
