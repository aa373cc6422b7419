/*
 * Remembers other nodes in three fixed tables: which key belongs to a destination, how well each
 * neighbour is heard on average, and the last signal reading per identity. Each update looks for a
 * matching entry, then a free slot, then replaces the entry unused for longest, so a key has one
 * entry at most. Lookups can therefore stop at the first match by that key.
 */
#include "orvane_node/peer_tables.hpp"

#include <tuple>

namespace orvane_node {

IdentityBinding IdentityTable::bind(const Hash16& destination, const Hash16& identity_hash,
                                    const std::array<std::uint8_t, 64>& public_key, std::uint64_t now,
                                    bool protect) {
  const std::uint8_t state = protect ? 1 : 0;
  for (IdentityEntry& e : slots_) {
    if (e.is_free() || e.destination_hash != destination) continue;
    // The first key bound to a destination stands while its entry remains: a different key changes
    // nothing, not even the last-seen time.
    if (e.public_key != public_key) return IdentityBinding::Conflict;
    e.last_seen_ms = now;
    e.state = state;
    return IdentityBinding::Refreshed;
  }
  IdentityEntry* slot = nullptr;
  for (IdentityEntry& e : slots_) {
    if (e.is_free()) {
      slot = &e;
      break;
    }
  }
  if (slot) {
    ++count_;
  } else {
    slot = &slots_[0];
    for (IdentityEntry& e : slots_) {
      // Protected entries are given up only when no unprotected one is left, and then the one seen
      // longest ago goes.
      if (std::tie(e.state, e.last_seen_ms) < std::tie(slot->state, slot->last_seen_ms)) slot = &e;
    }
  }
  *slot = IdentityEntry{destination, identity_hash, public_key, now, state};
  return IdentityBinding::Added;
}

const IdentityEntry* IdentityTable::find(const Hash16& destination) const {
  for (const IdentityEntry& e : slots_) {
    if (!e.is_free() && e.destination_hash == destination) return &e;
  }
  return nullptr;
}

// Several destinations can share one identity; the first in table order is returned.
const IdentityEntry* IdentityTable::find_identity(const Hash16& identity_hash) const {
  for (const IdentityEntry& e : slots_) {
    if (!e.is_free() && e.identity_hash == identity_hash) return &e;
  }
  return nullptr;
}

void NeighbourTable::note(const Hash16& identity_hash, std::int16_t snr, std::uint64_t now) {
  for (NeighbourEntry& e : slots_) {
    if (e.used != 1 || e.identity_hash != identity_hash) continue;
    // Integer division truncates toward zero, as the average is defined.
    e.snr = e.snr == 0 ? snr : static_cast<std::int16_t>((7 * int{e.snr} + int{snr}) / 8);
    e.last_heard_ms = now;
    return;
  }
  for (NeighbourEntry& e : slots_) {
    if (e.used != 1) {
      e = NeighbourEntry{1, identity_hash, now, snr};
      ++count_;
      return;
    }
  }
  NeighbourEntry* oldest = &slots_[0];
  for (NeighbourEntry& e : slots_) {
    if (e.last_heard_ms < oldest->last_heard_ms) oldest = &e;
  }
  *oldest = NeighbourEntry{1, identity_hash, now, snr};
}

std::optional<std::int16_t> NeighbourTable::weakest_snr() const {
  std::optional<std::int16_t> w;
  for (const NeighbourEntry& e : slots_) {
    // Skips averages of 0, which note treats as unset, so the result is nullopt when no entry has
    // a reading.
    if (e.used == 1 && e.snr != 0 && (!w || e.snr < *w)) w = e.snr;
  }
  return w;
}

// Unlike the neighbour table, this keeps the latest raw values and does no averaging.
void SignalTable::note(const Hash16& identity_hash, std::int16_t rssi, std::int16_t snr, std::uint64_t now) {
  SignalEntry* at = nullptr;
  for (SignalEntry& e : slots_) {
    if (e.used == 1 && e.identity_hash == identity_hash) {
      at = &e;
      break;
    }
  }
  if (!at) {
    for (SignalEntry& e : slots_) {
      if (e.used != 1) {
        at = &e;
        break;
      }
    }
  }
  if (!at) {
    at = &slots_[0];
    for (SignalEntry& e : slots_) {
      if (e.seen_ms < at->seen_ms) at = &e;
    }
  }
  *at = SignalEntry{1, identity_hash, now, rssi, snr};
}

}  // namespace orvane_node
