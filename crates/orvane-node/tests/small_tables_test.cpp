/*
 * Checks the node's small fixed-size tables directly, with no radio, store or clock. Sent messages
 * are tracked in slots and found again by the first 16 bytes of a transmission's hash, until their
 * slot is released. Routes fill their slots in order and are refused once the table is full. The
 * rebroadcast order keeps a running SNR average for each interface and turns each new reading into
 * a factor around 500.
 */
#include <gtest/gtest.h>

#include "orvane_node/tables.hpp"

using namespace orvane_node;

namespace {

Hash32 hash32_of(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  h[31] = 0;  // only the first 16 bytes name a transmission
  return h;
}

Hash16 head_of(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

// State 0 marks the message as in use, since track refuses a free one. The count is given apart
// from the list so that a test can make them disagree; the list must fit earlier_hashes, as the
// index is not checked.
SentMessage message(std::uint8_t latest, std::initializer_list<std::uint8_t> earlier, std::uint8_t count) {
  SentMessage m;
  m.state = 0;
  m.packet_hash = hash32_of(latest);
  std::size_t i = 0;
  for (std::uint8_t e : earlier) m.earlier_hashes[i++] = hash32_of(e);
  m.earlier_count = count;
  return m;
}

TEST(SentMessages, AProofNamesTheLatestOrACountedEarlierTransmission) {
  SentMessages s;
  ASSERT_TRUE(s.track(message(0x10, {0x11, 0x12, 0x13}, 2)));
  // Held at four, the count covers 0x10, 0x21 and two hashes left at zero, which is why a proof of
  // 0x00 finds slot 1 below.
  ASSERT_TRUE(s.track(message(0x20, {0x10, 0x21}, 9)));  // a count past the four hashes is held at four
  struct Case {
    const char* name;
    std::uint8_t proof;
    std::optional<std::size_t> slot;
    std::uint8_t named;  // the transmission it names
  };
  const Case cases[] = {
      {"latest", 0x10, 0, 0x10},
      {"first earlier", 0x11, 0, 0x11},
      {"second earlier", 0x12, 0, 0x12},
      {"earlier but not counted", 0x13, std::nullopt, 0},
      {"the later slot's latest", 0x20, 1, 0x20},
      {"a latest wins over a later slot's earlier", 0x10, 0, 0x10},
      {"unknown", 0x99, std::nullopt, 0},
      {"a counted earlier hash never set", 0x00, 1, 0x00},
  };
  for (const Case& c : cases) {
    const auto m = s.match_proof(head_of(c.proof));
    ASSERT_EQ(m.has_value(), c.slot.has_value()) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->slot, *c.slot) << c.name;
    // The match gives the full hash of the transmission proved, not of the latest: 0x11 yields its
    // own hash although slot 0 was last sent as 0x10.
    EXPECT_EQ(*m->packet_hash, hash32_of(c.named)) << c.name;
  }
}

TEST(SentMessages, ReleasedSlotsNoLongerMatchAndAreTakenAgain) {
  SentMessages s;
  for (std::uint8_t i = 1; i <= 4; ++i) ASSERT_TRUE(s.track(message(i, {}, 0)));
  EXPECT_FALSE(s.track(message(5, {}, 0)));
  // Slots count from 0, so this frees message 3.
  s.release(2);
  EXPECT_FALSE(s.match_proof(head_of(3)).has_value());
  ASSERT_TRUE(s.track(message(5, {}, 0)));
  EXPECT_EQ(s.match_proof(head_of(5))->slot, 2u);

  // A message handed in free would be lost: it is refused.
  SentMessages empty;
  SentMessage free_one;
  EXPECT_FALSE(empty.track(free_one));
}

TEST(RouteTable, RoutesTakeTheSlotsInOrderUntilFull) {
  RouteTable t;
  // The index goes into hash, access and handler kind alike, so a route in the wrong slot shows up
  // in the checks below.
  for (std::uint8_t i = 0; i < RouteTable::kCapacity; ++i)
    ASSERT_TRUE(t.add(head_of(i), i % 4, i, 0)) << int{i};
  EXPECT_FALSE(t.add(head_of(0xEE), 0, 1, 0));
  EXPECT_EQ(t.slots()[3].path_hash, head_of(3));
  EXPECT_EQ(t.slots()[3].access, 3);
  EXPECT_EQ(t.slots()[11].handler_kind, 11);

  // The free marker as an access byte would leave the route unseen.
  RouteTable empty;
  EXPECT_FALSE(empty.add(head_of(1), RouteSlot::kFree, 1, 0));
  EXPECT_EQ(empty.slots()[0].access, RouteSlot::kFree);
}

TEST(RebroadcastOrder, OffUntilOrderedBySnr) {
  RebroadcastOrder o;
  EXPECT_FALSE(o.by_snr());
  o.order_by_snr();
  EXPECT_TRUE(o.by_snr());
  for (const SnrOrder& r : o.records()) EXPECT_EQ(r.state, 0u);
}

TEST(RebroadcastOrder, FactorAndAverage) {
  struct Case {
    const char* name;
    std::int16_t average;  // set by a first announce
    std::int16_t snr;
    // 500 + (snr - average) * 1000 / 80, held within 100 to 1000: for 40 and 20 that is 500 - 250
    // = 250.
    std::int64_t factor;
    // The average moves an eighth of the way to the reading: 40 + (20 - 40) / 8 is 38, as -2.5
    // truncates to -2.
    std::int32_t new_average;
  };
  const Case cases[] = {
      {"weaker than the average", 40, 20, 250, 38},
      {"held at 1000", 0, 80, 1000, 10},
      {"held at 100", 40, -40, 100, 30},
      {"as the average", -12, -12, 500, -12},
      // Both steps truncate toward zero: -7000 / 80 is -87, -7 / 8 is 0.
      {"negative steps truncate", 0, -7, 413, 0},
  };
  for (const Case& c : cases) {
    RebroadcastOrder o;
    o.order_by_snr();
    EXPECT_EQ(o.place(1, c.average), 500) << c.name;  // the first sets the average
    // Measured against the average before this reading moves it; with 38 instead of 40 the first
    // case would give 275.
    EXPECT_EQ(o.place(1, c.snr), c.factor) << c.name;
    EXPECT_EQ(o.records()[1].level, c.new_average) << c.name;
    EXPECT_EQ(o.records()[1].state, 1u) << c.name;
    EXPECT_EQ(o.records()[0].state, 0u) << c.name;  // other interfaces keep theirs
  }
}

}  // namespace
