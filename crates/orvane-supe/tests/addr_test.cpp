#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "fake_hash.hpp"
#include "orvane_supe/addr.hpp"

using namespace orvane_supe;
using namespace orvane_supe::addr;

namespace {

enum : std::uint8_t { kSingle = 0, kGroup = 1, kPlain = 2, kLink = 3 };
enum : std::uint8_t { kData = 0, kAnnounce = 1, kLinkRequest = 2, kProof = 3 };

struct Pkt {
  std::uint8_t type = kData;
  std::uint8_t dest_type = kSingle;
  std::uint8_t hops = 0;
  Hash16 dest{};
  std::optional<Hash16> transport;
  std::uint8_t context = 0;
  std::size_t payload = 4;
  std::uint8_t fill = 0x5A;
  bool high = false;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    b.push_back(
        static_cast<std::uint8_t>((high ? 0x80 : 0) | (transport ? 0x40 : 0) | (dest_type << 2) | type));
    b.push_back(hops);
    if (transport) b.insert(b.end(), transport->begin(), transport->end());
    b.insert(b.end(), dest.begin(), dest.end());
    b.push_back(context);
    b.insert(b.end(), payload, fill);
    return b;
  }
};

Hash16 h16(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0) {
  Hash16 h{};
  h[0] = a;
  h[1] = b;
  h[2] = c;
  h[15] = 0x77;
  return h;
}
Tag tag3(const Hash16& h) { return Tag{h[0], h[1], h[2]}; }

class MapLookup final : public DirectLookup {
 public:
  std::map<Tag, Tag> nodes;
  std::optional<Tag> node_direct(const Tag& t, std::uint64_t) const override {
    auto it = nodes.find(t);
    if (it == nodes.end()) return std::nullopt;
    return it->second;
  }
};

constexpr Tag kPeerA{0xA0, 0xA0, 0xA0};
constexpr Tag kPeerB{0xB0, 0xB0, 0xB0};
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

}  // namespace

TEST(SupeAddr, PacketHashAndLinkIdFollowTheirChecks) {
  Pkt p;
  p.dest = h16(1);
  const auto a = p.bytes();
  ASSERT_TRUE(packet_hash(a, fake_sha256).has_value());
  // The hop count and the high bits of the flags are not hashed.
  Pkt more_hops = p;
  more_hops.hops = 7;
  EXPECT_EQ(packet_hash(more_hops.bytes(), fake_sha256), packet_hash(a, fake_sha256));
  // Over 500 bytes, the high flag, or short of the header: none.
  Pkt big = p;
  big.payload = 500 - 19 + 1;
  EXPECT_EQ(big.bytes().size(), 501u);
  EXPECT_FALSE(packet_hash(big.bytes(), fake_sha256).has_value());
  big.payload -= 1;
  EXPECT_TRUE(packet_hash(big.bytes(), fake_sha256).has_value());
  Pkt high = p;
  high.high = true;
  EXPECT_FALSE(packet_hash(high.bytes(), fake_sha256).has_value());
  EXPECT_FALSE(packet_hash(std::vector<std::uint8_t>(18, 0), fake_sha256).has_value());
  EXPECT_FALSE(packet_hash({}, fake_sha256).has_value());

  // A link request of 70 payload bytes hashes only the first 64.
  Pkt req;
  req.type = kLinkRequest;
  req.dest = h16(2);
  req.payload = 70;
  auto r1 = req.bytes();
  auto r2 = r1;
  r2[19 + 64] ^= 0xFF;  // the 65th payload byte
  EXPECT_EQ(link_id(r1, fake_sha256), link_id(r2, fake_sha256));
  auto r3 = r1;
  r3[19 + 63] ^= 0xFF;  // the 64th
  EXPECT_NE(link_id(r1, fake_sha256), link_id(r3, fake_sha256));
}

TEST(SupeTags, ReferencesExpiriesAndPins) {
  Tags tags;
  const Tag t{1, 2, 3};
  tags.add(t, false, 30'000, 1'000);
  EXPECT_TRUE(tags.live(t, 30'999));
  EXPECT_FALSE(tags.live(t, 31'000));

  // A second reference keeps the later expiry.
  tags.add(t, false, 10'000, 2'000);  // 12,000 < 31,000: unchanged
  EXPECT_EQ(tags.entry(0).expires_at, 31'000u);
  EXPECT_EQ(tags.entry(0).refs, 2);
  tags.add(t, false, 60'000, 2'000);
  EXPECT_EQ(tags.entry(0).expires_at, 62'000u);
  for (int i = 0; i < 300; ++i) tags.add(t, false, 1, 3'000);
  EXPECT_EQ(tags.entry(0).refs, 255);

  // Release: an unpinned entry goes at its last reference; a pinned one stays.
  Tags u;
  u.add(t, false, 30'000, 0);
  u.release(t);
  EXPECT_FALSE(u.entry(0).used);
  u.add(t, false, 30'000, 0);
  u.add(t, true, 0, 0);
  u.release(t);
  EXPECT_TRUE(u.entry(0).used);
  EXPECT_TRUE(u.live(t, kWrap * 5));
  EXPECT_TRUE(u.pinned(t));
}

TEST(SupeTags, AFullListReplacesTheSoonestExpiryAndNeverAPin) {
  Tags tags;
  for (std::uint8_t i = 0; i < Tags::kSize; ++i) tags.add(Tag{9, 0, i}, false, 100'000 + i, 0);
  tags.add(Tag{9, 9, 9}, false, 1, 0);
  EXPECT_FALSE(tags.live(Tag{9, 0, 0}, 0));  // expired soonest
  EXPECT_TRUE(tags.live(Tag{9, 9, 9}, 0));

  Tags pinned;
  for (std::uint8_t i = 0; i < Tags::kSize; ++i) pinned.add(Tag{9, 0, i}, true, 0, 0);
  pinned.add(Tag{9, 9, 9}, false, 1'000, 0);
  EXPECT_FALSE(pinned.live(Tag{9, 9, 9}, 0));
}

TEST(SupeBook, LinkEntriesAgeOutAndReuseDeadSlotsFirst) {
  Book b;
  MapLookup direct;
  b.link_mut(h16(1), 0).own = true;
  for (std::uint8_t i = 2; i <= Book::kLinks; ++i) b.link_mut(h16(i), 100'000 + i);
  // Link 1 was used 600,000 ms ago: not alive, ignored, its slot reused first.
  EXPECT_EQ(b.own_link_by_tag(tag3(h16(1)), 599'999)->id, h16(1));
  EXPECT_EQ(b.own_link_by_tag(tag3(h16(1)), 600'000), nullptr);
  b.link_mut(h16(100), 600'000);
  EXPECT_EQ(b.link(0).id, h16(100));
  EXPECT_FALSE(b.link(0).own);

  // All alive: the one unused longest goes.
  b.link_mut(h16(101), 600'001);
  EXPECT_EQ(b.link(1).id, h16(101));

  // 64-bit ages: one wrap later the link is dead, not young again.
  Book c;
  c.link_mut(h16(5), 1'000).own = true;
  EXPECT_EQ(c.own_link_by_tag(tag3(h16(5)), 1'000 + kWrap), nullptr);
}

TEST(SupeBook, OwnDestinationsKeepTheLatestSixteen) {
  Book b;
  for (std::uint8_t i = 0; i < 16; ++i) b.add_own_dest(h16(i));
  b.add_own_dest(h16(3));  // already there
  EXPECT_EQ(b.own_dest(15), h16(15));
  b.add_own_dest(h16(99));
  EXPECT_FALSE(b.is_own_dest(h16(0)));
  EXPECT_EQ(b.own_dest(0), h16(1));
  EXPECT_EQ(b.own_dest(15), h16(99));
}

// The transmit side's question: through which peer does a packet go?
TEST(SupeBook, RelayHopOfPlainPacketsGoesThroughTheNextHopKey) {
  Book b;
  MapLookup direct;
  Pkt p;
  p.dest = h16(0xD1);
  // Unknown: no peer, with the destination as key.
  EXPECT_EQ(b.relay_hop(p.bytes(), 0, direct, fake_sha256), (Hop{Hop::Kind::NoPeer, tag3(h16(0xD1))}));
  direct.nodes[tag3(h16(0xD1))] = kPeerA;
  EXPECT_EQ(b.relay_hop(p.bytes(), 0, direct, fake_sha256), (Hop{Hop::Kind::Peer, kPeerA}));
  // Two-address form: the transport id is the key.
  p.transport = h16(0xE1);
  EXPECT_EQ(b.relay_hop(p.bytes(), 0, direct, fake_sha256), (Hop{Hop::Kind::NoPeer, tag3(h16(0xE1))}));
  // Announces, GROUP and PLAIN are never bound.
  for (auto [type, dt] : {std::pair{kAnnounce, kSingle}, {kData, kGroup}, {kData, kPlain}}) {
    Pkt q;
    q.type = type;
    q.dest_type = dt;
    EXPECT_EQ(b.relay_hop(q.bytes(), 0, direct, fake_sha256).kind, Hop::Kind::NotBound);
  }
  // The proof home answers for a tag nothing else knows.
  b.set_proof_home(Tag{7, 7, 7}, kPeerB, 1'000);
  EXPECT_EQ(b.relay_hop(Tag{7, 7, 7}, 30'999, direct), kPeerB);
  EXPECT_EQ(b.relay_hop(Tag{7, 7, 7}, 31'000, direct), std::nullopt);
}

TEST(SupeBook, RelayedLinkPacketsFollowTheLinksTwoSides) {
  const Hash16 id = h16(0x1D);
  Pkt request;  // heard from A: we relay it
  request.type = kLinkRequest;
  request.dest = h16(0xD5);
  request.hops = 2;
  Pkt data;
  data.dest_type = kLink;
  data.dest = id;
  data.hops = 3;

  // Request heard here, never sent here: everything goes toward the initiator.
  {
    Book b;
    MapLookup direct;
    b.learn_received(request.bytes(), kPeerA, 1'000, fake_sha256);
    const auto lid = link_id(request.bytes(), fake_sha256);
    ASSERT_TRUE(lid);
    data.dest = *lid;
    EXPECT_EQ(b.relay_hop(data.bytes(), 2'000, direct, fake_sha256), (Hop{Hop::Kind::Peer, kPeerA}));
    // Once the link is dead it is not bound at all.
    EXPECT_EQ(b.relay_hop(data.bytes(), 601'000, direct, fake_sha256).kind, Hop::Kind::NotBound);
  }

  // Heard and sent: a seen packet decides while fresh, the hop counts after.
  {
    Book b;
    MapLookup direct;
    direct.nodes[tag3(h16(0xD5))] = kPeerB;
    b.learn_received(request.bytes(), kPeerA, 1'000, fake_sha256);  // request_hops 2
    Pkt forwarded = request;
    forwarded.hops = 3;
    b.learn_sent(forwarded.bytes(), 1'001, direct, fake_sha256);  // destination peer B
    const auto lid = link_id(request.bytes(), fake_sha256);
    const Link& l = b.link(0);
    ASSERT_EQ(l.id, *lid);
    EXPECT_TRUE(l.relayed && l.request_heard && l.request_sent);
    EXPECT_EQ(l.destination_peer, kPeerB);
    EXPECT_EQ(l.initiator_peer, kPeerA);

    // The link proof comes back from B with 5 hops: proof_hops 5.
    Pkt proof;
    proof.type = kProof;
    proof.dest_type = kLink;
    proof.dest = *lid;
    proof.context = 0xFF;
    proof.hops = 5;
    b.learn_received(proof.bytes(), kPeerB, 1'500, fake_sha256);
    EXPECT_EQ(b.link(0).proof_hops, 5);
    // A link proof to send goes toward the initiator.
    proof.hops = 6;
    EXPECT_EQ(b.relay_hop(proof.bytes(), 1'600, direct, fake_sha256), (Hop{Hop::Kind::Peer, kPeerA}));

    // A data packet heard from A with 4 hops, to be forwarded with 5: toward B.
    Pkt d;
    d.dest_type = kLink;
    d.dest = *lid;
    d.hops = 4;
    d.fill = 0x11;
    b.learn_received(d.bytes(), kPeerA, 2'000, fake_sha256);
    d.hops = 5;
    EXPECT_EQ(b.relay_hop(d.bytes(), 2'000 + 29'999, direct, fake_sha256), (Hop{Hop::Kind::Peer, kPeerB}));
    // Seen 30 s ago: no longer seen. h = 4 is neither count: not bound.
    EXPECT_EQ(b.relay_hop(d.bytes(), 2'000 + 30'000, direct, fake_sha256).kind, Hop::Kind::NotBound);
    // The hop counts decide: h = 2 (the request's) goes toward B, h = 5 toward A.
    d.hops = 3;
    EXPECT_EQ(b.relay_hop(d.bytes(), 40'000, direct, fake_sha256), (Hop{Hop::Kind::Peer, kPeerB}));
    d.hops = 6;
    EXPECT_EQ(b.relay_hop(d.bytes(), 40'000, direct, fake_sha256), (Hop{Hop::Kind::Peer, kPeerA}));
  }
}

TEST(SupeBook, LearningFromSentAndReceivedPackets) {
  Book b;
  MapLookup direct;
  // Our own announce pins our destination; a two-address one our transport id, once.
  Pkt ann;
  ann.type = kAnnounce;
  ann.dest = h16(0x0A);
  b.learn_sent(ann.bytes(), 0, direct, fake_sha256);
  EXPECT_TRUE(b.is_own_dest(h16(0x0A)));
  EXPECT_TRUE(b.tags().pinned(tag3(h16(0x0A))));
  ann.transport = h16(0x0B);
  EXPECT_EQ(b.learn_sent(ann.bytes(), 0, direct, fake_sha256).new_transport_id, h16(0x0B));
  EXPECT_FALSE(b.learn_sent(ann.bytes(), 0, direct, fake_sha256).new_transport_id.has_value());
  EXPECT_TRUE(b.tags().pinned(tag3(h16(0x0B))));

  // Data we send to a single destination waits 30 s for its proof; the proof releases it.
  Pkt data;
  data.dest = h16(0xD0);
  const Tag ptag = tag_of(*packet_hash(data.bytes(), fake_sha256));
  b.learn_sent(data.bytes(), 1'000, direct, fake_sha256);
  EXPECT_TRUE(b.tags().live(ptag, 30'999));
  Pkt proof;
  proof.type = kProof;
  proof.dest = Hash16{ptag[0], ptag[1], ptag[2]};
  b.learn_received(proof.bytes(), std::nullopt, 2'000, fake_sha256);
  EXPECT_FALSE(b.tags().live(ptag, 2'000));

  // Data received from a peer gives its proof a home; not at 501 bytes.
  Pkt in;
  in.dest = h16(0xD7);
  b.learn_received(in.bytes(), kPeerA, 3'000, fake_sha256);
  EXPECT_EQ(b.proof_home(tag_of(*packet_hash(in.bytes(), fake_sha256)), 3'000), kPeerA);
  Pkt big = in;
  big.payload = 501 - 19;
  big.fill = 0x33;
  Book c;
  c.learn_sent(big.bytes(), 0, direct, fake_sha256);
  c.learn_received(big.bytes(), kPeerA, 0, fake_sha256);
  for (std::size_t i = 0; i < Tags::kSize; ++i) EXPECT_FALSE(c.tags().entry(i).used);

  // A link request to our own destination makes an own link from the peer.
  Pkt req;
  req.type = kLinkRequest;
  req.dest = h16(0x0A);
  b.learn_received(req.bytes(), kPeerB, 4'000, fake_sha256);
  const auto lid = *link_id(req.bytes(), fake_sha256);
  const Link* own = b.own_link_by_tag(tag3(lid), 4'000);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->own_peer, kPeerB);
  EXPECT_EQ(b.relay_hop(tag3(lid), 4'000, direct), kPeerB);
  // Its link traffic goes into the seen ring.
  Pkt ld;
  ld.dest_type = kLink;
  ld.dest = lid;
  const std::size_t cursor = b.seen_cursor();
  b.learn_received(ld.bytes(), kPeerB, 4'100, fake_sha256);
  EXPECT_EQ(b.seen(cursor).from, kPeerB);
  EXPECT_EQ(b.seen_cursor(), (cursor + 1) % Book::kSeen);
}

TEST(SupeAddr, DirectAnnouncesRecordTheirIdentityOnlyWhenTheyCheckOut) {
  std::vector<std::uint8_t> key(64, 0x4B);
  const std::vector<std::uint8_t> name(10, 0x4E);
  const Digest identity = fake_sha256(key);
  std::vector<std::uint8_t> named(name);
  named.insert(named.end(), identity.begin(), identity.begin() + 16);
  const Digest d = fake_sha256(named);
  Pkt ann;
  ann.type = kAnnounce;
  std::copy(d.begin(), d.begin() + 16, ann.dest.begin());
  ann.payload = 0;
  auto bytes = [&](const Pkt& p) {
    auto b = p.bytes();
    b.insert(b.end(), key.begin(), key.end());
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), 20, 0x00);
    return b;
  };
  peers::AnnounceSources sources;
  Pkt relayed = ann;
  relayed.hops = 1;
  learn_announce(bytes(relayed), sources, fake_sha256);
  EXPECT_EQ(sources.count(), 0u);
  learn_announce(bytes(ann), sources, fake_sha256);
  EXPECT_EQ(sources.identity_for(tag3(ann.dest)),
            (peers::AnnounceSources::Prefix{identity[0], identity[1], identity[2], identity[3]}));
  // A destination that does not belong to the key is not recorded.
  peers::AnnounceSources other;
  key[0] ^= 1;
  learn_announce(bytes(ann), other, fake_sha256);
  EXPECT_EQ(other.count(), 0u);
  // Too short for a key and a name hash.
  learn_announce(ann.bytes(), other, fake_sha256);
  EXPECT_EQ(other.count(), 0u);
}

// Tags and proof homes also age in 64-bit time: one set just before the
// radio clock wraps lives its full time after it, and no longer.
TEST(SupeAddr, ForeignTagsAndProofHomesAgeAcrossTheWrap) {
  Tags tags;
  const Tag t{4, 5, 6};
  tags.add(t, false, 30'000, kWrap - 1'000);
  EXPECT_TRUE(tags.live(t, kWrap + 28'999));
  EXPECT_FALSE(tags.live(t, kWrap + 29'000));
  EXPECT_FALSE(tags.live(t, kWrap - 1'000 + kWrap));

  Book b;
  b.set_proof_home(t, kPeerA, kWrap - 1'000);
  EXPECT_EQ(b.proof_home(t, kWrap + 28'999), kPeerA);
  EXPECT_EQ(b.proof_home(t, kWrap - 1'000 + kWrap), std::nullopt);
}
