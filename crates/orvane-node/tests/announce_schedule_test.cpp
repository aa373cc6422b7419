#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "list_commands.hpp"
#include "node_harness.hpp"
#include "orvane_node/own_destinations.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.boot(0));
    // Nothing due unless a test makes it so.
    h.node->settings().interval_ticks = std::numeric_limits<std::uint32_t>::max();
    h.node->schedule().start_ticks(1);
    h.logs.clear();
  }

  // The kinds of the announces sent so far, in order.
  std::vector<int> kinds() const {
    std::vector<int> out;
    for (const SentFrame& f : h.radio.sent) {
      if (f.kind != FrameKind::Beacon) continue;
      Hash16 d;
      std::memcpy(d.data(), f.bytes.data() + 2, 16);
      for (std::size_t k = 0; k < kDestKinds; ++k) {
        const Hash16 own = h.node->destinations().of(static_cast<orvane_node::DestKind>(k));
        if (own == d) out.push_back(static_cast<int>(k));
      }
    }
    return out;
  }

  // Each destination kind last announced at the time given.
  void announced(const std::array<std::uint64_t, kDestKinds>& at) {
    for (std::uint8_t k = 0; k < kDestKinds; ++k) h.node->schedule().announced(k, at[k]);
  }

  void interval(std::uint32_t ticks, std::uint32_t counter) {
    h.node->settings().interval_ticks = ticks;
    h.node->schedule().start_ticks(counter);
  }

  NodeHarness h;
};

TEST_F(Schedule, TicksWithCarry) {
  h.poll_at(123'456);  // the first run counts one tick, whatever the time
  EXPECT_EQ(h.node->schedule().tick_counter(), 2u);
  h.poll_at(123'456 + 499);
  EXPECT_EQ(h.node->schedule().tick_counter(), 2u);
  EXPECT_EQ(h.node->schedule().tick_carry_ms(), 499u);
  h.poll_at(123'456 + 500);
  EXPECT_EQ(h.node->schedule().tick_counter(), 3u);
  EXPECT_EQ(h.node->schedule().tick_carry_ms(), 0u);
  h.poll_at(123'456 + 500 + 1'750);
  EXPECT_EQ(h.node->schedule().tick_counter(), 6u);
  EXPECT_EQ(h.node->schedule().tick_carry_ms(), 250u);
  // A clock that does not move on counts one tick.
  h.poll_at(123'456 + 500 + 1'750);
  EXPECT_EQ(h.node->schedule().tick_counter(), 7u);
  EXPECT_EQ(h.node->schedule().tick_carry_ms(), 250u);
}

TEST_F(Schedule, IntervalDueWithinThePassesTicks) {
  h.poll_at(0);
  interval(3600, 3598);
  h.poll_at(1'500);  // 3 ticks: 3,598..3,600
  EXPECT_EQ(kinds(), std::vector<int>{1});
  EXPECT_EQ(h.node->schedule().tick_counter(), 3601u);
  h.poll_at(3'000);
  EXPECT_EQ(kinds().size(), 1u);

  // A counter on a multiple is due at once.
  interval(10, 20);
  h.node->schedule().hold_off(0);
  h.poll_at(3'500);
  EXPECT_EQ(kinds().size(), 2u);
}

TEST_F(Schedule, HoldOffAfterAnIntervalAnnounce) {
  // A ratchet in hand (the node's first announce makes and stores it), so
  // the pass draws random bytes only for the announce's random hash (5) and
  // then for the hold-off (2).
  h.node->send_announce(h.radios(), static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  ASSERT_EQ(h.node->ratchets().count(), 1u);
  ASSERT_TRUE(h.node->ratchets().saved());
  h.poll_at(0);
  struct Case {
    std::uint32_t ticks;
    std::uint32_t want;  // with all 16 random bits set
  };
  std::uint64_t t = 0;
  const Bytes ones(7, 0xFF);
  for (const Case c : {Case{3600, 3999}, Case{15, 499}, Case{7, 0}, Case{64, 3999}, Case{16, 999}}) {
    interval(c.ticks, 0);
    h.node->schedule().hold_off(0);
    h.node->schedule().keep_carry(0);
    const std::size_t before = kinds().size();
    h.platform->random_script.clear();
    h.platform->script_random(ones);
    t += 500;
    h.poll_at(t);
    EXPECT_EQ(kinds().size(), before + 1) << c.ticks;
    EXPECT_EQ(h.node->schedule().tick_holdoff_ms(), c.want) << c.ticks;
  }
  // A failing random source gives no hold-off.
  interval(3600, 0);
  h.node->schedule().hold_off(0);
  h.node->schedule().keep_carry(0);
  h.platform->fail_random = true;
  t += 500;
  h.poll_at(t);
  EXPECT_EQ(h.node->schedule().tick_holdoff_ms(), 0u);
}

TEST_F(Schedule, HoldOffIsServedBeforeTicksCount) {
  h.poll_at(0);
  h.node->schedule().hold_off(1'200);
  const std::uint32_t c = h.node->schedule().tick_counter();
  h.poll_at(1'000);  // all of it held off
  EXPECT_EQ(h.node->schedule().tick_counter(), c);
  EXPECT_EQ(h.node->schedule().tick_holdoff_ms(), 200u);
  h.poll_at(1'700);  // 200 held off, 500 count
  EXPECT_EQ(h.node->schedule().tick_counter(), c + 1);
  EXPECT_EQ(h.node->schedule().tick_holdoff_ms(), 0u);
}

TEST_F(Schedule, BootBurstGoesThroughTheRotationOneTickAtATime) {
  h.node->settings().page_node_enabled = true;
  h.node->settings().probe_enabled = true;
  std::array<std::uint8_t, 16> k{};
  k.fill(0x42);
  ASSERT_TRUE(add_manager(*h.node, h.radios(), k));
  change_policy(*h.node, [&](RelayPolicy& p) { p.boot_spread_ms = 1000; });
  h.node->schedule_boot_announce();
  const std::uint64_t at = *h.node->schedule().boot_burst_at();
  h.poll_at(0);
  if (at > 0) {
    EXPECT_TRUE(kinds().empty());
  }

  std::uint64_t t = at;
  for (int i = 0; i < 8; ++i, t += 500) h.poll_at(t);
  EXPECT_TRUE(h.logs.has("[qvs] announcing after boot"));
  EXPECT_TRUE(h.logs.has("[qvs] announce burst queued (5 destinations)"));
  EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 2, 4, 5}));
  EXPECT_EQ(h.node->schedule().burst_left(), 0);
  EXPECT_EQ(h.node->schedule().cursor(), h.node->identity().hash()[11]);
  EXPECT_FALSE(h.node->schedule().boot_burst_at().has_value());
}

TEST_F(Schedule, ChannelChangeBurst) {
  h.poll_at(0);
  h.node->schedule().plan_channel_burst(2'000);
  h.poll_at(1'999);
  EXPECT_FALSE(h.logs.has("[qvs] the channel changed: announcing on it"));
  h.poll_at(2'000);
  EXPECT_TRUE(h.logs.has("[qvs] the channel changed: announcing on it"));
  EXPECT_TRUE(h.logs.has("[qvs] announce burst queued (3 destinations)"));
  EXPECT_FALSE(h.node->schedule().channel_burst_at().has_value());
  for (std::uint64_t t = 2'500; t <= 4'000; t += 500) h.poll_at(t);
  EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 2}));
}

TEST_F(Schedule, OneAnnounceAPassHoweverManyTicks) {
  h.poll_at(0);
  interval(2, 0);
  h.node->announce_now();
  h.poll_at(60'000);  // 120 ticks, many intervals, a burst pending
  EXPECT_EQ(kinds().size(), 1u);
  EXPECT_EQ(h.node->schedule().burst_left(), 2);
}

TEST_F(Schedule, DeliveryModeRotatesEveryFourthIntervalAnnounce) {
  h.poll_at(0);
  interval(1, 0);
  change_policy(*h.node, [&](RelayPolicy& p) {
    p.announce_mode = AnnounceMode::Delivery;
    p.rotate_every = 4;
  });
  // The longest waiting kind other than delivery: veldergrid.node.
  announced({5, 0, 1, 0, 0, 0});
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) {
    t += 500;
    h.poll_at(t);
  }
  // The 4th and 8th went to the longest-unannounced of the others.
  EXPECT_EQ(kinds(), (std::vector<int>{1, 1, 1, 2, 1, 1, 1, 0}));
  EXPECT_EQ(h.node->schedule().interval_announces(), 8u);
}

TEST_F(Schedule, ADestinationWaitingFourHoursTakesTheNextAnnounce) {
  h.poll_at(14'400'000);
  announced({14'400'000, 14'400'000, 0, 0, 0, 0});
  interval(1, 0);
  change_policy(*h.node, [&](RelayPolicy& p) { p.rotate_every = std::nullopt; });
  h.poll_at(14'400'500);
  EXPECT_EQ(kinds(), std::vector<int>{2});
  h.poll_at(14'401'000);
  EXPECT_EQ(kinds(), (std::vector<int>{2, 1}));
}

TEST_F(Schedule, RotateModeTakesTheNextDestinationEachTime) {
  h.poll_at(0);
  interval(1, 0);
  change_policy(*h.node, [&](RelayPolicy& p) { p.announce_mode = AnnounceMode::Rotate; });
  h.node->schedule().rotate_from(1);
  for (std::uint64_t t = 500; t <= 2'000; t += 500) h.poll_at(t);
  EXPECT_EQ(kinds(), (std::vector<int>{1, 2, 0, 1}));
}

}  // namespace
