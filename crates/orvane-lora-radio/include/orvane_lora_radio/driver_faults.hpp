#pragma once

// Chip commands that failed, told once per burst of each kind: a chip that
// fails tends to fail at every pass, and the log must not fill with it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvane_core/burst.hpp"

namespace orvane_lora_radio::iface {

class DriverFaults {
 public:
  enum class Kind : std::uint8_t { RxRestart, Settings, ClearFlags, Standby, SyncWord };
  static constexpr std::size_t kKinds = 5;
  static constexpr std::uint64_t kWindowMs = 60'000;

  // Whether this failure is to be logged now (at Warn); when it is, first
  // logs how many of its kind went unlogged since the last one told.
  // `now_ms` is the interface's wrapping clock.
  bool tell(Kind kind, std::uint32_t now_ms);

 private:
  std::array<orvane_core::Burst, kKinds> bursts_{orvane_core::Burst(kWindowMs), orvane_core::Burst(kWindowMs),
                                                 orvane_core::Burst(kWindowMs), orvane_core::Burst(kWindowMs),
                                                 orvane_core::Burst(kWindowMs)};
  std::uint64_t clock_ms_ = 0;  // the wrapping clock carried on past its wrap
  std::uint32_t last_ms_ = 0;
  bool started_ = false;
};

}  // namespace orvane_lora_radio::iface
