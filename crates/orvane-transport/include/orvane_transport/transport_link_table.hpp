#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane_transport {

// A link between two other nodes that runs through this node.
struct TransportLinkEntry {
  static constexpr std::uint8_t kFree = 2;  // value of `validated` in a free slot

  std::array<std::uint8_t, 16> link_id{};
  std::array<std::uint8_t, 16> next_hop{};
  std::array<std::uint8_t, 16> destination{};
  std::uint64_t last_used_ms = 0;
  std::uint64_t proof_deadline_ms = 0;
  std::uint8_t path_iface = 0;
  std::uint8_t path_hops = 0;
  std::uint8_t request_iface = 0;
  std::uint8_t request_hops = 0;
  std::uint8_t validated = 0;  // 0 not yet proven, 1 proof passed

  bool is_free() const { return validated == kFree; }
};

template <std::size_t N>
class BasicTransportLinkTable {
 public:
  static constexpr std::size_t kCapacity = N;

  BasicTransportLinkTable() {
    for (auto& e : slots_) e.validated = TransportLinkEntry::kFree;
  }

  const TransportLinkEntry* get(const std::array<std::uint8_t, 16>& link_id) const {
    auto i = find(link_id);
    return i ? &slots_[*i] : nullptr;
  }

  // Traffic of the link passed at now.
  void note_used(const std::array<std::uint8_t, 16>& link_id, std::uint64_t now) {
    if (auto i = find(link_id)) slots_[*i].last_used_ms = now;
  }
  // The link's proof passed at now.
  void validate(const std::array<std::uint8_t, 16>& link_id, std::uint64_t now) {
    if (auto i = find(link_id)) {
      slots_[*i].validated = 1;
      slots_[*i].last_used_ms = now;
    }
  }

  // Never refuses: the same link id is overwritten, else a free slot is
  // taken, else the least recently used entry (lowest index on a tie).
  void insert(const TransportLinkEntry& e) {
    std::size_t at = N;
    if (auto i = find(e.link_id)) {
      at = *i;
    } else {
      for (std::size_t i = 0; i < N; ++i) {
        if (slots_[i].is_free()) {
          at = i;
          ++count_;
          break;
        }
      }
    }
    if (at == N) {
      at = 0;
      for (std::size_t i = 1; i < N; ++i) {
        if (slots_[i].last_used_ms < slots_[at].last_used_ms) at = i;
      }
    }
    slots_[at] = e;
    // An entry handed in with the free marker would vanish from the count.
    if (slots_[at].is_free()) slots_[at].validated = 0;
  }

  std::optional<std::size_t> find(const std::array<std::uint8_t, 16>& link_id) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (!slots_[i].is_free() && slots_[i].link_id == link_id) return i;
    }
    return std::nullopt;
  }

  void release(std::size_t i) {
    if (i >= N || slots_[i].is_free()) return;
    slots_[i].validated = TransportLinkEntry::kFree;
    --count_;
  }

  bool occupied(std::size_t i) const { return i < N && !slots_[i].is_free(); }
  const TransportLinkEntry& slot(std::size_t i) const { return slots_[i]; }
  std::uint64_t count() const { return count_; }

 private:
  std::array<TransportLinkEntry, N> slots_{};
  std::uint64_t count_ = 0;
};

using TransportLinkTable = BasicTransportLinkTable<24>;

}  // namespace orvane_transport
