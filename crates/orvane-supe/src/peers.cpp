/*
 * Remembers recently heard peers in a fixed table and decides how long to hold back from one that
 * does not answer. Announcements fill in power, SNR and node, while heard, answered and unanswered
 * events update rows by tag. Several rows may share a tag when their announced entries differ, so
 * the node lookup checks for that ambiguity and can fall back on the identity recorded for a
 * destination.
 */
#include "orvane_supe/peers.hpp"

#include <algorithm>
#include <utility>

#include "orvane_core/sat.hpp"

namespace orvane_supe::peers {

namespace {

// A time later than now counts as age 0 instead of wrapping to a huge age.
std::uint64_t age(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

PeerRow fresh(const Tag& t, std::uint64_t now) {
  PeerRow r;
  r.heard_at = now;
  r.tag = t;
  return r;
}

constexpr std::uint64_t kAnsweredRecentlyMs = 60'000;

}  // namespace

bool PeerRow::heard_within(std::uint64_t now, std::uint64_t ms) const { return age(now, heard_at) < ms; }

void AnnounceSources::record(const Dest& dest, const Prefix& identity) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (entries_[i].dest != dest) continue;
    // Entries run from oldest to newest: recording A again in A, B, C gives B, C, A, so a full
    // list drops the one unrefreshed longest.
    std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                entries_.begin() + static_cast<std::ptrdiff_t>(count_));
    entries_[count_ - 1] = {dest, identity};
    return;
  }
  if (count_ == kSize) {
    std::rotate(entries_.begin(), entries_.begin() + 1, entries_.end());
    --count_;
  }
  entries_[count_++] = {dest, identity};
}

std::optional<AnnounceSources::Prefix> AnnounceSources::identity_for(const Tag& t) const {
  for (std::size_t i = 0; i < count_; ++i) {
    // If two destinations start with the same tag, the one recorded longer ago wins.
    if (starts_with(entries_[i].dest, t)) return entries_[i].identity;
  }
  return std::nullopt;
}

const PeerRow* Peers::find(const Tag& t) const {
  for (const auto& r : rows_) {
    if (r && r->tag == t) return &*r;
  }
  return nullptr;
}

// as_const picks the const overload; without it this would call itself.
PeerRow* Peers::find(const Tag& t) { return const_cast<PeerRow*>(std::as_const(*this).find(t)); }

const PeerRow* Peers::known(const Tag& t, std::uint64_t now) const {
  for (const auto& r : rows_) {
    if (r && r->tag == t && r->top_known() && r->heard_within(now, kPeerLifeMs)) return &*r;
  }
  return nullptr;
}

// Every slot must be filled, as rows are dereferenced unchecked. A row that is free_at now goes
// first, then the one unheard longest; ties keep the lower index.
std::size_t Peers::evict_index(std::uint64_t now) const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < kSize; ++i) {
    const PeerRow& a = *rows_[i];
    const PeerRow& b = *rows_[best];
    const bool a_over = a.free_at(now);
    const bool b_over = b.free_at(now);
    if (a_over != b_over) {
      if (a_over) best = i;
      continue;
    }
    if (age(now, a.heard_at) > age(now, b.heard_at)) best = i;
  }
  return best;
}

PeerRow& Peers::row(const Tag& t, std::uint64_t now) {
  for (auto& r : rows_) {
    if (r && r->tag == t) return *r;
  }
  for (auto& r : rows_) {
    if (!r) return r.emplace(fresh(t, now));
  }
  auto& r = rows_[evict_index(now)];
  r = fresh(t, now);
  return *r;
}

void Peers::take_announce(std::span<const std::uint8_t> entries, const Announced& a, std::uint64_t now) {
  if (entries.size() < 4) return;
  // Taken once from the start of the announcement and stored in the row of each entry.
  const Tag node = tag_of(entries);
  for (std::size_t at = 0; at + 4 <= entries.size(); at += 4) {
    const Entry e{entries[at], entries[at + 1], entries[at + 2], entries[at + 3]};
    const Tag t{e[0], e[1], e[2]};
    // Gives a new tag an unannounced row, which the search below then takes over instead of adding
    // a second.
    on_heard(t, now);
    if (a.family > 4) continue;

    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < kSize && !match; ++i) {
      const auto& r = rows_[i];
      // Announced rows match on all four bytes, so entries 1, 2, 3, 4 and 1, 2, 3, 5 end up in two
      // rows with the tag 1, 2, 3.
      if (r && ((r->announced && r->entry == e) || (!r->announced && r->tag == t))) match = i;
    }
    bool new_row = false;
    if (!match) {
      for (std::size_t i = 0; i < kSize && !match; ++i) {
        if (!rows_[i]) match = i;
      }
      if (!match) match = evict_index(now);
      new_row = true;
    }
    auto& slot = rows_[*match];
    if (new_row) slot = fresh(t, now);
    PeerRow& r = *slot;
    r.power = a.power;
    r.power_again = a.power_again;
    r.snr = a.snr_deci;
    r.top = a.top;
    r.family = a.family;
    r.heard_at = now;
    r.announced = true;
    r.entry = e;
    r.node = node;
  }
}

PeerRow& Peers::on_heard(const Tag& t, std::uint64_t now) {
  PeerRow& r = row(t, now);
  r.heard_at = now;
  // Being heard counts as an answer for the hold cap, but misses and a running hold stay until
  // on_answered.
  r.answered_at = now;
  r.answered = true;
  return r;
}

void Peers::on_answered(const Tag& t, std::uint64_t now) {
  PeerRow& r = row(t, now);
  r.misses = 0;
  r.holding = false;
  r.hold_until = now;
  r.answered_at = now;
  r.answered = true;
  r.heard_at = now;
}

std::optional<std::uint32_t> Peers::on_unanswered(const Tag& t, std::uint64_t now) {
  PeerRow& r = row(t, now);
  orvane_core::sat_inc(r.misses);
  if (r.misses < 3) return std::nullopt;
  // The third miss holds for 1,000 ms and further ones double it: the seventh gives 16,000, cut to
  // 10,000 if the peer answered within the last minute. The ninth reaches 64,000, which is cut to
  // 60,000 at most.
  std::uint32_t hold = 1000u << std::min(r.misses - 3, 6);
  const bool answered_lately = r.answered && age(now, r.answered_at) < kAnsweredRecentlyMs;
  hold = std::min<std::uint32_t>(hold, answered_lately ? 10'000 : 60'000);
  r.holding = true;
  r.hold_until = now + hold;
  return hold;
}

void Peers::expire(std::uint64_t now) {
  for (auto& r : rows_) {
    if (r && !r->heard_within(now, kPeerLifeMs)) r.reset();
  }
}

std::size_t Peers::announced_count(const Tag& t, std::uint64_t now) const {
  std::size_t n = 0;
  for (const auto& r : rows_) {
    if (r && r->tag == t && r->announced && r->heard_within(now, kPeerLifeMs)) ++n;
  }
  return n;
}

const PeerRow* Peers::first_heard(const Tag& t, std::uint64_t now) const {
  for (const auto& r : rows_) {
    if (r && r->tag == t && r->heard_within(now, kPeerLifeMs)) return &*r;
  }
  return nullptr;
}

std::optional<Tag> Peers::node_direct(const Tag& t, std::uint64_t now, const AnnounceSources& sources) const {
  // Two or more live announced rows make the tag ambiguous, so the first three bytes of its
  // recorded identity are tried instead.
  if (announced_count(t, now) <= 1) {
    const PeerRow* r = first_heard(t, now);
    if (r && r->node) return r->node;
  }
  const auto identity = sources.identity_for(t);
  if (!identity) return std::nullopt;
  const Tag c{(*identity)[0], (*identity)[1], (*identity)[2]};
  if (announced_count(c, now) >= 2) return std::nullopt;
  const PeerRow* r = first_heard(c, now);
  return r ? r->node : std::nullopt;
}

// Unlike known, this still counts rows past kPeerLifeMs until expire removes them.
std::size_t Peers::known_count() const {
  return static_cast<std::size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const auto& r) { return r && r->top_known(); }));
}

}  // namespace orvane_supe::peers
