#pragma once

// The one-byte sync words a meeting may use at a spreading factor: each
// nibble in the range the SF tolerates, clear of the reserved words and of
// the calling word's neighbourhood, so that a meeting never hears the calling
// channel and the calling channel never hears a meeting.

#include <array>
#include <cstdint>

namespace orvane_supe::syncwords {

class WordList {
 public:
  static WordList build(std::uint8_t sf, std::uint8_t calling_word);

  std::uint8_t count() const { return count_; }
  std::uint8_t operator[](std::uint8_t i) const { return words_[i]; }
  bool empty() const { return count_ == 0; }

 private:
  std::array<std::uint8_t, 225> words_{};
  std::uint8_t count_ = 0;
};

}  // namespace orvane_supe::syncwords
