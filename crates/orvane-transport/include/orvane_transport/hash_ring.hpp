#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane_transport {

// Keys of packets seen lately, for duplicate suppression. Stamps are the
// node's monotonic seconds (now_ms / 1000), never the wall clock: a host
// that sets the clock must not make fresh packets look old or new.
template <std::size_t N>
class BasicHashRing {
 public:
  static constexpr std::size_t kCapacity = N;
  // A key stamped less than this long ago is a duplicate.
  static constexpr std::uint32_t kFreshSeconds = 120;

  // Records the key. A key seen again keeps its first stamp while it keeps
  // coming back within the fresh window, so a steady repeat stays filtered.
  void seen_or_insert(std::uint64_t key, std::uint32_t now_s) {
    if (auto i = find(key)) {
      if (age(stamps_[*i], now_s) >= kFreshSeconds) stamps_[*i] = now_s;
      return;
    }
    if (len_ < N) {
      keys_[len_] = key;
      stamps_[len_] = now_s;
      ++len_;
      return;
    }
    // The ring filled in order, so the cursor always points at the oldest.
    keys_[cursor_] = key;
    stamps_[cursor_] = now_s;
    cursor_ = (cursor_ + 1) % N;
  }

  // Whether the key is held with a stamp younger than the fresh window.
  bool is_duplicate(std::uint64_t key, std::uint32_t now_s) const {
    auto i = find(key);
    return i && age(stamps_[*i], now_s) < kFreshSeconds;
  }

  std::optional<std::uint32_t> stamp_of(std::uint64_t key) const {
    auto i = find(key);
    if (!i) return std::nullopt;
    return stamps_[*i];
  }

  std::size_t len() const { return len_; }
  std::size_t cursor() const { return cursor_; }
  std::uint64_t key_at(std::size_t i) const { return keys_[i]; }
  std::uint32_t stamp_at(std::size_t i) const { return stamps_[i]; }

 private:
  static std::uint32_t age(std::uint32_t stamp, std::uint32_t now_s) {
    return now_s > stamp ? now_s - stamp : 0;
  }
  std::optional<std::size_t> find(std::uint64_t key) const {
    for (std::size_t i = 0; i < len_; ++i) {
      if (keys_[i] == key) return i;
    }
    return std::nullopt;
  }

  std::array<std::uint64_t, N> keys_{};
  std::array<std::uint32_t, N> stamps_{};
  std::size_t cursor_ = 0;
  std::size_t len_ = 0;
};

using HashRing = BasicHashRing<256>;

}  // namespace orvane_transport
