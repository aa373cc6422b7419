/*
 * Turns two digests into a timed list of slots, each with an offset, a channel and a sync word, so
 * equal inputs give equal schedules. Each slot reads its own three digest bytes, after the three
 * that form the tag. The list ends at the first offset past the mode's limit, and SlotAt moves the
 * second slot to absolute time.
 */
#include "orvane_supe/schedule.hpp"

#include <algorithm>

#include "orvane_supe/syncwords.hpp"

namespace orvane_supe::schedule {

namespace {

struct Picker {
  std::uint8_t count;
  std::uint16_t mask;
  std::uint8_t bits;

  // Returns a zero-based channel: the set bit of the mask at position f % bits, counting from 0.
  // Mask 0b1010 with f = 5 gives 3. An empty mask falls back to f % count, so count must not be 0.
  std::uint8_t pick(std::uint32_t f) const {
    if (bits == 0) return static_cast<std::uint8_t>(f % count);
    const std::uint32_t want = f % bits;
    std::uint32_t seen = 0;
    for (std::uint8_t b = 0; b < 16; ++b) {
      if (!(mask & (1u << b))) continue;
      if (seen++ == want) return b;
    }
    return static_cast<std::uint8_t>(f % count);
  }
};

}  // namespace

Schedule Schedule::derive_within(Mode mode, const Digest& first, const Digest& second,
                                 std::uint8_t channel_count, std::uint16_t channel_mask, std::uint8_t sf,
                                 std::uint8_t calling_word) {
  Schedule out;
  std::array<std::uint8_t, 64> s{};
  std::copy(first.begin(), first.end(), s.begin());
  std::copy(second.begin(), second.end(), s.begin() + 32);
  out.tag_ = Tag{s[0], s[1], s[2]};
  if (channel_count == 0) return out;

  const std::uint16_t mask = channel_count >= 16
                                 ? channel_mask
                                 : static_cast<std::uint16_t>(channel_mask & ((1u << channel_count) - 1));
  const Picker picker{channel_count, mask, static_cast<std::uint8_t>(__builtin_popcount(mask))};
  const syncwords::WordList words = syncwords::WordList::build(sf, calling_word);

  std::uint32_t offset = 0;
  for (std::uint8_t l = 0; l < kMaxSlots; ++l) {
    // Slot 19 would read up to s[62], so a kMaxSlots above 20 would overrun the 64 bytes.
    const std::uint8_t r = s[3 * l + 3];
    const std::uint8_t f = s[3 * l + 4];
    const std::uint8_t e = s[3 * l + 5];
    std::uint8_t pick = picker.pick(f);
    if (mode == Mode::Meeting) {
      // Slot 0 is at 100 and slot 1 at 200 to 223; a third would come at 300 or later, past 230,
      // so a meeting has at most two slots.
      offset = l == 0 ? 100 : offset + r % 24 + 100;
      if (offset > 230) break;
      // Stored channels start at 1, hence pick + 1. Moving to f + 1 takes the next choice in the
      // mask; a mask with a single channel still repeats it.
      if (l == 1 && channel_count != 1 && pick + 1 == out.slots_[0].channel) pick = picker.pick(f + 1u);
    } else {
      offset = l == 0 ? r % 40 + 150 : offset + std::min<std::uint32_t>(30u * l, 290) + r % 40 + 60;
      if (offset > 3000) break;
    }
    const std::uint8_t word =
        words.empty() ? calling_word : words[static_cast<std::uint8_t>(e % words.count())];
    out.slots_[l] = Slot{offset, static_cast<std::uint8_t>(pick + 1), word, e};
    out.count_ = static_cast<std::uint8_t>(l + 1);
  }
  return out;
}

std::optional<SlotAt> SlotAt::of(const Schedule& s, std::uint32_t t0) {
  if (s.count() < 2) return std::nullopt;
  const Slot& slot = s[1];
  return SlotAt{t0 + slot.offset_ms, slot.channel, slot.word, slot.raw};
}

}  // namespace orvane_supe::schedule
