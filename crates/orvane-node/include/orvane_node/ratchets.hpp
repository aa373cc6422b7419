#pragma once

// The node's ratchet secrets, newest first, their stored record, when the
// next one is due and whether the store holds the set.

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

  // A rotation is due while no secret is held or once its node time came.
  bool rotation_due(std::uint64_t now_ms) const { return count_ == 0 || now_ms >= rotate_at_ms_; }
  // The fresh secret becomes the newest; the set is unsaved until a save
  // succeeds, and the next rotation falls at next_rotation_ms.
  void rotate(std::span<const std::uint8_t, 32> fresh, std::uint64_t next_rotation_ms);
  // The set as stored: saved, rotating next at next_rotation_ms.
  void resume(std::uint64_t next_rotation_ms);
  void note_saved(bool saved) { saved_ = saved; }
  bool saved() const { return saved_; }
  std::uint64_t rotate_at_ms() const { return rotate_at_ms_; }

  std::uint8_t count() const { return count_; }
  // The index-th secret, 0 the newest; only the first count() are held.
  const orvane_core::Secret<32>& at(std::size_t index) const { return secrets_[index]; }

 private:
  std::array<orvane_core::Secret<32>, kCapacity> secrets_{};
  std::uint8_t count_ = 0;
  std::uint64_t rotate_at_ms_ = 0;
  bool saved_ = true;
};

}  // namespace orvane_node
