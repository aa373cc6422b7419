#include "orvane_hostlink/clock.hpp"

#include <chrono>
#include <thread>

namespace orvane_hostlink {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_us() override {
    const auto d = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  void sleep_us(std::uint64_t us) override {
    // No caller waits anywhere near this long; the cap keeps the duration representable.
    constexpr std::uint64_t kMax = 24ull * 3600 * 1'000'000;
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(us < kMax ? us : kMax)));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace orvane_hostlink
