/*
 * Keeps the best known route to each destination, learned from announces. Each announce goes
 * through take_announce, which notes the neighbour's signal, then inserts an unknown destination
 * or weighs the announce against the stored entry by hop count, emission time and the random
 * hashes already seen. A rejected replay can still move the route to a better neighbour without
 * renewing it. Entries lapse after a lifetime set by the interface mode, and a full table gives up
 * its oldest unprotected entry first. count_ has to follow each insert into a free slot and each
 * release.
 */
#include "orvane_node/path_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/iface_config.hpp"

namespace orvane_node {

using orvane_core::hex_prefix;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kSixHoursMs = 21'600'000;
constexpr std::uint64_t kWeekMs = 604'800'000;
constexpr std::uint8_t kPathResponse = 0x0B;

// SNR plus a margin, both in quarter dB, held within the i16 range.
std::int16_t snr_plus(std::int16_t snr, std::int16_t margin) {
  // Added as int so the sum cannot overflow before the clamp: 32767 plus 8 gives 32767, not a
  // negative value.
  const int sum = int{snr} + int{margin};
  return static_cast<std::int16_t>(std::clamp(sum, int{std::numeric_limits<std::int16_t>::min()},
                                              int{std::numeric_limits<std::int16_t>::max()}));
}

// Reads the last five of the ten bytes as a big-endian emission time. Bytes 00 00 00 01 02 give
// 258.
std::uint64_t emitted_of(const std::array<std::uint8_t, 10>& r) {
  std::uint64_t t = 0;
  for (std::size_t i = 5; i < 10; ++i) t = (t << 8) | r[i];
  return t;
}

}  // namespace

std::uint64_t path_lifetime_ms(std::uint8_t mode) {
  switch (mode) {
    case kModeAccessPoint: return kDayMs;
    case kModeRoaming: return kSixHoursMs;
    default: return kWeekMs;
  }
}

// Looks for the hop's own entry first, then a free one, then the one with the oldest stamp. That
// order keeps one entry per hop, which snr_of relies on when it returns the first match.
void NextHopSignals::note(const Hash16& hop, std::int16_t snr, std::uint64_t now) {
  NextHopSignal* at = nullptr;
  for (NextHopSignal& s : slots_) {
    if (s.stamp_ms != 0 && s.hop == hop) {
      at = &s;
      break;
    }
  }
  if (!at) {
    for (NextHopSignal& s : slots_) {
      if (s.stamp_ms == 0) {
        at = &s;
        break;
      }
    }
  }
  if (!at) {
    at = &slots_[0];
    for (NextHopSignal& s : slots_) {
      if (s.stamp_ms < at->stamp_ms) at = &s;
    }
  }
  // A stamp of 0 marks a free entry.
  *at = NextHopSignal{hop, snr, std::max<std::uint64_t>(now, 1)};
}

std::optional<std::int16_t> NextHopSignals::snr_of(const Hash16& hop) const {
  for (const NextHopSignal& s : slots_) {
    if (s.stamp_ms != 0 && s.hop == hop) return s.snr;
  }
  return std::nullopt;
}

const PathEntry* PathTable::find(const Hash16& destination) const {
  for (const PathEntry& e : slots_) {
    if (!e.is_free() && e.destination_hash == destination) return &e;
  }
  return nullptr;
}

PathEntry* PathTable::find_mut(const Hash16& destination) {
  for (PathEntry& e : slots_) {
    if (!e.is_free() && e.destination_hash == destination) return &e;
  }
  return nullptr;
}

// Only the state changes; the other fields stay until fill writes over them. The entry passed in
// must be in use, or count_ would drop for a slot that was already free.
void PathTable::release(PathEntry& e) {
  e.state = PathEntry::kFree;
  if (count_ > 0) --count_;
}

// Renews the lifetime only. Hops, next hop, seen hashes and the unresponsive mark stay as they
// were, and an unknown destination is ignored.
void PathTable::refresh(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) {
  PathEntry* e = find_mut(destination);
  if (!e) return;
  e->learned_ms = now;
  e->expires_ms = orvane_core::sat_add(now, path_lifetime_ms(iface_mode));
}

void PathTable::mark_unresponsive(const Hash16& destination) {
  if (PathEntry* e = find_mut(destination)) e->unresponsive = 1;
}

bool PathTable::drop(const Hash16& destination) {
  PathEntry* e = find_mut(destination);
  if (!e) return false;
  release(*e);
  return true;
}

void PathTable::expire(std::uint64_t now) {
  std::uint64_t n = 0;
  for (PathEntry& e : slots_) {
    // An entry expires at the very millisecond of expires_ms, matching verdict_for, which treats a
    // path as live only while now is below it.
    if (e.is_free() || e.expires_ms > now) continue;
    release(e);
    ++n;
  }
  if (n > 0) orvane_log::info("[qvs] paths: {} expired (now {} known)", n, count_);
}

std::optional<std::uint64_t> PathTable::next_expiry() const {
  std::optional<std::uint64_t> at;
  for (const PathEntry& e : slots_) {
    if (!e.is_free()) at = std::min(at.value_or(e.expires_ms), e.expires_ms);
  }
  return at;
}

// Writes everything except the random hashes, which insert_new and update handle themselves. An
// empty announce is treated like one that is too long.
void PathTable::fill(PathEntry& e, const PathInput& in) {
  if (!in.announce.empty() && in.announce.size() <= e.announce.size()) {
    e.announce.fill(0);
    std::memcpy(e.announce.data(), in.announce.data(), in.announce.size());
    e.announce_len = static_cast<std::uint16_t>(in.announce.size());
  } else {
    // Too long to keep: the path still counts, but cannot answer requests.
    e.announce_len = 0;
  }
  e.destination_hash = in.destination;
  e.next_hop = in.next_hop;
  e.learned_ms = in.now;
  e.emitted_s = in.emitted_s;
  e.expires_ms = orvane_core::sat_add(in.now, path_lifetime_ms(in.iface_mode));
  e.random_hash = in.random_hash;
  e.hops = in.h;
  e.iface = in.iface;
  e.unresponsive = 0;
  // Unprotected is 0 and protected 1; insert_new depends on this order when it picks an entry to
  // give up.
  e.state = in.protect ? 1 : 0;
}

PathUpdate PathTable::take_announce(const PathInput& in, const PathPolicy& policy) {
  PathUpdate out;
  out.count_before = count_;
  PathEntry* e = find_mut(in.destination);

  // The current next hop's signal, before this announce is noted. A flag
  // and a value: on an optional g++ -O2 warns of a use before set.
  const std::optional<std::int16_t> heard = e ? signals_.snr_of(e->next_hop) : std::nullopt;
  const HopSignal before{heard.has_value(), heard.value_or(0)};
  // Runs after the old signal was read: if the announce came from the current next hop, noting it
  // first would overwrite the value it is compared with. An announce beyond the hop limit still
  // counts as a signal reading.
  if (!in.from_host && policy.next_hop_margin) signals_.note(in.next_hop, in.snr, in.now);

  if (in.h > kPathHopLimit) {
    orvane_log::info("[qvs] paths: announce beyond hop limit ({} hops)", in.h);
    out.verdict = PathVerdict::BeyondHopLimit;
    out.new_destination = e == nullptr;
    return out;
  }

  if (!e) {
    out.new_destination = true;
    insert_new(in);
    out.verdict = PathVerdict::Inserted;
    return out;
  }

  out.previous_hops = e->hops;
  const Seen seen = seen_of(*e, in);
  out.verdict = verdict_for(*e, in, seen);
  if (out.verdict == PathVerdict::Updated) {
    update(*e, in, seen);
  } else if (out.verdict == PathVerdict::Rejected) {
    orvane_log::info("[qvs] paths: replayed announce rejected");
    // A replay brings no new route data, but hearing it through another neighbour can show a
    // better next hop. An Ignored announce does not get this chance.
    take_over(*e, in, policy, before);
  }
  return out;
}

void PathTable::insert_new(const PathInput& in) {
  PathEntry* slot = nullptr;
  for (PathEntry& p : slots_) {
    if (p.is_free()) {
      slot = &p;
      break;
    }
  }
  if (slot) {
    ++count_;
  } else {
    // Full: unprotected before protected, older before newer, the first
    // such in table order.
    slot = &slots_[0];
    for (PathEntry& p : slots_) {
      // State is compared before age, so an unprotected entry learned at 900 goes before a
      // protected one learned at 100. The slot is reused, so count_ stays the same.
      if (std::tie(p.state, p.learned_ms) < std::tie(slot->state, slot->learned_ms)) slot = &p;
    }
  }
  fill(*slot, in);
  // fill does not touch these, so a reused slot would otherwise keep the hashes of its former
  // destination.
  slot->random_hashes = {};
  slot->random_hashes[0] = in.random_hash;
  slot->random_count = 1;
  orvane_log::info("[qvs] paths: +dest (now {} known)", count_);
}

// Collects what verdict_for needs: whether this random hash is new for the entry, and the latest
// emission time among the hashes held.
PathTable::Seen PathTable::seen_of(const PathEntry& e, const PathInput& in) {
  Seen seen;
  seen.held = std::min<std::size_t>(e.random_count, e.random_hashes.size());
  for (std::size_t i = 0; i < seen.held; ++i) {
    if (e.random_hashes[i] == in.random_hash) seen.fresh = false;
    seen.latest = std::max(seen.latest, emitted_of(e.random_hashes[i]));
  }
  return seen;
}

// Say the entry has 3 hops and latest is 1000. At 2 hops, a new hash emitted at 1001 updates, one
// emitted at 1000 is ignored, and a known hash is rejected. At 5 hops, while the path is live,
// 1001 with a new hash updates and 999 is ignored. Once the path has expired, a longer route needs
// only a new hash.
PathVerdict PathTable::verdict_for(const PathEntry& e, const PathInput& in, const Seen& seen) {
  const std::uint64_t t = in.emitted_s;
  if (in.h <= e.hops) {
    return !seen.fresh ? PathVerdict::Rejected
                       : (t <= seen.latest ? PathVerdict::Ignored : PathVerdict::Updated);
  }
  if (in.now < e.expires_ms) {
    if (t > seen.latest) return seen.fresh ? PathVerdict::Updated : PathVerdict::Rejected;
    // The same emission over a longer route is accepted when the current path is marked
    // unresponsive. The hash may be a known one here, which is why update checks fresh again.
    if (t == seen.latest && e.unresponsive) return PathVerdict::Updated;
    return PathVerdict::Ignored;
  }
  return seen.fresh ? PathVerdict::Updated : PathVerdict::Rejected;
}

void PathTable::update(PathEntry& e, const PathInput& in, const Seen& seen) {
  const std::size_t held = seen.held;
  const auto hashes = e.random_hashes;
  fill(e, in);
  e.random_hashes = hashes;
  e.random_count = static_cast<std::uint8_t>(held);
  // A known hash is not stored twice, as that would push out an older one for nothing.
  if (!seen.fresh) return;
  if (held == e.random_hashes.size()) {
    // The list runs from oldest to newest; when full, it drops the front and puts the new hash at
    // the back.
    std::copy(e.random_hashes.begin() + 1, e.random_hashes.end(), e.random_hashes.begin());
    e.random_hashes.back() = in.random_hash;
  } else {
    e.random_hashes[held] = in.random_hash;
    e.random_count = static_cast<std::uint8_t>(held + 1);
  }
}

// Changes the next hop of an entry whose announce was rejected as a replay. The stored announce,
// expiry and hashes stay, so this does not prolong the path.
void PathTable::take_over(PathEntry& e, const PathInput& in, const PathPolicy& policy, HopSignal before) {
  const std::uint8_t s = policy.path_response_shorter;
  // A setting of 0 turns this off. With a setting of 2, a response at 1 hop replaces a 4-hop path,
  // since 3 is within 4, but not a 2-hop one.
  if (in.context == kPathResponse && s != 0 && !in.from_host && std::min<unsigned>(s + in.h, 255) <= e.hops &&
      e.next_hop != in.next_hop) {
    // Logged before the assignment below, because the difference needs the old hop count.
    orvane_log::info("[qvs] paths: {} now via {}, a path response {} hops shorter",
                     hex_prefix(in.destination), hex_prefix(in.next_hop), e.hops - in.h);
    e.next_hop = in.next_hop;
    e.hops = in.h;
    e.iface = in.iface;
  } else if (!in.from_host && policy.next_hop_margin && before.known &&
             in.snr >= snr_plus(before.snr, *policy.next_hop_margin) && e.hops == in.h &&
             e.next_hop != in.next_hop) {
    e.next_hop = in.next_hop;
    e.iface = in.iface;
    orvane_log::info("[qvs] paths: {} now via {}, heard {} dB better", hex_prefix(in.destination),
                     hex_prefix(in.next_hop), (in.snr - before.snr) / 4);
  }
}

}  // namespace orvane_node
