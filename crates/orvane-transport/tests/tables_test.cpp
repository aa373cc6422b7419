/*
 * Drives each table with one-byte-patterned keys and hand-picked times, then pins down which slot
 * an entry lands in and which one gives way when the table is full. Time is always an argument, so
 * no clock is read and edges such as 119 against 120 seconds are exact. Each test builds its own
 * table, and the checks depend on the order of the calls before them, since insertion order
 * decides slot indices. For the slot tables, occupied_slots recounts by walking and is compared
 * with the running count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvane_transport/announce_table.hpp"
#include "orvane_transport/hash_ring.hpp"
#include "orvane_transport/reverse_table.hpp"
#include "orvane_transport/transport_link_table.hpp"

namespace orvane_transport {
namespace {

// Different bytes give different hashes, so a test can name an entry by one small number.
Hash16 h(std::uint8_t b) {
  Hash16 x{};
  x.fill(b);
  return x;
}

// Counts from the slots themselves rather than from the increments in insert and release, so a
// count that has drifted from the contents shows up.
template <class Table>
std::uint64_t occupied_slots(const Table& t) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < Table::kCapacity; ++i) n += t.occupied(i) ? 1 : 0;
  return n;
}

// ---- HashRing ----

TEST(HashRing, FillsInOrderThenOverwritesOldest) {
  HashRing ring;
  // The cursor stays at 0 while the ring grows; only overwrites move it.
  for (std::uint64_t k = 0; k < 256; ++k) ring.seen_or_insert(1000 + k, 10);
  EXPECT_EQ(ring.len(), 256u);
  EXPECT_EQ(ring.cursor(), 0u);
  ring.seen_or_insert(5000, 11);
  EXPECT_EQ(ring.len(), 256u);
  EXPECT_EQ(ring.cursor(), 1u);
  EXPECT_EQ(ring.key_at(0), 5000u);
  EXPECT_FALSE(ring.stamp_of(1000));
  EXPECT_TRUE(ring.stamp_of(1001));
  // The cursor wraps after a whole lap.
  for (std::uint64_t k = 1; k < 256; ++k) ring.seen_or_insert(9000 + k, 12);
  // The 255 unseen keys filled slots 1 to 255, and (255 + 1) % 256 is 0. A key already held would
  // not have moved the cursor.
  EXPECT_EQ(ring.cursor(), 0u);
  EXPECT_EQ(ring.key_at(0), 5000u);
  ring.seen_or_insert(7, 13);
  EXPECT_EQ(ring.key_at(0), 7u);
}

TEST(HashRing, RestampTimeline) {
  struct Step {
    std::uint32_t now_s;
    bool duplicate_before;  // what the filter sees at now_s
    std::uint32_t stamp_after;
  };
  // A key seen at 1,000, again at 1,119 keeps its stamp; at 1,120 it is
  // restamped, and it is fresh again after that.
  const Step steps[] = {
      {1000, false, 1000}, {1119, true, 1000}, {1120, false, 1120}, {1239, true, 1120}, {1500, false, 1500},
  };
  HashRing ring;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now_s);
    // Ask before inserting: the insert stores or refreshes the stamp, after which the key would
    // count as a duplicate at every step.
    EXPECT_EQ(ring.is_duplicate(42, s.now_s), s.duplicate_before);
    ring.seen_or_insert(42, s.now_s);
    EXPECT_EQ(ring.stamp_of(42), s.stamp_after);
    EXPECT_EQ(ring.len(), 1u);
  }
}

TEST(HashRing, ClockEarlierThanStampCountsAsNoAge) {
  HashRing ring;
  ring.seen_or_insert(1, 500);
  // Unsigned 100 - 500 would wrap to a huge age and let the packet through as new; age gives 0
  // instead, which also keeps the stamp at 500 below.
  EXPECT_TRUE(ring.is_duplicate(1, 100));
  ring.seen_or_insert(1, 100);
  EXPECT_EQ(ring.stamp_of(1), 500u);
  EXPECT_FALSE(ring.is_duplicate(2, 500));
}

TEST(HashRing, SmallCapacity) {
  BasicHashRing<3> ring;
  // Keys 1 to 3 fill the slots, then 4 replaces 1 and 5 replaces 2, leaving the cursor on key 3,
  // now the oldest.
  for (std::uint64_t k : {1, 2, 3, 4, 5}) ring.seen_or_insert(k, 0);
  EXPECT_EQ(ring.key_at(0), 4u);
  EXPECT_EQ(ring.key_at(1), 5u);
  EXPECT_EQ(ring.key_at(2), 3u);
  EXPECT_EQ(ring.cursor(), 2u);
}

// ---- AnnounceTable ----

AnnounceEntry entry(std::uint8_t dest, std::uint8_t retries = 0, bool news = true, std::uint8_t hops = 1,
                    std::uint64_t queued_at = 0, bool answer = false) {
  // The parameters are the fields that the eviction cases vary; the defaults make a plain,
  // non-answer entry.
  AnnounceEntry e;
  e.dest = h(dest);
  e.retries = retries;
  e.news = news;
  e.hops = hops;
  e.queued_at = queued_at;
  e.answer = answer;
  e.len = 40;
  return e;
}

TEST(AnnounceTable, InsertReplaceAndFull) {
  AnnounceTable t;
  EXPECT_EQ(t.count(), 0u);
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_TRUE(t.insert(entry(i)));
  EXPECT_EQ(t.count(), 8u);
  EXPECT_FALSE(t.insert(entry(100)));
  EXPECT_FALSE(t.find(h(100)));
  // Re-inserting a queued destination in a full table replaces it.
  auto again = entry(5, 0, false, 9);
  EXPECT_TRUE(t.insert(again));
  EXPECT_EQ(t.count(), 8u);
  // Destination i went into slot i during the fill, so index 5 is the replaced entry.
  EXPECT_EQ(t.slot(5).hops, 9);
  EXPECT_EQ(occupied_slots(t), t.count());
}

TEST(AnnounceTable, RemoveAndLowestFreeSlot) {
  AnnounceTable t;
  for (std::uint8_t i = 0; i < 4; ++i) t.insert(entry(i));
  t.remove(h(1));
  t.remove(h(1));  // no match: nothing changes
  t.remove(h(77));
  EXPECT_EQ(t.count(), 3u);
  EXPECT_TRUE(t.slot(1).is_free());
  t.insert(entry(50));
  EXPECT_EQ(t.slot(1).dest, h(50));
  // The second release must do nothing: the count goes from 4 to 3 once, not to 2.
  t.release(1);
  t.release(1);
  EXPECT_EQ(t.count(), 3u);
  EXPECT_EQ(occupied_slots(t), t.count());
}

TEST(AnnounceTable, AnEntryHandedInWithTheFreeMarkerStillCounts) {
  AnnounceTable t;
  auto e = entry(1);
  // Stored as it stands, this marker would make the slot look free although the insert had counted
  // it.
  e.unknown = AnnounceEntry::kFree;
  EXPECT_TRUE(t.insert(e));
  EXPECT_TRUE(t.occupied(0));
  EXPECT_EQ(occupied_slots(t), t.count());
}

TEST(AnnounceTable, InsertAnswerEvictionOrder) {
  struct Case {
    const char* what;
    std::vector<AnnounceEntry> fill;  // 8 entries
    std::uint8_t evicted;             // 0 = refused
  };
  // The padding has retries, no news, 9 hops and a late time, so only its answer flag keeps it
  // from being chosen. Destinations from 200 up stay clear of 1, 2 and 99.
  auto fill_with = [](std::vector<AnnounceEntry> head) {
    // Pad with answers, which are never evicted.
    std::uint8_t d = 200;
    while (head.size() < 8) head.push_back(entry(d++, 1, false, 9, 999, true));
    return head;
  };
  // In the first three cases the survivor looks like the better victim by every later rule, so
  // rules applied in the wrong order would evict 2 instead of 1.
  const Case cases[] = {
      {"retries beats news, hops and time", fill_with({entry(1, 1, true, 1, 0), entry(2, 0, false, 9, 999)}),
       1},
      {"without retries, no news goes first",
       fill_with({entry(1, 0, false, 1, 0), entry(2, 0, true, 9, 999)}), 1},
      {"then the farther one", fill_with({entry(1, 0, true, 3, 0), entry(2, 0, true, 2, 999)}), 1},
      {"then the one queued later", fill_with({entry(1, 0, true, 2, 500), entry(2, 0, true, 2, 400)}), 1},
      {"equal entries: the later slot", fill_with({entry(1, 0, true, 2, 500), entry(2, 0, true, 2, 500)}), 2},
      {"all answers: refused", fill_with({}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AnnounceTable t;
    for (const auto& e : c.fill) ASSERT_TRUE(t.insert(e));
    ASSERT_EQ(t.count(), 8u);
    const auto r = t.insert_answer(entry(99, 1, false, 1, 0, true));
    if (c.evicted == 0) {
      EXPECT_EQ(r.kind, EvictingInsert::Kind::Refused);
      EXPECT_FALSE(t.find(h(99)));
      // A refusal must leave all eight entries in their slots, not just keep the count.
      for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.slot(i).dest, c.fill[i].dest);
    } else {
      EXPECT_EQ(r.kind, EvictingInsert::Kind::Evicted);
      EXPECT_EQ(r.evicted, h(c.evicted));
      EXPECT_FALSE(t.find(h(c.evicted)));
      ASSERT_TRUE(t.find(h(99)));
      EXPECT_TRUE(t.slot(*t.find(h(99))).answer);
    }
    EXPECT_EQ(t.count(), 8u);
    EXPECT_EQ(occupied_slots(t), t.count());
  }
}

TEST(AnnounceTable, InsertAnswerUsesFreeOrSameSlotFirst) {
  AnnounceTable t;
  t.insert(entry(1));
  // Inserted covers both a free slot and a replacement in place; Evicted is kept for losing
  // another destination.
  EXPECT_EQ(t.insert_answer(entry(2, 1, false, 1, 0, true)).kind, EvictingInsert::Kind::Inserted);
  EXPECT_EQ(t.count(), 2u);
  for (std::uint8_t i = 3; i < 9; ++i) t.insert(entry(i));
  // Full, but the answer's destination is queued: it replaces that entry.
  EXPECT_EQ(t.insert_answer(entry(4, 1, false, 1, 0, true)).kind, EvictingInsert::Kind::Inserted);
  EXPECT_TRUE(t.slot(*t.find(h(4))).answer);
  EXPECT_EQ(t.count(), 8u);
}

// ---- ReverseTable ----

TEST(ReverseTable, InsertOverwriteAndOldestEviction) {
  BasicReverseTable<4> t;
  t.insert(h(1), 0, 1, 300);
  t.insert(h(2), 0, 1, 100);
  t.insert(h(3), 0, 1, 100);
  t.insert(h(4), 0, 1, 200);
  EXPECT_EQ(t.count(), 4u);
  // Same hash: in place.
  t.insert(h(4), 2, 3, 250);
  EXPECT_EQ(t.count(), 4u);
  EXPECT_EQ(t.slot(3).rx_iface, 2);
  EXPECT_EQ(t.slot(3).time, 250u);
  // Full: the two oldest share a time; the lower index goes.
  t.insert(h(5), 0, 0, 400);
  EXPECT_EQ(t.slot(1).packet_hash, h(5));
  EXPECT_EQ(t.slot(1).used, 1u);
  EXPECT_TRUE(t.find(h(3)));
  t.insert(h(6), 0, 0, 400);
  EXPECT_EQ(t.slot(2).packet_hash, h(6));
  EXPECT_EQ(t.count(), 4u);
  EXPECT_EQ(occupied_slots(t), t.count());
}

TEST(ReverseTable, ReleaseAndExpiry) {
  ReverseTable t;
  t.insert(h(1), 0, 1, 0);
  t.insert(h(2), 0, 1, 1);
  t.insert(h(3), 0, 1, 2'000'000);  // "in the future" for the checks below
  // The ages are 480,000, 479,999 and 0, all below the limit. One millisecond later only the first
  // reaches it, as the limit itself counts as expired. The future entry would wrap to a huge age
  // without the clamp to 0.
  EXPECT_EQ(t.expire(480'000, 480'001), 0u);
  EXPECT_EQ(t.expire(480'001, 480'001), 1u);
  EXPECT_FALSE(t.find(h(1)));
  EXPECT_TRUE(t.find(h(2)));
  EXPECT_EQ(t.count(), 2u);
  t.release(*t.find(h(2)));
  t.release(0);  // already free
  EXPECT_EQ(t.count(), 1u);
  // A freed slot is the first one reused.
  t.insert(h(9), 0, 0, 5);
  EXPECT_EQ(t.slot(0).packet_hash, h(9));
  EXPECT_EQ(occupied_slots(t), t.count());
}

// ---- TransportLinkTable ----

TransportLinkEntry link(std::uint8_t id, std::uint64_t last_used) {
  TransportLinkEntry e;
  e.link_id = h(id);
  e.last_used_ms = last_used;
  // The destination differs from the link id, so a lookup that mixed up the two fields would fail.
  e.destination = h(static_cast<std::uint8_t>(id + 100));
  return e;
}

TEST(TransportLinkTable, GetInsertAndLeastRecentlyUsedEviction) {
  BasicTransportLinkTable<3> t;
  EXPECT_EQ(t.get(h(1)), nullptr);
  t.insert(link(1, 50));
  t.insert(link(2, 10));
  t.insert(link(3, 10));
  EXPECT_EQ(t.count(), 3u);
  ASSERT_NE(t.get(h(2)), nullptr);
  EXPECT_EQ(t.get(h(2))->destination, h(102));

  // Present id in a full table: overwritten in place.
  auto again = link(1, 60);
  // Insert copies the whole entry, so the proven state comes from the caller and is not kept from
  // the old slot.
  again.validated = 1;
  t.insert(again);
  EXPECT_EQ(t.count(), 3u);
  EXPECT_EQ(t.get(h(1))->validated, 1);
  EXPECT_EQ(t.get(h(1))->last_used_ms, 60u);

  // Full: the least recently used, lower index on a tie.
  t.insert(link(4, 70));
  EXPECT_EQ(t.get(h(2)), nullptr);
  EXPECT_NE(t.get(h(3)), nullptr);
  EXPECT_EQ(t.slot(1).link_id, h(4));

  // Link 3 had the lowest time, 10, and would have been next to go. The touch leaves times of 60,
  // 70 and 999, so link 1 is evicted instead.
  t.note_used(h(3), 999);
  t.insert(link(5, 80));
  EXPECT_EQ(t.get(h(1)), nullptr);
  EXPECT_EQ(t.count(), 3u);
  EXPECT_EQ(occupied_slots(t), t.count());
}

TEST(TransportLinkTable, ReleaseAndFreeMarker) {
  TransportLinkTable t;
  t.insert(link(1, 0));
  t.insert(link(2, 0));
  t.release(*t.find(h(1)));
  // Slot 0 was link 1's and is already free, so the count must stay at 1.
  t.release(0);
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(t.get(h(1)), nullptr);
  EXPECT_EQ(t.slot(0).validated, TransportLinkEntry::kFree);
  // An entry handed in with the free marker is stored as unproven.
  auto e = link(3, 0);
  e.validated = TransportLinkEntry::kFree;
  // The entry reuses slot 0 and raises the count to 2. If the marker stayed, find would skip the
  // slot and the recount would give 1.
  t.insert(e);
  ASSERT_NE(t.get(h(3)), nullptr);
  EXPECT_EQ(t.get(h(3))->validated, 0);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(occupied_slots(t), t.count());
}

}  // namespace
}  // namespace orvane_transport
