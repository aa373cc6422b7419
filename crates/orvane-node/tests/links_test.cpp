// Links between two nodes over the fakes, on a fake clock: A opens a link
// to B when it hears B's node announce over a link that is not narrow.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/ratchets.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ol = orvane_link;
namespace pk = orvane_packet;

// The fixture's name is the part's: a namespace of its own keeps it apart.
namespace links_test {

namespace {

constexpr std::uint8_t kTcp = 4;

struct LinkStation : Station {
  // Frames this station sends are lost while set.
  bool muted = false;

  // Frames sent since the mark with this context and packet type.
  std::vector<Bytes> sent_with(std::size_t from, std::uint8_t context, std::uint8_t packet_type = 0) const {
    std::vector<Bytes> out;
    for (std::size_t i = from; i < radio.sent.size(); ++i) {
      const Bytes& b = radio.sent[i].bytes;
      const std::size_t ctx_at = (b[0] & 0x40) ? 34 : 18;
      if (b.size() > ctx_at && b[ctx_at] == context && (b[0] & 3) == packet_type) out.push_back(b);
    }
    return out;
  }

  const ol::LinkRecord* only_link() const {
    for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
      if (node->links().used(i)) return &node->links().slot(i);
    }
    return nullptr;
  }
};

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    // A hears B over a link wide enough for a neighbour link; B's own
    // interface stays narrow, so only A opens one.
    a.board = {lora_iface({}, kTcp)};
    ASSERT_TRUE(a.boot(0x10));
    ASSERT_TRUE(b.boot(0x90));
  }

  void carry(LinkStation& from, LinkStation& to) {
    for (; from.carried < from.radio.sent.size(); ++from.carried) {
      const SentFrame& f = from.radio.sent[from.carried];
      if (from.muted) continue;
      if (tamper && &from == tamper_from && tamper(f.bytes)) continue;
      to.radio.queue_rx(f.bytes, f.kind, -100, 20);
    }
  }

  // Both nodes run in steps of step_ms up to t, each hearing what the other sent.
  void run_to(std::uint64_t t, std::uint64_t step_ms = 100) {
    for (; now <= t; now += step_ms) {
      a.poll_at(now);
      carry(a, b);
      b.poll_at(now);
      carry(b, a);
    }
  }

  // B announces its destinations; A takes them and opens its link.
  void open_link() {
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
    run_to(now + 500);
    ASSERT_TRUE(logs.has("[link] ACTIVE (responder) rtt=100ms link_id=" + hex4(link_id())))
        << ::testing::PrintToString(logs.texts());
  }

  // Greeting on, as the host turns it on.
  static void greet_on(Station& s) {
    const std::uint8_t on[] = {1};
    s.node->host_command(s.radios, orvane_tarvik_proto::CMD_GREET, on);
    ASSERT_TRUE(s.node->settings().greet);
  }

  ol::LinkId link_id() const {
    const ol::LinkRecord* l = a.only_link();
    return l ? l->link_id : ol::LinkId{};
  }

  static std::string hex4(const Hash16& h) {
    return orvane_core::hex(std::span<const std::uint8_t>(h.data(), 4));
  }

  // A packet to the link, built and encrypted as the initiator would.
  static Bytes link_packet(const ol::LinkId& id, std::uint8_t context, std::span<const std::uint8_t> data,
                           std::uint8_t packet_type = pk::kPacketData) {
    pk::Header h;
    h.packet_type = packet_type;
    h.destination_type = pk::kDestLink;
    h.destination_hash = id;
    h.context = context;
    Bytes out(600);
    const auto n = pk::encode_packet(h, data, out);
    EXPECT_TRUE(n.ok());
    out.resize(n.ok() ? *n : 0);
    return out;
  }

  static Bytes encrypt(const ol::LinkRecord& l, std::span<const std::uint8_t> plain) {
    // A fresh IV each time, so no two packets are duplicates.
    static std::uint8_t next_iv = 0;
    std::array<std::uint8_t, 16> iv{};
    iv.fill(++next_iv);
    Bytes out(plain.size() + 64);
    const auto n = ol::token_encrypt(l.hmac(), l.enc(), iv, plain, out);
    EXPECT_TRUE(n.ok());
    out.resize(n.ok() ? *n : 0);
    return out;
  }

  LogCapture logs;
  LinkStation a;
  LinkStation b;
  std::uint64_t now = 1'000;
  std::function<bool(const Bytes&)> tamper;
  LinkStation* tamper_from = nullptr;
};

TEST_F(Links, OpenFromANeighbourAnnounceAndAgreeOnKeys) {
  open_link();
  const ol::LinkRecord* la = a.only_link();
  const ol::LinkRecord* lb = b.only_link();
  ASSERT_TRUE(la && lb);
  const std::string id = hex4(la->link_id);
  EXPECT_EQ(la->link_id, lb->link_id);
  EXPECT_EQ(la->state, ol::LinkState::Active);
  EXPECT_EQ(lb->state, ol::LinkState::Active);
  EXPECT_FALSE(la->responder);
  EXPECT_TRUE(lb->responder);
  EXPECT_EQ(la->peer, b.node->identity().hash());
  EXPECT_EQ(lb->peer, Hash16{});
  EXPECT_EQ(std::vector<std::uint8_t>(la->hmac().begin(), la->hmac().end()),
            std::vector<std::uint8_t>(lb->hmac().begin(), lb->hmac().end()));
  EXPECT_EQ(std::vector<std::uint8_t>(la->enc().begin(), la->enc().end()),
            std::vector<std::uint8_t>(lb->enc().begin(), lb->enc().end()));
  EXPECT_EQ(la->rtt_ms, 100u);
  EXPECT_EQ(la->keepalive_ms, 20'571u);
  EXPECT_EQ(la->stale_ms, 41'142u);
  // The initiator's secret exchange key is gone; its link-signing seed stays.
  EXPECT_FALSE(la->has_x25519_secret);
  EXPECT_TRUE(la->initiator);

  const std::string b_id = hex4(b.node->identity().hash());
  EXPECT_TRUE(logs.has("[link] outbound LR sent to " + b_id + " link_id=" + id));
  EXPECT_TRUE(logs.has("[link] LR to our orvane.node"));
  EXPECT_TRUE(logs.has("[link] LR→LP link_id=" + id + " sk_len=32 HANDSHAKE (responder)"));
  EXPECT_TRUE(logs.has("[link] ACTIVE (initiator) rtt=100ms peer-fp=" + b_id + " link_id=" + id));
  EXPECT_EQ(b.node->counters().link_requests, 1u);
  EXPECT_EQ(b.node->counters().links_accepted, 1u);
  EXPECT_EQ(a.node->stats_blob().links_open, 1);
  EXPECT_EQ(b.node->stats_blob().links_open, 1);
  EXPECT_EQ(a.node->links_part().lr_attempts().find(b.node->identity().hash())->count, 1);

  // Establishment budgets: A is one hop from B; B accepted it.
  EXPECT_EQ(la->establishment_budget_ms, 12'000u);
  EXPECT_EQ(lb->establishment_budget_ms, 66'000u);
  // The responder's first packet ended the resending of the RTT packet.
  // The RTT packet is kept for resending until B says something on the link.
  EXPECT_TRUE(a.node->links_part().held_rtt().slots()[0].used);
  EXPECT_TRUE(logs.texts(orvane_log::Level::Warn).empty()) << ::testing::PrintToString(logs.texts());

  // Another announce of B while the link stands opens nothing more.
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 500);
  EXPECT_EQ(a.node->links().count(), 1u);
}

// A relay that passed the first round-trip packet on drops the same bytes
// again as a duplicate: a resend is a packet of its own.
TEST_F(Links, ALostRoundTripPacketIsSentAgainAsAFreshPacketAndTheLinkComesUp) {
  tamper_from = &a;
  int lost = 0;
  tamper = [&](const Bytes& f) { return f.size() > 18 && f[18] == pk::kCtxLinkRtt && lost++ == 0; };
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 500);
  ASSERT_FALSE(logs.has("[link] ACTIVE (responder)"));
  const std::vector<Bytes> first = a.sent_with(0, pk::kCtxLinkRtt);
  ASSERT_EQ(first.size(), 1u);
  run_to(now + 3'000);
  const std::vector<Bytes> all = a.sent_with(0, pk::kCtxLinkRtt);
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[1], all[0]);
  EXPECT_EQ(all[1].size(), all[0].size());
  EXPECT_TRUE(logs.has("[link] RTT resent on iface0 for " + hex4(link_id())));
  const ol::LinkRecord* lb = b.only_link();
  ASSERT_NE(lb, nullptr);
  EXPECT_EQ(lb->state, ol::LinkState::Active);
  EXPECT_TRUE(logs.has("[link] ACTIVE (responder) rtt=1100ms link_id=" + hex4(link_id())));
}

TEST_F(Links, ProofsThatDoNotHoldAreRefused) {
  // B's proof is caught on its way and spoiled before A hears it.
  std::optional<Bytes> held;
  tamper_from = &b;
  tamper = [&](const Bytes& f) {
    if ((f[0] & 3) == pk::kPacketProof && f[18] == pk::kCtxLinkProof) {
      held = f;
      return true;
    }
    return false;
  };
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 300);
  ASSERT_TRUE(held);
  tamper = nullptr;

  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"wrong signature", [](Bytes& p) { p[19 + 10] ^= 0x01; }, "[link] LP refused: ProofInvalid"},
      {"other signalling", [](Bytes& p) { p[19 + 98] ^= 0x01; }, "[link] LP refused: ProofInvalid"},
      {"asks for AES-128", [](Bytes& p) { p[19 + 96] &= 0x1F; }, "[link] LP refused: ModeRefused(Aes128Cbc)"},
      {"cut short", [](Bytes& p) { p.pop_back(); }, "[link] LP refused: Truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes spoiled = *held;
    c.spoil(spoiled);
    a.radio.queue_rx(spoiled, FrameKind::LinkProof);
    a.poll_at(now);
    EXPECT_TRUE(logs.has(c.line)) << ::testing::PrintToString(logs.texts());
    EXPECT_EQ(a.only_link()->state, ol::LinkState::Pending);
  }

  // A proof for a link id A never asked for is dropped without a word on the air.
  Bytes other = *held;
  other[2] ^= 0xFF;
  const std::size_t sent = a.radio.sent.size();
  a.radio.queue_rx(other, FrameKind::LinkProof);
  a.poll_at(now);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Pending);
  EXPECT_EQ(a.radio.sent.size(), sent);

  // The genuine proof still opens the link; the same proof again is refused.
  a.radio.queue_rx(*held, FrameKind::LinkProof);
  a.poll_at(now);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);
  Bytes replay = *held;
  replay[1] = 3;  // as a relay would pass it on, so no duplicate filter hides it
  a.radio.queue_rx(replay, FrameKind::LinkProof);
  a.poll_at(now);
  EXPECT_TRUE(logs.has("[link] LP link_id=" + hex4(link_id()) + " not pending-initiator — dropping"));
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);
}

TEST_F(Links, KeepalivesKeepTheLinkUpOnTheInitiatorsClock) {
  open_link();
  const ol::LinkRecord* la = a.only_link();
  const std::uint64_t active_at = la->last_activity_ms;
  const std::size_t a_mark = a.radio.sent.size();
  const std::size_t b_mark = b.radio.sent.size();
  // Exactly the interval of idleness sends the first keep-alive, no sooner.
  a.poll_at(active_at + 20'570);
  EXPECT_TRUE(a.sent_with(a_mark, 0xFA).empty());
  a.poll_at(active_at + 20'571);
  ASSERT_EQ(a.sent_with(a_mark, 0xFA).size(), 1u);
  EXPECT_EQ(a.sent_with(a_mark, 0xFA)[0].back(), 0xFF);
  a.poll_at(active_at + 20'600);
  EXPECT_EQ(a.sent_with(a_mark, 0xFA).size(), 1u);

  now = active_at + 20'600;
  carry(a, b);
  run_to(active_at + 200'000, 1'000);
  // The responder answers each keep-alive and never sends one itself.
  const auto asks = a.sent_with(a_mark, 0xFA);
  const auto answers = b.sent_with(b_mark, 0xFA);
  EXPECT_GE(asks.size(), 7u);
  EXPECT_EQ(answers.size(), asks.size());
  for (const Bytes& f : answers) EXPECT_EQ(f.back(), 0xFE);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);
  EXPECT_EQ(b.only_link()->state, ol::LinkState::Active);
  EXPECT_FALSE(logs.has("[link] became stale link_id=" + hex4(link_id())));
}

TEST_F(Links, TheInitiatorClosesALinkThatFellSilent) {
  open_link();
  const std::string id = hex4(link_id());
  const std::uint64_t active_at = a.only_link()->last_activity_ms;
  b.muted = true;
  // Stale at 41,142 ms of silence, closed 4 x 100 + 5,000 ms later.
  run_to(active_at + 41'100, 100);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);
  run_to(active_at + 41'200, 100);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Stale);
  EXPECT_TRUE(logs.has("[link] became stale link_id=" + id));
  const std::uint64_t stale_at = a.only_link()->last_activity_ms;
  const std::size_t mark = a.radio.sent.size();
  run_to(stale_at + 5'300, 100);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Stale);
  run_to(stale_at + 5'400, 100);
  EXPECT_TRUE(logs.has("[link] stale timed out → closed link_id=" + id));
  // Closed, sent its close packet and freed in the same pass.
  EXPECT_EQ(a.node->links().count(), 0u);
  EXPECT_EQ(a.sent_with(mark, pk::kCtxLinkClose).size(), 1u);
  EXPECT_EQ(a.node->links_part().lr_attempts().find(b.node->identity().hash()), nullptr);
  EXPECT_FALSE(a.node->link_ifaces().find(link_id()).has_value());
  // B heard it and closed its side.
  EXPECT_TRUE(logs.has("[link] closed by peer link_id=" + id));
  run_to(now + 100);
  EXPECT_EQ(b.node->links().count(), 0u);
}

TEST_F(Links, TheResponderClosesALinkThatFellSilent) {
  open_link();
  const std::string id = hex4(link_id());
  // A hears nothing of B meanwhile and is polled only once B has closed.
  const std::uint64_t active_at = b.only_link()->last_activity_ms;
  for (; now <= active_at + 41'200 + 5'400; now += 100) b.poll_at(now);
  EXPECT_TRUE(logs.has("[link] became stale link_id=" + id));
  EXPECT_TRUE(logs.has("[link] stale timed out → closed link_id=" + id));
  EXPECT_EQ(b.node->links().count(), 0u);
  carry(b, a);
  a.poll_at(now);
  EXPECT_TRUE(logs.has("[link] closed by peer link_id=" + id));
  run_to(now + 100);
  EXPECT_EQ(a.node->links().count(), 0u);
  EXPECT_EQ(b.node->links().count(), 0u);
  // With its attempt entry gone, A asks again at B's next announce.
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 500);
  EXPECT_EQ(a.node->links().count(), 1u);
  EXPECT_EQ(a.only_link()->state, ol::LinkState::Active);
}

TEST_F(Links, ACloseThatDoesNotHoldChangesNothing) {
  open_link();
  const ol::LinkRecord& lb = *b.only_link();
  ol::LinkId other = link_id();
  other[0] ^= 1;
  b.radio.queue_rx(link_packet(link_id(), pk::kCtxLinkClose, encrypt(lb, other)), FrameKind::LinkClose);
  b.poll_at(now);
  EXPECT_EQ(b.only_link()->state, ol::LinkState::Active);
  EXPECT_TRUE(logs.starting_with("[link] closed by peer").empty());
}

TEST_F(Links, AnEstablishmentThatNeverEndsTimesOutAndFreesItsSlot) {
  b.muted = true;
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  b.muted = false;
  // B's announce reaches A, A's request never reaches B.
  carry(b, a);
  a.muted = true;
  const std::uint64_t start = now;
  run_to(start + 11'900);
  ASSERT_EQ(a.node->links().count(), 1u);
  const std::string id = hex4(link_id());
  const std::size_t mark = a.radio.sent.size();
  run_to(start + 12'100);
  EXPECT_TRUE(logs.has("[link] establishment timed out link_id=" + id));
  EXPECT_EQ(a.node->links().count(), 0u);
  EXPECT_EQ(a.node->link_ifaces().find(link_id()), std::nullopt);
  EXPECT_TRUE(a.sent_with(mark, pk::kCtxLinkClose).empty());
}

TEST_F(Links, IdentifyBindsTheInitiatorsIdentityOnce) {
  open_link();
  const ol::LinkRecord& lb = *b.only_link();
  const ol::LinkId id = link_id();
  std::array<std::uint8_t, 64> stored{};
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(0x33 + i);
  const auto who = orvane_id::Identity::from_stored(stored);
  Bytes plain(who.public_key().begin(), who.public_key().end());
  Bytes msg(id.begin(), id.end());
  msg.insert(msg.end(), plain.begin(), plain.end());
  const auto sig = who.signer().sign(msg);
  plain.insert(plain.end(), sig->begin(), sig->end());

  b.radio.queue_rx(link_packet(id, 0xFB, encrypt(lb, plain)), FrameKind::LinkData);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[auth] link link_id=" + hex4(id) + " identified fp=" + hex4(who.hash()) +
                       " authorized=false"));
  EXPECT_TRUE(lb.identified);
  EXPECT_EQ(lb.identified_identity, who.hash());

  b.radio.queue_rx(link_packet(id, 0xFB, encrypt(lb, plain)), FrameKind::LinkData);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[auth] link already identified — ignoring re-identify"));
  // The node that opened the link takes no identify.
  a.radio.queue_rx(link_packet(id, 0xFB, encrypt(lb, plain)), FrameKind::LinkData);
  a.poll_at(now);
  EXPECT_TRUE(logs.has("[auth] identify for non-responder/inactive link — dropping"));
}

TEST_F(Links, PacketsForUnknownLinksGetNoAnswer) {
  open_link();
  ol::LinkId stranger{};
  stranger.fill(0x42);
  const std::size_t mark = b.radio.sent.size();
  const std::uint8_t ask[] = {0xFF};
  b.radio.queue_rx(link_packet(stranger, 0xFA, ask), FrameKind::LinkData, -90, 5);
  b.radio.queue_rx(link_packet(stranger, 0xFB, Bytes(192, 1)), FrameKind::LinkData, -90, 5);
  b.radio.queue_rx(link_packet(stranger, pk::kCtxLinkClose, Bytes(80, 1)), FrameKind::LinkClose, -90, 5);
  b.radio.queue_rx(link_packet(stranger, pk::kCtxLinkRtt, Bytes(80, 1)), FrameKind::LinkRtt, -90, 5);
  b.radio.queue_rx(link_packet(stranger, 0x09, Bytes(80, 1)), FrameKind::LinkData, -90, 5);
  b.poll_at(now);
  EXPECT_EQ(b.radio.sent.size(), mark);
  EXPECT_TRUE(logs.has("[link] keepalive for unknown link — ignoring"));
  EXPECT_TRUE(logs.has("[auth] identify for non-responder/inactive link — dropping"));
  EXPECT_TRUE(logs.has("[link] LINKCLOSE for unknown link — dropping"));
  EXPECT_TRUE(logs.has("[link] LRRTT no matching handshake-responder link — dropping"));
  EXPECT_TRUE(logs.has("[page] request on non-active link — dropping"));
  // No signal slot is taken for a link the node does not hold.
  for (const LinkSignal& s : b.node->link_signals().slots()) EXPECT_NE(s.link_id, stranger);

  // A live link's keep-alive is answered and its signal recorded.
  b.radio.queue_rx(link_packet(link_id(), 0xFA, ask), FrameKind::LinkData, -90, 5);
  b.poll_at(now);
  ASSERT_EQ(b.sent_with(mark, 0xFA).size(), 1u);
  const LinkSignal* s = b.node->link_signals().find(link_id());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rssi, -90);
  EXPECT_EQ(s->snr, 5);
}

TEST_F(Links, OnlyRequestsToOwnDestinationsAreCountedAndAFullTableGivesUpItsOldestUnprovedLink) {
  const auto request = [](const Hash16& dest, std::uint8_t seed, bool signalled = false) {
    return forged_link_request(dest, seed, signalled);
  };
  Hash16 foreign{};
  foreign.fill(0x77);
  b.radio.queue_rx(request(foreign, 1), FrameKind::LinkRequest);
  // The page node off: its destination is not ours to link to.
  b.node->set_page_node_enabled(false);
  b.radio.queue_rx(request(b.destination(DestKind::Velder), 2), FrameKind::LinkRequest);
  b.poll_at(now);
  EXPECT_EQ(b.node->counters().link_requests, 0u);
  EXPECT_EQ(logs.count("[link] LR for 77777777 — not one of our destinations, ignored"), 1u);
  EXPECT_EQ(logs.starting_with("[link] LR for ").size(), 2u);
  EXPECT_EQ(b.node->links().count(), 0u);

  // Four requests a second apart fill the table; none is ever proved.
  std::vector<ol::LinkId> ids;
  for (std::uint8_t i = 0; i < 4; ++i) {
    const Bytes lr = request(b.destination(DestKind::Delivery), 10 + i);
    ids.push_back(*ol::link_id_from_lr_packet(lr));
    b.radio.queue_rx(lr, FrameKind::LinkRequest);
    b.poll_at(now + 1'000 * i);
  }
  EXPECT_EQ(b.node->links().count(), 4u);
  EXPECT_EQ(b.node->counters().link_requests, 4u);
  // A fifth takes the oldest one's slot, which goes without a close packet:
  // the one frame sent is the new link's proof.
  const std::size_t mark = b.radio.sent.size();
  const Bytes fifth = request(b.destination(DestKind::Node), 20);
  b.radio.queue_rx(fifth, FrameKind::LinkRequest);
  b.poll_at(now + 4'000);
  EXPECT_EQ(logs.count("[link] table full: unproved link_id=" + hex4(ids[0]) + " gives up its slot"), 1u);
  EXPECT_FALSE(logs.has("[link] table full, dropping LR"));
  ASSERT_EQ(b.radio.sent.size(), mark + 1);
  EXPECT_EQ(b.sent_with(mark, pk::kCtxLinkProof, pk::kPacketProof).size(), 1u);
  EXPECT_EQ(b.node->links().get(ids[0]), nullptr);
  ASSERT_NE(b.node->links().get(*ol::link_id_from_lr_packet(fifth)), nullptr);
  // The slot given up takes its binding along, so the new link finds one.
  EXPECT_FALSE(b.node->link_ifaces().find(ids[0]).has_value());
  EXPECT_TRUE(b.node->link_ifaces().find(*ol::link_id_from_lr_packet(fifth)).has_value());
  EXPECT_EQ(b.node->links().count(), 4u);
  EXPECT_EQ(b.node->counters().link_requests, 5u);
  EXPECT_EQ(b.node->counters().links_accepted, 5u);
  // A repeat of a request still held is a duplicate, not a new link.
  b.radio.queue_rx(request(b.destination(DestKind::Delivery), 11, true), FrameKind::LinkRequest);
  b.poll_at(now + 4'000);
  EXPECT_EQ(logs.starting_with("[link] duplicate LR link_id=").size(), 1u);
  // Responder links that never see their RTT packet are dropped after 66 s.
  b.poll_at(now + 1'000 + 65'999);
  EXPECT_EQ(b.node->links().count(), 4u);
  b.poll_at(now + 4'000 + 66'000);
  EXPECT_EQ(b.node->links().count(), 0u);
  EXPECT_EQ(logs.starting_with("[link] establishment timed out").size(), 4u);
}

// Only links nobody proved give way: the node's own requests and a link
// whose peer sent its round-trip packet keep their slots, and a table of
// nothing else refuses.
TEST_F(Links, ProvedLinksAndOwnRequestsAreNeverGivenUp) {
  // B on a wide interface too, so it asks the neighbours it hears for links.
  b.board = {lora_iface({}, kTcp)};
  ASSERT_TRUE(b.boot(0x90));
  open_link();
  const ol::LinkId proved = link_id();
  ASSERT_EQ(b.node->links().get(proved)->state, ol::LinkState::Active);
  const Hash16 dest = b.destination(DestKind::Delivery);
  // Three of B's own requests, still pending: to neighbours that announce
  // their nodes and never answer.
  std::array<Station, 3> neighbours;
  ASSERT_TRUE(announce_neighbours(neighbours, 0xE0, b, now));
  ASSERT_EQ(b.node->links().count(), 4u);
  std::size_t pending = 0;
  for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
    const ol::LinkRecord& l = b.node->links().slot(i);
    if (!b.node->links().used(i) || l.link_id == proved) continue;
    EXPECT_EQ(l.state, ol::LinkState::Pending);
    EXPECT_TRUE(std::any_of(neighbours.begin(), neighbours.end(),
                            [&](const Station& n) { return n.node->identity().hash() == l.peer; }));
    ++pending;
  }
  ASSERT_EQ(pending, 3u);
  const std::size_t mark = b.radio.sent.size();
  b.radio.queue_rx(forged_link_request(dest, 30), FrameKind::LinkRequest);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[link] table full, dropping LR"));
  EXPECT_EQ(b.radio.sent.size(), mark);
  EXPECT_EQ(b.node->links().get(proved)->state, ol::LinkState::Active);
  EXPECT_EQ(logs.starting_with("[link] table full: unproved").size(), 0u);
}

TEST_F(Links, AnRttPlaintextThatDoesNotParseTearsTheLinkDown) {
  tamper_from = &a;
  tamper = [](const Bytes& f) { return f.size() > 18 && f[18] == pk::kCtxLinkRtt; };
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 300);
  const ol::LinkRecord& lb = *b.only_link();
  ASSERT_EQ(lb.state, ol::LinkState::Handshake);
  const Bytes float32 = {0xCA, 0x3F, 0x80, 0, 0, 0, 0, 0, 0};
  const std::size_t mark = b.radio.sent.size();
  b.radio.queue_rx(link_packet(link_id(), pk::kCtxLinkRtt, encrypt(lb, float32)), FrameKind::LinkRtt);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[link] LRRTT parse fail Truncated — tearing down"));
  EXPECT_EQ(b.sent_with(mark, pk::kCtxLinkClose).size(), 1u);
  EXPECT_EQ(b.node->links().count(), 0u);
}

TEST_F(Links, ClosingAnInterfaceClosesItsLinksWithoutSending) {
  greet_on(a);
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 300);
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  run_to(now + 300);
  ASSERT_EQ(a.node->links().count(), 2u);
  ASSERT_TRUE(a.node->greeted().contains(b.node->identity().hash()));
  EXPECT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kGreetingSent);
  const std::size_t mark = a.radio.sent.size();
  EXPECT_EQ(a.node->close_links_on_iface(1), 0u);
  EXPECT_EQ(a.node->close_links_on_iface(0), 2u);
  EXPECT_EQ(a.radio.sent.size(), mark);
  EXPECT_FALSE(a.node->greeted().contains(b.node->identity().hash()));
  EXPECT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kFree);
  EXPECT_EQ(a.node->links_part().lr_attempts().count(), 0u);
  for (const LinkIfaceBinding& bind : a.node->link_ifaces().slots()) EXPECT_FALSE(bind.used);
  a.poll_at(now);
  EXPECT_EQ(a.node->links().count(), 0u);
}

TEST_F(Links, AGreetingLinkIsClosedWhenItsGreetingDoesNotGoOut) {
  // Narrow: no neighbour link, greetings still.
  a.board = {lora_iface()};
  ASSERT_TRUE(a.boot(0x10));
  greet_on(a);
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  while (a.node->greet_slots().slots()[0].state == GreetSlot::kFree && now < 2'000) run_to(now);
  // The round-trip packet goes out when the link becomes active; the
  // greeting right after it does not.
  a.radio.tx_script = {RadioStatus::success(), RadioError::backend(1)};
  run_to(now + 300);
  const std::string id = hex4(link_id());
  ASSERT_TRUE(logs.has("[vesk] greet LR → " + hex4(b.node->identity().hash()) + " link_id=" + id));
  ASSERT_TRUE(logs.has("[vesk] greeting TX fail"));
  ASSERT_EQ(a.only_link()->state, ol::LinkState::Active);
  ASSERT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kLinkRequested);
  const std::uint64_t since = a.node->greet_slots().slots()[0].since_ms;
  const std::size_t mark = a.radio.sent.size();
  // A repeat of the announce greets no one again.
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  run_to(since + 14'900);
  EXPECT_EQ(a.node->links().count(), 1u);
  run_to(since + 15'000);
  EXPECT_TRUE(logs.has("[vesk] greet attempt gave up (no active) link_id=" + id));
  EXPECT_EQ(a.sent_with(mark, pk::kCtxLinkClose).size(), 1u);
  EXPECT_TRUE(logs.has("[link] closed by peer link_id=" + id));
  run_to(now + 100);
  EXPECT_EQ(a.node->links().count(), 0u);
  EXPECT_EQ(b.node->links().count(), 0u);
  EXPECT_EQ(a.node->greet_slots().slots()[0].state, GreetSlot::kFree);
}

TEST_F(Links, ResponsesAndRequestsOnALink) {
  open_link();
  const ol::LinkRecord& lb = *b.only_link();
  // A request for a path no route serves is only logged.
  const Bytes req = {0x92, 0xCB, 0x3F, 0xF8, 0, 0, 0, 0,  0,  0,  0xC4, 0x10, 1,  2,
                     3,    4,    5,    6,    7, 8, 9, 10, 11, 12, 13,   14,   15, 16};
  const std::size_t mark = b.radio.sent.size();
  b.radio.queue_rx(link_packet(link_id(), 0x09, encrypt(lb, req)), FrameKind::LinkData);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[link] request for unknown/inactive path 01020304 — ignoring"));
  EXPECT_EQ(b.radio.sent.size(), mark);

  // A response fits the radio's payload exactly or is dropped.
  b.radio.max_payload_value = 19 + 64 + 16 * 10;
  EXPECT_TRUE(b.node->send_link_response(b.radios, 0, link_id(), Bytes(16 * 10 + 15, 0), "/t"));
  EXPECT_FALSE(b.node->send_link_response(b.radios, 0, link_id(), Bytes(16 * 11, 0), "/t"));
  EXPECT_TRUE(
      logs.has("[resp] /t response 259B exceeds iface0 max_payload 243B — dropping (needs a Resource)"));
  ol::LinkId none{};
  EXPECT_FALSE(b.node->send_link_response(b.radios, 0, none, Bytes(4, 0), "/t"));
  EXPECT_TRUE(logs.has("[resp] /t link vanished before send"));
}

// ---- the tables ----

TEST(HeldRtt, ResendsTwiceThenLetsGo) {
  HeldRtts h;
  Hash16 id{};
  id.fill(1);
  ASSERT_EQ(h.hold(id, 0, Bytes(83, 0), 1'000, 300, 60'000), HeldRtts::Hold::Kept);
  EXPECT_EQ(h.slots()[0].next_resend_ms, 2'000u);
  h.resent(0, 2'000);
  EXPECT_EQ(h.slots()[0].next_resend_ms, 4'000u);
  h.resent(0, 4'000);
  EXPECT_EQ(h.slots()[0].next_resend_ms, 8'000u);
  EXPECT_EQ(h.slots()[0].resends, 2);
  // Long round trips wait longer, at most 30 s.
  ASSERT_EQ(h.hold(id, 0, Bytes(83, 0), 0, 20'000, 0), HeldRtts::Hold::Kept);
  EXPECT_EQ(h.slots()[1].next_resend_ms, 30'000u);
  EXPECT_EQ(h.slots()[1].give_up_ms, 12'000u);
  EXPECT_EQ(h.hold(id, 0, Bytes(97, 0), 0, 1, 0), HeldRtts::Hold::TooLarge);
  ASSERT_EQ(h.hold(id, 0, Bytes(96, 0), 0, 1, 0), HeldRtts::Hold::Kept);
  ASSERT_EQ(h.hold(id, 0, Bytes(96, 0), 0, 1, 0), HeldRtts::Hold::Kept);
  EXPECT_EQ(h.hold(id, 0, Bytes(96, 0), 0, 1, 0), HeldRtts::Hold::NoRoom);
  EXPECT_EQ(h.release_link(id), 4u);
}

TEST(LinkRequestAttempts, BackOffDoublesToFiveMinutes) {
  LinkRequestAttempts t;
  Hash16 k{};
  k.fill(9);
  EXPECT_TRUE(t.may_ask(k, 0));
  std::uint64_t at = 0;
  for (const std::uint64_t wait : {30'000u, 60'000u, 120'000u, 240'000u, 300'000u, 300'000u}) {
    t.record(k, at);
    EXPECT_FALSE(t.may_ask(k, at + wait - 1)) << wait;
    EXPECT_TRUE(t.may_ask(k, at + wait)) << wait;
    at += wait;
  }
  // A full table gives up its oldest entry; removal moves the last into the gap.
  for (std::uint8_t i = 1; i <= 8; ++i) {
    Hash16 o{};
    o.fill(static_cast<std::uint8_t>(0x10 + i));
    t.record(o, at + i);
  }
  EXPECT_EQ(t.count(), 8u);
  EXPECT_EQ(t.find(k), nullptr);
  Hash16 first{};
  first.fill(0x11);
  t.remove(first);
  EXPECT_EQ(t.count(), 7u);
  EXPECT_EQ(t.items()[0].key[0], 0x18);
}

}  // namespace

// ---- single packets to the node's own destinations ----

namespace {

// Data for a destination whose X25519 key is `to`: an ephemeral key and a
// token under keys salted with the recipient's identity hash.
Bytes single_packet(const Hash16& dest, std::span<const std::uint8_t, 32> to, const Hash16& identity,
                    std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  const orvane_id::softcrypto::EphemeralX25519 e(secret);
  const auto pub = e.public_key();
  const auto shared = e.compute_shared(to);
  std::array<std::uint8_t, 64> keys{};
  ol::hkdf_sha256(shared->span(), identity, keys);
  std::array<std::uint8_t, 16> iv{};
  iv.fill(seed);
  const Bytes plain(40, 0x2A);
  Bytes data(pub.begin(), pub.end());
  Bytes tok(plain.size() + 64);
  tok.resize(*ol::token_encrypt(std::span(keys).first<32>(), std::span(keys).last<32>(), iv, plain, tok));
  data.insert(data.end(), tok.begin(), tok.end());
  pk::Header h;
  h.destination_hash = dest;
  Bytes out(300);
  out.resize(*pk::encode_packet(h, data, out));
  return out;
}

}  // namespace

TEST_F(Links, SinglePacketsToOwnDestinationsAreProven) {
  // B kept two ratchets from its last boot, r1 the older.
  std::array<std::uint8_t, 32> r1{}, r2{};
  r1.fill(0x31);
  r2.fill(0x32);
  Ratchets kept;
  kept.push(r1);
  kept.push(r2);
  std::array<std::uint8_t, Ratchets::kRecordLen> record{};
  kept.encode(0, record);
  b.store->put(KvKind::Ratchets, Bytes(record.begin(), record.end()));
  ASSERT_TRUE(b.boot(0x90));
  ASSERT_EQ(b.node->keyring().ratchets().count(), 2u);
  Node& n = *b.node;
  const auto x_pub = std::span<const std::uint8_t, 64>(n.identity().public_key()).first<32>();
  const Bytes to_node = single_packet(b.destination(DestKind::Node), x_pub, n.identity().hash(), 1);
  const std::size_t mark = b.radio.sent.size();
  b.radio.queue_rx(to_node, FrameKind::Data);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[qvs] proved data on orvane.node iface0 (83 B proof)"))
      << ::testing::PrintToString(logs.texts());
  const auto proofs = b.sent_with(mark, 0, pk::kPacketProof);
  ASSERT_EQ(proofs.size(), 1u);
  const auto hash = ol::qvs_packet_hash(to_node);
  EXPECT_TRUE(std::equal(proofs[0].begin() + 2, proofs[0].begin() + 18, hash->begin()));
  EXPECT_TRUE(orvane_id::softcrypto::ed25519_verify(
      std::span<const std::uint8_t, 64>(n.identity().public_key()).last<32>(), *hash,
      std::span<const std::uint8_t, 64>(proofs[0].data() + 19, 64)));

  // The older of two ratchets opens it as well.
  const orvane_id::softcrypto::EphemeralX25519 older(r1);
  const auto older_pub = older.public_key();
  b.radio.queue_rx(single_packet(b.destination(DestKind::Velder), older_pub, n.identity().hash(), 2),
                   FrameKind::Data);
  b.poll_at(now);
  EXPECT_TRUE(logs.has("[qvs] proved data on veldergrid.node iface0 (83 B proof)"));

  // Not for us, or for a destination that takes no single packets: silence.
  const std::size_t quiet = b.radio.sent.size();
  b.radio.queue_rx(single_packet(b.destination(DestKind::Propagation), x_pub, n.identity().hash(), 3),
                   FrameKind::Data);
  Hash16 other{};
  other.fill(0x19);
  b.radio.queue_rx(single_packet(other, x_pub, n.identity().hash(), 4), FrameKind::Data);
  // Keys of someone else do not open it.
  b.radio.queue_rx(single_packet(b.destination(DestKind::Node), x_pub, other, 5), FrameKind::Data);
  b.poll_at(now);
  EXPECT_EQ(b.radio.sent.size(), quiet);
  EXPECT_EQ(logs.count("[qvs] data for orvane.node did not decrypt — not proven"), 1u);
}

TEST_F(Links, PlainSendsFollowThePathsForm) {
  Node& n = *a.node;
  Hash16 hop{}, unknown{};
  hop.fill(0x23);
  unknown.fill(0x24);
  const Hash16 near = peer_destination(peer_identity(0x21), "vesk.delivery");
  const Hash16 far = peer_destination(peer_identity(0x22), "vesk.delivery");
  learn_path(a, peer_identity(0x21), 1, 0, now);
  learn_path(a, peer_identity(0x22), 3, 0, now, hop);
  const Bytes data(70, 0x0D);
  const std::size_t mark = a.radio.sent.size();
  const auto one = n.send_plain_to_dest(a.radios, near, data);
  const auto two = n.send_plain_to_dest(a.radios, far, data);
  EXPECT_FALSE(n.send_plain_to_dest(a.radios, unknown, data));
  EXPECT_FALSE(n.send_plain_to_dest(a.radios, Hash16{}, data));
  ASSERT_TRUE(one && two);
  ASSERT_EQ(a.radio.sent.size(), mark + 2);
  const Bytes& p1 = a.radio.sent[mark].bytes;
  const Bytes& p2 = a.radio.sent[mark + 1].bytes;
  EXPECT_EQ(p1[0] & 0x40, 0);
  EXPECT_EQ(p2[0] & 0x40, 0x40);
  EXPECT_TRUE(std::equal(hop.begin(), hop.end(), p2.begin() + 2));
  EXPECT_TRUE(std::equal(far.begin(), far.end(), p2.begin() + 18));
  // Each answer is the hash that names the packet at every hop.
  EXPECT_EQ(*one, *ol::qvs_packet_hash(p1));
  EXPECT_EQ(*two, *ol::qvs_packet_hash(p2));
}

}  // namespace links_test
