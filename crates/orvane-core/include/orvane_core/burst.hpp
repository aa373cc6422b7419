#pragma once

// Outside input that goes wrong tends to go wrong many times at once: a
// host that sends garbage, hosts that knock on a taken door. A burst is
// told once: the first event is reported, the ones after it within the
// window are only counted, and the next event after the window is
// reported with the count of those held back.

#include <cstdint>

namespace orvane_core {

class Burst {
 public:
  struct Verdict {
    bool report = false;
    std::uint64_t held = 0;  // events not reported since the last one that was
  };

  explicit constexpr Burst(std::uint64_t window_ms) : window_ms_(window_ms) {}

  // One event at now_ms (a clock that does not go back).
  Verdict note(std::uint64_t now_ms) {
    if (open_ && now_ms - since_ms_ < window_ms_) {
      if (held_ != UINT64_MAX) ++held_;
      return {false, held_};
    }
    const Verdict v{true, held_};
    open_ = true;
    since_ms_ = now_ms;
    held_ = 0;
    return v;
  }

 private:
  std::uint64_t window_ms_;
  std::uint64_t since_ms_ = 0;
  std::uint64_t held_ = 0;
  bool open_ = false;
};

}  // namespace orvane_core
