#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "host_harness.hpp"
#include "list_commands.hpp"
#include "mail_maker.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_node/heard_ring.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node_testsupport/relay_policy.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// A frame of kind Beacon that is not an announce: when it reaches the local
// dispatch, announce intake refuses it with this line. The tests use it to
// see whether a frame got that far.
constexpr const char* kReachedLocal = "[qvs] beacon parse failed: NotAnnounce";

Hash16 hash_of(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

struct Packet {
  std::uint8_t flags = 0x00;  // data to a single destination, one-address form
  std::uint8_t hops = 0;
  std::optional<Hash16> transport_id;
  Hash16 dest = hash_of(0xD0);
  std::uint8_t context = 0;
  Bytes payload = Bytes(20, 0x33);

  Bytes bytes() const {
    Bytes b = {static_cast<std::uint8_t>(flags | (transport_id ? 0x40 : 0)), hops};
    if (transport_id) b.insert(b.end(), transport_id->begin(), transport_id->end());
    b.insert(b.end(), dest.begin(), dest.end());
    b.push_back(context);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.boot(1000));
    h.logs.clear();
  }

  void radio(const Bytes& b, std::int16_t rssi = -180, FrameKind kind = FrameKind::Beacon) {
    RxFrame f;
    f.bytes = b;
    f.len = b.size();
    f.rssi = rssi;
    f.snr = 12;
    f.kind = kind;
    h.node->dispatch_radio_frame(h.radios(), f);
  }
  void host(const Bytes& b) {
    RxFrame f;
    f.bytes = b;
    f.len = b.size();
    f.kind = FrameKind::Beacon;
    f.from_host = true;
    h.node->dispatch_radio_frame(h.radios(), f);
  }
  bool reached_local() {
    const bool r = h.logs.has(kReachedLocal);
    h.logs.clear();
    return r;
  }
  // A data packet the node forwards for the sender, to a destination it
  // heard announce one hop off; with hop repeats on it watches what it sent.
  void forward(const Packet& p) {
    radio(p.bytes(), -180, FrameKind::Data);
    ASSERT_TRUE(h.logs.has("[relay] forwarded 39B dest=" + orvane_core::hex_prefix(p.dest) +
                           " iface0→iface0 hops=1 remaining=1"));
    ASSERT_TRUE(watched(head16(p.bytes())));
  }
  bool watched(const Hash16& hash) const {
    const auto slots = h.node->transport().hop_watch().slots();
    return std::any_of(slots.begin(), slots.end(),
                       [&](const HopWatchSlot& s) { return !s.is_free() && s.packet_hash == hash; });
  }
  static Hash16 head16(const Bytes& frame) {
    const auto ph = orvane_link::qvs_packet_hash(frame).value();
    Hash16 out;
    std::memcpy(out.data(), ph.data(), 16);
    return out;
  }

  NodeHarness h;
};

TEST_F(Dispatch, FramesTooShortForAHeaderGoStraightToTheLocalDispatch) {
  for (const Bytes& b : {Bytes{0x01}, Bytes(18, 0x01), Bytes(34, 0x41)}) {
    h.logs.clear();
    radio(b);
    EXPECT_TRUE(h.logs.has("[qvs] beacon parse failed: Short")) << b.size();
  }
  EXPECT_EQ(h.node->neighbourhood().heard().stored(), 0u);
  EXPECT_EQ(h.node->transport().dup_ring().len(), 0u);
}

TEST_F(Dispatch, HeardRingRecordsRadioFramesWithASignal) {
  Packet p;
  p.hops = 2;
  p.flags = 0x03;  // a proof: not recorded in the duplicate ring, but heard
  radio(p.bytes(), -150);
  ASSERT_EQ(h.node->neighbourhood().heard().stored(), 1u);
  const HeardFrame& e = *h.node->neighbourhood().heard().stored_at(0);
  EXPECT_EQ(e.destination_hash, p.dest);
  EXPECT_EQ(e.identity_hash, Hash16{});
  EXPECT_EQ(e.time_ms, 1000u);
  EXPECT_EQ(e.rssi, -150);
  EXPECT_EQ(e.snr, 12);
  EXPECT_EQ(e.hops, 3);
  EXPECT_EQ(e.iface, 0);
  EXPECT_EQ(e.packet_type, 3);

  // No signal report, or from the host: not in the ring.
  radio(p.bytes(), RxFrame::kNoRssi);
  host(p.bytes());
  EXPECT_EQ(h.node->neighbourhood().heard().stored(), 1u);
}

TEST_F(Dispatch, HeardRingWrapsAndCountsOverwrites) {
  Packet p;
  p.context = 250;  // never filtered, so every copy is handled
  for (int i = 0; i < 128; ++i) radio(p.bytes());
  EXPECT_EQ(h.node->neighbourhood().heard().stored(), 128u);
  EXPECT_EQ(h.node->neighbourhood().heard().dropped(), 0);
  radio(p.bytes());
  EXPECT_EQ(h.node->neighbourhood().heard().stored(), 128u);
  EXPECT_EQ(h.node->neighbourhood().heard().dropped(), 1);
}

TEST_F(Dispatch, HopWatchSlotsAreFreedWhenTheFrameIsHeardPassedOn) {
  ASSERT_TRUE(h.node->set_transport_enabled(true));
  change_policy(*h.node, [](RelayPolicy& p) { p.hop_repeat = 1; });
  const orvane_id::Identity far = peer_identity(0x3C);
  radio(make_announce(far, {}), -100);
  // Sent through the node; the copy it passes on has one hop more and no
  // transport id, and the same packet hash.
  const auto through = [&](std::uint8_t fill) {
    Packet p;
    p.transport_id = h.node->identity().hash();
    p.dest = peer_destination(far, "vesk.delivery");
    p.payload = Bytes(20, fill);
    return p;
  };
  const auto passed_on = [](Packet p) {
    p.transport_id.reset();
    p.hops = 1;
    return p.bytes();
  };
  const Packet data = through(0x33);
  const Packet other = through(0x99);
  const Bytes d = data.bytes();
  forward(data);
  forward(other);
  radio(passed_on(data));
  EXPECT_FALSE(watched(head16(d)));
  EXPECT_TRUE(watched(head16(other.bytes())));

  // A proof frees the slot its destination names.
  Packet proof;
  proof.flags = 0x03;
  proof.dest = head16(other.bytes());
  radio(proof.bytes());
  EXPECT_FALSE(watched(head16(other.bytes())));

  // A frame without a signal report still frees; a host frame never does.
  const Packet third = through(0x55);
  forward(third);
  host(passed_on(third));
  EXPECT_TRUE(watched(head16(third.bytes())));
  radio(passed_on(third), RxFrame::kNoRssi);
  EXPECT_FALSE(watched(head16(third.bytes())));
}

TEST_F(Dispatch, TransportIdFilter) {
  Packet p;
  p.transport_id = hash_of(0x12);
  radio(p.bytes());
  EXPECT_FALSE(reached_local());
  EXPECT_TRUE(h.logs.texts().empty());
  EXPECT_EQ(h.node->transport().dup_ring().len(), 0u);

  p.transport_id = h.node->identity().hash();
  radio(p.bytes());
  EXPECT_TRUE(reached_local());
  EXPECT_EQ(h.node->transport().dup_ring().len(), 1u);
}

TEST_F(Dispatch, ValidityFilter) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint8_t hops;
    std::uint8_t context;
    bool reaches;
    bool invalid_line;
  };
  const Case cases[] = {
      {"PLAIN data from a neighbour", 0x08, 0, 0, true, false},
      {"PLAIN data relayed", 0x08, 1, 0, false, false},
      {"GROUP data relayed", 0x04, 1, 0, false, false},
      {"GROUP data relayed, exempt context", 0x04, 3, 250, true, false},
      {"PLAIN announce", 0x09, 0, 0, false, true},
      {"GROUP announce", 0x05, 0, 0, false, true},
      {"link announce", 0x0D, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    h.logs.clear();
    Packet p;
    p.flags = c.flags;
    p.hops = c.hops;
    p.context = c.context;
    p.payload = Bytes(200, c.flags);  // long enough to parse as an announce
    radio(p.bytes());
    EXPECT_EQ(h.logs.has("[qvs] dropped invalid announce (PLAIN, GROUP or link destination)"), c.invalid_line)
        << c.name;
    if (!c.invalid_line) {
      EXPECT_EQ(reached_local(), c.reaches) << c.name;
    }
  }
  // None of these is ever duplicate-filtered.
  EXPECT_EQ(h.node->transport().dup_ring().len(), 0u);
}

TEST_F(Dispatch, DuplicateFilterWindow) {
  Packet p;
  const Bytes b = p.bytes();
  const auto ph = orvane_link::qvs_packet_hash(b).value();
  const std::string line = "[qvs] filtered duplicate packet " + orvane_core::hex_prefix(ph);
  radio(b);
  EXPECT_TRUE(reached_local());

  // The host setting the clock changes nothing: the ring keeps node seconds.
  h.node->set_clock(5'000'000'000);
  h.platform->now = 1000 + 119'999;
  radio(b);
  EXPECT_TRUE(h.logs.has(line));
  EXPECT_FALSE(reached_local());

  h.platform->now = 1000 + 125'000;
  radio(b);
  EXPECT_TRUE(reached_local());
  std::uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = key << 8 | ph[static_cast<std::size_t>(i)];
  EXPECT_EQ(h.node->transport().dup_ring().stamp_of(key), 126u);

  // The hop count and high flags are outside the hash: a relayed copy is the
  // same packet.
  Packet relayed = p;
  relayed.hops = 4;
  relayed.flags = 0x80;
  radio(relayed.bytes());
  EXPECT_TRUE(h.logs.has(line));
}

TEST_F(Dispatch, ExemptContextsAreNeverFiltered) {
  for (const std::uint8_t c : {1, 3, 5, 8, 14, 250}) {
    Packet p;
    p.context = c;
    radio(p.bytes());
    radio(p.bytes());
    EXPECT_FALSE(h.logs.has("[qvs] filtered duplicate packet " +
                            orvane_core::hex_prefix(orvane_link::qvs_packet_hash(p.bytes()).value())))
        << int{c};
  }
  EXPECT_EQ(h.node->transport().dup_ring().len(), 0u);
}

TEST_F(Dispatch, AnnouncesAreLeftToIntake) {
  const Bytes a = make_announce(peer_identity(0x21), {});
  radio(a);
  radio(a);
  EXPECT_TRUE(h.logs.has("[qvs] paths: replayed announce rejected"));
  EXPECT_EQ(h.node->transport().dup_ring().len(), 0u);
}

TEST_F(Dispatch, TransportedLinkTrafficAndLinkProofsAreTestedButNotRecorded) {
  // A link request passes through the node, with transport on, to a
  // destination two hops off; then transport goes off and the link stays.
  ASSERT_TRUE(h.node->set_transport_enabled(true));
  const orvane_id::Identity far = peer_identity(0x7A);
  PeerAnnounce via;
  via.hops = 1;
  via.transport_id = hash_of(0x5E);
  radio(make_announce(far, via), -100);
  Bytes lr = forged_link_request(peer_destination(far, "vesk.delivery"), 0x21);
  lr[0] |= 0x40;
  const Hash16 own = h.node->identity().hash();
  lr.insert(lr.begin() + 2, own.begin(), own.end());
  const orvane_link::LinkId link_id = *orvane_link::link_id_from_lr_packet(lr);
  radio(lr, -180, FrameKind::LinkRequest);
  ASSERT_NE(h.node->transport().transport_links().get(link_id), nullptr);
  ASSERT_TRUE(h.node->set_transport_enabled(false));

  const std::uint64_t recorded = h.node->transport().dup_ring().len();
  Packet data;
  data.flags = 0x0C;  // data to a link
  data.dest = link_id;
  radio(data.bytes());
  EXPECT_EQ(h.node->transport().dup_ring().len(), recorded);
  Packet lproof;
  lproof.flags = 0x0F;
  lproof.context = 255;
  radio(lproof.bytes());
  EXPECT_EQ(h.node->transport().dup_ring().len(), recorded);

  // Once forwarding has recorded it, a repeat is filtered all the same.
  ASSERT_TRUE(h.node->set_transport_enabled(true));
  const auto ph = orvane_link::qvs_packet_hash(data.bytes()).value();
  h.logs.clear();
  radio(data.bytes());
  ASSERT_TRUE(
      h.logs.has("[relay] link pkt link_id=" + orvane_core::hex_prefix(link_id) + " iface0→iface0 hops=1"));
  h.logs.clear();
  radio(data.bytes());
  EXPECT_TRUE(h.logs.has("[qvs] filtered duplicate packet " + orvane_core::hex_prefix(ph)));
}

TEST_F(Dispatch, PathRequestsAreHandledThereAndGoNoFurther) {
  Packet req;
  req.flags = 0x08;
  req.dest = h.node->destinations().path_request();
  radio(req.bytes());
  EXPECT_FALSE(reached_local());
  // Any other PLAIN destination reaches the local dispatch.
  req.dest = hash_of(0x01);
  radio(req.bytes());
  EXPECT_TRUE(reached_local());
}

class DeliveryProof : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    dest = peer_destination(peer, "vesk.delivery");
    // Another message comes first, so the proof's is found past it.
    send("another");
    send("the message");
    ASSERT_FALSE(slot().is_free());
    // Two more attempts, each after the peer announced its path again (the
    // first forgets the path it used), leave two earlier transmissions.
    for (int round = 0; slot().earlier_count < 2; ++round) {
      ASSERT_LT(round, 6);
      hear_peer();
      const auto& slots = h.node->messaging().sent_messages().slots();
      h.platform->now = std::min(slots[0].next_try_ms, slot().next_try_ms);
      h.node->poll(h.radios(), {});
      ASSERT_FALSE(slot().is_free());
    }
    h.logs.clear();
  }

  // The peer's announce, each one fresh: the node learns its key and a
  // path to it.
  void hear_peer() {
    PeerAnnounce a;
    a.random[4] = ++announces;
    a.emitted_s = 1000 + announces;
    radio(make_announce(peer, a), -100);
  }
  // A message to the peer from the node's host; the first free slot takes it.
  void send(std::string_view content) {
    hear_peer();
    h.node->vesk_send_now(h.radios(), 0, dest, text_bytes(content), static_cast<double>(h.node->unix_now()),
                          std::nullopt);
  }

  Bytes proof_of(const Hash32& ph, bool with_hash, const orvane_id::Identity& signer) {
    Packet p;
    p.flags = 0x03;
    std::memcpy(p.dest.data(), ph.data(), 16);
    const auto sig = signer.signer().sign(ph).value();
    p.payload.clear();
    if (with_hash) p.payload.assign(ph.begin(), ph.end());
    p.payload.insert(p.payload.end(), sig.begin(), sig.end());
    return p.bytes();
  }

  const SentMessage& slot() const { return h.node->messaging().sent_messages().slots()[1]; }
  std::string delivered() {
    return "[vesk] the message to " + orvane_core::hex_prefix(dest) + " was delivered (proof ok)";
  }

  orvane_id::Identity peer = peer_identity(0x60);
  Hash16 dest{};
  std::uint8_t announces = 0;
};

TEST_F(DeliveryProof, ValidProofsInBothFormsMarkTheMessageDelivered) {
  for (const bool with_hash : {false, true}) {
    if (slot().is_free()) send("the message again");
    // The host hears status 1 (delivered) with the message id.
    Bytes status(slot().message_id.begin(), slot().message_id.end());
    status.push_back(0x01);
    status = kiss(orvane_tarvik_proto::CMD_MSG_SEND, status);
    h.logs.clear();
    h.platform->host_frames.clear();
    radio(proof_of(slot().packet_hash, with_hash, peer));
    EXPECT_TRUE(slot().is_free()) << with_hash;
    EXPECT_TRUE(h.logs.has(delivered())) << with_hash;
    EXPECT_FALSE(h.logs.has(kReachedLocal));
    ASSERT_EQ(h.platform->host_frames.size(), 1u) << with_hash;
    EXPECT_EQ(h.platform->host_frames[0].bytes, status);
  }
}

TEST_F(DeliveryProof, AMailboxAnswerIsDeliveredWithoutAStatus) {
  // The peer, authorized, asks the node's mailbox; the pass answers it.
  h.radio.max_payload_value = 508;
  ASSERT_TRUE(authorize(*h.node, h.radios(), peer.hash()));
  const MailSender asker{peer_identity(0x60), dest};
  ASSERT_EQ(h.node->take_mail(asker.envelope(delivery_of(*h.node), "mbox status")),
            MailResult::taken(MailResult::Taken::Command));
  h.node->poll(h.radios(), {});
  const SentMessage& answer = h.node->messaging().sent_messages().slots()[2];
  ASSERT_EQ(answer.state, SentMessage::kQuiet);
  h.platform->host_frames.clear();
  radio(proof_of(answer.packet_hash, false, peer));
  EXPECT_TRUE(answer.is_free());
  EXPECT_TRUE(h.logs.has(delivered()));
  EXPECT_TRUE(h.platform->host_frames.empty());
}

TEST_F(DeliveryProof, AProofOfAnEarlierTransmissionCounts) {
  const Hash32 first = slot().earlier_hashes[0];
  radio(proof_of(first, true, peer));
  EXPECT_TRUE(slot().is_free());
  EXPECT_TRUE(h.logs.has(delivered()));
}

TEST_F(DeliveryProof, RefusedProofsGoOnToTheLocalDispatch) {
  const Hash32 ph = slot().packet_hash;
  Bytes other_hash = proof_of(ph, true, peer);
  other_hash[19] ^= 0x01;  // the hash in the 96-byte form is not the message's
  Bytes odd_length = proof_of(ph, true, peer);
  odd_length.resize(odd_length.size() - 10);
  struct Case {
    const char* name;
    Bytes frame;
    std::string line;
  };
  const Case cases[] = {
      {"another packet's hash", other_hash, "[vesk] proof of another packet, or of no form — ignoring"},
      {"no form", odd_length, "[vesk] proof of another packet, or of no form — ignoring"},
      {"another signer", proof_of(ph, false, peer_identity(0x61)),
       "[vesk] proof signature invalid — ignoring"},
  };
  for (const Case& c : cases) {
    h.logs.clear();
    radio(c.frame);
    EXPECT_TRUE(h.logs.has(c.line)) << c.name;
    EXPECT_TRUE(h.logs.has(kReachedLocal)) << c.name;
    EXPECT_FALSE(slot().is_free()) << c.name;
  }

  // A key forgotten since: the proof cannot be checked. A full table of
  // delivery keys announced later gives up the peer's, the oldest.
  for (std::uint32_t seed = 0, heard = 0; heard < IdentityTable::kCapacity; ++seed) {
    if (seed == 0x60) continue;
    ++h.platform->now;
    radio(make_announce(peer_identity(static_cast<std::uint8_t>(seed)), {}), -100);
    ++heard;
  }
  ASSERT_EQ(h.node->identities().find(dest), nullptr);
  h.logs.clear();
  radio(proof_of(ph, false, peer));
  EXPECT_TRUE(h.logs.has("[vesk] proof from a destination whose key we have forgotten"));
  EXPECT_FALSE(slot().is_free());

  // A proof that names no sent message is not looked at.
  h.logs.clear();
  Hash32 unknown{};
  unknown.fill(0xEE);
  radio(proof_of(unknown, false, peer));
  EXPECT_FALSE(h.logs.has("[vesk] proof from a destination whose key we have forgotten"));
  EXPECT_TRUE(h.logs.has(kReachedLocal));
}

}  // namespace
