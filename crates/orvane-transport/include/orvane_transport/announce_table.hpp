#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

namespace orvane_transport {

using Hash16 = std::array<std::uint8_t, 16>;

// An announce waiting to be rebroadcast, or a path answer waiting to go out.
struct AnnounceEntry {
  static constexpr std::uint8_t kFree = 2;  // value of `unknown` in a free slot

  std::array<std::uint8_t, 256> frame{};
  Hash16 dest{};
  Hash16 received_from{};
  std::uint64_t queued_at = 0;
  std::uint64_t due = 0;
  std::uint16_t len = 0;
  std::uint8_t retries = 0;
  std::uint8_t hops = 0;
  std::uint8_t local_rebroadcasts = 0;
  std::uint8_t done_mask = 0;
  std::uint8_t sibling_counts = 0;
  bool answer_only = false;
  std::uint8_t answer_iface = 0;
  bool answer = false;
  bool context_flag = false;
  bool news = false;
  std::uint8_t unknown = 0;  // 1: the destination was new to the path table

  bool is_free() const { return unknown == kFree; }
};

struct AnswerInsert {
  enum class Kind : std::uint8_t { Inserted, Evicted, Refused };
  Kind kind = Kind::Refused;
  Hash16 evicted{};  // Evicted: the destination that made way
};

template <std::size_t N>
class BasicAnnounceTable {
 public:
  static constexpr std::size_t kCapacity = N;

  BasicAnnounceTable() {
    for (auto& e : slots_) e.unknown = AnnounceEntry::kFree;
  }

  // Replaces the entry of the same destination, even in a full table, or
  // takes the lowest free slot; false when neither exists.
  bool insert(const AnnounceEntry& e) {
    if (auto i = find(e.dest)) {
      put(*i, e);
      return true;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (slots_[i].is_free()) {
        put(i, e);
        ++count_;
        return true;
      }
    }
    return false;
  }

  // As insert, but a full table makes way for the answer by evicting the
  // rebroadcast least worth keeping: one already tried, bringing no news,
  // farthest away, queued last; the later slot on a tie. Answers are never
  // evicted.
  AnswerInsert insert_answer(const AnnounceEntry& e) {
    if (insert(e)) return {AnswerInsert::Kind::Inserted, {}};
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < N; ++i) {
      const AnnounceEntry& s = slots_[i];
      if (s.is_free() || s.answer) continue;
      if (!victim || !(rank(s) < rank(slots_[*victim]))) victim = i;
    }
    if (!victim) return {AnswerInsert::Kind::Refused, {}};
    AnswerInsert out{AnswerInsert::Kind::Evicted, slots_[*victim].dest};
    put(*victim, e);
    return out;
  }

  // Frees the first entry for the destination, if any.
  void remove(const Hash16& dest) {
    if (auto i = find(dest)) release(*i);
  }

  // Frees slot i when it is occupied; the count follows.
  void release(std::size_t i) {
    if (i >= N || slots_[i].is_free()) return;
    slots_[i].unknown = AnnounceEntry::kFree;
    --count_;
  }

  std::optional<std::size_t> find(const Hash16& dest) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (!slots_[i].is_free() && slots_[i].dest == dest) return i;
    }
    return std::nullopt;
  }

  bool occupied(std::size_t i) const { return i < N && !slots_[i].is_free(); }
  const AnnounceEntry& slot(std::size_t i) const { return slots_[i]; }
  // For changes in place; free a slot with release(), never through here.
  AnnounceEntry& slot_mut(std::size_t i) { return slots_[i]; }
  std::uint64_t count() const { return count_; }

 private:
  static auto rank(const AnnounceEntry& s) {
    return std::make_tuple(s.retries != 0, !s.news, s.hops, s.queued_at);
  }
  void put(std::size_t i, const AnnounceEntry& e) {
    slots_[i] = e;
    // An entry handed in with the free marker would vanish from the count.
    if (slots_[i].is_free()) slots_[i].unknown = 0;
  }

  std::array<AnnounceEntry, N> slots_{};
  std::uint64_t count_ = 0;
};

using AnnounceTable = BasicAnnounceTable<8>;

}  // namespace orvane_transport
