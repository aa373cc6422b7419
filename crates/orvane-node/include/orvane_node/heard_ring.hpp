#pragma once

// The heard-frames ring: the latest radio receptions, which the host reads
// as the heard log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvane_node/tables.hpp"

namespace orvane_node {

// One reception.
struct HeardFrame {
  std::uint64_t used = 0;
  Hash16 destination_hash{};
  Hash16 identity_hash{};  // the announcing identity of an announce
  std::uint64_t time_ms = 0;
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
  std::uint8_t hops = 0;
  std::uint8_t iface = 0;
  std::uint8_t packet_type = 0;
};
inline constexpr std::size_t kHeardFrames = 128;

class HeardRing {
 public:
  static constexpr std::size_t kCapacity = kHeardFrames;

  // A new frame is being dispatched; it has no entry yet.
  void begin_frame() { current_.reset(); }
  // Writes the frame at the write position; overwriting an entry still in
  // use counts one dropped (saturating).
  void record(const HeardFrame& frame);
  // Names the announcing identity in the entry of the frame being
  // dispatched, when that frame was recorded: an older entry must not be
  // named after it.
  void name_sender(const Hash16& identity_hash);
  // Empties the ring and zeroes the dropped count.
  void clear();

  // The index-th stored entry, oldest first.
  const HeardFrame* stored_at(std::size_t index) const;
  std::uint16_t stored() const { return stored_; }
  std::uint16_t dropped() const { return dropped_; }

 private:
  std::array<HeardFrame, kCapacity> slots_{};
  std::uint8_t next_ = 0;
  std::uint16_t stored_ = 0;
  std::uint16_t dropped_ = 0;
  std::optional<std::uint8_t> current_;
};

}  // namespace orvane_node
