/*
 * Holds copies of sent frames until the packet is heard again or its repeats run out. watch()
 * fills a free slot and heard() frees it on a match. Otherwise the caller polls due() for a frame
 * to send again and reports the outcome through repeated(), which sets the next deadline. A slot's
 * kind doubles as its free marker.
 */
#include "orvane_node/hop_watch.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/sat.hpp"

namespace orvane_node {

bool HopWatch::watch(std::span<const std::uint8_t> frame, const Hash16& packet_hash, FrameKind kind,
                     std::uint8_t iface, std::uint8_t repeats, std::uint64_t now, std::uint64_t wait_ms) {
  if (frame.size() > kMaxFrame) return false;
  const auto free =
      std::find_if(slots_.begin(), slots_.end(), [](const HopWatchSlot& s) { return s.is_free(); });
  if (free == slots_.end()) return false;
  HopWatchSlot& s = *free;
  s.frame.fill(0);
  if (!frame.empty()) std::memcpy(s.frame.data(), frame.data(), frame.size());
  s.packet_hash = packet_hash;
  s.first_due = orvane_core::sat_add(now, wait_ms);
  // Leaves room for two waits per repeat plus one. With a wait of 1000 ms and 2 repeats, the first
  // check falls at now + 1000 and the slot expires at now + 5000, even if sends keep failing.
  s.final_due = orvane_core::sat_add(now, orvane_core::sat_mul<std::uint64_t>(wait_ms, 2ull * repeats + 1));
  s.len = static_cast<std::uint16_t>(frame.size());
  s.iface = iface;
  s.repeats = repeats;
  s.kind = static_cast<std::uint8_t>(kind);
  return true;
}

void HopWatch::heard(const std::optional<Hash16>& packet_hash,
                     const std::optional<Hash16>& proof_destination) {
  for (HopWatchSlot& s : slots_) {
    if (s.is_free()) continue;
    // An empty optional equals no hash, so a frame that supplies only one of the two is compared
    // on that one alone.
    if (s.packet_hash == packet_hash || s.packet_hash == proof_destination) s.kind = HopWatchSlot::kFree;
  }
}

// Frees an exhausted or expired slot as a side effect. A returned slot is left unchanged, so it
// stays due until repeated() moves its deadline.
const HopWatchSlot* HopWatch::due(std::size_t i, std::uint64_t now) {
  if (i >= kCapacity) return nullptr;
  HopWatchSlot& s = slots_[i];
  if (s.is_free() || now < s.first_due) return nullptr;
  if (s.repeats == 0 || now >= s.final_due) {
    s.kind = HopWatchSlot::kFree;
    return nullptr;
  }
  return &s;
}

void HopWatch::repeated(std::size_t i, bool sent, std::uint64_t now, std::uint64_t wait_ms) {
  if (i >= kCapacity || slots_[i].is_free()) return;
  HopWatchSlot& s = slots_[i];
  // The last allowed repeat has just gone out, so the slot is freed at once. Testing before the
  // subtraction also keeps repeats from going below zero.
  if (sent && s.repeats < 2) {
    s.kind = HopWatchSlot::kFree;
    return;
  }
  if (sent) s.repeats -= 1;
  // A failed send uses up no repeat but still waits again. final_due is not moved, which bounds
  // the retries.
  s.first_due = orvane_core::sat_add(now, wait_ms);
}

void HopWatch::clear() { slots_ = {}; }

bool HopWatch::any() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const HopWatchSlot& s) { return !s.is_free(); });
}

// Gives the earliest first_due among the used slots, or nullopt when nothing is watched.
std::optional<std::uint64_t> HopWatch::next_due() const {
  std::optional<std::uint64_t> due;
  for (const HopWatchSlot& s : slots_) {
    if (!s.is_free()) due = std::min(due.value_or(s.first_due), s.first_due);
  }
  return due;
}

}  // namespace orvane_node
