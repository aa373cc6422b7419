/*
 * Learns from the packets a node sends and hears which tags it answers to, which links it holds or
 * relays, and which neighbour a packet should go to next. View decodes the header once for the
 * hash functions and for Book. Book::learn_sent and learn_received fill fixed-size tables, which
 * peer_for and relay_hop read later. Apart from pinned tags, entries age out or are overwritten
 * when a table is full, so a lookup may find nothing. A relayed link packet should reach
 * learn_received before relay_hop is asked about it, since its direction may rest on that record.
 */
#include "orvane_supe/addr.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_core/sat.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_supe::addr {

namespace {

namespace pk = orvane_packet;
constexpr std::uint8_t kSingle = pk::kDestSingle;
constexpr std::uint8_t kGroup = pk::kDestGroup;
constexpr std::uint8_t kPlain = pk::kDestPlain;
constexpr std::uint8_t kLinkDest = pk::kDestLink;
constexpr std::uint8_t kData = pk::kPacketData;
constexpr std::uint8_t kAnnounce = pk::kPacketAnnounce;
constexpr std::uint8_t kLinkRequest = pk::kPacketLinkRequest;
constexpr std::uint8_t kProof = pk::kPacketProof;
constexpr std::uint8_t kLinkProofContext = pk::kCtxLinkProof;
constexpr std::size_t kLinkIdPayload = 64;
// The longest age at which a seen packet still tells relay_hop its direction: 29,999 ms counts,
// 30,000 ms does not.
constexpr std::uint64_t kSeenLifeMs = 29'999;

// A time later than now gives age 0; the bare unsigned difference would wrap to a huge value and
// make the entry look long expired.
std::uint64_t age(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

// The header fields of a packet; valid only when the packet holds its header.
struct View {
  Bytes p;
  bool ok = false;
  bool high = false;
  bool two_addr = false;
  std::uint8_t dest_type = 0;
  std::uint8_t type = 0;
  std::uint8_t hops = 0;
  std::size_t dest_at = 0;
  std::size_t header_len = 0;

  explicit View(Bytes packet) : p(packet) {
    const auto h = pk::Header::decode(p);
    if (!h.ok()) return;
    ok = true;
    high = h->high_flag != 0;
    two_addr = h->header_type != 0;
    dest_type = h->destination_type;
    type = h->packet_type;
    hops = h->hops;
    header_len = h->header_len();
    // The header ends in the 16-byte destination and one context byte, so counting back from its
    // end finds the destination in the one-address and the two-address form alike.
    dest_at = header_len - 1 - pk::kHashLen;
  }

  Hash16 dest() const {
    Hash16 d{};
    std::memcpy(d.data(), p.data() + dest_at, d.size());
    return d;
  }
  Tag dest_tag() const { return tag_of(p.subspan(dest_at)); }
  std::uint8_t context() const { return p[dest_at + 16]; }
  bool link_proof() const { return type == kProof && context() == kLinkProofContext; }
  // The next-hop key: the transport id in the two-address form, else the destination.
  Tag next_hop_key() const { return tag_of(p.subspan(two_addr ? 2 : dest_at)); }
  // The size limit keeps the copy in hash_from_dest inside its fixed buffer, so that function must
  // not be called without this check.
  bool hashable() const { return ok && !high && p.size() <= kMaxHashedPacket; }
};

// Hashes the low nibble of the first byte followed by the packet from its destination up to end.
// The bytes between, transport id included, are left out, so a packet keeps its hash when a relay
// rewrites them.
Digest hash_from_dest(const View& v, std::size_t end, HashFn hash) {
  std::array<std::uint8_t, kMaxHashedPacket + 1> buf{};
  buf[0] = v.p[0] & 0x0F;
  const std::size_t n = end - v.dest_at;
  std::memcpy(buf.data() + 1, v.p.data() + v.dest_at, n);
  return hash(std::span(buf).first(n + 1));
}

Hash16 first16(const Digest& d) {
  Hash16 h{};
  std::memcpy(h.data(), d.data(), h.size());
  return h;
}

}  // namespace

std::optional<Digest> packet_hash(Bytes packet, HashFn hash) {
  const View v(packet);
  if (!v.hashable()) return std::nullopt;
  return hash_from_dest(v, packet.size(), hash);
}

std::optional<Hash16> link_id(Bytes packet, HashFn hash) {
  const View v(packet);
  if (!v.hashable()) return std::nullopt;
  // Payload past the first 64 bytes stays out of the id, so two requests that differ only in later
  // bytes name the same link.
  const std::size_t end = std::min(packet.size(), v.header_len + kLinkIdPayload);
  return first16(hash_from_dest(v, end, hash));
}

void learn_announce(Bytes packet, peers::AnnounceSources& sources, HashFn hash) {
  constexpr std::size_t kKeyLen = 64;
  constexpr std::size_t kNameHashLen = 10;
  const View v(packet);
  // A hop count of 0 means the announcer itself was heard and not a relay, which is what makes it
  // a source worth recording.
  if (!v.ok || v.high || v.type != kAnnounce || v.hops != 0) return;
  if (packet.size() < v.header_len + kKeyLen + kNameHashLen) return;
  const Bytes payload = packet.subspan(v.header_len);
  const Digest identity = hash(payload.first(kKeyLen));
  std::array<std::uint8_t, kNameHashLen + 16> named{};
  std::memcpy(named.data(), payload.data() + kKeyLen, kNameHashLen);
  std::memcpy(named.data() + kNameHashLen, identity.data(), 16);
  // The destination must equal the hash of the name hash and the first 16 bytes of the identity
  // hash. An announce whose header names another destination is dropped without a record.
  const Hash16 dest = first16(hash(named));
  if (dest != v.dest()) return;
  sources.record(dest, {identity[0], identity[1], identity[2], identity[3]});
}

bool Link::alive(std::uint64_t now) const { return used && age(now, used_at) < kLinkLifeMs; }

// A pinned tag has no expiry. An unpinned one needs both an open reference and time left, so it
// can die early through release.
bool Tags::is_live(const Entry& e, std::uint64_t now) {
  return e.used && (e.pinned || (e.refs > 0 && now < e.expires_at));
}

bool Tags::live(const Tag& t, std::uint64_t now) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.tag == t && is_live(e, now); });
}

bool Tags::pinned(const Tag& t) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.used && e.pinned && e.tag == t; });
}

// Takes the live entry of the tag if there is one, else the first dead entry, else the unpinned
// entry that expires soonest. When every entry is pinned the tag is dropped without notice.
void Tags::add(const Tag& t, bool pin, std::uint64_t lifetime_ms, std::uint64_t now) {
  Entry* e = nullptr;
  for (auto& x : entries_) {
    if (x.tag == t && is_live(x, now)) {
      e = &x;
      break;
    }
  }
  if (!e) {
    for (auto& x : entries_) {
      if (!is_live(x, now)) {
        e = &x;
        break;
      }
    }
    if (!e) {
      for (auto& x : entries_) {
        // No entry here is dead, so an unpinned one expires after now and the subtraction cannot
        // wrap.
        if (!x.pinned && (!e || x.expires_at - now < e->expires_at - now)) e = &x;
      }
    }
    if (!e) return;
    *e = Entry{now, t, 0, true, false};
  }
  if (pin) {
    e->pinned = true;
    return;
  }
  const std::uint64_t until = orvane_core::sat_add<std::uint64_t>(now, lifetime_ms);
  // A further reference may lengthen the life but not shorten it: with expiry at 50,000, an add
  // reaching to 40,000 leaves 50,000 and raises the references to 2.
  if (e->refs == 0 || until >= e->expires_at) e->expires_at = until;
  orvane_core::sat_inc(e->refs);
}

// Gives back one reference taken by add. The last one frees the entry unless it is pinned; an
// unknown tag changes nothing.
void Tags::release(const Tag& t) {
  for (auto& e : entries_) {
    if (!e.used || e.tag != t || e.refs == 0) continue;
    if (--e.refs == 0 && !e.pinned) e.used = false;
    return;
  }
}

const Link* Book::alive_link(const Hash16& id, std::uint64_t now) const {
  for (const auto& l : links_) {
    if (l.alive(now) && l.id == id) return &l;
  }
  return nullptr;
}

// Unlike alive_link this ignores age, so a link past its life whose slot was not reused is found
// again, and refreshing used_at revives it with what it had learned.
Link* Book::used_link(const Hash16& id) {
  for (auto& l : links_) {
    if (l.used && l.id == id) return &l;
  }
  return nullptr;
}

// Returns the link of this id with its life renewed, making one if needed. A new link takes the
// first slot that is not alive, else the one unused for longest, whose knowledge is wiped. The
// reference points into the table, so a later call may hand the same slot to another link.
Link& Book::link_mut(const Hash16& id, std::uint64_t now) {
  if (Link* l = used_link(id)) {
    l->used_at = now;
    return *l;
  }
  Link* slot = nullptr;
  for (auto& l : links_) {
    if (!l.alive(now)) {
      slot = &l;
      break;
    }
  }
  if (!slot) {
    slot = &links_[0];
    for (auto& l : links_) {
      if (age(now, l.used_at) >= age(now, slot->used_at)) slot = &l;
    }
  }
  *slot = Link{};
  slot->id = id;
  slot->used_at = now;
  slot->used = true;
  return *slot;
}

const Link* Book::own_link_by_tag(const Tag& t, std::uint64_t now) const {
  for (const auto& l : links_) {
    if (l.alive(now) && l.own && starts_with(l.id, t)) return &l;
  }
  return nullptr;
}

bool Book::is_own_dest(const Hash16& dest) const {
  return std::any_of(own_dests_.begin(), own_dests_.end(), [&](const auto& d) { return d == dest; });
}

void Book::add_own_dest(const Hash16& dest) {
  if (is_own_dest(dest)) return;
  for (auto& d : own_dests_) {
    if (!d) {
      d = dest;
      return;
    }
  }
  // When the table is full the oldest destination is turned to the back and overwritten there,
  // which keeps the order of arrival. Adding a known destination again does not renew its place.
  std::rotate(own_dests_.begin(), own_dests_.begin() + 1, own_dests_.end());
  own_dests_.back() = dest;
}

std::optional<Tag> Book::proof_home(const Tag& t, std::uint64_t now) const {
  for (const auto& h : proof_homes_) {
    if (h.used && h.tag == t && now < h.expires_at) return h.home;
  }
  return std::nullopt;
}

void Book::set_proof_home(const Tag& t, const Tag& home, std::uint64_t now) {
  ProofHome* slot = nullptr;
  for (auto& h : proof_homes_) {
    if (h.used && h.tag == t) {
      slot = &h;
      break;
    }
  }
  if (!slot) {
    for (auto& h : proof_homes_) {
      // An entry of the same tag was looked for first, even an expired one, so a tag never holds
      // two homes.
      if (!h.used || now >= h.expires_at) {
        slot = &h;
        break;
      }
    }
  }
  if (!slot) {
    slot = &proof_homes_[0];
    for (auto& h : proof_homes_) {
      // Each entry is unexpired at this point, so the differences are above zero and the soonest
      // to expire gives way.
      if (h.expires_at - now < slot->expires_at - now) slot = &h;
    }
  }
  *slot = ProofHome{now + kProofLifeMs, t, home, true};
}

// Tries the tag as a directly heard node, then as one of our own links, then as the hash of a
// packet whose proof is to go back. The first live own link that matches decides alone: if its
// peer is unknown the answer is none, and the proof homes are not asked.
std::optional<Tag> Book::peer_for(const Tag& t, std::uint64_t now, const DirectLookup& direct) const {
  if (auto node = direct.node_direct(t, now)) return node;
  for (const auto& l : links_) {
    if (!l.own || !l.alive(now) || !starts_with(l.id, t)) continue;
    if (l.own_peer) return l.own_peer;
    if (l.request_next_hop) return direct.node_direct(*l.request_next_hop, now);
    return std::nullopt;
  }
  return proof_home(t, now);
}

std::optional<Tag> Book::relay_hop(const Tag& t, std::uint64_t now, const DirectLookup& direct) const {
  return peer_for(t, now, direct);
}

// Names the neighbour to hand a packet to. An empty Hop means no single neighbour can be told,
// while NoPeer carries the next-hop key that could not be resolved to one.
Hop Book::relay_hop(Bytes packet, std::uint64_t now, const DirectLookup& direct, HashFn hash) const {
  const View v(packet);
  if (!v.ok || v.high || v.type == kAnnounce || v.dest_type == kGroup || v.dest_type == kPlain) return {};

  // Such a packet carries the link id alone, which is the same in both directions, so the way must
  // be worked out from what the link has shown so far.
  const bool relayed_link_packet =
      (v.type == kData || v.type == kProof) && !v.two_addr && v.dest_type == kLinkDest && v.hops > 0;
  if (!relayed_link_packet) {
    const Tag k = v.next_hop_key();
    if (auto p = peer_for(k, now, direct)) return {Hop::Kind::Peer, *p};
    return {Hop::Kind::NoPeer, k};
  }

  const Link* l = alive_link(v.dest(), now);
  if (!l || !l->relayed || l->own) return {};
  // x is the neighbour on the destination's side and y the one on the initiator's side. If x was
  // never heard, the next hop the request was sent to stands in for it.
  std::optional<Tag> x = l->destination_peer;
  if (!x && l->request_next_hop) x = peer_for(*l->request_next_hop, now, direct);
  const std::optional<Tag> y = l->initiator_peer;
  enum class Way { None, ToX, ToY } way = Way::None;

  // With only one half of the request known, only one side can be told: heard but not sent points
  // to the initiator, sent but not heard to the destination.
  if (l->request_heard != l->request_sent) {
    way = l->request_heard ? Way::ToY : Way::ToX;
  } else if (l->request_heard) {
    if (v.link_proof()) {
      // The link proof answers the request, so it travels back to the initiator.
      way = Way::ToY;
    } else {
      const auto ph = packet_hash(packet, hash);
      if (!ph) return {};
      const Hash16 h16 = first16(*ph);
      for (const auto& s : seen_) {
        // The seen copy must be one hop younger than the packet to be relayed, since the count
        // rises by one on the way through. The neighbour it came from then rules out that side.
        if (!s.used || static_cast<std::uint8_t>(s.hops + 1) != v.hops || age(now, s.at) > kSeenLifeMs ||
            s.hash != h16)
          continue;
        if (s.from && x && *s.from == *x) {
          way = Way::ToY;
        } else if (s.from && y && *s.from == *y) {
          way = Way::ToX;
        }
        break;
      }
      // Without a sender to go by, equal hop counts for request and proof would fit both
      // directions, so they decide nothing.
      if (way == Way::None && l->request_hops && l->proof_hops && *l->request_hops != *l->proof_hops) {
        // The count as it was on arrival: with a request heard at 2 hops and a proof at 4, a
        // packet now at 3 arrived with 2 like the request and goes on to the destination. The
        // count is above 0 here, so it cannot wrap.
        const auto h = static_cast<std::uint8_t>(v.hops - 1);
        if (h == *l->request_hops) way = Way::ToX;
        if (h == *l->proof_hops) way = Way::ToY;
      }
    }
  }
  const std::optional<Tag>* peer = way == Way::ToX ? &x : way == Way::ToY ? &y : nullptr;
  if (!peer || !*peer) return {};
  return {Hop::Kind::Peer, **peer};
}

// The records form a ring, and a full one loses its oldest entry.
void Book::remember_seen(const std::optional<Tag>& from, const Digest& h, std::uint64_t now,
                         std::uint8_t hops) {
  seen_[cursor_] = Seen{from, first16(h), now, true, hops};
  cursor_ = (cursor_ + 1) % kSeen;
}

SentNote Book::learn_sent(Bytes packet, std::uint64_t now, const DirectLookup& direct, HashFn hash) {
  SentNote note;
  const View v(packet);
  if (!v.ok || v.high) return note;
  const Tag dest_tag = v.dest_tag();
  if (v.type == kData && v.dest_type == kSingle) {
    // A proof is addressed to the hash of the packet it confirms, so this tag makes the answer
    // recognisable as ours until learn_received releases it.
    if (auto h = packet_hash(packet, hash)) tags_.add(tag_of(*h), false, kProofLifeMs, now);
  } else if (v.type == kData && v.dest_type == kLinkDest) {
    tags_.add(dest_tag, false, kLinkLifeMs, now);
    Link& l = link_mut(v.dest(), now);
    // Hop count 0 on a packet we send means it started here and was not relayed.
    if (v.hops == 0) l.own = true;
  } else if (v.type == kProof && v.dest_type == kLinkDest) {
    tags_.add(dest_tag, false, kLinkLifeMs, now);
    if (Link* l = used_link(v.dest())) l->used_at = now;
  } else if (v.type == kAnnounce && !v.two_addr) {
    if (v.hops == 0) {
      tags_.add(dest_tag, true, 0, now);
      add_own_dest(v.dest());
    }
  } else if (v.type == kAnnounce) {
    Hash16 transport{};
    std::memcpy(transport.data(), packet.data() + 2, transport.size());
    tags_.add(tag_of(transport), true, 0, now);
    // The caller is told of a transport id only when it differs from the last one sent, not on
    // each announce.
    if (last_transport_id_ != transport) {
      last_transport_id_ = transport;
      note.new_transport_id = transport;
    }
  } else if (v.type == kLinkRequest && v.dest_type == kSingle) {
    const auto id = link_id(packet, hash);
    if (!id) return note;
    const Tag k = v.next_hop_key();
    Link& l = link_mut(*id, now);
    if (v.hops == 0) {
      l.own = true;
      l.request_next_hop = k;
    } else if (!l.own) {
      l.relayed = true;
      l.request_sent = true;
      if (!l.destination_peer) l.destination_peer = direct.node_direct(k, now);
      l.request_next_hop = k;
    }
    tags_.add(tag_of(*id), false, kLinkLifeMs, now);
  }
  return note;
}

void Book::learn_received(Bytes packet, const std::optional<Tag>& from, std::uint64_t now, HashFn hash) {
  const View v(packet);
  if (packet.size() <= 1 || !v.ok || v.high) return;

  if (v.type == kLinkRequest && v.dest_type == kSingle) {
    const auto id = link_id(packet, hash);
    if (!id) return;
    const bool own = is_own_dest(v.dest());
    Link& l = link_mut(*id, now);
    if (own) {
      l.own = true;
      if (from) l.own_peer = from;
      tags_.add(tag_of(*id), false, kLinkLifeMs, now);
    } else if (!l.own && !l.request_hops) {
      l.relayed = true;
      l.request_heard = true;
      l.request_hops = v.hops;
      if (from) l.initiator_peer = from;
    }
    return;
  }

  if (v.link_proof()) {
    if (Link* l = used_link(v.dest())) {
      l->used_at = now;
      if (l->relayed && !l->own && !l->proof_hops) {
        l->proof_hops = v.hops;
        if (!l->destination_peer) l->destination_peer = from;
      }
    }
  } else if (v.dest_type == kLinkDest) {
    if (Link* l = used_link(v.dest())) {
      l->used_at = now;
      if (from) {
        if (!l->relayed) {
          l->own_peer = from;
        } else if (!l->own && l->request_heard && !l->initiator_peer &&
                   (!l->request_sent || (l->destination_peer && *l->destination_peer != *from))) {
          l->initiator_peer = from;
        }
      }
    }
  }

  if (v.dest_type == kLinkDest && !v.two_addr) {
    if (auto h = packet_hash(packet, hash)) remember_seen(from, *h, now, v.hops);
  }
  if (v.type == kData && v.dest_type == kSingle && from) {
    // The proof of this packet will carry its hash as destination, so the neighbour that delivered
    // the packet is remembered as the way back.
    if (auto h = packet_hash(packet, hash)) set_proof_home(tag_of(*h), *from, now);
  }
  if (v.type == kProof && v.dest_type == kSingle && !v.link_proof()) tags_.release(v.dest_tag());
}

}  // namespace orvane_supe::addr
