// Messages too large for one packet, delivered over a link of their own
// between two nodes on a fake clock: as one link packet, or as a resource.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <array>

#include "mail_maker.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ol = orvane_link;
namespace pk = orvane_packet;

namespace {

Bytes content_of(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

bool is_link_proof(const Bytes& f) {
  const auto h = pk::Header::decode(f);
  return h.ok() && h->destination_type == pk::kDestLink && h->packet_type == pk::kPacketProof &&
         h->context == 0;
}

class OverALink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.boot(0x10));
    ASSERT_TRUE(b.boot(0x90));
    b.node->set_transfer_limit(1 << 16);
    // B's host keeps what it is pushed: long messages may be taken.
    b.platform->keeps_mail = true;
    dest = b.destination(DestKind::Delivery);
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
    run_for(500);
    ASSERT_NE(a.node->paths().find(dest), nullptr);
  }

  void carry(Station& from, Station& to) {
    from.carry_to(to, -100, 20, [&](const SentFrame& f) { return lose && lose(f.bytes, &from == &a); });
  }

  void step() {
    a.poll_at(now);
    carry(a, b);
    b.poll_at(now);
    carry(b, a);
    now += 100;
  }

  void run_for(std::uint64_t ms) {
    for (const std::uint64_t end = now + ms; now <= end;) step();
  }

  void run_while(const std::function<bool()>& busy, std::uint64_t ms) {
    for (const std::uint64_t end = now + ms; now <= end && busy();) step();
  }

  void send(std::size_t n) {
    Bytes payload(dest.begin(), dest.end());
    const Bytes c = content_of(n);
    payload.insert(payload.end(), c.begin(), c.end());
    a.node->host_vesk_send(a.radios, 0, payload);
  }

  // The status codes A's host was sent.
  std::vector<std::uint8_t> codes() const {
    std::vector<std::uint8_t> out;
    for (const SentHostFrame& f : a.platform->host_frames) {
      if (f.bytes.size() >= 20 && f.bytes[1] == orvane_tarvik_proto::CMD_MSG_SEND)
        out.push_back(f.bytes[f.bytes.size() - 2]);
    }
    return out;
  }

  const ol::LinkRecord* a_link() const {
    for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
      if (a.node->links().used(i)) return &a.node->links().slot(i);
    }
    return nullptr;
  }

  // The first data packet A sent on a link with context 0.
  std::optional<Bytes> link_message() const {
    for (const SentFrame& f : a.radio.sent) {
      const auto h = pk::Header::decode(f.bytes);
      if (h.ok() && h->destination_type == pk::kDestLink && h->packet_type == pk::kPacketData &&
          h->context == 0)
        return f.bytes;
    }
    return std::nullopt;
  }

  // B's proof of a link packet, in the 96-byte form, signed by signer.
  // The 96-byte form by default, else the signature alone.
  Bytes proof_of(const Bytes& packet, const Hash16& link_id, const orvane_id::Signer& signer,
                 bool with_hash = true) {
    const auto ph = ol::qvs_packet_hash(packet).value();
    const auto sig = signer.sign(ph).value();
    Bytes payload;
    if (with_hash) payload.assign(ph.begin(), ph.end());
    payload.insert(payload.end(), sig.begin(), sig.end());
    Bytes out(200);
    out.resize(pk::encode_packet(pk::link_header(link_id, pk::kPacketProof, 0), payload, out).value());
    return out;
  }

  // Frames B pushed to its host as delivered data.
  std::size_t b_deliveries() const {
    std::size_t n = 0;
    for (const SentHostFrame& f : b.platform->host_frames)
      if (f.bytes.size() > 1 && f.bytes[1] == orvane_tarvik_proto::CMD_HOST_DELIVER) ++n;
    return n;
  }

  void deliver_until_done(std::size_t n) {
    send(n);
    run_while([&] { return a.node->messaging().direct().running(); }, 300'000);
    ASSERT_FALSE(a.node->messaging().direct().running());
  }

  LogCapture logs;
  Station a;
  Station b;
  Hash16 dest{};
  std::uint64_t now = 1'000;
  std::function<bool(const Bytes&, bool from_a)> lose;
};

TEST_F(OverALink, AMessageOfSeveralHundredBytesGoesAsAResourceAndIsProved) {
  struct Case {
    const char* name;
    bool lossy;
  };
  for (const Case& c : {Case{"clean", false}, Case{"lossy", true}}) {
    SCOPED_TRACE(c.name);
    a.platform->host_frames.clear();
    logs.clear();
    std::size_t n = 0;
    // Every fourth link frame either way is lost once the link is up.
    if (c.lossy)
      lose = [&](const Bytes& f, bool) { return f.size() > 19 && f[18] >= 1 && f[18] <= 7 && n++ % 4 == 0; };
    send(600);
    ASSERT_EQ(codes(), (std::vector<std::uint8_t>{0}));
    EXPECT_TRUE(logs.has("[vesk] 712 B to " + orvane_core::hex_prefix(dest) + " by link: LR out on iface0"));
    bool seen_busy = false;
    run_while(
        [&] {
          seen_busy = seen_busy || a.node->transfers().outbound().busy();
          return a.node->messaging().direct().running();
        },
        600'000);
    EXPECT_TRUE(seen_busy);
    EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 1}));
    const auto parts = logs.starting_with("[res] vesk message as a resource: 712 B in ");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(logs.has("[vesk] direct: 712 B as a resource"));
    EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));
    EXPECT_FALSE(a.node->transfers().outbound().busy());
    EXPECT_FALSE(a.node->transfers().carries_direct());
    EXPECT_FALSE(b.node->transfers().inbound().busy());
    // The delivery's link is closed once it is done.
    run_for(300);
    EXPECT_EQ(a_link(), nullptr);
    if (c.lossy) {
      EXPECT_GT(n, 4u);
    }
    lose = nullptr;
  }
}

// Link requests from nobody fill A's table and are never proved: A's own
// message still goes, on the slot of the oldest of them; a table of A's own
// requests leaves it busy.
TEST_F(OverALink, AHostsMessageTakesTheSlotOfALinkNobodyProved) {
  const Hash16 own_dest = a.destination(DestKind::Delivery);
  std::vector<ol::LinkId> forged;
  for (std::uint8_t i = 0; i < 4; ++i) {
    const Bytes lr = forged_link_request(own_dest, 40 + i);
    forged.push_back(*ol::link_id_from_lr_packet(lr));
    a.radio.queue_rx(lr, FrameKind::LinkRequest);
    step();
  }
  ASSERT_EQ(a.node->links().count(), 4u);
  send(600);
  EXPECT_EQ(logs.count("[link] table full: unproved link_id=" + orvane_core::hex_prefix(forged[0]) +
                       " gives up its slot"),
            1u);
  run_while([&] { return a.node->messaging().direct().running(); }, 120'000);
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(logs.has("[res] transfer complete (proof verified)"));

  // Four of A's own requests, none answered: nothing can give way. A boots
  // again on a wide interface, where it asks each neighbour it hears
  // announce its node for a link; none of them answers.
  run_for(70'000);
  ASSERT_EQ(a.node->links().count(), 0u);
  a.board = {lora_iface({}, 4)};
  ASSERT_TRUE(a.boot(0x10));
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  run_for(500);
  ASSERT_NE(a.node->paths().find(dest), nullptr);
  std::array<Station, 4> neighbours;
  ASSERT_TRUE(announce_neighbours(neighbours, 0x30, a, now));
  ASSERT_EQ(a.node->links().count(), 4u);
  for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i)
    ASSERT_EQ(a.node->links().slot(i).state, ol::LinkState::Pending);
  a.platform->host_frames.clear();
  send(600);
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{5}));
}

TEST_F(OverALink, AMessageThatFitsOneLinkPacketIsProvedOnTheLink) {
  // The test proves the link packet itself, with the right key and a wrong one.
  lose = [](const Bytes& f, bool from_a) { return !from_a && is_link_proof(f); };
  send(60);
  run_while([&] { return !link_message(); }, 20'000);
  const auto packet = link_message();
  ASSERT_TRUE(packet);
  EXPECT_TRUE(logs.has("[vesk] direct: 171 B as one link packet — waiting for its proof"));
  const Hash16 link_id = a.node->messaging().direct().link_id();

  Station other;
  ASSERT_TRUE(other.boot(0x44));
  a.radio.queue_rx(proof_of(*packet, link_id, other.node->identity().keys().signer()), FrameKind::LinkData);
  step();
  EXPECT_TRUE(logs.has("[vesk] direct: proof signature invalid — ignored"));
  EXPECT_TRUE(a.node->messaging().direct().running());
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));

  a.radio.queue_rx(proof_of(*packet, link_id, b.node->identity().keys().signer()), FrameKind::LinkData);
  step();
  EXPECT_TRUE(logs.has("[vesk] direct: delivered (proof ok)"));
  EXPECT_FALSE(a.node->messaging().direct().running());
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(OverALink, ALinkPacketsProofHoldsInEitherFormAndOnlyForItsOwnHash) {
  lose = [](const Bytes& f, bool from_a) { return !from_a && is_link_proof(f); };
  send(60);
  run_while([&] { return !link_message(); }, 20'000);
  const auto packet = link_message();
  ASSERT_TRUE(packet);
  const Hash16 link_id = a.node->messaging().direct().link_id();
  const orvane_id::Signer& signer = b.node->identity().keys().signer();

  // The right signature, after another packet's hash or cut short.
  Bytes other_hash = proof_of(*packet, link_id, signer);
  other_hash[19] ^= 0x01;
  Bytes cut = proof_of(*packet, link_id, signer);
  cut.resize(cut.size() - 10);
  for (const Bytes& refused : {other_hash, cut}) {
    logs.clear();
    a.radio.queue_rx(refused, FrameKind::LinkData);
    step();
    EXPECT_TRUE(logs.has("[vesk] direct: proof signature invalid — ignored"));
    EXPECT_TRUE(a.node->messaging().direct().running());
  }

  a.radio.queue_rx(proof_of(*packet, link_id, signer, false), FrameKind::LinkData);
  step();
  EXPECT_TRUE(logs.has("[vesk] direct: delivered (proof ok)"));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(OverALink, ADeliveryEndsUnsentWhenItsLinkNeverComesUpAndUnprovedWhenOnlyItsProofIsLost) {
  // No answer to the link request: the link's establishment times out.
  lose = [](const Bytes&, bool from_a) { return !from_a; };
  send(600);
  run_while([&] { return a.node->messaging().direct().running(); }, 60'000);
  EXPECT_TRUE(logs.has("[vesk] direct: the link is gone — not sent"));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 6}));

  // The link comes up and the packet goes out, but no proof ever comes
  // back: B may hold the message, so it is not reported as not sent.
  a.platform->host_frames.clear();
  lose = [](const Bytes& f, bool from_a) { return !from_a && is_link_proof(f); };
  send(60);
  run_while([&] { return a.node->messaging().direct().running(); }, 130'000);
  EXPECT_TRUE(logs.has("[vesk] direct: the link packet went out, and no proof came back"));
  EXPECT_FALSE(logs.has("[vesk] direct: no delivery in time — not sent"));
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));
}

TEST_F(OverALink, ALongMessageIsProvedOnlyWhenTheRecipientTakesIt) {
  struct Case {
    const char* name;
    std::uint8_t write_rule;
    bool host;
    bool keeps_mail;
    std::vector<std::uint8_t> codes;
    std::uint16_t refused;
    std::size_t delivered;
  };
  const std::vector<Case> cases = {
      {"refused by the write rule", 1, true, true, {0, 6}, 1, 0},
      {"no host on the door", 0, false, true, {0, 6}, 1, 0},
      // A tool on the door drops what it is pushed.
      {"a host that keeps no mail", 0, true, false, {0, 6}, 1, 0},
      {"taken", 0, true, true, {0, 1}, 1, 1},
  };
  std::size_t length = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.platform->host_frames.clear();
    b.platform->host_frames.clear();
    logs.clear();
    ASSERT_TRUE(b.node->set_mailbox_rules(*MailboxRules::make(c.write_rule, 1, {}, {})));
    b.platform->host_present = c.host;
    b.platform->keeps_mail = c.keeps_mail;
    deliver_until_done(length++);
    EXPECT_EQ(codes(), c.codes);
    EXPECT_EQ(b.node->mailroom().mailbox().refused(), c.refused);
    EXPECT_EQ(b_deliveries(), c.delivered);
    // A refusal is a cancel: no proof ever went out for it.
    EXPECT_EQ(logs.has("[res] receiver rejected the resource"), c.delivered == 0);
    EXPECT_FALSE(b.node->transfers().inbound().busy());
    // Only the lost host is a warning.
    const std::vector<std::string> warned = logs.texts(orvane_log::Level::Warn);
    const std::string lost =
        fmt::format("[vesk] rx {}B by resource from src={}: no host holds the door to take it — not proven",
                    length - 1 + 112, orvane_core::hex_prefix(delivery_of(*a.node)));
    EXPECT_EQ(std::find(warned.begin(), warned.end(), lost) != warned.end(), !c.host || !c.keeps_mail)
        << ::testing::PrintToString(logs.texts());
  }
}

TEST_F(OverALink, TheSameLongMessageTwiceReachesTheHostOnceAndIsProvedBothTimes) {
  for (int i = 0; i < 2; ++i) {
    // The same second on A's clock: the same message, id and all.
    a.node->set_clock(1'800'000'000);
    deliver_until_done(700);
  }
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(b_deliveries(), 1u);
  EXPECT_EQ(logs.starting_with("[vesk] rx 812B by resource from src=").size(), 2u);
  EXPECT_EQ(logs.starting_with(
                    "[vesk] rx 812B by resource from src=" + orvane_core::hex_prefix(delivery_of(*a.node)) +
                    ": already taken here: proving it again → proving")
                .size(),
            1u);
}

TEST_F(OverALink, ATransferWhoseEveryPartWentOutButWhoseProofIsLostIsNoFailure) {
  lose = [](const Bytes& f, bool from_a) {
    const auto h = pk::Header::decode(f);
    return !from_a && h.ok() && h->packet_type == pk::kPacketProof && h->context == 5;
  };
  deliver_until_done(900);
  EXPECT_EQ(codes(), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(b_deliveries(), 1u);
  EXPECT_TRUE(logs.has("[vesk] direct: every part went out, and no proof came back"));
  EXPECT_FALSE(logs.has("[vesk] direct: no delivery in time — not sent"));
  EXPECT_FALSE(a.node->transfers().outbound().busy());
  run_for(300);
  EXPECT_EQ(a_link(), nullptr);
}

}  // namespace
