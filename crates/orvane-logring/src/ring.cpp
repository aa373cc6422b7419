/*
 * Stores bytes in a circle: head_ is the oldest one and the next goes in len_ places after it,
 * wrapping at kCapacity. Writers reach the buffer through push, and drain takes bytes from the
 * head.
 */
#include "orvane_logring/ring.hpp"

#include "orvane_core/sat.hpp"

namespace orvane_logring {

void Ring::push(std::uint8_t b) {
  // Full with head_ at 5: head_ becomes 6 and the new byte lands at (6 + 16383) % 16384 = 5, over
  // the oldest.
  if (len_ == kCapacity) {
    head_ = static_cast<std::uint16_t>((head_ + 1) % kCapacity);
    orvane_core::sat_inc(dropped_);
    len_ = kCapacity - 1;
  }
  buf_[(head_ + len_) % kCapacity] = b;
  ++len_;
}

void Ring::write_str(std::string_view text) {
  for (char c : text) push(static_cast<std::uint8_t>(c));
}

// Encodes as UTF-8: U+20AC takes the three-byte branch and gives E2 82 AC.
void Ring::write_char(char32_t c) {
  std::uint8_t u[4];
  std::size_t n;
  if (c < 0x80) {
    u[0] = static_cast<std::uint8_t>(c);
    n = 1;
  } else if (c < 0x800) {
    u[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    u[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    u[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    u[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    u[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    u[0] = static_cast<std::uint8_t>(0xF0 | ((c >> 18) & 0x07));
    u[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    u[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    u[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    n = 4;
  }
  for (std::size_t i = 0; i < n; ++i) push(u[i]);
}

void Ring::clear() {
  head_ = 0;
  // The old bytes stay in buf_, but a zero length puts them out of drain's reach.
  len_ = 0;
  dropped_ = 0;
}

std::size_t Ring::drain(std::span<std::uint8_t> out) {
  std::size_t n = len_ < kDrainMax ? static_cast<std::size_t>(len_) : kDrainMax;
  if (out.size() < n) n = out.size();
  for (std::size_t i = 0; i < n; ++i) out[i] = buf_[(head_ + i) % kCapacity];
  head_ = static_cast<std::uint16_t>((head_ + n) % kCapacity);
  len_ -= n;
  return n;
}

}  // namespace orvane_logring
