#pragma once

// What announce intake learns about the nodes it hears: which key each
// destination belongs to, how well each announcing node is heard, and the
// signal of its latest announce.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/tables.hpp"

namespace orvane_node {

enum class IdentityBinding : std::uint8_t { Added, Refreshed, Conflict };

// Binds a destination to the key that announced it. A destination already
// bound to another key is a Conflict and changes nothing. A full table
// gives up its lowest-ranked entry: unprotected before protected, older
// before newer, the first such in table order.
IdentityBinding bind_identity(std::span<IdentityEntry> table, std::uint64_t& count, const Hash16& destination,
                              const Hash16& identity_hash, const std::array<std::uint8_t, 64>& public_key,
                              std::uint64_t now, bool protect);

const IdentityEntry* find_identity(std::span<const IdentityEntry> table, const Hash16& destination);

// Smooths the node's SNR over its announces (a 1/8 moving average); a full
// table gives up the entry heard longest ago.
void note_neighbour(std::span<NeighbourEntry> table, std::uint64_t& count, const Hash16& identity_hash,
                    std::int16_t snr, std::uint64_t now);

// The SNR of the weakest neighbour heard with a signal, if any.
std::optional<std::int16_t> weakest_neighbour_snr(std::span<const NeighbourEntry> table);

// Keeps the signal of the latest announce of each node; a full table gives
// up the entry seen longest ago.
void note_signal(std::span<SignalEntry> table, const Hash16& identity_hash, std::int16_t rssi,
                 std::int16_t snr, std::uint64_t now);

}  // namespace orvane_node
