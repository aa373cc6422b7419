#pragma once

// Meeting slots both sides derive from the hashes of the frame that opened
// the exchange, so that channel and sync word need no negotiation.

#include <array>
#include <cstdint>
#include <optional>

#include "orvane_supe/hash.hpp"
#include "orvane_supe/tag.hpp"

namespace orvane_supe::schedule {

inline constexpr std::uint8_t kMaxSlots = 16;

struct Slot {
  std::uint32_t offset_ms = 0;  // from the reference time
  std::uint8_t channel = 0;     // 1-based into the plan's channels
  std::uint8_t word = 0;
  std::uint8_t raw = 0;  // the byte the word was drawn from

  friend bool operator==(const Slot&, const Slot&) = default;
};

enum class Mode : std::uint8_t { Meeting = 0, FollowUp = 1 };

class Schedule {
 public:
  static Schedule derive_within(Mode mode, const Digest& first, const Digest& second,
                                std::uint8_t channel_count, std::uint16_t channel_mask, std::uint8_t sf,
                                std::uint8_t calling_word);

  std::uint8_t count() const { return count_; }
  const Slot& operator[](std::uint8_t i) const { return slots_[i]; }
  const Tag& tag() const { return tag_; }

  friend bool operator==(const Schedule&, const Schedule&) = default;

 private:
  std::array<Slot, kMaxSlots> slots_{};
  std::uint8_t count_ = 0;
  Tag tag_{};
};

// A slot at an absolute time of the rendezvous clock.
struct SlotAt {
  std::uint32_t at = 0;
  std::uint8_t channel = 0;
  std::uint8_t word = 0;
  std::uint8_t raw = 0;

  // The second slot of the schedule, counted from t0; none with fewer than two.
  static std::optional<SlotAt> of(const Schedule& s, std::uint32_t t0);

  friend bool operator==(const SlotAt&, const SlotAt&) = default;
};

}  // namespace orvane_supe::schedule
