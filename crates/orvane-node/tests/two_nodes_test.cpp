#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// One node with its own store, platform and radio.
struct Station {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeRadio radio;
  std::array<RadioPhy*, 1> radios{&radio};
  FakePlatform* platform = nullptr;
  std::unique_ptr<Node> node;
  std::size_t carried = 0;

  void boot(std::uint8_t seed) {
    auto p = std::make_unique<FakePlatform>(store);
    Bytes identity(64);
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(seed + 5 * i);
    p->script_random(identity);
    platform = p.get();
    auto r = Node::create(std::move(p));
    ASSERT_TRUE(r.ok());
    node = std::move(r).value();
  }

  void poll_at(std::uint64_t t) {
    platform->now = t;
    node->poll(radios, {});
  }

  Hash16 destination(std::size_t kind) const {
    return kind == 0 ? destination_hash(node->name_hashes[0], node->identity_hash) : node->dest_hashes[kind];
  }
};

// Whatever one radio sent is heard by the other.
void carry(Station& from, Station& to) {
  for (; from.carried < from.radio.sent.size(); ++from.carried) {
    const SentFrame& f = from.radio.sent[from.carried];
    to.radio.queue_rx(f.bytes, f.kind, -170, 24);
  }
}

TEST(TwoNodes, LearnEachOthersPathsAndKeysFromTheirBootBursts) {
  LogCapture logs;
  Station a;
  Station b;
  a.boot(0x10);
  b.boot(0x90);
  ASSERT_NE(a.node->identity_hash, b.node->identity_hash);
  for (Station* s : {&a, &b}) {
    s->node->boot_spread_ms = 3000;
    s->node->schedule_boot_announce();
  }

  for (std::uint64_t t = 0; t <= 10'000; t += 100) {
    a.poll_at(t);
    carry(a, b);
    b.poll_at(t);
    carry(b, a);
  }

  for (auto [me, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // The burst: orvane.node, vesk.delivery and veldergrid.node.
    EXPECT_GE(peer->node->counters.announces_tx, 3u);
    EXPECT_EQ(me->node->paths.count(), 3u);
    EXPECT_EQ(me->node->identities.count(), 3u);
    for (std::size_t kind : {0u, 1u, 2u}) {
      const Hash16 dest = peer->destination(kind);
      const PathEntry* p = me->node->paths.find(dest);
      ASSERT_NE(p, nullptr) << kind;
      EXPECT_EQ(p->hops, 1) << kind;
      EXPECT_EQ(p->next_hop, dest) << kind;
      EXPECT_GT(p->announce_len, 0) << kind;
      const IdentityEntry* id = me->node->identities.find(dest);
      ASSERT_NE(id, nullptr) << kind;
      EXPECT_EQ(id->public_key, peer->node->public_key) << kind;
      EXPECT_EQ(id->identity_hash, peer->node->identity_hash) << kind;
      // Nothing of its own was taken for the peer's.
      EXPECT_EQ(me->node->paths.find(me->destination(kind)), nullptr) << kind;
    }
    EXPECT_EQ(me->node->neighbours.count(), 1u);
    EXPECT_EQ(me->node->neighbours.slots()[0].identity_hash, peer->node->identity_hash);
    EXPECT_EQ(me->node->neighbours.slots()[0].snr, 24);
    EXPECT_EQ(me->node->signals.slots()[0].rssi, -170);
    EXPECT_GE(me->node->counters.announces_rx, 3u);
    // The heard log names the announcing node.
    const HeardRing& heard = me->node->heard;
    ASSERT_GT(heard.stored(), 0u);
    EXPECT_EQ(heard.stored_at(heard.stored() - 1)->identity_hash, peer->node->identity_hash);
  }
  EXPECT_TRUE(logs.has("[qvs] announcing after boot"));
  EXPECT_FALSE(logs.has("[qvs] rx-announce self-echo"));
  EXPECT_TRUE(logs.texts(orvane_log::Level::Warn).empty());
}

}  // namespace
