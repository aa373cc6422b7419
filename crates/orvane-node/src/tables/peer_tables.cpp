#include "orvane_node/peer_tables.hpp"

#include <tuple>

namespace orvane_node {

IdentityBinding bind_identity(std::span<IdentityEntry> table, std::uint64_t& count, const Hash16& destination,
                              const Hash16& identity_hash, const std::array<std::uint8_t, 64>& public_key,
                              std::uint64_t now, bool protect) {
  const std::uint8_t state = protect ? 1 : 0;
  for (IdentityEntry& e : table) {
    if (e.is_free() || e.destination_hash != destination) continue;
    if (e.public_key != public_key) return IdentityBinding::Conflict;
    e.last_seen_ms = now;
    e.state = state;
    return IdentityBinding::Refreshed;
  }
  IdentityEntry* slot = nullptr;
  for (IdentityEntry& e : table) {
    if (e.is_free()) {
      slot = &e;
      break;
    }
  }
  if (slot) {
    ++count;
  } else if (!table.empty()) {
    slot = &table[0];
    for (IdentityEntry& e : table) {
      if (std::tie(e.state, e.last_seen_ms) < std::tie(slot->state, slot->last_seen_ms)) slot = &e;
    }
  } else {
    return IdentityBinding::Added;
  }
  *slot = IdentityEntry{destination, identity_hash, public_key, now, state};
  return IdentityBinding::Added;
}

const IdentityEntry* find_identity(std::span<const IdentityEntry> table, const Hash16& destination) {
  for (const IdentityEntry& e : table) {
    if (!e.is_free() && e.destination_hash == destination) return &e;
  }
  return nullptr;
}

void note_neighbour(std::span<NeighbourEntry> table, std::uint64_t& count, const Hash16& identity_hash,
                    std::int16_t snr, std::uint64_t now) {
  for (NeighbourEntry& e : table) {
    if (e.used != 1 || e.identity_hash != identity_hash) continue;
    // Integer division truncates toward zero, as the average is defined.
    e.snr = e.snr == 0 ? snr : static_cast<std::int16_t>((7 * int{e.snr} + int{snr}) / 8);
    e.last_heard_ms = now;
    return;
  }
  for (NeighbourEntry& e : table) {
    if (e.used != 1) {
      e = NeighbourEntry{1, identity_hash, now, snr};
      ++count;
      return;
    }
  }
  if (table.empty()) return;
  NeighbourEntry* oldest = &table[0];
  for (NeighbourEntry& e : table) {
    if (e.last_heard_ms < oldest->last_heard_ms) oldest = &e;
  }
  *oldest = NeighbourEntry{1, identity_hash, now, snr};
}

std::optional<std::int16_t> weakest_neighbour_snr(std::span<const NeighbourEntry> table) {
  std::optional<std::int16_t> w;
  for (const NeighbourEntry& e : table) {
    if (e.used == 1 && e.snr != 0 && (!w || e.snr < *w)) w = e.snr;
  }
  return w;
}

void note_signal(std::span<SignalEntry> table, const Hash16& identity_hash, std::int16_t rssi,
                 std::int16_t snr, std::uint64_t now) {
  SignalEntry* at = nullptr;
  for (SignalEntry& e : table) {
    if (e.used == 1 && e.identity_hash == identity_hash) {
      at = &e;
      break;
    }
  }
  if (!at) {
    for (SignalEntry& e : table) {
      if (e.used != 1) {
        at = &e;
        break;
      }
    }
  }
  if (!at) {
    if (table.empty()) return;
    at = &table[0];
    for (SignalEntry& e : table) {
      if (e.seen_ms < at->seen_ms) at = &e;
    }
  }
  *at = SignalEntry{1, identity_hash, now, rssi, snr};
}

}  // namespace orvane_node
