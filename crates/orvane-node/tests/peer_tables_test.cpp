#include <gtest/gtest.h>

#include "orvane_node/peer_tables.hpp"

using namespace orvane_node;

namespace {

Hash16 hash_of(std::uint8_t b, std::uint8_t tail = 0) {
  Hash16 h{};
  h.fill(b);
  h[15] = tail;
  return h;
}

std::array<std::uint8_t, 64> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 64> k{};
  k.fill(b);
  return k;
}

TEST(IdentityTable, BindsRefreshesAndRefusesAnotherKey) {
  std::array<IdentityEntry, kPathCapacity> t{};
  std::uint64_t count = 0;
  EXPECT_EQ(bind_identity(t, count, hash_of(1), hash_of(9), key_of(1), 100, false), IdentityBinding::Added);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bind_identity(t, count, hash_of(1), hash_of(9), key_of(1), 200, true),
            IdentityBinding::Refreshed);
  EXPECT_EQ(t[0].last_seen_ms, 200u);
  EXPECT_EQ(t[0].state, 1);
  EXPECT_EQ(bind_identity(t, count, hash_of(1), hash_of(8), key_of(2), 300, false),
            IdentityBinding::Conflict);
  EXPECT_EQ(t[0].public_key, key_of(1));
  EXPECT_EQ(t[0].last_seen_ms, 200u);
  EXPECT_EQ(count, 1u);

  const IdentityEntry* e = find_identity(t, hash_of(1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->identity_hash, hash_of(9));
  EXPECT_EQ(find_identity(t, hash_of(2)), nullptr);
}

TEST(IdentityTable, FullTableGivesUpUnprotectedBeforeOlder) {
  std::array<IdentityEntry, kPathCapacity> t{};
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // All protected but entry 50, which is the newest of all.
    bind_identity(t, count, hash_of(1, static_cast<std::uint8_t>(i)), hash_of(2), key_of(1),
                  i == 50 ? 9000 : i, i != 50);
  }
  ASSERT_EQ(count, kPathCapacity);
  EXPECT_EQ(bind_identity(t, count, hash_of(3), hash_of(4), key_of(3), 10'000, false),
            IdentityBinding::Added);
  EXPECT_EQ(count, kPathCapacity);
  EXPECT_EQ(t[50].destination_hash, hash_of(3));

  // Among equals the older goes, the first one on a tie.
  for (auto& e : t) e.state = 1;
  t[10].last_seen_ms = 0;
  t[0].last_seen_ms = 0;
  bind_identity(t, count, hash_of(5), hash_of(4), key_of(3), 10'000, true);
  EXPECT_EQ(t[0].destination_hash, hash_of(5));
  EXPECT_NE(t[10].destination_hash, hash_of(5));
}

TEST(NeighbourTable, SmoothsTheSnr) {
  std::array<NeighbourEntry, kPathCapacity> t{};
  std::uint64_t count = 0;
  struct Case {
    std::int16_t stored;
    std::int16_t heard;
    std::int16_t want;
  };
  const Case cases[] = {{40, 8, 36}, {-9, -20, -10}, {0, 12, 12}, {12, 12, 12}, {-1, 0, 0}};
  for (const Case& c : cases) {
    t = {};
    count = 0;
    note_neighbour(t, count, hash_of(1), c.stored, 10);
    note_neighbour(t, count, hash_of(1), c.heard, 20);
    EXPECT_EQ(t[0].snr, c.want) << c.stored << " " << c.heard;
    EXPECT_EQ(t[0].last_heard_ms, 20u);
    EXPECT_EQ(count, 1u);
  }
}

TEST(NeighbourTable, FullTableGivesUpTheLongestUnheard) {
  std::array<NeighbourEntry, kPathCapacity> t{};
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    note_neighbour(t, count, hash_of(1, static_cast<std::uint8_t>(i)), 10, i == 33 ? 0 : 100 + i);
  }
  note_neighbour(t, count, hash_of(2), 10, 1000);
  EXPECT_EQ(count, kPathCapacity);
  EXPECT_EQ(t[33].identity_hash, hash_of(2));
}

TEST(NeighbourTable, WeakestIgnoresSilentEntries) {
  std::array<NeighbourEntry, 4> t{};
  EXPECT_FALSE(weakest_neighbour_snr(t).has_value());
  t[0] = NeighbourEntry{1, hash_of(1), 1, 60};
  t[1] = NeighbourEntry{1, hash_of(2), 1, 30};
  t[2] = NeighbourEntry{1, hash_of(3), 1, 0};
  t[3] = NeighbourEntry{0, hash_of(4), 1, -50};
  EXPECT_EQ(weakest_neighbour_snr(t), 30);
}

TEST(SignalTable, ReplacesTheSameNodeThenAFreeEntryThenTheOldest) {
  std::array<SignalEntry, 16> t{};
  note_signal(t, hash_of(1), -200, 8, 10);
  note_signal(t, hash_of(1), -180, 4, 20);
  EXPECT_EQ(t[0].rssi, -180);
  EXPECT_EQ(t[0].snr, 4);
  EXPECT_EQ(t[0].seen_ms, 20u);
  EXPECT_EQ(t[1].used, 0u);
  for (std::uint8_t i = 1; i < 16; ++i) note_signal(t, hash_of(2, i), -100, 0, 100 + i);
  note_signal(t, hash_of(3), -90, 1, 500);
  EXPECT_EQ(t[0].identity_hash, hash_of(3));
}

}  // namespace
