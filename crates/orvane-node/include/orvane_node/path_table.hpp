#pragma once

// The path table: for each destination heard announcing, the neighbour that
// passed the announce on, the distance, the interface and the announce
// itself. Announce intake feeds it; the rest of the node reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/tables.hpp"

namespace orvane_node {

// How to reach one destination.
struct PathEntry {
  static constexpr std::uint8_t kFree = 2;

  std::array<std::uint8_t, 256> announce{};
  Hash16 destination_hash{};
  Hash16 next_hop{};
  std::uint64_t learned_ms = 0;
  std::uint64_t emitted_s = 0;
  std::uint64_t expires_ms = 0;
  std::array<std::array<std::uint8_t, 10>, 4> random_hashes{};
  std::array<std::uint8_t, 10> random_hash{};
  std::uint16_t announce_len = 0;
  std::uint8_t hops = 0;
  std::uint8_t iface = 0;
  std::uint8_t random_count = 0;
  std::uint8_t unresponsive = 0;
  std::uint8_t state = kFree;  // otherwise the protected flag

  bool is_free() const { return state == kFree; }
};
inline constexpr std::size_t kPathCapacity = 192;

// How strongly a next hop was heard.
struct NextHopSignal {
  Hash16 hop{};
  std::int16_t snr = 0;
  std::uint64_t stamp_ms = 0;  // 0: free
};
inline constexpr std::size_t kNextHopSignals = 32;

// An announce that has come farther than this makes no path.
inline constexpr std::uint8_t kPathHopLimit = 128;

// How long a path lasts, by the mode of the interface it was learned on.
std::uint64_t path_lifetime_ms(std::uint8_t mode);

// The signal of the latest announce each next hop passed on, so that a
// better-heard neighbour can take a path over.
class NextHopSignals {
 public:
  static constexpr std::size_t kCapacity = kNextHopSignals;

  // The hop's entry, else the first free one, else the one stamped longest
  // ago (the first such) takes the signal.
  void note(const Hash16& hop, std::int16_t snr, std::uint64_t now);
  std::optional<std::int16_t> snr_of(const Hash16& hop) const;

  std::span<const NextHopSignal, kCapacity> slots() const { return slots_; }

 private:
  std::array<NextHopSignal, kCapacity> slots_{};
};

// One accepted announce, as intake hands it to the table.
struct PathInput {
  std::span<const std::uint8_t> announce;
  Hash16 destination{};
  Hash16 next_hop{};   // the transport id it came through, else the destination
  std::uint8_t h = 0;  // its hops + 1, held at 255
  std::array<std::uint8_t, 10> random_hash{};
  std::uint64_t emitted_s = 0;
  std::uint8_t iface = 0;
  std::uint8_t iface_mode = 1;
  bool protect = false;  // a delivery destination kept to the last
  std::int16_t snr = 0;
  bool from_host = false;
  std::uint8_t context = 0;
  std::uint64_t now = 0;
};

struct PathPolicy {
  std::uint8_t path_response_shorter = 0;       // hops; 0 = off
  std::optional<std::int16_t> next_hop_margin;  // quarter dB
};

enum class PathVerdict : std::uint8_t { BeyondHopLimit, Inserted, Updated, Ignored, Rejected };

// What the table made of an announce, for the relay decisions after it.
struct PathUpdate {
  PathVerdict verdict = PathVerdict::Ignored;
  bool new_destination = false;
  std::uint8_t previous_hops = 0;  // the entry's hops before an update
  std::uint64_t count_before = 0;

  bool changed() const { return verdict == PathVerdict::Inserted || verdict == PathVerdict::Updated; }
};

// The path table: its slots, its count and the next-hop signals.
class PathTable {
 public:
  static constexpr std::size_t kCapacity = kPathCapacity;

  // Insert, update, rejection and takeovers for one accepted announce.
  PathUpdate take_announce(const PathInput& in, const PathPolicy& policy);

  const PathEntry* find(const Hash16& destination) const;
  // A path that carries traffic stays fresh: learned now, with a new
  // lifetime for the mode of the interface it was learned on.
  void refresh(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode);
  // The path failed; an announce that comes farther may now replace it.
  void mark_unresponsive(const Hash16& destination);
  // Frees the destination's row; false when there was none.
  bool drop(const Hash16& destination);
  // Frees every row whose lifetime is over at now, and logs how many.
  void expire(std::uint64_t now);
  // The node time at which expire next frees a row; none while empty.
  std::optional<std::uint64_t> next_expiry() const;

  std::uint64_t count() const { return count_; }
  // Table order, free slots included.
  std::span<const PathEntry, kCapacity> slots() const { return slots_; }
  const NextHopSignals& next_hop_signals() const { return signals_; }

 private:
  PathEntry* find_mut(const Hash16& destination);
  void fill(PathEntry& e, const PathInput& in);
  void release(PathEntry& e);

  // Steps of take_announce.
  // What the entry holds of the announce's random hash.
  struct Seen {
    std::size_t held = 0;      // random hashes kept
    bool fresh = true;         // this one not among them
    std::uint64_t latest = 0;  // the latest emission time among them
  };
  // The current next hop's signal, before the announce was noted.
  struct HopSignal {
    bool known = false;
    std::int16_t snr = 0;
  };
  void insert_new(const PathInput& in);
  static Seen seen_of(const PathEntry& e, const PathInput& in);
  static PathVerdict verdict_for(const PathEntry& e, const PathInput& in, const Seen& seen);
  void update(PathEntry& e, const PathInput& in, const Seen& seen);
  // A replayed announce may still move the path to a shorter answer or a
  // better-heard next hop.
  static void take_over(PathEntry& e, const PathInput& in, const PathPolicy& policy, HopSignal before);

  std::array<PathEntry, kCapacity> slots_{};
  std::uint64_t count_ = 0;
  NextHopSignals signals_;
};

}  // namespace orvane_node
