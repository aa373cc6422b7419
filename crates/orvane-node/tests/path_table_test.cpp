/*
 * Feeds announces straight into a path table, without a node, and checks which of them insert a
 * path, update it or leave it alone. input() fills in a default announce, a test changes the
 * fields it cares about, and take() hands it over together with the fixture's policy. Repeats are
 * told by the random hash and newer announces by the emission time, while age depends on the clock
 * value passed in, so no test has to wait. Two takeover rules can redirect a path although the
 * announce is still reported as rejected.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane_node/path_table.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"

using namespace orvane_node;
using orvane_node_testsupport::LogCapture;

namespace {

Hash16 hash_of(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

// A random hash whose last five bytes carry the emission time, as an
// announce's does.
std::array<std::uint8_t, 10> random_of(std::uint8_t r, std::uint64_t t) {
  std::array<std::uint8_t, 10> out{};
  out.fill(r);
  // Writes the time big-endian into bytes 5 to 9 and leaves bytes 0 to 4 at r. For t = 1000, which
  // is 0x3E8, byte 8 becomes 0x03 and byte 9 becomes 0xE8.
  for (std::size_t i = 0; i < 5; ++i) out[9 - i] = static_cast<std::uint8_t>(t >> (8 * i));
  return out;
}

// Seven days, the lifetime of a path learned in interface mode 1, which input() uses.
constexpr std::uint64_t kWeekMs = 604'800'000;

class PathTableTest : public ::testing::Test {
 protected:
  // The emission time t is in seconds, now in milliseconds. t is stored twice, in the random hash
  // and in emitted_s, so a test that changes one by hand has to change the other as well.
  PathInput input(std::uint8_t h, std::uint8_t r, std::uint64_t t, std::uint64_t now = 5000) {
    PathInput in;
    in.announce = announce;
    in.destination = dest;
    in.next_hop = dest;
    in.h = h;
    in.random_hash = random_of(r, t);
    in.emitted_s = t;
    in.iface = 0;
    in.iface_mode = 1;
    in.now = now;
    return in;
  }

  // The policy is read at the time of the call, so a test can change it between two announces.
  PathUpdate take(const PathInput& in) { return table->take_announce(in, policy); }
  // Points into the current table: null without a path to dest, and dangling after reset().
  const PathEntry* entry() const { return table->find(dest); }
  // Replaces the table, and with it the noted next-hop signals. Policy and captured logs stay as
  // they are.
  void reset() { table = std::make_unique<PathTable>(); }
  // Fills every slot with destination i (tail byte 0x77), learned at
  // learned(i) and protected where protect(i).
  template <class Learned, class Protect>
  void fill(Learned learned, Protect protect) {
    reset();
    for (std::size_t i = 0; i < kPathCapacity; ++i) {
      // A fresh table hands out its slots in order, so destination i lands in slot i. The eviction
      // test relies on that.
      PathInput in = input(1, 1, 1000, learned(i));
      in.destination = hash_of(static_cast<std::uint8_t>(i));
      // Keeps these destinations apart from hash_of() values, whose sixteen bytes are all equal.
      // Without it a row could match dest and be updated instead of evicted.
      in.destination[15] = 0x77;
      in.protect = protect(i);
      ASSERT_EQ(take(in).verdict, PathVerdict::Inserted);
    }
    ASSERT_EQ(table->count(), kPathCapacity);
  }

  std::unique_ptr<PathTable> table = std::make_unique<PathTable>();
  PathPolicy policy;
  Hash16 dest = hash_of(0xD1);
  std::vector<std::uint8_t> announce = std::vector<std::uint8_t>(170, 0x01);
  LogCapture logs;
};

// A path of equal or shorter length needs an unseen random hash and a later emission time. A
// longer one also gets in with the same time if the known path is unresponsive, or with an older
// time if the path has lapsed and the hash is new. Anything past the hop limit is turned away
// first.
TEST_F(PathTableTest, DecisionMatrix) {
  struct Case {
    const char* name;
    std::uint8_t known_hops;
    bool lapsed;
    bool unresponsive;
    std::uint8_t h;
    std::uint8_t r;  // 1 repeats the known announce's random hash
    std::uint64_t t;
    PathVerdict want;
    std::uint8_t hops_after;
  };
  // The known announce: random byte 1, emitted at 1000.
  const Case cases[] = {
      {"replay, shorter", 3, false, false, 2, 1, 1000, PathVerdict::Rejected, 3},
      {"new, shorter, not newer", 3, false, false, 2, 2, 1000, PathVerdict::Ignored, 3},
      {"new, shorter, newer", 3, false, false, 2, 2, 1001, PathVerdict::Updated, 2},
      {"new, same hops, newer", 3, false, false, 3, 2, 1001, PathVerdict::Updated, 3},
      {"new, longer, newer", 2, false, false, 4, 2, 1001, PathVerdict::Updated, 4},
      {"new, longer, same time", 2, false, false, 4, 2, 1000, PathVerdict::Ignored, 2},
      {"new, longer, same time, unresponsive", 2, false, true, 4, 2, 1000, PathVerdict::Updated, 4},
      {"replay, longer, unresponsive", 2, false, true, 4, 1, 1000, PathVerdict::Updated, 4},
      {"new, longer, older", 2, false, true, 4, 2, 999, PathVerdict::Ignored, 2},
      {"new, longer, lapsed", 2, true, false, 5, 2, 900, PathVerdict::Updated, 5},
      {"replay, longer, lapsed", 2, true, false, 5, 1, 1000, PathVerdict::Rejected, 2},
      {"beyond the hop limit", 2, false, false, 129, 2, 2000, PathVerdict::BeyondHopLimit, 2},
  };
  for (const Case& c : cases) {
    reset();
    ASSERT_EQ(take(input(c.known_hops, 1, 1000, 1000)).verdict, PathVerdict::Inserted) << c.name;
    if (c.unresponsive) table->mark_unresponsive(dest);
    // Read again after the second announce, which works because an update rewrites the entry in
    // its own slot.
    const PathEntry& e = *entry();
    EXPECT_EQ(e.unresponsive, c.unresponsive ? 1 : 0) << c.name;
    // A path lapses when its lifetime is over, not a millisecond later.
    const std::uint64_t now = c.lapsed ? 1000 + kWeekMs : 1000 + kWeekMs - 1;

    const PathUpdate u = take(input(c.h, c.r, c.t, now));
    EXPECT_EQ(u.verdict, c.want) << c.name;
    // A lapsed path still holds its row, so even its replacement is not a new destination.
    EXPECT_FALSE(u.new_destination) << c.name;
    EXPECT_EQ(e.hops, c.hops_after) << c.name;
    EXPECT_EQ(table->count(), 1u) << c.name;
    if (c.want == PathVerdict::Updated) {
      EXPECT_EQ(u.previous_hops, c.known_hops) << c.name;
      EXPECT_EQ(e.unresponsive, 0) << c.name;
      EXPECT_EQ(e.learned_ms, now) << c.name;
      EXPECT_EQ(e.emitted_s, c.t) << c.name;
      EXPECT_EQ(e.random_hash, random_of(c.r, c.t)) << c.name;
      // A repeated random hash is not stored a second time: the count stays at 1 for r = 1 and
      // becomes 2 for a new hash.
      EXPECT_EQ(e.random_count, c.r == 1 ? 1 : 2) << c.name;
    } else {
      // An announce that is turned away must not extend the life of the known path.
      EXPECT_EQ(e.learned_ms, 1000u) << c.name;
    }
  }
}

TEST_F(PathTableTest, LogLines) {
  take(input(3, 1, 1000));
  EXPECT_TRUE(logs.has("[qvs] paths: +dest (now 1 known)"));
  take(input(2, 1, 1000));
  EXPECT_TRUE(logs.has("[qvs] paths: replayed announce rejected"));
  take(input(129, 2, 2000));
  EXPECT_TRUE(logs.has("[qvs] paths: announce beyond hop limit (129 hops)"));
  logs.clear();
  // Ignored and updated announces log nothing.
  take(input(2, 3, 1000));
  // Emitted one second after the known 1000, so this one updates the path. The one before carried
  // the same time and was ignored.
  take(input(2, 4, 1001));
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(PathTableTest, HopLimitIsInclusiveAt128) {
  EXPECT_EQ(take(input(129, 1, 1000)).verdict, PathVerdict::BeyondHopLimit);
  // The limit is checked before anything is stored, so the refused announce leaves no row behind.
  EXPECT_EQ(table->count(), 0u);
  EXPECT_EQ(take(input(128, 1, 1000)).verdict, PathVerdict::Inserted);
  EXPECT_EQ(entry()->hops, 128);
}

TEST_F(PathTableTest, KeepsTheLastFourRandomHashes) {
  for (std::uint8_t i = 1; i <= 5; ++i) {
    const PathUpdate u = take(input(2, i, 1000 + i));
    EXPECT_TRUE(u.changed());
  }
  const PathEntry& e = *entry();
  EXPECT_EQ(e.random_count, 4);
  // Kept oldest first: after five announces r = 1 is gone, index 0 holds r = 2 from 1002 and index
  // 3 holds r = 5 from 1005.
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(e.random_hashes[i], random_of(i + 2, 1002 + i));
  // The oldest one dropped out, so it is fresh again, but not newer.
  EXPECT_EQ(take(input(2, 1, 1001)).verdict, PathVerdict::Ignored);
}

TEST_F(PathTableTest, NewEntryFields) {
  PathInput in = input(3, 7, 4242, 1000);
  in.next_hop = hash_of(0xAB);
  in.iface = 2;
  in.iface_mode = 4;
  in.protect = true;
  const PathUpdate u = take(in);
  EXPECT_TRUE(u.new_destination);
  // The count from before the insert, so the first path reports 0.
  EXPECT_EQ(u.count_before, 0u);
  const PathEntry& e = *entry();
  EXPECT_EQ(e.next_hop, hash_of(0xAB));
  EXPECT_EQ(e.announce_len, 170);
  EXPECT_EQ(e.announce[0], 0x01);
  EXPECT_EQ(e.emitted_s, 4242u);
  EXPECT_EQ(e.iface, 2);
  EXPECT_EQ(e.state, 1);
  // Learned at 1,000 ms on a roaming interface: six hours.
  EXPECT_EQ(e.expires_ms, 21'601'000u);
}

TEST_F(PathTableTest, LifetimeByInterfaceMode) {
  EXPECT_EQ(path_lifetime_ms(3), 86'400'000u);
  EXPECT_EQ(path_lifetime_ms(4), 21'600'000u);
  // Modes without a lifetime of their own fall back to a week, out-of-range values such as 255
  // included.
  for (std::uint8_t m : {0, 1, 2, 5, 6, 7, 255}) EXPECT_EQ(path_lifetime_ms(m), 604'800'000u) << int{m};
}

TEST_F(PathTableTest, AnnounceTooLongToKeepStillMakesThePath) {
  announce.assign(257, 0x02);
  EXPECT_EQ(take(input(1, 1, 1000)).verdict, PathVerdict::Inserted);
  // Length 0 means no announce is kept. An oversized one is left out whole, not cut to fit.
  EXPECT_EQ(entry()->announce_len, 0);
  announce.assign(256, 0x03);
  // A new hash and a later time make this an update. With the old ones it would be rejected as a
  // replay and the length would stay 0.
  EXPECT_EQ(take(input(1, 2, 1001)).verdict, PathVerdict::Updated);
  EXPECT_EQ(entry()->announce_len, 256);
}

TEST_F(PathTableTest, FullTableGivesUpTheLowestRanked) {
  // All protected but one, which is the newest: it goes.
  fill([](std::size_t i) { return i == 100 ? 9999 : i; }, [](std::size_t i) { return i != 100; });
  PathUpdate u = take(input(1, 1, 1000));
  EXPECT_EQ(u.verdict, PathVerdict::Inserted);
  EXPECT_TRUE(u.new_destination);
  // The count is the same before and after, because the new path takes over the slot of the one
  // given up.
  EXPECT_EQ(u.count_before, kPathCapacity);
  EXPECT_EQ(table->count(), kPathCapacity);
  // The protected rows were learned at 0 to 191 and this one at 9999, so protection ranks before
  // age.
  EXPECT_EQ(table->slots()[100].destination_hash, dest);
  EXPECT_TRUE(logs.has("[qvs] paths: +dest (now 192 known)"));

  // All unprotected: the oldest, the first one on a tie.
  fill([](std::size_t i) { return i == 7 || i == 9 ? 5 : 100 + i; }, [](std::size_t) { return false; });
  take(input(1, 1, 1000));
  // Slots 7 and 9 share the learned time 5 while the others start at 100, so the lower index
  // decides.
  EXPECT_EQ(table->slots()[7].destination_hash, dest);
  EXPECT_NE(table->slots()[9].destination_hash, dest);
}

TEST_F(PathTableTest, ExpiryFreesRowsWhoseTimeIsUp) {
  // Learned on a roaming interface (six hours) at 1,000, 999 and 1,001 ms.
  constexpr std::uint64_t kSixHoursMs = 21'600'000;
  for (const std::uint64_t learned : {1'000u, 999u, 1'001u}) {
    PathInput in = input(1, 1, 1000, learned);
    // The low bytes 0xE8, 0xE7 and 0xE9 give three different destinations.
    in.destination = hash_of(static_cast<std::uint8_t>(learned & 0xFF));
    in.iface_mode = 4;
    ASSERT_EQ(take(in).verdict, PathVerdict::Inserted);
  }
  logs.clear();
  // The earliest expiry is 999 + 21,600,000, one millisecond after this call, so nothing is freed
  // and nothing logged.
  table->expire(kSixHoursMs + 998);
  EXPECT_EQ(table->count(), 3u);
  EXPECT_TRUE(logs.texts().empty());
  // A path goes in the very millisecond its time is up. The rows learned at 1,000 and 999 are
  // freed, the one learned at 1,001 has a millisecond left.
  table->expire(kSixHoursMs + 1'000);
  EXPECT_EQ(table->count(), 1u);
  EXPECT_NE(table->find(hash_of(1'001 & 0xFF)), nullptr);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[qvs] paths: 2 expired (now 1 known)"});
  // A freed slot takes the next destination.
  EXPECT_EQ(take(input(1, 1, 1000)).verdict, PathVerdict::Inserted);
  // The row learned at 1,000 went in first and left slot 0 free. The lowest free slot is used
  // first.
  EXPECT_EQ(table->slots()[0].destination_hash, dest);
  EXPECT_EQ(table->count(), 2u);
}

TEST_F(PathTableTest, DropRefreshAndMarkActOnlyOnTheirDestination) {
  const Hash16 other = hash_of(0x0E);
  PathInput in = input(2, 1, 1000, 1000);
  take(in);
  // Same random hash under another destination: hashes are remembered per path, so this is no
  // replay and adds a second row.
  in.destination = other;
  take(in);

  table->mark_unresponsive(dest);
  table->refresh(dest, 9'000, 3);  // accesspoint: one day
  const PathEntry& e = *entry();
  // A refresh restarts the lifetime but leaves the unresponsive mark. An update is what clears it,
  // as shown at the end.
  EXPECT_EQ(e.unresponsive, 1);
  EXPECT_EQ(e.learned_ms, 9'000u);
  EXPECT_EQ(e.expires_ms, 9'000u + 86'400'000);
  const PathEntry& o = *table->find(other);
  EXPECT_EQ(o.unresponsive, 0);
  EXPECT_EQ(o.learned_ms, 1'000u);

  // Unknown destinations change nothing.
  table->mark_unresponsive(hash_of(0x55));
  table->refresh(hash_of(0x55), 9'000, 1);
  EXPECT_FALSE(table->drop(hash_of(0x55)));
  EXPECT_EQ(table->count(), 2u);

  EXPECT_TRUE(table->drop(dest));
  EXPECT_EQ(entry(), nullptr);
  EXPECT_EQ(table->count(), 1u);
  EXPECT_FALSE(table->drop(dest));
  EXPECT_EQ(table->count(), 1u);
  // An update clears the mark.
  table->mark_unresponsive(other);
  in.random_hash = random_of(2, 1001);
  in.emitted_s = 1001;
  EXPECT_EQ(take(in).verdict, PathVerdict::Updated);
  EXPECT_EQ(table->find(other)->unresponsive, 0);
}

TEST_F(PathTableTest, BetterHeardNextHopTakesTheReplayedPathOver) {
  // Signals count in quarter decibels, so 12 stands for 3 dB.
  policy.next_hop_margin = 12;  // 3 dB
  struct Case {
    std::int16_t snr;
    bool takes;
  };
  // The known next hop was heard at 20. A signal of 31 is 11 better and falls short, 32 is exactly
  // 12 better and is enough.
  for (const Case c : {Case{31, false}, Case{32, true}}) {
    reset();
    PathInput first = input(2, 1, 1000);
    first.next_hop = hash_of(0xA1);
    first.snr = 20;
    take(first);
    logs.clear();
    PathInput replay = input(2, 1, 1000, 6000);
    replay.next_hop = hash_of(0xB2);
    replay.snr = c.snr;
    replay.iface = 1;
    // The verdict stays Rejected even when the next hop changes, so a caller cannot learn of a
    // takeover from it.
    EXPECT_EQ(take(replay).verdict, PathVerdict::Rejected);
    const PathEntry& e = *entry();
    EXPECT_EQ(e.next_hop, c.takes ? hash_of(0xB2) : hash_of(0xA1)) << c.snr;
    EXPECT_EQ(e.iface, c.takes ? 1 : 0) << c.snr;
    EXPECT_EQ(logs.has("[qvs] paths: d1d1d1d1 now via b2b2b2b2, heard 3 dB better"), c.takes) << c.snr;
    // A takeover leaves the age, the lifetime and the stored announce alone.
    EXPECT_EQ(e.learned_ms, 5000u);
    EXPECT_EQ(e.expires_ms, 5000u + kWeekMs);
    EXPECT_EQ(e.announce_len, 170);
  }

  // Without a signal of the known next hop there is nothing to compare.
  reset();
  // With no margin set, the table does not note the first next hop's signal. The margin returns
  // before the replay, so the missing signal is all that prevents the takeover.
  policy.next_hop_margin.reset();
  PathInput first = input(2, 1, 1000);
  first.next_hop = hash_of(0xA1);
  take(first);
  policy.next_hop_margin = 12;
  PathInput replay = input(2, 1, 1000, 6000);
  replay.next_hop = hash_of(0xB2);
  replay.snr = 100;
  take(replay);
  EXPECT_EQ(entry()->next_hop, hash_of(0xA1));
}

TEST_F(PathTableTest, NextHopSignalsAreKeptOnlyWithAMargin) {
  // A reference into the current table, so this test must not call reset().
  const auto& signals = table->next_hop_signals();
  PathInput in = input(2, 1, 1000);
  in.next_hop = hash_of(0xA1);
  in.snr = 17;
  take(in);
  EXPECT_EQ(signals.snr_of(hash_of(0xA1)), std::nullopt);

  policy.next_hop_margin = 4;
  // A new hash and time turn the same input into an ordinary update, and this time its signal is
  // noted.
  in.random_hash = random_of(2, 1001);
  in.emitted_s = 1001;
  take(in);
  EXPECT_EQ(signals.slots()[0].hop, hash_of(0xA1));
  EXPECT_EQ(signals.slots()[0].snr, 17);
  EXPECT_EQ(signals.slots()[0].stamp_ms, 5000u);

  // Host frames bring no signal.
  in.from_host = true;
  in.next_hop = hash_of(0xA2);
  take(in);
  // A stamp of 0 marks a free entry, so nothing was written for the second hop.
  EXPECT_EQ(signals.slots()[1].stamp_ms, 0u);
  EXPECT_EQ(signals.snr_of(hash_of(0xA2)), std::nullopt);
}

// Checks which entry a new signal goes to, using stamps chosen so that one entry is clearly the
// oldest at each step.
TEST(NextHopSignals, SameHopThenAFreeEntryThenTheOldest) {
  NextHopSignals s;
  s.note(hash_of(0x10), 8, 0);  // a stamp of 0 would mark it free
  EXPECT_EQ(s.slots()[0].stamp_ms, 1u);
  s.note(hash_of(0x10), -4, 50);
  EXPECT_EQ(s.snr_of(hash_of(0x10)), -4);
  // The second note for the same hop overwrote entry 0 and left the next one free.
  EXPECT_EQ(s.slots()[1].stamp_ms, 0u);
  // Fills the remaining entries with stamps from 101 up, which leaves entry 0 with its 50 as the
  // oldest.
  for (std::uint8_t i = 1; i < NextHopSignals::kCapacity; ++i) s.note(hash_of(0x10 + i), 0, 100 + i);
  s.note(hash_of(0xA3), 5, 500);
  EXPECT_EQ(s.slots()[0].hop, hash_of(0xA3));
  EXPECT_EQ(s.snr_of(hash_of(0x10)), std::nullopt);
  s.note(hash_of(0xA4), 6, 600);
  // Entry 0 now carries 500, so entry 1 with 101 is the oldest and goes next.
  EXPECT_EQ(s.slots()[1].hop, hash_of(0xA4));
}

TEST_F(PathTableTest, ShorterPathResponseTakesTheReplayedPathOver) {
  // The fewest hops a path response must save to take over. From 5 hops, 3 is enough and 4 is not.
  policy.path_response_shorter = 2;
  for (const std::uint8_t h : {std::uint8_t{3}, std::uint8_t{4}}) {
    reset();
    PathInput first = input(5, 1, 1000);
    first.next_hop = hash_of(0xA1);
    take(first);
    logs.clear();
    PathInput replay = input(h, 1, 1000);
    replay.context = 0x0B;
    replay.next_hop = hash_of(0xB2);
    // It repeats the known random hash, so the verdict is that of a replay whether or not the path
    // moves.
    EXPECT_EQ(take(replay).verdict, PathVerdict::Rejected);
    const bool takes = h == 3;
    EXPECT_EQ(entry()->hops, takes ? 3 : 5) << int{h};
    EXPECT_EQ(entry()->next_hop, takes ? hash_of(0xB2) : hash_of(0xA1)) << int{h};
    EXPECT_EQ(logs.has("[qvs] paths: d1d1d1d1 now via b2b2b2b2, a path response 2 hops shorter"), takes);
  }

  // Not a path response, or from the host: no takeover.
  for (const bool host : {false, true}) {
    reset();
    take(input(5, 1, 1000));
    PathInput replay = input(3, 1, 1000);
    // Each pass fails one condition: the first lacks the path response context, the second has it
    // but comes from the host. Three hops would otherwise be short enough.
    replay.context = host ? 0x0B : 0;
    replay.from_host = host;
    replay.next_hop = hash_of(0xB2);
    take(replay);
    EXPECT_EQ(entry()->hops, 5);
  }
}

}  // namespace
