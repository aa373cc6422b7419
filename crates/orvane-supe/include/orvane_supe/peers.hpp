#pragma once

// Nodes heard on the rendezvous: their rate ability, when they were heard and
// answered, and the hold-off that keeps us from hailing a silent peer.
// Times are 64-bit node milliseconds, so no age comes back to life when the
// 32-bit radio clock wraps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_supe/tag.hpp"

namespace orvane_supe::peers {

// Rows older than this are gone; nothing older is trusted.
inline constexpr std::uint64_t kPeerLifeMs = 7'200'000;
inline constexpr std::uint8_t kNoFamily = 255;

using Entry = std::array<std::uint8_t, 4>;

struct PeerRow {
  std::int16_t power = 0;
  std::int16_t power_again = 0;
  std::int16_t snr = 0;  // tenths of a dB
  std::uint8_t top = 0;
  std::uint8_t family = kNoFamily;
  std::uint64_t heard_at = 0;
  std::uint64_t hold_until = 0;
  std::uint64_t answered_at = 0;
  std::uint8_t misses = 0;
  bool holding = false;
  bool answered = false;
  Tag tag{};
  bool announced = false;  // took an ANNOUNCE's figures: identified by `entry`
  Entry entry{};
  std::optional<Tag> node;  // the node whose ANNOUNCE listed this entry

  bool heard_within(std::uint64_t now, std::uint64_t ms) const;
  // The peer's top step is known once an ANNOUNCE's figures were taken.
  bool top_known() const { return announced; }
  // No hold-off keeps a hail from this peer.
  bool free_at(std::uint64_t now) const { return !holding || now >= hold_until; }
};

// What one ANNOUNCE told us, for its entry rows.
struct Announced {
  std::uint8_t family = 0;
  std::uint8_t top = 0;
  std::int16_t power = 0;
  std::int16_t power_again = 0;
  std::int16_t snr_deci = 0;
};

// Destinations heard in direct announces and the identity that announced
// them, least recently heard first.
class AnnounceSources {
 public:
  static constexpr std::size_t kSize = 192;
  using Dest = std::array<std::uint8_t, 16>;
  using Prefix = std::array<std::uint8_t, 4>;

  void record(const Dest& dest, const Prefix& identity);
  // The first recorded identity prefix whose destination starts with the tag.
  std::optional<Prefix> identity_for(const Tag& t) const;
  std::size_t count() const { return count_; }

 private:
  struct Source {
    Dest dest;
    Prefix identity;
  };
  std::array<Source, kSize> entries_{};
  std::size_t count_ = 0;
};

class Peers {
 public:
  static constexpr std::size_t kSize = 48;

  // The row for the tag: the one in use, else a new one (first empty, else an
  // evicted one), freshly reset and heard now.
  PeerRow& row(const Tag& t, std::uint64_t now);
  // The first row in use with the tag.
  const PeerRow* find(const Tag& t) const;
  PeerRow* find(const Tag& t);
  // The first row with the tag that has a known top step and was heard recently.
  const PeerRow* known(const Tag& t, std::uint64_t now) const;

  // Each 4-byte entry of an acceptable ANNOUNCE; the first entry names the
  // announcing node. A family above 4 refreshes the rows but stores nothing.
  void take_announce(std::span<const std::uint8_t> entries, const Announced& a, std::uint64_t now);

  // A frame of the peer was heard just now: its row is refreshed as a match.
  PeerRow& on_heard(const Tag& t, std::uint64_t now);
  // The peer answered us: its hold-off ends.
  void on_answered(const Tag& t, std::uint64_t now);
  // A hail to the peer went unanswered. From the third miss in a row it is
  // held off, doubling up to 64 s (10 s for a peer that answered within the
  // last minute); the hold in ms when one starts.
  std::optional<std::uint32_t> on_unanswered(const Tag& t, std::uint64_t now);

  // Empties every row not heard for the peer lifetime.
  void expire(std::uint64_t now);

  // The node to hail for a tag: a direct peer, else the node that announced
  // the destination the tag names.
  std::optional<Tag> node_direct(const Tag& t, std::uint64_t now, const AnnounceSources& sources) const;

  // Rows in use with a known top step.
  std::size_t known_count() const;
  const std::optional<PeerRow>& slot(std::size_t i) const { return rows_[i]; }

 private:
  std::size_t evict_index(std::uint64_t now) const;
  std::size_t announced_count(const Tag& t, std::uint64_t now) const;
  const PeerRow* first_heard(const Tag& t, std::uint64_t now) const;

  std::array<std::optional<PeerRow>, kSize> rows_{};
};

}  // namespace orvane_supe::peers
