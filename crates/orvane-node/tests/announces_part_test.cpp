// The announces part on its own, over a port that records what it was
// asked: what of a heard announce reaches the rest of the node, in which
// order, and what never does.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "orvane_node/announces.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "stub_services.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
using orvane_node_tests::StubServices;

namespace {

class StubPort final : public AnnouncesPort {
 public:
  explicit StubPort(std::uint8_t seed) {
    std::array<std::uint8_t, orvane_id::Identity::kStoredLen> stored{};
    peer_identity(seed).to_stored(stored);
    identity_.load(stored);
  }

  const Interfaces& ifaces() const override { return ifaces_; }
  const OwnIdentity& identity() const override { return identity_; }
  const IdentityList& mgmt_acl() const override { return acl_; }
  std::span<const std::uint8_t> node_name_bytes() const override { return {}; }
  const NeighbourTable& neighbours() const override { return neighbours_; }
  const RelayPolicy& relay_policy() const override { return policy_; }
  std::optional<orvane_announce::RatchetKey> announced_ratchet(std::uint64_t, std::uint64_t) override {
    return std::nullopt;
  }
  void relay_stand_downs(const RxFrame&, const orvane_announce::AnnounceFields&) override {
    calls.push_back("stand-downs");
  }
  void queue_rebroadcast(Radios, const RxFrame&, const orvane_announce::AnnounceFields&,
                         const PathUpdate&) override {
    calls.push_back("rebroadcast");
  }
  void open_neighbour_link(Radios, std::uint64_t, const Hash16&, const Hash16&, std::uint8_t) override {
    calls.push_back("neighbour-link");
  }
  void open_greeting_link(Radios, std::uint64_t, const Hash16&, const Hash16&, std::uint8_t) override {
    calls.push_back("greeting-link");
  }
  void note_announcer(const Hash16&, const RxFrame&, std::uint64_t) override { calls.push_back("announcer"); }
  void count_announce_received() override { calls.push_back("received"); }
  std::uint32_t count_announce_seen() override {
    calls.push_back("seen");
    return ++seen;
  }
  void count_announce_sent() override { calls.push_back("sent"); }
  void count_announce_skipped() override { calls.push_back("skipped"); }

  std::vector<std::string> calls;
  std::uint32_t seen = 0;

 private:
  Interfaces ifaces_{};
  OwnIdentity identity_;
  IdentityList acl_{};
  NeighbourTable neighbours_{};
  RelayPolicy policy_{};
};

// A delivery announce for destination, validly signed by id.
std::vector<std::uint8_t> signed_for(const orvane_id::Identity& id, const Hash16& destination) {
  namespace an = orvane_announce;
  an::AnnounceBody body;
  body.public_key = id.public_key();
  body.name_hash = name_hash("vesk.delivery");
  body.destination_hash = destination;
  body.random_hash = an::make_random_hash(std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}, 1000);
  std::vector<std::uint8_t> signed_buf(400);
  const auto n = an::signed_data(body, signed_buf);
  const auto sig = id.signer().sign(std::span<const std::uint8_t>(signed_buf.data(), n.value()));
  std::vector<std::uint8_t> out(600);
  out.resize(an::encode_announce(body, sig.value(), 0, out).value());
  return out;
}

struct AnnouncesPart : ::testing::Test {
  FakePlatform platform;
  StubServices services;
  StubPort port{0x10};
  Announces part{platform, services, port};

  void take(const std::vector<std::uint8_t>& packet, bool from_host = false) {
    RxFrame f;
    f.bytes = packet;
    f.len = packet.size();
    f.snr = 20;
    f.kind = FrameKind::Beacon;
    f.from_host = from_host;
    part.handle_beacon({}, f);
  }
};

using Calls = std::vector<std::string>;

TEST_F(AnnouncesPart, AHeardAnnounceReachesThePortInTheIntakesOrder) {
  const orvane_id::Identity peer = peer_identity(0x40);
  const auto delivery = make_announce(peer, PeerAnnounce{});
  take(delivery);
  EXPECT_EQ(port.calls,
            (Calls{"received", "announcer", "stand-downs", "rebroadcast", "greeting-link", "seen"}));
  EXPECT_NE(part.paths().find(peer_destination(peer, "vesk.delivery")), nullptr);
  EXPECT_NE(part.identities().find(peer_destination(peer, "vesk.delivery")), nullptr);

  // The same announce again changes no path: nothing is queued to send on.
  port.calls.clear();
  take(delivery);
  EXPECT_EQ(port.calls, (Calls{"received", "announcer", "stand-downs", "greeting-link", "seen"}));

  // A node announce handed over by the host makes its path but is not
  // sent on, and opens a neighbour link.
  port.calls.clear();
  PeerAnnounce node;
  node.aspect = "orvane.node";
  take(make_announce(peer, node), true);
  EXPECT_EQ(port.calls, (Calls{"received", "announcer", "stand-downs", "neighbour-link", "seen"}));
  EXPECT_NE(part.paths().find(peer_destination(peer, "orvane.node")), nullptr);
}

TEST_F(AnnouncesPart, WhatIsRefusedNeverReachesThePort) {
  const orvane_id::Identity peer = peer_identity(0x40);
  const auto delivery = make_announce(peer, PeerAnnounce{});
  take(delivery);
  port.calls.clear();

  // The node's own announce, echoed, and one that fails its signature.
  take(make_announce(peer_identity(0x10), PeerAnnounce{}));
  auto bad_sig = delivery;
  bad_sig[19 + 84] ^= 0x01;
  take(bad_sig);
  // Another key, validly signed, for the destination already bound: its
  // hash is not that key's.
  take(signed_for(peer_identity(0x70), peer_destination(peer, "vesk.delivery")));
  EXPECT_TRUE(port.calls.empty());
  EXPECT_EQ(part.identities().count(), 1u);
  EXPECT_EQ(part.paths().count(), 1u);
}

}  // namespace
