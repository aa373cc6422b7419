#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "list_commands.hpp"
#include "node_harness.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.boot(0));
    // Nothing due unless a test makes it so: the longest interval the host
    // can set, the counter short of its end.
    ASSERT_TRUE(h.node->set_announce_interval_ms(std::numeric_limits<std::uint32_t>::max()));
    ASSERT_NE(h.node->announces().schedule().tick_counter() % h.node->settings().interval_ticks, 0u);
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

  // The kinds sent since the mark.
  std::vector<int> kinds_since(std::size_t mark) const {
    const std::vector<int> all = kinds();
    return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }

  // Announces of the kinds given at time t, outside the schedule.
  void announce_at(std::uint64_t t, std::initializer_list<DestKind> of) {
    h.platform->now = t;
    for (const DestKind k : of)
      h.node->send_announce(h.radios(), static_cast<std::uint8_t>(k), std::nullopt, 0);
  }

  void set_ticks(std::uint32_t n) { ASSERT_TRUE(h.node->set_announce_interval_ms(n * kTickMs)); }

  // An interval of ticks, set as the host sets it, with the counter at its
  // start. A new interval keeps the counter's place modulo its length, so
  // one as long as the counter brings the counter to 0 first.
  void interval(std::uint32_t ticks) {
    const std::uint32_t c = h.node->announces().schedule().tick_counter();
    if (c % ticks != 0) {
      if (c == h.node->settings().interval_ticks) set_ticks(c + 1);
      set_ticks(c);
    }
    set_ticks(ticks);
    ASSERT_EQ(h.node->settings().interval_ticks, ticks);
    ASSERT_EQ(h.node->announces().schedule().tick_counter(), 0u);
  }

  NodeHarness h;
};

TEST_F(Schedule, TicksWithCarry) {
  const std::uint32_t c = h.node->announces().schedule().tick_counter();
  h.poll_at(123'456);  // the first run counts one tick, whatever the time
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 1);
  h.poll_at(123'456 + 499);
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 1);
  EXPECT_EQ(h.node->announces().schedule().tick_carry_ms(), 499u);
  h.poll_at(123'456 + 500);
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 2);
  EXPECT_EQ(h.node->announces().schedule().tick_carry_ms(), 0u);
  h.poll_at(123'456 + 500 + 1'750);
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 5);
  EXPECT_EQ(h.node->announces().schedule().tick_carry_ms(), 250u);
  // A clock that does not move on counts one tick.
  h.poll_at(123'456 + 500 + 1'750);
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 6);
  EXPECT_EQ(h.node->announces().schedule().tick_carry_ms(), 250u);
}

TEST_F(Schedule, IntervalDueWithinThePassesTicks) {
  h.poll_at(0);
  // An interval that ends two ticks past the counter, which keeps its place.
  const std::uint32_t c = h.node->announces().schedule().tick_counter();
  set_ticks(c + 2);
  ASSERT_EQ(h.node->announces().schedule().tick_counter(), c);
  h.poll_at(1'500);  // 3 ticks: c..c + 2
  EXPECT_EQ(kinds(), std::vector<int>{1});
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 3);
  h.poll_at(3'000);
  EXPECT_EQ(kinds().size(), 1u);

  // A counter on a multiple is due at once; the pass comes once the
  // hold-off the last announce drew is served.
  interval(10);
  h.poll_at(3'500 + h.node->announces().schedule().tick_holdoff_ms());
  EXPECT_EQ(kinds().size(), 2u);
}

TEST_F(Schedule, HoldOffAfterAnIntervalAnnounce) {
  // A ratchet in hand (the node's first announce makes and stores it), so
  // the pass draws random bytes only for the announce's random hash (5) and
  // then for the hold-off (2).
  h.node->send_announce(h.radios(), static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  ASSERT_EQ(h.node->keyring().ratchets().count(), 1u);
  ASSERT_TRUE(h.node->keyring().ratchets().saved());
  h.poll_at(0);
  struct Case {
    std::uint32_t ticks;
    std::uint32_t want;  // with all 16 random bits set
  };
  std::uint64_t t = 0;
  const Bytes ones(7, 0xFF);
  for (const Case c : {Case{3600, 3999}, Case{15, 499}, Case{7, 0}, Case{64, 3999}, Case{16, 999}}) {
    interval(c.ticks);
    // The last hold-off is served before the pass; no carry is left.
    t += 500 + h.node->announces().schedule().tick_holdoff_ms();
    ASSERT_EQ(h.node->announces().schedule().tick_carry_ms(), 0u);
    const std::size_t before = kinds().size();
    h.platform->random_script.clear();
    h.platform->script_random(ones);
    h.poll_at(t);
    EXPECT_EQ(kinds().size(), before + 1) << c.ticks;
    EXPECT_EQ(h.node->announces().schedule().tick_holdoff_ms(), c.want) << c.ticks;
  }
  // A failing random source gives no hold-off.
  interval(3600);
  t += 500 + h.node->announces().schedule().tick_holdoff_ms();
  h.platform->fail_random = true;
  h.poll_at(t);
  EXPECT_EQ(h.node->announces().schedule().tick_holdoff_ms(), 0u);
}

TEST_F(Schedule, HoldOffIsServedBeforeTicksCount) {
  // An interval announce draws a hold-off of 1200 ms: 4000 ms * 0x4CCD / 65536.
  h.node->send_announce(h.radios(), static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  h.poll_at(0);
  interval(3600);
  h.platform->script_random(Bytes{1, 2, 3, 4, 5, 0x4C, 0xCD});
  h.poll_at(500);
  ASSERT_EQ(kinds().size(), 2u);
  ASSERT_EQ(h.node->announces().schedule().tick_holdoff_ms(), 1'200u);
  ASSERT_EQ(h.node->announces().schedule().tick_carry_ms(), 0u);
  const std::uint32_t c = h.node->announces().schedule().tick_counter();
  h.poll_at(1'500);  // all of it held off
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c);
  EXPECT_EQ(h.node->announces().schedule().tick_holdoff_ms(), 200u);
  h.poll_at(2'200);  // 200 held off, 500 count
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), c + 1);
  EXPECT_EQ(h.node->announces().schedule().tick_holdoff_ms(), 0u);
}

TEST_F(Schedule, BootBurstGoesThroughTheRotationOneTickAtATime) {
  // The page node (on from the start), the probe and a manager, stored and
  // found again at the next boot; their own bursts went with the old node.
  ASSERT_TRUE(h.node->settings().page_node_enabled);
  ASSERT_TRUE(h.node->set_probe_enabled(true));
  std::array<std::uint8_t, 16> k{};
  k.fill(0x42);
  ASSERT_TRUE(add_manager(*h.node, h.radios(), k));
  ASSERT_TRUE(h.boot(0));
  ASSERT_TRUE(h.node->settings().probe_enabled);
  ASSERT_EQ(h.node->announces().schedule().burst_left(), 0);
  h.radio.sent.clear();
  h.logs.clear();
  change_policy(*h.node, [&](RelayPolicy& p) { p.boot_spread_ms = 1000; });
  h.node->schedule_boot_announce();
  const std::uint64_t at = *h.node->announces().schedule().boot_burst_at();
  h.poll_at(0);
  if (at > 0) {
    EXPECT_TRUE(kinds().empty());
  }

  std::uint64_t t = at;
  for (int i = 0; i < 8; ++i, t += 500) h.poll_at(t);
  EXPECT_TRUE(h.logs.has("[qvs] announcing after boot"));
  EXPECT_TRUE(h.logs.has("[qvs] announce burst queued (5 destinations)"));
  EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 2, 4, 5}));
  EXPECT_EQ(h.node->announces().schedule().burst_left(), 0);
  EXPECT_EQ(h.node->announces().schedule().cursor(), h.node->identity().hash()[11]);
  EXPECT_FALSE(h.node->announces().schedule().boot_burst_at().has_value());
}

TEST_F(Schedule, ChannelChangeBurst) {
  h.poll_at(0);
  // A retune announces on the new channel 2 s on.
  h.host(orvane_tarvik_proto::CMD_LORA_FREQ, {0x33, 0xC1, 0x34, 0xE0});  // 868.3 MHz
  ASSERT_EQ(h.node->announces().schedule().channel_burst_at(), std::optional<std::uint64_t>(2'000));
  h.poll_at(1'999);
  EXPECT_FALSE(h.logs.has("[qvs] the channel changed: announcing on it"));
  h.poll_at(2'000);
  EXPECT_TRUE(h.logs.has("[qvs] the channel changed: announcing on it"));
  EXPECT_TRUE(h.logs.has("[qvs] announce burst queued (3 destinations)"));
  EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());
  for (std::uint64_t t = 2'500; t <= 4'000; t += 500) h.poll_at(t);
  EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 2}));
}

TEST_F(Schedule, OneAnnounceAPassHoweverManyTicks) {
  h.poll_at(0);
  interval(2);
  h.node->announce_now();
  h.poll_at(60'000);  // 120 ticks, many intervals, a burst pending
  EXPECT_EQ(kinds().size(), 1u);
  EXPECT_EQ(h.node->announces().schedule().burst_left(), 2);
}

TEST_F(Schedule, DeliveryModeRotatesEveryFourthIntervalAnnounce) {
  h.poll_at(0);
  interval(1);
  change_policy(*h.node, [&](RelayPolicy& p) {
    p.announce_mode = AnnounceMode::Delivery;
    p.rotate_every = 4;
  });
  // The longest waiting kind other than delivery: veldergrid.node, last
  // announced at 1 ms, before orvane.node at 5 ms.
  announce_at(1, {DestKind::Velder});
  announce_at(5, {DestKind::Node});
  const std::size_t mark = kinds().size();
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) {
    t += 500;
    h.poll_at(t);
  }
  // The 4th and 8th went to the longest-unannounced of the others.
  EXPECT_EQ(kinds_since(mark), (std::vector<int>{1, 1, 1, 2, 1, 1, 1, 0}));
  EXPECT_EQ(h.node->announces().schedule().interval_announces(), 8u);
}

TEST_F(Schedule, ADestinationWaitingFourHoursTakesTheNextAnnounce) {
  h.poll_at(14'400'000);
  // orvane.node and the delivery destination were just announced; the
  // page node never was.
  announce_at(14'400'000, {DestKind::Node, DestKind::Delivery});
  const std::size_t mark = kinds().size();
  interval(1);
  change_policy(*h.node, [&](RelayPolicy& p) { p.rotate_every = std::nullopt; });
  h.poll_at(14'400'500);
  EXPECT_EQ(kinds_since(mark), std::vector<int>{2});
  h.poll_at(14'401'000);
  EXPECT_EQ(kinds_since(mark), (std::vector<int>{2, 1}));
}

TEST_F(Schedule, RotateModeTakesTheNextDestinationEachTime) {
  h.poll_at(0);
  interval(1);
  change_policy(*h.node, [&](RelayPolicy& p) { p.announce_mode = AnnounceMode::Rotate; });
  // The rotation starts at its first place, then wraps round from the last.
  ASSERT_EQ(h.node->announces().schedule().cursor(), 0u);
  for (std::uint64_t t = 500; t <= 2'500; t += 500) h.poll_at(t);
  EXPECT_EQ(kinds(), (std::vector<int>{0, 1, 2, 0, 1}));
}

}  // namespace
