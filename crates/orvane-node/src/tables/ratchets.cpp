/*
 * Holds a short history of 32-byte secrets, newest first, and turns it into a fixed-size record
 * and back. After a restore, load must be followed by resume, since load brings back the secrets
 * and the saved time but neither the next rotation time nor the saved flag. A rotation clears that
 * flag until resume is called.
 */
#include "orvane_node/ratchets.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/bytes.hpp"

namespace orvane_node {

void Ratchets::push(std::span<const std::uint8_t, 32> fresh) {
  // Runs from the end so that each secret is copied before its place is overwritten; at capacity
  // the oldest falls out.
  for (std::size_t i = kCapacity - 1; i > 0; --i) {
    std::memcpy(secrets_[i].data(), secrets_[i - 1].data(), 32);
  }
  std::memcpy(secrets_[0].data(), fresh.data(), 32);
  count_ = static_cast<std::uint8_t>(std::min<std::size_t>(count_ + 1u, kCapacity));
}

void Ratchets::rotate(std::span<const std::uint8_t, 32> fresh, std::uint64_t next_rotation_ms) {
  push(fresh);
  rotate_at_ms_ = next_rotation_ms;
  saved_ = false;
}

void Ratchets::resume(std::uint64_t next_rotation_ms) {
  rotate_at_ms_ = next_rotation_ms;
  saved_ = true;
}

// Byte 0 is the count, bytes 1 to 8 the big-endian time, then the secrets. With two, they start at
// bytes 9 and 41 and the rest stays zero.
void Ratchets::encode(std::uint64_t saved_s, std::span<std::uint8_t, kRecordLen> out) const {
  std::fill(out.begin(), out.end(), 0);
  out[0] = count_;
  orvane_core::store_be64(out.data() + 1, saved_s);
  for (std::size_t i = 0; i < count_; ++i) std::memcpy(out.data() + 9 + 32 * i, secrets_[i].data(), 32);
}

std::optional<std::uint64_t> Ratchets::load(std::span<const std::uint8_t> record) {
  // Checked before anything changes, so a refused record leaves the current secrets in place.
  if (record.size() != kRecordLen || record[0] < 1 || record[0] > kCapacity) return std::nullopt;
  count_ = record[0];
  for (std::size_t i = 0; i < count_; ++i) std::memcpy(secrets_[i].data(), record.data() + 9 + 32 * i, 32);
  for (std::size_t i = count_; i < kCapacity; ++i) secrets_[i].wipe();
  return orvane_core::load_be64(record.data() + 1);
}

}  // namespace orvane_node
