#pragma once

// Packets of 255 to 500 bytes go on the air as two radio frames: the first
// carries exactly 254 packet bytes, the second the remaining 1 to 246. The
// frames have no sequence marker beyond the shared header nibble, so these
// lengths and a time limit are what keep halves of different packets apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_lora_radio::iface {

// Packet bytes one radio frame carries after its header byte.
inline constexpr std::size_t kFramePayload = 254;
// The largest packet transmit accepts.
inline constexpr std::size_t kMaxPacket = 500;
// Packet bytes of a second half, at most.
inline constexpr std::size_t kSecondPartMax = kMaxPacket - kFramePayload;
// Room of a receive slot.
inline constexpr std::size_t kSlotBytes = 508;

class SplitJoin {
 public:
  enum class Verdict : std::uint8_t {
    Waiting,  // the part is kept as a first half
    Joined,   // the part completed the waiting half: packet() holds the whole packet
    Dropped,  // the part fits no half and is dropped
  };

  // When a frame was read, and the last moment before it that the chip held
  // no finished frame: the frame ended after that moment and by its read.
  struct Seen {
    std::uint32_t read_ms;
    std::uint32_t ended_after_ms;
  };

  // The packet part of a split frame with its header nibble; a first half is
  // given max_wait_ms from its read for its second half to end.
  Verdict offer(std::uint8_t nibble, std::span<const std::uint8_t> part, Seen seen,
                std::uint32_t max_wait_ms);
  // The joined packet, valid after Joined until the next offer.
  std::span<const std::uint8_t> packet() const { return {buf_.data(), len_}; }
  void forget() { pending_ = false; }
  bool pending() const { return pending_; }
  // A first half waits at now_ms and has not gone stale.
  bool waiting(std::uint32_t now_ms) const {
    return pending_ && static_cast<std::uint32_t>(now_ms - at_ms_) < wait_ms_;
  }

 private:
  std::array<std::uint8_t, kSlotBytes> buf_{};
  std::size_t len_ = 0;
  bool pending_ = false;
  std::uint8_t nibble_ = 0;
  std::uint32_t at_ms_ = 0;
  std::uint32_t wait_ms_ = 0;
};

}  // namespace orvane_lora_radio::iface
