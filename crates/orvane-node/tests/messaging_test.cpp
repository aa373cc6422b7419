// Sending vesk messages from one node on a fake clock, to a peer the test
// plays itself: it announces, decrypts what the node sent and proves it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "host_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_node/node.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_vesk/envelope.hpp"
#include "orvane_vesk/stamps.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ov = orvane_vesk;
namespace pk = orvane_packet;
namespace tp = orvane_tarvik_proto;

namespace {

struct Status {
  Hash16 id{};
  std::uint8_t code = 255;
};

Bytes content_of(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>('a' + i % 26);
  return v;
}

class Messaging : public ::testing::Test {
 protected:
  void SetUp() override { dest = peer_destination(peer, "vesk.delivery"); }

  // The peer's delivery announce, heard directly.
  void learn(const PeerAnnounce& a = {}) {
    h.radio.queue_rx(make_announce(peer, a), FrameKind::Beacon, -90, 10);
    tick();
    ASSERT_NE(h.node->paths().find(dest), nullptr);
    ASSERT_NE(h.node->identities().find(dest), nullptr);
  }

  void tick(std::uint64_t ms = 100) { h.poll_at(h.platform->now + ms); }

  std::vector<Bytes> send(const Hash16& to, const Bytes& content) {
    Bytes payload(to.begin(), to.end());
    payload.insert(payload.end(), content.begin(), content.end());
    return h.send(tp::CMD_MSG_SEND, payload);
  }

  // Every status frame the host was sent, in order.
  std::vector<Status> statuses() const {
    std::vector<Status> out;
    for (const SentHostFrame& f : h.platform->host_frames) {
      Bytes d;
      if (f.bytes.size() < 3 || f.bytes[1] != tp::CMD_MSG_SEND) continue;
      for (std::size_t i = 2; i + 1 < f.bytes.size(); ++i) {
        if (f.bytes[i] == 0xDB) {
          d.push_back(f.bytes[++i] == 0xDC ? 0xC0 : 0xDB);
        } else {
          d.push_back(f.bytes[i]);
        }
      }
      if (d.size() != 17) continue;
      Status s;
      std::copy_n(d.begin(), 16, s.id.begin());
      s.code = d[16];
      out.push_back(s);
    }
    return out;
  }

  std::vector<std::uint8_t> codes() const {
    std::vector<std::uint8_t> out;
    for (const Status& s : statuses()) out.push_back(s.code);
    return out;
  }

  // The data packets to the peer's delivery destination, in order.
  std::vector<Bytes> packets_to_peer() const {
    std::vector<Bytes> out;
    for (const SentFrame& f : h.radio.sent) {
      const auto hdr = pk::Header::decode(f.bytes);
      if (hdr.ok() && hdr->packet_type == pk::kPacketData && hdr->destination_hash == dest)
        out.push_back(f.bytes);
    }
    return out;
  }

  // The path requests the node sent.
  std::size_t path_requests() const {
    const Hash16 pr = h.node->destinations().path_request();
    return static_cast<std::size_t>(
        std::count_if(h.radio.sent.begin(), h.radio.sent.end(), [&](const SentFrame& f) {
          const auto hdr = pk::Header::decode(f.bytes);
          return hdr.ok() && hdr->destination_hash == pr;
        }));
  }

  std::size_t link_requests() const {
    return static_cast<std::size_t>(
        std::count_if(h.radio.sent.begin(), h.radio.sent.end(),
                      [](const SentFrame& f) { return f.kind == FrameKind::LinkRequest; }));
  }

  // What the peer reads from a packet: the envelope, destination included.
  std::optional<Bytes> open(const Bytes& packet,
                            std::optional<std::array<std::uint8_t, 32>> ratchet_secret = {}) {
    const auto hdr = pk::Header::decode(packet);
    if (!hdr.ok() || hdr->payload.size() < 32 + 64) return std::nullopt;
    const std::span<const std::uint8_t, 32> eph(hdr->payload.data(), 32);
    std::array<std::uint8_t, 32> shared{};
    if (ratchet_secret) {
      if (!orvane_crypto::x25519(*ratchet_secret, eph, shared)) return std::nullopt;
    } else {
      const auto s = peer.x25519().compute_shared(eph);
      if (!s.ok()) return std::nullopt;
      std::copy_n(s->data(), 32, shared.begin());
    }
    std::array<std::uint8_t, 64> keys{};
    orvane_link::hkdf_sha256(shared, std::span<const std::uint8_t, 16>(peer.hash().data(), 16), keys);
    Bytes plain(hdr->payload.size());
    const auto n = orvane_link::token_decrypt(std::span<const std::uint8_t>(keys).first(32),
                                              std::span<const std::uint8_t>(keys).subspan(32),
                                              hdr->payload.subspan(32), plain);
    if (!n.ok()) return std::nullopt;
    plain.resize(*n);
    Bytes envelope(hdr->destination_hash.begin(), hdr->destination_hash.end());
    envelope.insert(envelope.end(), plain.begin(), plain.end());
    return envelope;
  }

  // The peer's proof of a packet, in its 64-byte form.
  Bytes proof_of(const Bytes& packet) {
    const auto ph = orvane_link::qvs_packet_hash(packet).value();
    pk::Header p;
    p.packet_type = pk::kPacketProof;
    p.destination_type = pk::kDestSingle;
    std::copy_n(ph.begin(), 16, p.destination_hash.begin());
    const auto sig = peer.signer().sign(ph).value();
    Bytes out(200);
    out.resize(pk::encode_packet(p, sig, out).value());
    return out;
  }

  HostHarness h;
  orvane_id::Identity peer = peer_identity(0x31);
  Hash16 dest{};
};

TEST_F(Messaging, AShortMessageGoesAsOnePacketSignedAndEncryptedToTheRecipient) {
  std::array<std::uint8_t, 32> ratchet_secret{};
  ratchet_secret.fill(0x5A);
  std::array<std::uint8_t, 32> ratchet{};
  orvane_crypto::x25519_base(ratchet_secret, ratchet);

  struct Case {
    const char* name;
    std::optional<std::array<std::uint8_t, 32>> ratchet;
    const char* key;
  };
  for (const Case& c :
       {Case{"identity", std::nullopt, "identity key"}, Case{"ratchet", ratchet, "ratchet"}}) {
    SCOPED_TRACE(c.name);
    PeerAnnounce a;
    a.ratchet = c.ratchet;
    a.random[0] = c.ratchet ? 9 : 1;
    a.emitted_s += c.ratchet ? 10 : 0;
    learn(a);
    h.platform->host_frames.clear();
    const std::size_t before = packets_to_peer().size();
    const Bytes content = content_of(20);
    send(dest, content);

    const auto st = statuses();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].code, 0);
    const auto pkts = packets_to_peer();
    ASSERT_EQ(pkts.size(), before + 1);
    const auto envelope = open(pkts.back(), c.ratchet ? std::optional(ratchet_secret) : std::nullopt);
    ASSERT_TRUE(envelope);
    const auto view = ov::split_envelope(*envelope).value();
    std::array<std::uint8_t, 600> scratch{};
    const auto hash = ov::verify_envelope(view, h.node->identity().public_key(), scratch);
    ASSERT_TRUE(hash.ok());
    EXPECT_TRUE(std::equal(st[0].id.begin(), st[0].id.end(), hash->begin()));
    EXPECT_TRUE(
        std::equal(view.source.begin(), view.source.end(), h.node->destinations().delivery().begin()));
    const auto payload = ov::parse_payload(view.payload).value();
    EXPECT_EQ(Bytes(payload.content.begin(), payload.content.end()), content);
    EXPECT_TRUE(payload.title.empty());
    EXPECT_FALSE(payload.stamp);
    EXPECT_TRUE(h.logs.has("[vesk] sent 20 B to " + orvane_core::hex_prefix(dest) + " iface0 to its " +
                           c.key + " — waiting for its proof"));

    // The peer's proof completes it.
    h.radio.queue_rx(proof_of(pkts.back()), FrameKind::Data);
    tick();
    ASSERT_EQ(statuses().size(), 2u);
    EXPECT_EQ(statuses()[1].code, 1);
    EXPECT_EQ(statuses()[1].id, st[0].id);
    for (const SentMessage& m : h.node->messaging().sent_messages().slots()) EXPECT_TRUE(m.is_free());
  }
}

TEST_F(Messaging, AnUnprovedPacketIsRetriedFourTimesThenGivenUpSilently) {
  learn();
  send(dest, content_of(10));
  ASSERT_EQ(codes(), (std::vector<std::uint8_t>{0}));
  const Hash16 id = statuses()[0].id;

  // The first retry goes out and drops the path it used, asking anew.
  tick(18'100);
  EXPECT_TRUE(h.logs.has("[vesk] no proof yet for the message to " + orvane_core::hex_prefix(dest) +
                         " — attempt 2 of 5"));
  EXPECT_EQ(h.node->paths().find(dest), nullptr);
  const SentMessage& m = h.node->messaging().sent_messages().slots()[0];
  EXPECT_EQ(m.attempts, 2);
  EXPECT_EQ(m.earlier_count, 1);

  // Without a path the later attempts wait out their turns for one; one
  // that found none still counts.
  const std::string last =
      "[vesk] attempt 5 of 5 to " + orvane_core::hex_prefix(dest) + " could not go out: no path or no key";
  for (int i = 0; i < 8 && !h.logs.has(last); ++i) tick(18'100);
  EXPECT_TRUE(h.logs.has(last));
  EXPECT_FALSE(h.node->messaging().sent_messages().slots()[0].is_free());

  tick(18'100);
  EXPECT_TRUE(h.node->messaging().sent_messages().slots()[0].is_free());
  EXPECT_TRUE(h.logs.has("[vesk] no proof for the message to " + orvane_core::hex_prefix(dest) +
                         " after 5 attempt(s) — giving up on it"));
  EXPECT_TRUE(h.logs.has("[vesk] msg " + orvane_core::hex(id) + " unproved"));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));
}

// The first retry drops the path and asks; a message sent then finds the
// request out. It is not given up on a request it did not make: it asks
// once the throttle opens and holds from there, and the retry whose path
// was dropped goes as soon as the path is back.
TEST_F(Messaging, AMessageHeldBehindAnotherRequestAsksWhenTheThrottleOpens) {
  learn();
  send(dest, content_of(10));
  tick(18'100);
  ASSERT_EQ(h.node->paths().find(dest), nullptr);
  ASSERT_EQ(path_requests(), 1u);
  send(dest, content_of(11));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 7}));
  EXPECT_TRUE(h.logs.has("[vesk] no path to " + orvane_core::hex_prefix(dest) +
                         " — a request was already out and holding the message"));

  // Past the 15 s a held message waits, but the throttle still holds.
  tick(16'000);
  EXPECT_FALSE(h.node->messaging().held_message().is_free());
  EXPECT_EQ(path_requests(), 1u);
  EXPECT_FALSE(h.logs.has("could not go out"));
  // It opens 20 s after the request: one request goes, for both.
  tick(4'000);
  EXPECT_EQ(path_requests(), 2u);
  tick(5'000);
  EXPECT_FALSE(h.node->messaging().held_message().is_free());
  EXPECT_EQ(path_requests(), 2u);

  // The answer brings the path: the held message goes, and so does the
  // retry that waited for it.
  const std::size_t before = packets_to_peer().size();
  learn();
  tick();
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 7, 0}));
  EXPECT_EQ(packets_to_peer().size(), before + 2);
  EXPECT_TRUE(h.logs.has("[vesk] no proof yet for the message to " + orvane_core::hex_prefix(dest) +
                         " — attempt 3 of 5"));
}

// A request or its answer lost on the air must not end a message: each
// request that brings nothing is followed by another once the throttle
// opens, four in all, and the message is dropped a hold after the last.
TEST_F(Messaging, AHeldMessageAsksAgainAsTheThrottleOpensAndIsDroppedItsHoldAfterItsLastRequest) {
  // Heard from beyond the hop limit: the key is known, no path is made.
  PeerAnnounce far;
  far.hops = 200;
  h.radio.queue_rx(make_announce(peer, far), FrameKind::Beacon, -90, 10);
  tick();
  ASSERT_EQ(h.node->paths().find(dest), nullptr);
  send(dest, content_of(12));
  ASSERT_EQ(codes(), (std::vector<std::uint8_t>{7}));
  ASSERT_EQ(path_requests(), 1u);
  for (std::size_t n = 2; n <= HeldMessage::kMaxRequests; ++n) {
    SCOPED_TRACE(n);
    tick(19'900);
    EXPECT_EQ(path_requests(), n - 1);
    EXPECT_FALSE(h.node->messaging().held_message().is_free());
    tick(200);
    EXPECT_EQ(path_requests(), n);
  }
  EXPECT_TRUE(h.logs.has("[vesk] still no path to " + orvane_core::hex_prefix(dest) + " — asked again"));
  tick(14'700);
  EXPECT_FALSE(h.node->messaging().held_message().is_free());
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{7}));
  tick(300);
  EXPECT_TRUE(h.node->messaging().held_message().is_free());
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{7, 3}));
  EXPECT_EQ(path_requests(), std::size_t{HeldMessage::kMaxRequests});
}

TEST_F(Messaging, AProofOfAnEarlierTransmissionCompletesAMessageAfterItsRetry) {
  learn();
  send(dest, content_of(10));
  const Bytes first = packets_to_peer().back();
  learn();  // keeps the path through the retry
  tick(18'100);
  learn();
  ASSERT_EQ(h.node->messaging().sent_messages().slots()[0].attempts, 2);
  h.radio.queue_rx(proof_of(first), FrameKind::Data);
  tick();
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(Messaging, TheHostCommandRefusesWhatItCannotSend) {
  // Under 16 bytes: no destination at all.
  EXPECT_EQ(h.send(tp::CMD_MSG_SEND, Bytes(15, 0x01)), std::vector<Bytes>{refusal(1)});

  learn();
  h.platform->host_frames.clear();
  send(dest, content_of(1025));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(statuses()[0].id, Hash16{});
  EXPECT_TRUE(h.logs.has("[vesk] send refused: 1025 B of content"));

  // 1024 bytes are taken, over a link.
  h.platform->host_frames.clear();
  send(dest, content_of(1024));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));
  EXPECT_NE(statuses()[0].id, Hash16{});
  EXPECT_EQ(link_requests(), 1u);

  // A second message that needs a link while one is under way.
  h.platform->host_frames.clear();
  send(dest, content_of(600));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{5}));
}

TEST_F(Messaging, TheLargestOnePacketMessageFitsTheRadioAndOneByteMoreGoesByLink) {
  learn();
  // 255-byte frames: 19 header, 32 ephemeral key and a token of at most
  // 204 bytes, which holds 143 bytes of envelope past its destination.
  const std::size_t largest = 143 - 80 - 15;
  send(dest, content_of(largest));
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_LE(packets_to_peer().back().size(), 255u);
  EXPECT_EQ(link_requests(), 0u);

  h.platform->host_frames.clear();
  send(dest, content_of(largest + 1));
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_EQ(link_requests(), 1u);
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));
  EXPECT_TRUE(h.logs.has("[vesk] " + std::to_string(largest + 1 + 111) + " B to " +
                         orvane_core::hex_prefix(dest) + " by link: LR out on iface0"));
}

TEST_F(Messaging, AMailboxAnswerIsSentQuietlyAndNeverOverALink) {
  learn();
  h.node->send_mailbox_answer(h.radios(), dest, content_of(20), 1'000.0);
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_EQ(h.node->messaging().sent_messages().slots()[0].state, SentMessage::kQuiet);
  EXPECT_FALSE(h.node->host_link().quiet());
  // Too large for one packet: dropped rather than sent by link.
  h.node->send_mailbox_answer(h.radios(), dest, content_of(100), 1'000.0);
  EXPECT_TRUE(h.logs.has("[vesk] mbox answer too long for iface0 — dropped"));
  EXPECT_EQ(link_requests(), 0u);

  // Its proof frees the slot without a word to the host.
  h.radio.queue_rx(proof_of(packets_to_peer().back()), FrameKind::Data);
  tick();
  EXPECT_TRUE(h.node->messaging().sent_messages().slots()[0].is_free());
  EXPECT_TRUE(statuses().empty());
}

TEST_F(Messaging, OnWideFrames280BytesGoInOnePacketAnd281ByLink) {
  h.radio.max_payload_value = 500;
  learn();
  send(dest, content_of(280));
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_EQ(link_requests(), 0u);
  send(dest, content_of(281));
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_EQ(link_requests(), 1u);
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(Messaging, AMessageToAnUnknownDestinationIsHeldUntilItsAnnounceArrives) {
  change_policy(*h.node, [&](RelayPolicy& p) { p.path_retry_ms = 5'000; });
  send(dest, content_of(12));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{7}));
  EXPECT_TRUE(
      h.logs.has("[vesk] no path to " + orvane_core::hex_prefix(dest) + " — asked and holding the message"));
  // Only one message is held.
  Hash16 other = dest;
  other[0] ^= 1;
  send(other, content_of(12));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{7, 5}));

  learn();
  tick();
  EXPECT_TRUE(h.logs.has("[vesk] the path to " + orvane_core::hex_prefix(dest) +
                         " arrived — sending the held message"));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{7, 5, 0}));
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_TRUE(h.node->messaging().held_message().is_free());
}

TEST_F(Messaging, AHeldMessageNobodyAnswersForIsDroppedAtItsDeadline) {
  change_policy(*h.node, [&](RelayPolicy& p) { p.path_retry_ms = 5'000; });
  struct Case {
    const char* name;
    bool identity_known;
    std::uint8_t code;
  };
  for (const Case& c : {Case{"unknown", false, 2}, Case{"identity only", true, 3}}) {
    SCOPED_TRACE(c.name);
    // The request of the case before no longer holds this one back.
    tick(20'000);
    h.platform->host_frames.clear();
    if (c.identity_known) {
      // Heard from beyond the hop limit: the key is known, no path is made.
      PeerAnnounce far;
      far.hops = 200;
      h.radio.queue_rx(make_announce(peer, far), FrameKind::Beacon, -90, 10);
      tick();
      ASSERT_NE(h.node->identities().find(dest), nullptr);
      ASSERT_EQ(h.node->paths().find(dest), nullptr);
    }
    send(dest, content_of(12));
    tick(4'000);
    EXPECT_FALSE(h.node->messaging().held_message().is_free());
    tick(1'100);
    EXPECT_TRUE(h.node->messaging().held_message().is_free());
    EXPECT_EQ(codes(), (std::vector<std::uint8_t>{7, c.code}));
    EXPECT_EQ(statuses().back().id, Hash16{});
    EXPECT_TRUE(h.logs.has("[vesk] nobody answered for " + orvane_core::hex_prefix(dest) +
                           " — the held message is dropped"));
  }
}

TEST_F(Messaging, ADestinationThatAsksAStampGetsOneUnderTheSameId) {
  PeerAnnounce a;
  a.app_data = cost_app_data(1);
  learn(a);
  // Small enough to go in one packet with its stamp.
  send(dest, content_of(8));
  ASSERT_EQ(codes(), (std::vector<std::uint8_t>{9}));
  const Hash16 id = statuses()[0].id;
  EXPECT_TRUE(
      h.logs.has("[vesk] " + orvane_core::hex_prefix(dest) + " asks a stamp of cost 1 — working it out"));
  ASSERT_NE(h.node->messaging().stamp_work(), nullptr);

  // One job at a time.
  send(dest, content_of(8));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{9, 5}));

  for (int i = 0; i < 2000 && h.node->messaging().stamp_work() != nullptr; ++i) tick(10);
  ASSERT_EQ(h.node->messaging().stamp_work(), nullptr);
  ASSERT_EQ(codes(), (std::vector<std::uint8_t>{9, 5, 0}));
  EXPECT_EQ(statuses()[2].id, id);
  EXPECT_EQ(
      h.logs.starting_with("[vesk] stamp for " + orvane_core::hex_prefix(dest) + " found after ").size(), 1u);

  const auto envelope = open(packets_to_peer().back());
  ASSERT_TRUE(envelope);
  const auto view = ov::split_envelope(*envelope).value();
  EXPECT_EQ(view.payload[0], 0x95);
  std::array<std::uint8_t, 600> scratch{};
  const auto hash = ov::verify_envelope(view, h.node->identity().public_key(), scratch);
  ASSERT_TRUE(hash.ok());
  const auto payload = ov::parse_payload(view.payload).value();
  ASSERT_TRUE(payload.stamp);
  ov::Stamp stamp{};
  std::copy(payload.stamp->begin(), payload.stamp->end(), stamp.begin());
  EXPECT_TRUE(ov::stamps::stamp_valid(*hash, stamp, 1));
}

TEST_F(Messaging, AStampedPacketTooLongToKeepGetsNoRetries) {
  h.radio.max_payload_value = 500;
  PeerAnnounce a;
  a.app_data = cost_app_data(1);
  learn(a);
  // 260 bytes and the stamp: 390 bytes of plaintext, past the 384 kept,
  // yet one 499-byte packet.
  send(dest, content_of(260));
  for (int i = 0; i < 2000 && h.node->messaging().stamp_work() != nullptr; ++i) tick(10);
  ASSERT_EQ(codes(), (std::vector<std::uint8_t>{9, 0}));
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_EQ(h.node->messaging().sent_messages().slots()[0].attempts, SentMessage::kLastAttempt);
  tick(18'100);
  EXPECT_EQ(packets_to_peer().size(), 1u);
  EXPECT_TRUE(h.node->messaging().sent_messages().slots()[0].is_free());
  EXPECT_TRUE(h.logs.has("[vesk] no proof for the message to " + orvane_core::hex_prefix(dest) +
                         " after 5 attempt(s) — giving up on it"));
}

TEST_F(Messaging, ACostPastTheCeilingIsSentWithoutAStamp) {
  PeerAnnounce a;
  a.app_data = cost_app_data(21);
  learn(a);
  send(dest, content_of(16));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(h.node->messaging().stamp_work(), nullptr);
  EXPECT_TRUE(h.logs.has("[vesk] " + orvane_core::hex_prefix(dest) +
                         " asks a stamp of cost 21, past 20 — sent without"));
}

}  // namespace
