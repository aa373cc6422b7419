#pragma once

// The address book: what tells through which rendezvous peer a packet goes.
// Links seen on the air, recently heard link packets, our own destinations,
// the tags we answer hails for, and where proofs are expected from. Every
// table is a fixed array scanned linearly; times are 64-bit node
// milliseconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_supe/hash.hpp"
#include "orvane_supe/peers.hpp"
#include "orvane_supe/tag.hpp"

namespace orvane_supe::addr {

using Bytes = std::span<const std::uint8_t>;
using Hash16 = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kLinkLifeMs = 600'000;
inline constexpr std::uint64_t kProofLifeMs = 30'000;
inline constexpr std::size_t kMaxHashedPacket = 500;

// The packet hash, for packets of at most 500 bytes with a whole header and
// the high flag clear.
std::optional<Digest> packet_hash(Bytes packet, HashFn hash);
// The link id of a link request: the payload counts up to its 64th byte.
std::optional<Hash16> link_id(Bytes packet, HashFn hash);

// A direct announce (hop count 0) whose destination truly belongs to its
// public key records which identity announced it.
void learn_announce(Bytes packet, peers::AnnounceSources& sources, HashFn hash);

// The node to hail for a tag (direct peers, then announced destinations).
class DirectLookup {
 public:
  virtual ~DirectLookup() = default;
  virtual std::optional<Tag> node_direct(const Tag& t, std::uint64_t now) const = 0;

 protected:
  DirectLookup() = default;
  DirectLookup(const DirectLookup&) = default;
  DirectLookup& operator=(const DirectLookup&) = default;
};

// The lookup over the interface's own peer and announce-source tables.
class PeerDirectory final : public DirectLookup {
 public:
  PeerDirectory(const peers::Peers& p, const peers::AnnounceSources& s) : peers_(p), sources_(s) {}
  std::optional<Tag> node_direct(const Tag& t, std::uint64_t now) const override {
    return peers_.node_direct(t, now, sources_);
  }

 private:
  const peers::Peers& peers_;
  const peers::AnnounceSources& sources_;
};

struct Link {
  std::optional<Tag> request_next_hop;
  std::optional<Tag> own_peer;
  std::optional<Tag> initiator_peer;
  std::optional<Tag> destination_peer;
  Hash16 id{};
  std::uint64_t used_at = 0;
  std::optional<std::uint8_t> request_hops;
  std::optional<std::uint8_t> proof_hops;
  bool used = false;
  bool own = false;
  bool relayed = false;
  bool request_heard = false;
  bool request_sent = false;

  bool alive(std::uint64_t now) const;
};

struct Seen {
  std::optional<Tag> from;
  Hash16 hash{};
  std::uint64_t at = 0;
  bool used = false;
  std::uint8_t hops = 0;
};

// Tags we answer hails for: our own (pinned, for good) and foreign ones that
// wait for an answer (counted references with an expiry).
class Tags {
 public:
  static constexpr std::size_t kSize = 128;
  struct Entry {
    std::uint64_t expires_at = 0;
    Tag tag{};
    std::uint8_t refs = 0;
    bool used = false;
    bool pinned = false;
  };

  void add(const Tag& t, bool pin, std::uint64_t lifetime_ms, std::uint64_t now);
  void release(const Tag& t);
  // The tag has a live entry.
  bool live(const Tag& t, std::uint64_t now) const;
  bool pinned(const Tag& t) const;
  const Entry& entry(std::size_t i) const { return entries_[i]; }

 private:
  static bool is_live(const Entry& e, std::uint64_t now);
  std::array<Entry, kSize> entries_{};
};

// Where `relay_hop` sends a packet.
struct Hop {
  enum class Kind : std::uint8_t {
    NotBound,  // not for the rendezvous
    Peer,      // through the peer `tag`
    NoPeer,    // no peer; `tag` is the next-hop key
  };
  Kind kind = Kind::NotBound;
  Tag tag{};

  friend bool operator==(const Hop&, const Hop&) = default;
};

// What the book learned from a sent packet that its owner must act on.
struct SentNote {
  // A transport identity different from the one remembered last.
  std::optional<Hash16> new_transport_id;
};

class Book {
 public:
  static constexpr std::size_t kLinks = 32;
  static constexpr std::size_t kSeen = 16;
  static constexpr std::size_t kOwnDests = 16;
  static constexpr std::size_t kProofHomes = 8;

  struct ProofHome {
    std::uint64_t expires_at = 0;
    Tag tag{};
    Tag home{};
    bool used = false;
  };

  Hop relay_hop(Bytes packet, std::uint64_t now, const DirectLookup& direct, HashFn hash) const;
  // The peer for a bare tag (a hail-back target).
  std::optional<Tag> relay_hop(const Tag& t, std::uint64_t now, const DirectLookup& direct) const;

  Link& link_mut(const Hash16& id, std::uint64_t now);
  const Link* own_link_by_tag(const Tag& t, std::uint64_t now) const;
  bool is_own_dest(const Hash16& dest) const;
  void add_own_dest(const Hash16& dest);
  std::optional<Tag> proof_home(const Tag& t, std::uint64_t now) const;
  void set_proof_home(const Tag& t, const Tag& home, std::uint64_t now);

  // Learning from a packet this interface sent, and from one it received
  // from the rendezvous peer `from` (when one is known). Announces received
  // are left to the announce-source table's owner.
  SentNote learn_sent(Bytes packet, std::uint64_t now, const DirectLookup& direct, HashFn hash);
  void learn_received(Bytes packet, const std::optional<Tag>& from, std::uint64_t now, HashFn hash);

  Tags& tags() { return tags_; }
  const Tags& tags() const { return tags_; }
  const Link& link(std::size_t i) const { return links_[i]; }
  const Seen& seen(std::size_t i) const { return seen_[i]; }
  std::size_t seen_cursor() const { return cursor_; }
  const std::optional<Hash16>& own_dest(std::size_t i) const { return own_dests_[i]; }
  const std::optional<Hash16>& last_transport_id() const { return last_transport_id_; }

 private:
  const Link* alive_link(const Hash16& id, std::uint64_t now) const;
  Link* used_link(const Hash16& id);
  std::optional<Tag> peer_for(const Tag& t, std::uint64_t now, const DirectLookup& direct) const;
  void remember_seen(const std::optional<Tag>& from, const Digest& h, std::uint64_t now, std::uint8_t hops);

  std::array<Link, kLinks> links_{};
  std::array<Seen, kSeen> seen_{};
  std::array<std::optional<Hash16>, kOwnDests> own_dests_{};
  Tags tags_;
  std::array<ProofHome, kProofHomes> proof_homes_{};
  std::size_t cursor_ = 0;
  std::optional<Hash16> last_transport_id_;
};

}  // namespace orvane_supe::addr
