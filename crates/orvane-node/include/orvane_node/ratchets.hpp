#pragma once

// The node's ratchet secrets, newest first, and their stored record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/wipe.hpp"

namespace orvane_node {

class Ratchets {
 public:
  static constexpr std::size_t kCapacity = 4;
  // The count, the wall-clock second of the save (u64 big-endian), then
  // the secrets newest first, zero past the count.
  static constexpr std::size_t kRecordLen = 1 + 8 + kCapacity * 32;

  // The fresh secret becomes the newest; a full set gives up its oldest.
  void push(std::span<const std::uint8_t, 32> fresh);
  // The record of the secrets held, saved at wall second saved_s.
  void encode(std::uint64_t saved_s, std::span<std::uint8_t, kRecordLen> out) const;
  // Takes the secrets of a stored record and answers its wall second; a
  // record of another length or a count outside 1..4 changes nothing.
  std::optional<std::uint64_t> load(std::span<const std::uint8_t> record);

  std::uint8_t count() const { return count_; }
  // The index-th secret, 0 the newest; only the first count() are held.
  const orvane_core::Secret<32>& at(std::size_t index) const { return secrets_[index]; }

 private:
  std::array<orvane_core::Secret<32>, kCapacity> secrets_{};
  std::uint8_t count_ = 0;
};

}  // namespace orvane_node
