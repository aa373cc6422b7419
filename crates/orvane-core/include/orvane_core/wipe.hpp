#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_core {

// Clears memory in a way the optimiser may not drop.
void secure_wipe(void* p, std::size_t n);

// A fixed-size secret: not copyable, wiped when destroyed or moved from.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) b_[i] = bytes[i];
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : b_(o.b_) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      b_ = o.b_;
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() { secure_wipe(b_.data(), N); }
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(b_); }
  std::span<const std::uint8_t, N> span() const { return std::span<const std::uint8_t, N>(b_); }

 private:
  std::array<std::uint8_t, N> b_{};
};

}  // namespace orvane_core
