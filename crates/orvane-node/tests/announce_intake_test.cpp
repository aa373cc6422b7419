/*
 * Feeds made-up announces to a booted node and checks what it logs, counts and stores. Most tests
 * enter at the beacon handler; the heard-ring test enters one step earlier, at frame dispatch.
 * Frames are posed either as radio frames with signal values or as host frames without them. The
 * node keeps its state within a test, so the order of announces matters, and a repeat needs a new
 * random value to count as fresh.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_node/peer_tables.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time given here is the 1000 ms that the table checks below expect as last seen and as
    // the start of path expiry.
    ASSERT_TRUE(h.boot(1000));
    h.logs.clear();
  }

  // Signal-to-noise is in quarter decibels: the default 20 is logged as 5dB.
  RxFrame radio_frame(const Bytes& b, std::int16_t snr = 20, std::int16_t rssi = -180) {
    RxFrame f;
    f.bytes = b;
    f.len = b.size();
    f.iface = 0;
    f.rssi = rssi;
    f.snr = snr;
    f.kind = FrameKind::Beacon;
    return f;
  }
  RxFrame host_frame(const Bytes& b) {
    RxFrame f = radio_frame(b, 0, RxFrame::kNoRssi);
    f.from_host = true;
    return f;
  }

  // Goes straight to the beacon handler, whereas dispatch() below takes the path of a frame
  // arriving from outside.
  void take(const RxFrame& f) { h.node->handle_beacon(h.radios(), f); }
  void dispatch(const RxFrame& f) { h.node->dispatch_radio_frame(h.radios(), f); }

  std::string fp(const orvane_id::Identity& id) { return orvane_core::hex_prefix(id.hash()); }

  NodeHarness h;
  orvane_id::Identity peer = peer_identity(0x40);
};

// Adds L, the group order, to S: the same signature in a non-canonical
// encoding that only a lax check accepts.
void make_s_non_canonical(Bytes& packet, std::size_t sig_at) {
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds 32 little-endian bytes with carry: 0x20 + 0xed is 0x10d, so 0x0d is stored and 1 carried.
  // S is the second half of the signature, hence the offset of 32. A canonical S is below L, so
  // the sum still fits and the last carry is 0.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = packet[sig_at + 32 + i] + kL[i] + carry;
    packet[sig_at + 32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
}

// All rows run in order against one node, so the expected counts are running totals and a row
// cannot be moved without changing them.
TEST_F(Intake, VerdictsOfATableOfAnnounces) {
  PeerAnnounce base;
  const Bytes good = make_announce(peer, base);
  const std::string rx_line = "[qvs] rx announce peer-fp=" + fp(peer) + " hops=1 snr=5dB kind=vesk";

  // The node's own announce, as a neighbour would echo it.
  h.node->send_announce(h.radios(), 1, std::nullopt, 0);
  const Bytes own = h.radio.sent.back().bytes;

  Bytes bad_sig = good;
  // The header takes 19 bytes, and 84 bytes of announce fields come before the 64-byte signature.
  bad_sig[19 + 84] ^= 0x01;  // inside the signature (no ratchet)
  Bytes bad_dest = good;
  // Byte 3 lies in the destination hash, which follows the two leading header bytes. The hash then
  // no longer matches the announced key and name.
  bad_dest[3] ^= 0x80;
  Bytes non_canonical = good;
  make_s_non_canonical(non_canonical, 19 + 84);
  PeerAnnounce other_key_signed = base;
  const Bytes signed_by_other = [&] {
    // A valid layout whose signature is another identity's.
    Bytes p = make_announce(peer, other_key_signed);
    const Bytes q = make_announce(peer_identity(0x77), other_key_signed);
    std::memcpy(p.data() + 19 + 84, q.data() + 19 + 84, 64);
    return p;
  }();
  PeerAnnounce long_app = base;
  // The signed data is the 16-byte destination, the 84 bytes of fields and the app data: 16 + 84 +
  // 157 = 257, one more than is accepted.
  long_app.app_data.assign(157, 0xAA);  // signed data 257 bytes
  PeerAnnounce max_app = base;
  // A fresh random value, so that this announce is not rejected as a replay of the first one.
  max_app.random = {9, 9, 9, 9, 9};
  max_app.app_data.assign(156, 0xAA);  // signed data 256 bytes

  struct Case {
    const char* name;
    Bytes packet;
    std::string line;
    // A replay raises this count, since it parses and verifies; parse failures and the self-echo
    // leave it alone.
    std::uint32_t rx_after;
    std::uint64_t paths_after;
  };
  const Case cases[] = {
      {"valid", good, rx_line, 1, 1},
      {"replayed", good, "[qvs] paths: replayed announce rejected", 2, 1},
      {"tampered signature", bad_sig, "[qvs] beacon parse failed: Verify(VerifyFailed)", 2, 1},
      {"signed by another key", signed_by_other, "[qvs] beacon parse failed: Verify(VerifyFailed)", 2, 1},
      {"non-canonical S", non_canonical, "[qvs] beacon parse failed: Verify(VerifyFailed)", 2, 1},
      {"tampered destination", bad_dest, "[qvs] beacon parse failed: DestinationMismatch", 2, 1},
      {"self-echo", own, "[qvs] rx-announce self-echo", 2, 1},
      {"signed data of 257 bytes", make_announce(peer, long_app),
       "[qvs] beacon parse failed: AppDataTooLarge", 2, 1},
      {"signed data of 256 bytes", make_announce(peer, max_app), rx_line, 3, 1},
      {"short", Bytes(good.begin(), good.begin() + 100), "[qvs] beacon parse failed: Short", 3, 1},
  };
  for (const Case& c : cases) {
    h.logs.clear();
    take(radio_frame(c.packet));
    EXPECT_TRUE(h.logs.has(c.line)) << c.name;
    EXPECT_EQ(h.node->counters().announces_rx, c.rx_after) << c.name;
    EXPECT_EQ(h.node->paths().count(), c.paths_after) << c.name;
    EXPECT_EQ(h.node->identities().count(), 1u) << c.name;
  }
  // Every refusal is a single Warn line and nothing else.
  h.logs.clear();
  // Checked apart from the table, which only asks whether the expected line is present and would
  // miss extra ones.
  take(radio_frame(bad_sig));
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[qvs] beacon parse failed: Verify(VerifyFailed)"});
  EXPECT_EQ(h.logs.lines()[0].level, orvane_log::Level::Warn);
}

TEST_F(Intake, AValidAnnounceFillsTheTables) {
  take(radio_frame(make_announce(peer, {}), 22, -181));
  const Hash16 dest = peer_destination(peer, "vesk.delivery");
  EXPECT_TRUE(h.logs.has("[qvs] identities: +binding (now 1 known)"));
  EXPECT_TRUE(h.logs.has("[qvs] paths: +dest (now 1 known)"));

  const IdentityEntry* id = h.node->identities().find(dest);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->identity_hash, peer.hash());
  EXPECT_EQ(id->public_key, peer.public_key());
  EXPECT_EQ(id->last_seen_ms, 1000u);
  EXPECT_EQ(id->state, 1);  // a delivery destination is kept to the last

  const PathEntry* p = h.node->paths().find(dest);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hops, 1);
  EXPECT_EQ(p->next_hop, dest);
  EXPECT_EQ(p->state, 1);
  EXPECT_EQ(p->emitted_s, 1000u);
  // 604800000 ms is seven days, counted from when the announce was heard.
  EXPECT_EQ(p->expires_ms, 1000u + 604'800'000u);

  EXPECT_EQ(h.node->neighbours().count(), 1u);
  EXPECT_EQ(h.node->neighbours().slots()[0].identity_hash, peer.hash());
  EXPECT_EQ(h.node->neighbours().slots()[0].snr, 22);
  EXPECT_EQ(h.node->signals().slots()[0].used, 1u);
  EXPECT_EQ(h.node->signals().slots()[0].rssi, -181);
  EXPECT_EQ(h.node->signals().slots()[0].snr, 22);
}

TEST_F(Intake, ANodeAnnounceIsNotProtectedAndNorIsDeliveryWithoutTheSetting) {
  const orvane_id::Identity other = peer_identity(0x50);
  // With keep_delivery off, the delivery entries get state 0, where the test above found 1 for the
  // same kind of announce.
  change_policy(*h.node, [&](RelayPolicy& p) { p.keep_delivery = false; });
  take(radio_frame(make_announce(peer, {})));
  PeerAnnounce n;
  n.aspect = "orvane.node";
  take(radio_frame(make_announce(other, n)));
  EXPECT_EQ(h.node->identities().find(peer_destination(peer, "vesk.delivery"))->state, 0);
  EXPECT_EQ(h.node->paths().find(peer_destination(peer, "vesk.delivery"))->state, 0);
  EXPECT_EQ(h.node->identities().find(peer_destination(other, "orvane.node"))->state, 0);
  EXPECT_TRUE(h.logs.has("[qvs] rx announce peer-fp=" + fp(other) + " hops=1 snr=5dB kind=node"));
}

// A host announce is logged with 0dB and teaches a path, but must leave the neighbour and signal
// tables empty.
TEST_F(Intake, HostAnnouncesBringNoSignal) {
  take(host_frame(make_announce(peer, {})));
  EXPECT_TRUE(h.logs.has("[qvs] rx announce peer-fp=" + fp(peer) + " hops=1 snr=0dB kind=vesk"));
  EXPECT_EQ(h.node->neighbours().count(), 0u);
  EXPECT_EQ(h.node->signals().slots()[0].used, 0u);
  EXPECT_EQ(h.node->paths().count(), 1u);
}

TEST_F(Intake, HopsAndSnrAsLogged) {
  PeerAnnounce a;
  a.aspect = "veldergrid.node";
  // One hop is added on receipt, so 3 in the packet is 4 in the log and the path table. The SNR of
  // -9 quarter decibels is -2.25, logged as -2.
  a.hops = 3;
  take(radio_frame(make_announce(peer, a), -9));
  EXPECT_TRUE(h.logs.has("[qvs] rx announce peer-fp=" + fp(peer) + " hops=4 snr=-2dB kind=other"));
  EXPECT_TRUE(h.logs.has("[qvs] announce (other dest kind) — path table only"));
  EXPECT_EQ(h.node->paths().find(peer_destination(peer, "veldergrid.node"))->hops, 4);

  // Only a new destination earns that line.
  h.logs.clear();
  // The new random value and later emission time make this a fresh announce for a known
  // destination, not a replay.
  a.random = {7, 7, 7, 7, 7};
  a.emitted_s = 2000;
  take(radio_frame(make_announce(peer, a)));
  EXPECT_FALSE(h.logs.has("[qvs] announce (other dest kind) — path table only"));

  // 255 is the largest value the hop byte can carry, so there is no room to add the receiving hop.
  a.hops = 255;
  a.random = {8, 8, 8, 8, 8};
  take(radio_frame(make_announce(peer, a)));
  EXPECT_TRUE(h.logs.has("[qvs] paths: announce beyond hop limit (255 hops)"));
}

TEST_F(Intake, ThroughATransportNodeTheTransportIdIsTheNextHop) {
  PeerAnnounce a;
  a.hops = 2;
  Hash16 tid{};
  tid.fill(0x5C);
  a.transport_id = tid;
  h.set_mode(4);  // roaming
  take(radio_frame(make_announce(peer, a)));
  const PathEntry* p = h.node->paths().find(peer_destination(peer, "vesk.delivery"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->next_hop, tid);
  EXPECT_EQ(p->hops, 3);
  // In roaming mode the path lasts 21600000 ms, six hours, not the seven days expected above.
  EXPECT_EQ(p->expires_ms, 1000u + 21'600'000u);
  // The transport id adds 16 bytes to the 19-byte header; 148 is the 84 bytes of fields plus the
  // 64-byte signature.
  EXPECT_EQ(p->announce_len, 19u + 16 + 148);
}

// The first dispatch must put the peer's name on the stored entry; the host frame after it must
// neither add an entry nor rename that one.
TEST_F(Intake, TheHeardRingNamesOnlyTheFrameBeingHandled) {
  dispatch(radio_frame(make_announce(peer, {})));
  ASSERT_EQ(h.node->neighbourhood().heard().stored(), 1u);
  EXPECT_EQ(h.node->neighbourhood().heard().stored_at(0)->identity_hash, peer.hash());

  // A host frame has no ring entry: the radio frame's entry keeps its name.
  const orvane_id::Identity other = peer_identity(0x51);
  dispatch(host_frame(make_announce(other, {})));
  EXPECT_EQ(h.node->neighbourhood().heard().stored_at(0)->identity_hash, peer.hash());
  EXPECT_EQ(h.node->neighbourhood().heard().stored(), 1u);
}

TEST_F(Intake, LinkQualityLineOnEveryEighthAnnounce) {
  struct Case {
    std::int16_t a;
    std::int16_t b;
    std::string line;
  };
  // The weaker of the two neighbours decides, in quarter decibels cut to whole ones: 60 and 30
  // give 7dB, 51 and 60 give 12dB. With both at 0, no line is expected.
  const Case cases[] = {
      {60, 30, "[qvs] adapt: weakest-peer-snr=7dB → recommend-broadcast-mcs=1"},
      {19, 80, "[qvs] adapt: weakest-peer-snr=4dB → recommend-broadcast-mcs=0"},
      {72, 90, "[qvs] adapt: weakest-peer-snr=18dB → recommend-broadcast-mcs=4"},
      {51, 60, "[qvs] adapt: weakest-peer-snr=12dB → recommend-broadcast-mcs=2"},
      {0, 0, ""},
  };
  std::uint8_t r = 0;
  for (const Case& c : cases) {
    // A node that has heard nobody: two neighbours are heard on the radio,
    // then host announces (which bring no signal) count up to the 15th.
    ASSERT_TRUE(h.boot(1000));
    take(radio_frame(make_announce(peer_identity(1), {}), c.a));
    take(radio_frame(make_announce(peer_identity(2), {}), c.b));
    // The two radio announces count as well, so the fillers stop at 15 and the next announce is
    // the 16th, a multiple of eight. Each filler has its own random value through i.
    for (std::uint8_t i = 0; h.node->counters().announces_seen < 15; ++i) {
      PeerAnnounce filler;
      filler.random = {0, 0, 0, 0xF0, i};
      take(host_frame(make_announce(peer, filler)));
    }
    ASSERT_EQ(h.node->counters().announces_seen, 15u);
    h.logs.clear();
    PeerAnnounce a;
    a.random = {++r, 0, 0, 0, 0};
    take(host_frame(make_announce(peer, a)));
    EXPECT_EQ(h.logs.starting_with("[qvs] adapt:"),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    // The seventh after it is silent again.
    h.logs.clear();
    // Another random byte makes this a new announce. It is the 17th, straight after the one that
    // logged, and must add no line.
    a.random[1] = 1;
    take(host_frame(make_announce(peer, a)));
    EXPECT_TRUE(h.logs.starting_with("[qvs] adapt:").empty());
  }
}

}  // namespace
