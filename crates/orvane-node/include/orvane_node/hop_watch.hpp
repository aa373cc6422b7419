#pragma once

// The hop watch: frames this node sent on that it expects to hear passed on
// by the next hop, repeated when the next hop stays silent.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/radio_phy.hpp"
#include "orvane_node/tables.hpp"

namespace orvane_node {

// One watched frame.
struct HopWatchSlot {
  static constexpr std::uint8_t kFree = 0xFF;

  std::array<std::uint8_t, 256> frame{};
  Hash16 packet_hash{};  // the first 16 bytes of the frame's packet hash
  std::uint64_t first_due = 0;
  std::uint64_t final_due = 0;
  std::uint16_t len = 0;
  std::uint8_t iface = 0;
  std::uint8_t repeats = 0;   // left
  std::uint8_t kind = kFree;  // its FrameKind

  bool is_free() const { return kind == kFree; }
  std::span<const std::uint8_t> bytes() const {
    return {frame.data(), len < frame.size() ? len : frame.size()};
  }
};
inline constexpr std::size_t kHopWatchSlots = 4;

class HopWatch {
 public:
  static constexpr std::size_t kCapacity = kHopWatchSlots;
  static constexpr std::size_t kMaxFrame = HopWatchSlot{}.frame.size();

  // Watches a frame in the first free slot: first checked wait_ms after
  // now, given up after 2 × repeats + 1 such waits. False when the frame is
  // too long or every slot is taken.
  bool watch(std::span<const std::uint8_t> frame, const Hash16& packet_hash, FrameKind kind,
             std::uint8_t iface, std::uint8_t repeats, std::uint64_t now, std::uint64_t wait_ms);

  // A packet heard on the air: frees every slot it shows passed on, by the
  // head of its packet hash (when it has one) or, for a proof, by the
  // destination it proves.
  void heard(const std::optional<Hash16>& packet_hash, const std::optional<Hash16>& proof_destination);

  // The repeat check of slot i at now: the slot when its frame is to be
  // repeated, else nullptr. A slot whose repeats are used up or whose time
  // is over is freed here.
  const HopWatchSlot* due(std::size_t i, std::uint64_t now);
  // After slot i's repeat was tried: a last repeat that went out frees it;
  // otherwise it is checked again wait_ms after now, one repeat fewer when
  // this one went out.
  void repeated(std::size_t i, bool sent, std::uint64_t now, std::uint64_t wait_ms);

  void clear();
  bool any() const;
  // The earliest first_due of the watched frames; none when none is watched.
  std::optional<std::uint64_t> next_due() const;
  std::span<const HopWatchSlot, kCapacity> slots() const { return slots_; }

 private:
  std::array<HopWatchSlot, kCapacity> slots_{};
};

}  // namespace orvane_node
