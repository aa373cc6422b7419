/*
 * Dispatches frames to a node and checks what it carries onward: data packets by path, link
 * requests, link traffic, link proofs and the proofs of forwarded packets. The usual test learns a
 * path, dispatches a packet through the node, then reads the fake radio, the logs and the node's
 * tables. Forward supplies the packets, and the other fixtures build on it, opening a link or
 * forwarding a packet first because the traffic under test is matched against the entry that step
 * leaves. A hop is counted on arrival, so a packet built with 0 hops shows as 1 in the tables and
 * on the air.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane_id/identity.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "transport_fixture.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

class Forward : public TransportNode {
 protected:
  // Carries our identity hash as its transport id, which puts it in the two-address form and makes
  // this node the one to relay it.
  Packet for_us(std::uint8_t hops = 2) {
    Packet p;
    p.hops = hops;
    p.transport_id = node().identity().hash();
    p.dest = dest;
    return p;
  }
  // A link request for d carried through us from a neighbour; answers its
  // link id.
  Hash16 request_through(const Hash16& d, std::uint8_t tag) {
    Packet p = for_us(0);
    p.dest = d;
    p.flags = 0x02;
    // The tag fills the payload, so requests with different tags get different link ids even for
    // the same destination.
    p.payload = Bytes(64, tag);
    const Bytes b = p.bytes();
    dispatch(b, 0, FrameKind::LinkRequest);
    const Hash16 id = orvane_link::link_id_from_lr_packet(b).value();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_NE(node().transport().transport_links().get(id), nullptr);
    return id;
  }
  // The far destination: a peer heard through the next hop.
  static constexpr std::uint8_t kDestSeed = 0xD1;
  // Not constant: LinkProofs points it at another peer before it opens its links, and for_us reads
  // it at the time of the call.
  Hash16 dest = peer_destination(peer_identity(kDestSeed), "vesk.delivery");
  Hash16 next = fill16(0x4E);
};

TEST_F(Forward, TheTransportIdIsRewrittenForTheNextHopAndThePacketHashStays) {
  struct Case {
    const char* name;
    std::uint8_t path_hops;
    std::uint8_t flags;
  };
  for (const Case c :
       {Case{"three hops", 3, 0x20}, Case{"a neighbour", 1, 0x20}, Case{"two hops", 2, 0x00}}) {
    SCOPED_TRACE(c.name);
    // A reference to the live table entry, so the checks at the end see what the dispatch did to
    // it. It must not be read after drop_path.
    const PathEntry& p = add_path(kDestSeed, c.path_hops, next);
    // Moves the clock off the moment the path was learned, so that a refreshed learned_ms can be
    // told from the first one.
    at(now() + 1000);
    Packet in = for_us(2);
    in.flags = c.flags;  // a context flag the one-address form leaves out
    // A different fill in each case makes a different packet hash; with equal packets the later
    // cases would be filtered as duplicates.
    in.payload = Bytes(30, c.path_hops);
    const Bytes b = in.bytes();
    h.radio.sent.clear();
    h.logs.clear();
    const std::uint32_t before = node().counters().forwarded_packets;
    dispatch(b);

    ASSERT_EQ(h.radio.sent.size(), 1u);
    const Bytes& out = h.radio.sent[0].bytes;
    // Sent with 2 hops, counted as 3 on arrival, and 3 is what goes out.
    EXPECT_EQ(out[1], 3);
    if (c.path_hops >= 2) {
      ASSERT_EQ(out.size(), b.size());
      EXPECT_EQ(out[0], b[0]);
      // Bytes 2 to 17 hold the transport id. Only they and the hop count change; destination,
      // context and payload from byte 18 on stay as they were.
      EXPECT_TRUE(std::equal(next.begin(), next.end(), out.begin() + 2));
      EXPECT_TRUE(std::equal(b.begin() + 18, b.end(), out.begin() + 18));
    } else {
      // The last hop needs no transport id, so its 16 bytes go: 65 bytes in, 49 out, with the
      // destination moved from byte 18 to byte 2.
      ASSERT_EQ(out.size(), b.size() - 16);
      // The high bits are cleared with the address form: 0x20 | 0x40 = 0x60 comes in and 0x00 goes
      // out.
      EXPECT_EQ(out[0], b[0] & 0x0F);
      EXPECT_TRUE(std::equal(b.begin() + 18, b.end(), out.begin() + 2));
    }
    // The hash leaves out the hop count and the transport id, so a proof made at the far end names
    // the same packet that the reverse table holds here.
    EXPECT_EQ(packet_hash(out), packet_hash(b));
    EXPECT_EQ(node().counters().forwarded_packets, before + 1);
    EXPECT_TRUE(h.logs.has("[relay] forwarded " + std::to_string(out.size()) + "B dest=" + fp(dest) +
                           " iface0→iface0 hops=3 remaining=" + std::to_string(c.path_hops)));
    // Its proof will be sent back the same way.
    const auto rev = node().transport().reverse_table().find(head16(packet_hash(b)));
    ASSERT_TRUE(rev.has_value());
    EXPECT_EQ(node().transport().reverse_table().slot(*rev).rx_iface, 0);
    EXPECT_EQ(node().transport().reverse_table().slot(*rev).fwd_iface, 0);
    // The path that carried it stays fresh.
    EXPECT_EQ(p.learned_ms, now());
    // Seven days in milliseconds, counted from the forwarding and not from the announce.
    EXPECT_EQ(p.expires_ms, now() + 604'800'000);
    drop_path(dest);
  }
}

TEST_F(Forward, AForwardedDataPacketIsWatchedForItsPassingOn) {
  // Turns on the watching of forwarded packets; the slot checked below is filled only by the
  // dispatch.
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
  add_path(kDestSeed, 2, next);
  dispatch(for_us().bytes());
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_FALSE(node().transport().hop_watch().slots()[0].is_free());
  EXPECT_EQ(node().transport().hop_watch().slots()[0].len, h.radio.sent[0].bytes.size());
}

TEST_F(Forward, OversizedFramesAreDroppedBeforeAnyTableIsTouched) {
  Packet big = for_us(0);
  // The two-address header takes 2 + 16 + 16 + 1 = 35 bytes, so the whole frame is 520 bytes.
  big.payload = Bytes(520 - 35, 0x5A);
  const PathEntry& p = add_path(kDestSeed, 2, next);
  // A copy, since p follows the table entry and would show a refresh on both sides of the
  // comparison.
  const std::uint64_t learned = p.learned_ms;
  at(now() + 1000);
  dispatch_from_host(big.bytes());
  EXPECT_TRUE(h.logs.has("[relay] forward frame too large (520B) — dropping"));
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_EQ(node().transport().reverse_table().count(), 0u);
  EXPECT_EQ(p.learned_ms, learned);

  // For a neighbour it loses the transport id and fits.
  drop_path(dest);
  add_path(kDestSeed, 1, next);
  big.payload[0] = 1;  // not the frame just seen
  dispatch_from_host(big.bytes());
  ASSERT_EQ(h.radio.sent.size(), 1u);
  // 520 less the 16 bytes of the transport id.
  EXPECT_EQ(h.radio.sent[0].bytes.size(), 504u);
}

// The limit is counted per destination from the last request: nothing goes out at 10,000 ms, and
// at exactly 20,000 ms the next one does. The packets themselves are dropped each time, so the
// forwarded counter stays where it was.
TEST_F(Forward, WithoutAPathItAsksOncePerTwentySeconds) {
  const std::uint64_t t0 = now();
  Packet p = for_us();
  auto send = [&](std::uint8_t n) {
    p.payload[0] = n;  // each a new packet
    dispatch(p.bytes());
  };
  const std::uint32_t before = node().counters().forwarded_packets;
  send(1);
  EXPECT_TRUE(
      h.logs.has("[relay] in transport but no path to dest=" + fp(dest) + " — dropping and asking for it"));
  EXPECT_EQ(path_requests_sent(), 1u);
  at(t0 + 10'000);
  send(2);
  EXPECT_EQ(path_requests_sent(), 1u);
  at(t0 + 20'000);
  send(3);
  EXPECT_EQ(path_requests_sent(), 2u);
  EXPECT_EQ(node().counters().forwarded_packets, before);
}

TEST_F(Forward, NothingIsCarriedWithTransportOff) {
  ASSERT_TRUE(node().set_transport_enabled(false));
  // With a path in the table, the switch is the only reason left for the radio to stay silent.
  add_path(kDestSeed, 2, next);
  dispatch(for_us().bytes());
  EXPECT_TRUE(h.radio.sent.empty());
}

class LinkRequests : public Forward {
 protected:
  Packet request(std::uint8_t tag = 0x6B) {
    Packet p = for_us(0);
    p.flags = 0x02;
    p.payload = Bytes(64, tag);
    return p;
  }
};

// The deadline grows with the path: 3 hops at 150 ms airtime give 3 × 6,000 = 18,000 ms. A slow
// radio raises the share of each hop, 3 × 6,800 = 20,400 ms at 400 ms airtime, while 199 ms still
// gives 6,000. For 25 hops the product would be 170,000 ms, but the deadline is held at 120,000.
TEST_F(LinkRequests, AForwardedRequestEntersTheLinkTableWithItsProofDeadline) {
  struct Case {
    std::uint32_t airtime;
    std::uint8_t hops;
    std::uint64_t timeout;
  };
  std::uint8_t tag = 0;
  for (const Case c :
       {Case{150, 3, 18'000}, Case{400, 3, 20'400}, Case{400, 25, 120'000}, Case{199, 1, 6'000}}) {
    SCOPED_TRACE(testing::Message() << c.airtime << " ms, " << int(c.hops) << " hops");
    // Empties the table so that the path used is the one with this case's hop count.
    drop_paths();
    h.radio.airtime_ms = c.airtime;
    add_path(kDestSeed, c.hops, next);
    at(now() + 1000);
    const Bytes b = request(++tag).bytes();  // each a new request
    // Each request is new, and so is its link id.
    const auto id = orvane_link::link_id_from_lr_packet(b).value();
    ASSERT_EQ(node().transport().transport_links().get(id), nullptr);
    h.radio.sent.clear();
    h.logs.clear();
    dispatch(b, 0, FrameKind::LinkRequest);
    const auto* e = node().transport().transport_links().get(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->proof_deadline_ms, now() + c.timeout);
    EXPECT_EQ(e->next_hop, next);
    EXPECT_EQ(e->destination, dest);
    EXPECT_EQ(e->path_hops, c.hops);
    // The request was built with 0 hops and counted once on arrival; traffic from the initiator's
    // side is later matched against this number.
    EXPECT_EQ(e->request_hops, 1);
    EXPECT_EQ(e->validated, 0);
    EXPECT_TRUE(h.logs.has("[relay] LR through us link_id=" + fp(id) +
                           " iface0→iface0 remaining=" + std::to_string(c.hops)));
    ASSERT_EQ(h.radio.sent.size(), 1u);
    EXPECT_EQ(h.radio.sent[0].kind, FrameKind::LinkRequest);
    // The next hop computes the same link id from what it receives.
    EXPECT_EQ(orvane_link::link_id_from_lr_packet(h.radio.sent[0].bytes).value(), id);
    // A request is not a packet whose proof takes the reverse path.
    EXPECT_EQ(node().transport().reverse_table().count(), 0u);
  }
}

// The request is refused before anything is recorded: no link entry, nothing sent, and the path's
// learned_ms not renewed although the clock has moved.
TEST_F(LinkRequests, ARequestWithoutPayloadIsDropped) {
  const PathEntry& p = add_path(kDestSeed, 2, next);
  const std::uint64_t learned = p.learned_ms;
  at(now() + 1000);
  Packet r = request();
  r.payload.clear();
  dispatch(r.bytes(), 0, FrameKind::LinkRequest);
  EXPECT_TRUE(h.logs.has("[relay] LINKREQUEST with no payload — dropping"));
  EXPECT_EQ(node().transport().transport_links().count(), 0u);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_EQ(p.learned_ms, learned);
}

class LinkTraffic : public Forward {
 protected:
  void SetUp() override {
    // Boots the node first; open_link needs it running to learn a path and dispatch the request.
    Forward::SetUp();
    open_link(0);
  }
  // A link to dest, two hops out on path_iface, requested by a neighbour on
  // interface 0 through us.
  void open_link(std::uint8_t path_iface) {
    // The path must be there before the request, since the link entry takes its interface and hop
    // count from it.
    add_path(kDestSeed, 2, next, path_iface);
    link = request_through(dest, 0x6B);
    opened_at = now();
    const auto& e = stored();
    ASSERT_EQ(e.path_iface, path_iface);
    ASSERT_EQ(e.path_hops, 2);
    ASSERT_EQ(e.request_iface, 0);
    ASSERT_EQ(e.request_hops, 1);
    h.radio.sent.clear();
    h.logs.clear();
  }
  // The tag changes the first payload byte, so two packets with different tags are not duplicates
  // of each other.
  Bytes on_link(std::uint8_t hops, std::uint8_t tag = 0) {
    Packet p;
    p.flags = 0x0C;
    p.hops = hops;
    p.dest = link;
    p.payload[0] = tag;
    return p.bytes();
  }
  // Needs link to be in the table: get answers null for an id it does not hold, and the result is
  // dereferenced here.
  const orvane_transport::TransportLinkEntry& stored() {
    return *node().transport().transport_links().get(link);
  }

  Hash16 link{};
  std::uint64_t opened_at = 0;
};

// On a single interface only the hop count tells the two sides apart. The link has request_hops 1
// and path_hops 2: a packet sent with 0 counts as 1 and comes from the initiator, one sent with 1
// counts as 2 and comes from the destination.
TEST_F(LinkTraffic, PacketsGoOnWhenTheirHopCountFitsEitherSide) {
  const std::uint32_t before = node().counters().forwarded_packets;
  at(now() + 1000);
  dispatch(on_link(0, 1), 0, FrameKind::LinkData);  // from the initiator's side
  dispatch(on_link(1, 2), 0, FrameKind::LinkData);  // from the destination's side
  ASSERT_EQ(h.radio.sent.size(), 2u);
  EXPECT_EQ(h.radio.sent[0].bytes[1], 1);
  EXPECT_EQ(h.radio.sent[1].bytes[1], 2);
  EXPECT_EQ(h.radio.sent[0].kind, FrameKind::LinkData);
  EXPECT_EQ(stored().last_used_ms, now());
  EXPECT_EQ(node().counters().forwarded_packets, before + 2);
  EXPECT_TRUE(h.logs.has("[relay] link pkt link_id=" + fp(link) + " iface0→iface0 hops=1"));

  // Recorded once carried: the same packet again is a duplicate.
  h.logs.clear();
  dispatch(on_link(0, 1), 0, FrameKind::LinkData);
  EXPECT_EQ(h.radio.sent.size(), 2u);
  EXPECT_TRUE(
      h.logs.has("[qvs] filtered duplicate packet " + orvane_core::hex_prefix(packet_hash(on_link(0, 1)))));
}

TEST_F(LinkTraffic, AHopCountThatFitsNeitherSideIsLeftAlone) {
  at(now() + 1000);
  // Counted as 5 on arrival, which is neither 1 nor 2.
  dispatch(on_link(4), 0, FrameKind::LinkData);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_EQ(stored().last_used_ms, opened_at);
}

TEST_F(LinkTraffic, BetweenTwoInterfacesTheArrivalSideDecides) {
  // Boots the node again on the new board, so the link is opened anew and link and opened_at are
  // set afresh.
  start({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))});
  open_link(1);
  const std::uint32_t before = node().counters().forwarded_packets;
  at(now() + 1000);
  // The path's hop count, but on the initiator's side: not for us.
  dispatch(on_link(1), 0, FrameKind::LinkData);
  EXPECT_EQ(stored().last_used_ms, opened_at);
  // From the initiator, bound for interface 1, which has no radio here: the
  // gate refuses, the link still counts as used.
  dispatch(on_link(0), 0, FrameKind::LinkData);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_EQ(stored().last_used_ms, now());
  EXPECT_EQ(node().counters().forwarded_packets, before);
}

class LinkProofs : public LinkTraffic {
 protected:
  void SetUp() override {
    // Skips LinkTraffic's own SetUp, which would open a link to the default destination before
    // dest is changed.
    Forward::SetUp();
    dest = peer_destination(responder, "vesk.delivery");
    // The responder is a neighbour whose announce we heard: a path of one
    // hop and its key.
    dispatch(make_announce(responder, {}), 0, FrameKind::Beacon);
    // The key from the announce is what the proof's signature is checked with.
    ASSERT_NE(node().identities().find(dest), nullptr);
    ASSERT_EQ(node().paths().find(dest)->hops, 1);
    // A first link to it that never got its proof: a failed link on record.
    change_policy(node(), [](RelayPolicy& p) { p.rediscover = Rediscover::SecondFailure; });
    const Hash16 lost = request_through(dest, 0x70);
    // One millisecond past the deadline, the poll takes the unproven link out of the table and
    // notes the failure.
    h.poll_at(node().transport().transport_links().get(lost)->proof_deadline_ms + 1);
    ASSERT_EQ(node().transport().transport_links().get(lost), nullptr);
    ASSERT_EQ(node().transport().failed_links().count(), 1u);
    request_link();
  }
  // A new link through us to dest, waiting for its proof.
  void request_link() {
    // A new tag for each link, because a repeated request would be the same packet with the same
    // link id.
    link = request_through(dest, ++tag);
    ASSERT_EQ(stored().path_hops, 1);
    ASSERT_EQ(stored().validated, 0);
    h.radio.sent.clear();
    h.logs.clear();
  }
  // The responder's proof: signature ‖ its link key [‖ signalling].
  Bytes proof(std::size_t extra = 0, std::uint8_t mode_byte = 0x20, std::uint8_t hops = 0,
              bool break_sig = false) {
    Bytes key(32, 0x42);
    // The signature covers the link id, the link key, the second half of the responder's public
    // key and, when present, the signalling bytes. The link id itself travels as the packet's
    // destination and not in the payload.
    Bytes msg(link.begin(), link.end());
    msg.insert(msg.end(), key.begin(), key.end());
    msg.insert(msg.end(), responder.public_key().begin() + 32, responder.public_key().end());
    // The first byte holds the mode in its upper bits: 0x40 >> 5 is the 2 in the UnknownMode line,
    // and the default 0x20 gives 1.
    Bytes signalling = {mode_byte, 0x01, 0xF4};
    if (extra == 3) msg.insert(msg.end(), signalling.begin(), signalling.end());
    auto sig = responder.signer().sign(msg).value();
    // One flipped bit leaves the length right, so the proof parses and fails only at the
    // signature.
    if (break_sig) sig[5] ^= 1;
    Packet p;
    p.flags = 0x0F;
    p.hops = hops;
    p.dest = link;
    p.context = 255;
    p.payload.assign(sig.begin(), sig.end());
    p.payload.insert(p.payload.end(), key.begin(), key.end());
    if (extra == 3) p.payload.insert(p.payload.end(), signalling.begin(), signalling.end());
    // Here extra means one byte missing, not one added; only 3 appends the signalling.
    if (extra == 1) p.payload.pop_back();
    return p.bytes();
  }

  orvane_id::Identity responder = peer_identity(0x3D);
  std::uint8_t tag = 0x80;
};

TEST_F(LinkProofs, AValidProofValidatesTheLinkAndGoesBackToTheInitiator) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(extra);
    // The first round uses the link from SetUp; that one is validated by now, so the second round
    // needs a fresh one.
    if (extra != 0) request_link();
    h.radio.sent.clear();
    h.logs.clear();
    at(now() + 1000);
    const Bytes b = proof(extra);
    dispatch(b, 0, FrameKind::LinkProof);
    EXPECT_EQ(stored().validated, 1);
    EXPECT_EQ(stored().last_used_ms, now());
    // The valid proof clears the failure that SetUp put on record for this destination.
    EXPECT_EQ(node().transport().failed_links().count(), 0u);
    ASSERT_EQ(h.radio.sent.size(), 1u);
    EXPECT_EQ(h.radio.sent[0].kind, FrameKind::LinkProof);
    EXPECT_EQ(h.radio.sent[0].bytes[1], 1);
    EXPECT_TRUE(h.logs.has("[relay] LRPROOF validated + relayed link_id=" + fp(link) + " iface0→iface0"));

    // A repeat of the proof is filtered before it reaches the duties.
    h.logs.clear();
    dispatch(b, 0, FrameKind::LinkProof);
    EXPECT_EQ(h.radio.sent.size(), 1u);
    EXPECT_TRUE(h.logs.has("[qvs] filtered duplicate packet " + orvane_core::hex_prefix(packet_hash(b))));
  }
}

// The same on a board of two interfaces.
class LinkProofsOnTwoInterfaces : public LinkProofs {
 protected:
  LinkProofsOnTwoInterfaces() {
    // Set in the constructor because gtest runs it before SetUp, which boots the node on this
    // board.
    h.board = {lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))};
  }
};

TEST_F(LinkProofsOnTwoInterfaces, ProofsThatFailAreNotTransported) {
  const orvane_id::Identity stranger = peer_identity(0x3E);
  struct Case {
    const char* name;
    Bytes frame;
    std::uint64_t iface;
    std::string line;
  };
  // Each frame has one thing wrong. The first is built with 1 hop and counted as 2, while the path
  // to the responder is 1 hop long.
  const std::vector<Case> cases = {
      {"hop mismatch", proof(0, 0x20, 1), 0,
       "[relay] LRPROOF hop mismatch (got 2 want 1) — not transporting"},
      {"wrong interface", proof(), 1, "[relay] LRPROOF on wrong interface — not transporting"},
      {"unknown mode", proof(3, 0x40), 0, "[relay] LRPROOF parse fail UnknownMode(2) — dropping"},
      {"truncated", proof(1), 0, "[relay] LRPROOF parse fail Truncated — dropping"},
      {"bad signature", proof(0, 0x20, 0, true), 0,
       "[relay] INVALID LRPROOF for link " + fp(link) + " — dropping proof"},
  };
  // The first two frames differ only in hops, which the packet hash leaves out. The second still
  // reaches the checks because a proof that is not transported is not recorded as seen.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.logs.clear();
    dispatch(c.frame, c.iface, FrameKind::LinkProof);
    EXPECT_TRUE(h.logs.has(c.line));
    EXPECT_EQ(stored().validated, 0);
    EXPECT_TRUE(h.radio.sent.empty());
  }

  // A link to a destination whose key the node has given up since it
  // carried the request: a full table of keys announced later.
  const Hash16 unknown = peer_destination(stranger, "vesk.delivery");
  add_path(stranger, 1, next);
  link = request_through(unknown, 0x71);
  for (std::size_t seed = 0, heard = 0; heard < IdentityTable::kCapacity; ++seed) {
    // Hearing the stranger again would renew the very key that has to be pushed out, and the
    // responder's is already known. The seed is cast to one byte, so the loop can supply 254
    // different peers at most.
    if (seed == 0x3D || seed == 0x3E) continue;
    // Makes each key newer than the stranger's, which leaves that one among the oldest when room
    // is needed.
    at(now() + 1);
    add_path(static_cast<std::uint8_t>(seed), 2, next);
    ++heard;
  }
  ASSERT_EQ(node().identities().find(unknown), nullptr);
  h.radio.sent.clear();
  h.logs.clear();
  dispatch(proof(), 0, FrameKind::LinkProof);
  EXPECT_TRUE(h.logs.has("[relay] LRPROOF for a destination whose identity we never learned — dropping"));
  EXPECT_EQ(stored().validated, 0);
}

class ReverseProofs : public Forward {
 protected:
  // A proof is addressed to the first 16 bytes of the packet's hash, and the relay finds its
  // reverse entry by them. The payload is filler, as the relay passes it on without the sender's
  // key.
  Bytes proof_for(const Hash16& packet) {
    Packet p;
    p.flags = 0x03;
    p.dest = packet;
    p.payload = Bytes(64, 0x51);
    return p.bytes();
  }
};

TEST_F(ReverseProofs, TheProofOfAForwardedPacketGoesBackTheWayItCame) {
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
  add_path(kDestSeed, 2, next);
  const Bytes data = for_us().bytes();
  dispatch(data);
  ASSERT_EQ(node().transport().reverse_table().count(), 1u);
  // Repeats off and on again: nothing stays watched.
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 0; });
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
  ASSERT_TRUE(node().transport().hop_watch().slots()[0].is_free());
  h.radio.sent.clear();
  h.logs.clear();

  dispatch(proof_for(head16(packet_hash(data))));
  // The entry serves one proof and is then freed.
  EXPECT_EQ(node().transport().reverse_table().count(), 0u);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_EQ(h.radio.sent[0].kind, FrameKind::LinkData);
  EXPECT_EQ(h.radio.sent[0].bytes[1], 1);
  // The returned proof is watched for its passing on just like a forwarded packet; the slot was
  // seen free before the dispatch.
  EXPECT_FALSE(node().transport().hop_watch().slots()[0].is_free());
  EXPECT_TRUE(h.logs.has("[relay] proof returned via reverse path iface0→iface0"));
}

TEST_F(ReverseProofs, AProofOnAnotherInterfaceFreesTheEntryAndGoesNowhere) {
  // A packet heard on interface 0 and sent on over interface 1.
  start({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))});
  add_path(kDestSeed, 2, next, 1);
  const Bytes data = for_us().bytes();
  dispatch(data);
  const auto rev = node().transport().reverse_table().find(head16(packet_hash(data)));
  ASSERT_TRUE(rev.has_value());
  ASSERT_EQ(node().transport().reverse_table().slot(*rev).rx_iface, 0);
  ASSERT_EQ(node().transport().reverse_table().slot(*rev).fwd_iface, 1);
  h.radio.sent.clear();
  h.logs.clear();
  // The packet left over interface 1, so its proof is expected there, but this one arrives on 0.
  // The entry is freed all the same, and a later proof on the right interface would find nothing.
  dispatch(proof_for(head16(packet_hash(data))));
  EXPECT_EQ(node().transport().reverse_table().count(), 0u);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_TRUE(h.logs.has("[relay] proof on wrong interface — not transporting"));
}

TEST_F(Forward, ForgettingAFailedLinkMovesTheLastIntoItsPlace) {
  const auto& l = node().transport().failed_links();
  const auto d = [](std::uint8_t seed) { return peer_destination(peer_identity(seed), "vesk.delivery"); };
  // Three links through us that never got their proofs, one failure each.
  change_policy(node(), [](RelayPolicy& p) { p.rediscover = Rediscover::SecondFailure; });
  std::uint64_t deadline = 0;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    add_path(i, 1, next);
    const Hash16 id = request_through(d(i), i);
    // The clock stands still in this loop and the paths are equally long, so the last deadline
    // serves for all three links.
    deadline = node().transport().transport_links().get(id)->proof_deadline_ms;
  }
  h.poll_at(deadline + 1);
  ASSERT_EQ(l.count(), 3u);
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_EQ(l.items()[i - 1].destination, d(i));
  // A destination that is not on the list changes nothing.
  node().forget_failed_link(d(9));
  EXPECT_EQ(l.count(), 3u);
  node().forget_failed_link(d(1));
  EXPECT_EQ(l.count(), 2u);
  // Order is not kept on removal: 1, 2, 3 becomes 3, 2.
  EXPECT_EQ(l.items()[0].destination, d(3));
  EXPECT_EQ(l.items()[1].destination, d(2));
}

}  // namespace
