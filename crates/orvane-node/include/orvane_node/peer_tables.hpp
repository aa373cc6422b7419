#pragma once

// What announce intake learns about the nodes it hears: which key each
// destination belongs to, how well each announcing node is heard, and the
// signal of its latest announce.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/tables.hpp"

namespace orvane_node {

// Who announced which destination with which key.
struct IdentityEntry {
  static constexpr std::uint8_t kFree = 2;

  Hash16 destination_hash{};
  Hash16 identity_hash{};
  std::array<std::uint8_t, 64> public_key{};
  std::uint64_t last_seen_ms = 0;
  std::uint8_t state = kFree;  // otherwise the protected flag

  bool is_free() const { return state == kFree; }
};

enum class IdentityBinding : std::uint8_t { Added, Refreshed, Conflict };

// How the rest of the node finds a destination's public key.
class IdentityTable {
 public:
  static constexpr std::size_t kCapacity = 192;

  // Binds a destination to the key that announced it. A destination already
  // bound to another key is a Conflict and changes nothing. A full table
  // gives up its lowest-ranked entry: unprotected before protected, older
  // before newer, the first such in table order.
  IdentityBinding bind(const Hash16& destination, const Hash16& identity_hash,
                       const std::array<std::uint8_t, 64>& public_key, std::uint64_t now, bool protect);

  const IdentityEntry* find(const Hash16& destination) const;
  // The key a destination was announced with; none when it is not known.
  std::optional<std::span<const std::uint8_t, 64>> public_key(const Hash16& destination) const {
    const IdentityEntry* e = find(destination);
    if (e == nullptr) return std::nullopt;
    return std::span<const std::uint8_t, 64>(e->public_key);
  }
  // The first entry of that identity, whichever destination it announced.
  const IdentityEntry* find_identity(const Hash16& identity_hash) const;

  std::uint64_t count() const { return count_; }
  std::span<const IdentityEntry, kCapacity> slots() const { return slots_; }

 private:
  std::array<IdentityEntry, kCapacity> slots_{};
  std::uint64_t count_ = 0;
};

// How well an announcing node is heard.
struct NeighbourEntry {
  std::uint64_t used = 0;
  Hash16 identity_hash{};
  std::uint64_t last_heard_ms = 0;
  std::int16_t snr = 0;  // smoothed, quarter dB
};

class NeighbourTable {
 public:
  static constexpr std::size_t kCapacity = 192;

  // Smooths the node's SNR over its announces (a 1/8 moving average); a
  // full table gives up the entry heard longest ago.
  void note(const Hash16& identity_hash, std::int16_t snr, std::uint64_t now);
  // The SNR of the weakest neighbour heard with a signal, if any.
  std::optional<std::int16_t> weakest_snr() const;

  std::uint64_t count() const { return count_; }
  std::span<const NeighbourEntry, kCapacity> slots() const { return slots_; }

 private:
  std::array<NeighbourEntry, kCapacity> slots_{};
  std::uint64_t count_ = 0;
};

struct SignalEntry {
  std::uint64_t used = 0;
  Hash16 identity_hash{};
  std::uint64_t seen_ms = 0;
  std::int16_t rssi = 0;  // half dB
  std::int16_t snr = 0;   // quarter dB
};

// The signal of the latest announce of each node.
class SignalTable {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The node's entry, else the first free one, else the one seen longest
  // ago takes the signal.
  void note(const Hash16& identity_hash, std::int16_t rssi, std::int16_t snr, std::uint64_t now);

  std::span<const SignalEntry, kCapacity> slots() const { return slots_; }

 private:
  std::array<SignalEntry, kCapacity> slots_{};
};

}  // namespace orvane_node
