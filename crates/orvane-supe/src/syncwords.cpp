/*
 * Lists the sync words usable at an SF while keeping away from the calling word c; the order
 * matters because the schedule picks words by index.
 */
#include "orvane_supe/syncwords.hpp"

#include <cstdlib>

namespace orvane_supe::syncwords {

namespace {

bool left_out_above_sf5(int h, int l, std::uint8_t c) {
  if (h <= 3 && l <= 6) return true;
  if ((h == 4 || h == 5) && l >= 2 && l <= 6) return true;
  // With c = 0x88 this drops the words whose two hex digits both lie in 6 to 10.
  return std::abs(h - (c >> 4)) <= 2 && std::abs(l - (c & 0x0F)) <= 2;
}

}  // namespace

WordList WordList::build(std::uint8_t sf, std::uint8_t c) {
  WordList w;
  // The empty list makes derive_within use the calling word for its slots.
  if (sf <= 4) return w;
  auto add = [&w](int h, int l) { w.words_[w.count_++] = static_cast<std::uint8_t>((h << 4) | l); };
  if (sf == 5) {
    for (int h = 1; h <= 3; ++h) {
      for (int l = 1; l <= 3; ++l) {
        const int word = (h << 4) | l;
        if (word == 0x12 || word == 0x24 || word == 0x34 || word == c) continue;
        add(h, l);
      }
    }
    return w;
  }
  const int top = sf == 6 ? 7 : 15;
  for (int h = 1; h <= top; ++h) {
    for (int l = 1; l <= top; ++l) {
      if (!left_out_above_sf5(h, l, c)) add(h, l);
    }
  }
  return w;
}

}  // namespace orvane_supe::syncwords
