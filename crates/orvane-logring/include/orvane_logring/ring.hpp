#pragma once

// The log ring: the most recent log output, kept for the host to fetch. It
// keeps bytes, not lines; when full, single bytes of the oldest text go, so a
// drain may begin inside a line or a multi-byte character.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace orvane_logring {

class Ring {
 public:
  static constexpr std::size_t kCapacity = 16384;
  static constexpr std::size_t kDrainMax = 240;

  void write_str(std::string_view text);
  void write_char(char32_t c);
  template <class... Args>
  void write_fmt(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
    write_str(std::string_view(buf.data(), buf.size()));
  }

  void clear();
  // Moves the oldest min(240, len, out.size()) bytes into out, in order.
  std::size_t drain(std::span<std::uint8_t> out);

  std::uint64_t len() const { return len_; }
  std::uint32_t dropped() const { return dropped_; }
  std::uint16_t head() const { return head_; }

 private:
  void push(std::uint8_t b);

  std::array<std::uint8_t, kCapacity> buf_{};
  std::uint16_t head_ = 0;
  std::uint64_t len_ = 0;
  std::uint32_t dropped_ = 0;
};

}  // namespace orvane_logring
