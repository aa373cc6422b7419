/*
 * Keeps the most recently heard frames in a fixed ring, overwriting the oldest when full. record()
 * remembers the slot it filled, so that name_sender() can add the identity afterwards; it
 * therefore has to be called before the next record().
 */
#include "orvane_node/heard_ring.hpp"

#include "orvane_core/sat.hpp"

namespace orvane_node {

void HeardRing::record(const HeardFrame& frame) {
  HeardFrame& e = slots_[next_];
  // A used slot means the ring has wrapped. The frame is counted as dropped, stopping at 65535,
  // and stored_ stays at capacity.
  if (e.used == 1) {
    dropped_ = orvane_core::sat_add<std::uint16_t>(dropped_, 1);
  } else {
    ++stored_;
  }
  e = frame;
  e.used = 1;
  current_ = next_;
  next_ = static_cast<std::uint8_t>((next_ + 1) % kCapacity);
}

void HeardRing::name_sender(const Hash16& identity_hash) {
  if (current_) slots_[*current_].identity_hash = identity_hash;
}

void HeardRing::clear() { *this = HeardRing{}; }

const HeardFrame* HeardRing::stored_at(std::size_t index) const {
  if (index >= stored_) return nullptr;
  // A full ring's oldest entry is the next one to be overwritten.
  const std::size_t first = stored_ == kCapacity ? next_ : 0;
  // Index 0 is the oldest entry. With capacity 4, a full ring and next_ at 1, indexes 0 to 3 read
  // slots 1, 2, 3 and 0.
  return &slots_[(first + index) % kCapacity];
}

}  // namespace orvane_node
