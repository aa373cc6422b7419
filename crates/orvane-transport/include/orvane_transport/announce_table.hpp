#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "orvane_core/sat.hpp"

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
  // Sibling rebroadcasts counted on an interface (0..3).
  std::uint8_t siblings_on(std::size_t iface) const {
    return static_cast<std::uint8_t>((sibling_counts >> (2 * iface)) & 3);
  }
  // Enough siblings relayed it there for a stand-down: two.
  bool siblings_relayed_on(std::size_t iface) const { return siblings_on(iface) >= 2; }
};

// What an insert that may evict made of the table.
struct EvictingInsert {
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
  // rebroadcast least worth keeping. Answers are never evicted.
  EvictingInsert insert_answer(const AnnounceEntry& e) {
    if (insert(e)) return {EvictingInsert::Kind::Inserted, {}};
    const auto victim = least_worth_keeping(true);
    if (!victim) return {EvictingInsert::Kind::Refused, {}};
    return evict(*victim, e);
  }

  // As insert, but a full table makes way for a rebroadcast worth more than
  // the entry least worth keeping (answers included): that one was tried
  // already, or brings no news where e does, or lies farther out with the
  // same news.
  EvictingInsert insert_rebroadcast(const AnnounceEntry& e) {
    if (insert(e)) return {EvictingInsert::Kind::Inserted, {}};
    const auto victim = least_worth_keeping(false);
    if (!victim) return {EvictingInsert::Kind::Refused, {}};
    const AnnounceEntry& v = slots_[*victim];
    const bool replace = v.retries > 0 || (!v.news && e.news) || (v.news == e.news && v.hops > e.hops);
    if (!replace) return {EvictingInsert::Kind::Refused, {}};
    return evict(*victim, e);
  }

  // A sibling relay's rebroadcast of slot i's announce was heard; where it
  // counts toward a stand-down, on iface too (held at 3 there).
  void heard_sibling(std::size_t i, std::optional<std::size_t> iface) {
    if (!occupied(i)) return;
    AnnounceEntry& s = slots_[i];
    orvane_core::sat_inc(s.local_rebroadcasts);
    if (!iface || *iface >= 4) return;
    const std::size_t at = 2 * *iface;
    const unsigned v = std::min<unsigned>(s.siblings_on(*iface), 2) + 1;
    s.sibling_counts = static_cast<std::uint8_t>((s.sibling_counts & ~(3u << at)) | (v << at));
  }

  // Held at a closed announce cap: done on the interfaces in sent_mask, due
  // again at due.
  void hold(std::size_t i, std::uint8_t sent_mask, std::uint64_t due) {
    if (!occupied(i)) return;
    slots_[i].done_mask = static_cast<std::uint8_t>(slots_[i].done_mask | sent_mask);
    slots_[i].due = due;
  }

  // One more try is over: due again at due, on every interface.
  void tried(std::size_t i, std::uint64_t due) {
    if (!occupied(i)) return;
    slots_[i].due = due;
    orvane_core::sat_inc(slots_[i].retries);
    slots_[i].done_mask = 0;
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
  std::uint64_t count() const { return count_; }

 private:
  // Higher is less worth keeping: already tried, bringing no news, farther
  // away, queued later.
  static auto rank(const AnnounceEntry& s) {
    return std::make_tuple(s.retries != 0, !s.news, s.hops, s.queued_at);
  }
  // The occupied slot ranking highest, the later slot on a tie.
  std::optional<std::size_t> least_worth_keeping(bool spare_answers) const {
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < N; ++i) {
      const AnnounceEntry& s = slots_[i];
      if (s.is_free() || (spare_answers && s.answer)) continue;
      if (!victim || !(rank(s) < rank(slots_[*victim]))) victim = i;
    }
    return victim;
  }
  EvictingInsert evict(std::size_t i, const AnnounceEntry& e) {
    EvictingInsert out{EvictingInsert::Kind::Evicted, slots_[i].dest};
    put(i, e);
    return out;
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
