#include "orvane_lora_radio/split.hpp"

#include <algorithm>

namespace orvane_lora_radio::iface {

SplitJoin::Verdict SplitJoin::offer(std::uint8_t nibble, std::span<const std::uint8_t> part, Seen seen,
                                    std::uint32_t max_wait_ms) {
  if (part.size() == kFramePayload) {
    // Only a first half carries a full frame's worth, so it always starts
    // over, even with the nibble of the half already waiting.
    std::copy(part.begin(), part.end(), buf_.begin());
    len_ = part.size();
    nibble_ = nibble;
    at_ms_ = seen.read_ms;
    wait_ms_ = max_wait_ms;
    pending_ = true;
    return Verdict::Waiting;
  }
  // Stale only when the second half cannot have ended in time; a moment
  // before the first half's read counts as no time at all.
  const auto apart = static_cast<std::int32_t>(seen.ended_after_ms - at_ms_);
  if (pending_ && apart > 0 && static_cast<std::uint32_t>(apart) >= wait_ms_) pending_ = false;
  if (!pending_ || part.empty() || part.size() > kSecondPartMax || nibble != nibble_ ||
      len_ + part.size() > kMaxPacket) {
    // A second half of another packet, or one whose first half was lost or
    // went stale: joining it would hand the node a corrupted packet.
    return Verdict::Dropped;
  }
  std::copy(part.begin(), part.end(), buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  len_ += part.size();
  pending_ = false;
  return Verdict::Joined;
}

}  // namespace orvane_lora_radio::iface
