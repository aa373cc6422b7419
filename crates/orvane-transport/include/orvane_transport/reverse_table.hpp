#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane_transport {

// Where the proof of a forwarded packet must be sent back.
struct ReverseEntry {
  std::uint64_t used = 0;  // 1 in use, 0 free
  std::array<std::uint8_t, 16> packet_hash{};
  std::uint64_t time = 0;  // node ms when recorded
  std::uint8_t rx_iface = 0;
  std::uint8_t fwd_iface = 0;
};

template <std::size_t N>
class BasicReverseTable {
 public:
  static constexpr std::size_t kCapacity = N;

  // Never refuses: the same hash is overwritten, else a free slot is taken,
  // else the oldest entry (lowest index among equal times) makes way.
  void insert(const std::array<std::uint8_t, 16>& packet_hash, std::uint8_t rx_iface, std::uint8_t fwd_iface,
              std::uint64_t now_ms) {
    std::size_t at = N;
    if (auto i = find(packet_hash)) {
      at = *i;
    } else {
      for (std::size_t i = 0; i < N; ++i) {
        if (slots_[i].used == 0) {
          at = i;
          ++count_;
          break;
        }
      }
    }
    if (at == N) {
      at = 0;
      for (std::size_t i = 1; i < N; ++i) {
        if (slots_[i].time < slots_[at].time) at = i;
      }
    }
    slots_[at] = ReverseEntry{1, packet_hash, now_ms, rx_iface, fwd_iface};
  }

  std::optional<std::size_t> find(const std::array<std::uint8_t, 16>& packet_hash) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (slots_[i].used != 0 && slots_[i].packet_hash == packet_hash) return i;
    }
    return std::nullopt;
  }

  void release(std::size_t i) {
    if (i >= N || slots_[i].used == 0) return;
    slots_[i].used = 0;
    --count_;
  }

  // Frees every entry at least max_age_ms old (a time in the future counts
  // as age 0); answers how many went.
  std::size_t expire(std::uint64_t now_ms, std::uint64_t max_age_ms) {
    std::size_t freed = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (slots_[i].used == 0) continue;
      const std::uint64_t age = now_ms > slots_[i].time ? now_ms - slots_[i].time : 0;
      if (age >= max_age_ms) {
        release(i);
        ++freed;
      }
    }
    return freed;
  }

  bool occupied(std::size_t i) const { return i < N && slots_[i].used != 0; }
  const ReverseEntry& slot(std::size_t i) const { return slots_[i]; }
  std::uint64_t count() const { return count_; }

 private:
  std::array<ReverseEntry, N> slots_{};
  std::uint64_t count_ = 0;
};

using ReverseTable = BasicReverseTable<128>;

}  // namespace orvane_transport
