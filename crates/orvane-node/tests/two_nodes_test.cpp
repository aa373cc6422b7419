/*
 * Boots two nodes on fake radios in one process, carries frames between them by hand and checks
 * that each ends up with the other's paths, keys and signal readings. Nothing travels by itself: a
 * frame one radio sent reaches the other only through carry_to, and is processed only at the
 * receiver's next poll. Both clocks are set from the same loop variable, so they stay in step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvane_node/heard_ring.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/relay_policy.hpp"
#include "orvane_node_testsupport/station.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

TEST(TwoNodes, LearnEachOthersPathsAndKeysFromTheirBootBursts) {
  LogCapture logs;
  Station a;
  Station b;
  ASSERT_TRUE(a.boot(0x10));
  ASSERT_TRUE(b.boot(0x90));
  ASSERT_NE(a.node->identity().hash(), b.node->identity().hash());
  // The policy is changed before the announce is scheduled, so the burst is planned with the 3,000
  // ms spread, well inside the 10,000 ms simulated below.
  for (Station* s : {&a, &b}) {
    change_policy(*s->node, [&](RelayPolicy& p) { p.boot_spread_ms = 3000; });
    s->node->schedule_boot_announce();
  }

  // Within a step b hears what a sent in that same step, while a hears b's frames one step, 100
  // ms, later. The signal figures differ from carry_to's defaults of -100 and 20, so the checks
  // below cannot pass on defaults.
  for (std::uint64_t t = 0; t <= 10'000; t += 100) {
    a.poll_at(t);
    a.carry_to(b, -170, 24);
    b.poll_at(t);
    b.carry_to(a, -170, 24);
  }

  for (auto [me, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // The burst: orvane.node, vesk.delivery and veldergrid.node.
    EXPECT_GE(peer->node->counters().announces_tx, 3u);
    EXPECT_EQ(me->node->paths().count(), 3u);
    EXPECT_EQ(me->node->identities().count(), 3u);
    for (DestKind kind : {DestKind::Node, DestKind::Delivery, DestKind::Velder}) {
      const Hash16 dest = peer->destination(kind);
      const PathEntry* p = me->node->paths().find(dest);
      ASSERT_NE(p, nullptr) << static_cast<int>(kind);
      EXPECT_EQ(p->hops, 1) << static_cast<int>(kind);
      // A directly heard peer is its own next hop.
      EXPECT_EQ(p->next_hop, dest) << static_cast<int>(kind);
      EXPECT_GT(p->announce_len, 0) << static_cast<int>(kind);
      const IdentityEntry* id = me->node->identities().find(dest);
      ASSERT_NE(id, nullptr) << static_cast<int>(kind);
      EXPECT_EQ(id->public_key, peer->node->identity().public_key()) << static_cast<int>(kind);
      EXPECT_EQ(id->identity_hash, peer->node->identity().hash()) << static_cast<int>(kind);
      // Nothing of its own was taken for the peer's.
      EXPECT_EQ(me->node->paths().find(me->destination(kind)), nullptr) << static_cast<int>(kind);
    }
    // Three announced destinations share one identity, so they make three paths but one neighbour.
    EXPECT_EQ(me->node->neighbours().count(), 1u);
    EXPECT_EQ(me->node->neighbours().slots()[0].identity_hash, peer->node->identity().hash());
    EXPECT_EQ(me->node->neighbours().slots()[0].snr, 24);
    EXPECT_EQ(me->node->signals().slots()[0].rssi, -170);
    EXPECT_GE(me->node->counters().announces_rx, 3u);
    // The heard log names the announcing node.
    const HeardRing& heard = me->node->neighbourhood().heard();
    // Must stop here on an empty ring, because stored() - 1 would wrap below.
    ASSERT_GT(heard.stored(), 0u);
    EXPECT_EQ(heard.stored_at(heard.stored() - 1)->identity_hash, peer->node->identity().hash());
  }
  EXPECT_TRUE(logs.has("[qvs] announcing after boot"));
  EXPECT_FALSE(logs.has("[qvs] rx-announce self-echo"));
  EXPECT_TRUE(logs.texts(orvane_log::Level::Warn).empty());
}

}  // namespace
