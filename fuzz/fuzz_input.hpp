#pragma once

// Splits a fuzzer's input into the pieces a target needs: single bytes and
// length-prefixed chunks, taken from the front until the input is used up.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }
  std::span<const std::uint8_t> rest() const { return rest_; }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  // One length byte (or two when `wide`), then that many bytes or what is left.
  std::span<const std::uint8_t> chunk(bool wide = false) {
    const std::size_t want = wide ? u16() : byte();
    return take(want);
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > rest_.size()) n = rest_.size();
    const auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace orvane_fuzz
