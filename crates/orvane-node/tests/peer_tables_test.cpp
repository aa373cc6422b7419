/*
 * Drives three fixed-size peer tables through their public calls with made-up hashes and explicit
 * times, then reads the slots back by index. Each test starts from an empty table, so a slot's
 * index follows the order of insertion, and the checks on replacement rely on that.
 */
#include <gtest/gtest.h>

#include <memory>

#include "orvane_node/peer_tables.hpp"

using namespace orvane_node;

namespace {

// The tail overwrites the last byte, so hash_of(1, 0) equals hash_of(1), while hash_of(1, 5) is a
// different key sharing the first fifteen bytes. Loops use the tail to make distinct peers.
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
  IdentityTable t;
  EXPECT_EQ(t.bind(hash_of(1), hash_of(9), key_of(1), 100, false), IdentityBinding::Added);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.bind(hash_of(1), hash_of(9), key_of(1), 200, true), IdentityBinding::Refreshed);
  EXPECT_EQ(t.slots()[0].last_seen_ms, 200u);
  EXPECT_EQ(t.slots()[0].state, 1);
  // A refused bind must leave the entry untouched: the time stays 200, not 300, and the first key
  // stays bound.
  EXPECT_EQ(t.bind(hash_of(1), hash_of(8), key_of(2), 300, false), IdentityBinding::Conflict);
  EXPECT_EQ(t.slots()[0].public_key, key_of(1));
  EXPECT_EQ(t.slots()[0].last_seen_ms, 200u);
  EXPECT_EQ(t.count(), 1u);

  const IdentityEntry* e = t.find(hash_of(1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->identity_hash, hash_of(9));
  EXPECT_EQ(t.find(hash_of(2)), nullptr);
}

TEST(IdentityTable, FullTableGivesUpUnprotectedBeforeOlder) {
  struct Case {
    const char* name;
    std::size_t odd_one;     // the entry that differs from the rest
    std::uint64_t odd_seen;  // when it was last seen
    bool odd_protected;
    bool others_protected;
    std::size_t want_replaced;
  };
  const Case cases[] = {
      // The only unprotected entry goes even though it is the newest.
      {"unprotected newest", 50, 9000, false, true, 50},
      {"oldest among protected", 10, 0, true, true, 10},
      {"oldest among unprotected", 10, 0, false, false, 10},
      {"a tie goes to the first", 10, 100, false, false, 0},
      {"protected oldest stays", 10, 0, true, false, 0},
  };
  for (const Case& c : cases) {
    auto t = std::make_unique<IdentityTable>();
    for (std::size_t i = 0; i < IdentityTable::kCapacity; ++i) {
      const bool odd = i == c.odd_one;
      t->bind(hash_of(1, static_cast<std::uint8_t>(i)), hash_of(2), key_of(1), odd ? c.odd_seen : 100 + i,
              odd ? c.odd_protected : c.others_protected);
    }
    ASSERT_EQ(t->count(), IdentityTable::kCapacity) << c.name;
    EXPECT_EQ(t->bind(hash_of(3), hash_of(4), key_of(3), 10'000, false), IdentityBinding::Added) << c.name;
    EXPECT_EQ(t->count(), IdentityTable::kCapacity) << c.name;
    EXPECT_EQ(t->slots()[c.want_replaced].destination_hash, hash_of(3)) << c.name;
    EXPECT_EQ(t->find(hash_of(1, static_cast<std::uint8_t>(c.want_replaced))), nullptr) << c.name;
  }
}

TEST(NeighbourTable, SmoothsTheSnr) {
  struct Case {
    std::int16_t stored;
    std::int16_t heard;
    std::int16_t want;
  };
  // The wanted values fit (7 × stored + heard) / 8, cut towards zero: (280 + 8) / 8 = 36, and -83
  // / 8 gives -10. A stored 0 counts as no reading yet, so 12 is taken whole.
  const Case cases[] = {{40, 8, 36}, {-9, -20, -10}, {0, 12, 12}, {12, 12, 12}, {-1, 0, 0}};
  for (const Case& c : cases) {
    NeighbourTable t;
    t.note(hash_of(1), c.stored, 10);
    t.note(hash_of(1), c.heard, 20);
    EXPECT_EQ(t.slots()[0].snr, c.want) << c.stored << " " << c.heard;
    EXPECT_EQ(t.slots()[0].last_heard_ms, 20u);
    EXPECT_EQ(t.count(), 1u);
  }
}

TEST(NeighbourTable, FullTableGivesUpTheLongestUnheard) {
  NeighbourTable t;
  for (std::size_t i = 0; i < NeighbourTable::kCapacity; ++i) {
    t.note(hash_of(1, static_cast<std::uint8_t>(i)), 10, i == 33 ? 0 : 100 + i);
  }
  t.note(hash_of(2), 10, 1000);
  EXPECT_EQ(t.count(), NeighbourTable::kCapacity);
  EXPECT_EQ(t.slots()[33].identity_hash, hash_of(2));
}

TEST(NeighbourTable, WeakestIgnoresSilentEntries) {
  NeighbourTable t;
  EXPECT_FALSE(t.weakest_snr().has_value());
  t.note(hash_of(1), 60, 1);
  t.note(hash_of(2), 30, 1);
  t.note(hash_of(3), 0, 1);  // never heard with a signal
  EXPECT_EQ(t.weakest_snr(), 30);
}

TEST(SignalTable, ReplacesTheSameNodeThenAFreeEntryThenTheOldest) {
  SignalTable t;
  t.note(hash_of(1), -200, 8, 10);
  t.note(hash_of(1), -180, 4, 20);
  EXPECT_EQ(t.slots()[0].rssi, -180);
  // The latest reading replaces the old one outright; smoothing as in NeighbourTable would not
  // give 4.
  EXPECT_EQ(t.slots()[0].snr, 4);
  EXPECT_EQ(t.slots()[0].seen_ms, 20u);
  EXPECT_EQ(t.slots()[1].used, 0u);
  for (std::uint8_t i = 1; i < SignalTable::kCapacity; ++i) t.note(hash_of(2, i), -100, 0, 100 + i);
  // Slot 0, last seen at 20, is the oldest here. Refilled at 500 it becomes the newest, which
  // leaves slot 1, seen at 101, as the next to go.
  t.note(hash_of(3), -90, 1, 500);
  EXPECT_EQ(t.slots()[0].identity_hash, hash_of(3));
  t.note(hash_of(4), -90, 1, 600);
  EXPECT_EQ(t.slots()[1].identity_hash, hash_of(4));
}

}  // namespace
