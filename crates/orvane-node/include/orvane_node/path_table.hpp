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

inline constexpr std::size_t kNextHopSignals = 32;
// An announce that has come farther than this makes no path.
inline constexpr std::uint8_t kPathHopLimit = 128;

// How long a path lasts, by the mode of the interface it was learned on.
std::uint64_t path_lifetime_ms(std::uint8_t mode);

// Pass the span type explicitly: an array converts to either.
PathEntry* find_path(std::span<PathEntry> paths, const Hash16& destination);
const PathEntry* find_path(std::span<const PathEntry> paths, const Hash16& destination);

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

// A view over the node's path slots, their count and the next-hop signals.
class PathTable {
 public:
  PathTable(std::span<PathEntry, kPathCapacity> slots, std::uint64_t& count,
            std::span<NextHopSignal, kNextHopSignals> signals)
      : slots_(slots), count_(count), signals_(signals) {}

  PathUpdate take_announce(const PathInput& in, const PathPolicy& policy);

  PathEntry* find(const Hash16& destination) { return find_path(std::span<PathEntry>(slots_), destination); }

 private:
  void fill(PathEntry& e, const PathInput& in);
  void note_next_hop(const PathInput& in);
  const NextHopSignal* signal_of(const Hash16& hop) const;

  std::span<PathEntry, kPathCapacity> slots_;
  std::uint64_t& count_;
  std::span<NextHopSignal, kNextHopSignals> signals_;
};

}  // namespace orvane_node
