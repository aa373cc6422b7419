/*
 * Exercises HopWatch, which holds copies of sent frames in four slots until they are heard again
 * or their time runs out. watch() fills a slot and sets its two due times, and heard() frees slots
 * by hash. due() and repeated() work as a pair: the first hands out a slot whose repeat is owed,
 * the second records whether that repeat went out. Time is passed in as plain numbers, so no clock
 * is involved.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "orvane_node/hop_watch.hpp"

using namespace orvane_node;

namespace {

Hash16 hash_of(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

std::size_t in_use(const HopWatch& w) {
  std::size_t n = 0;
  for (const HopWatchSlot& s : w.slots()) n += s.is_free() ? 0 : 1;
  return n;
}

// Only the first three bytes are set; the other 27 are zero.
const std::array<std::uint8_t, 30> kFrame{0x08, 0x01, 0x02};

TEST(HopWatch, WatchSetsTheDueTimesAndTakesTheFirstFreeSlot) {
  HopWatch w;
  ASSERT_TRUE(w.watch(kFrame, hash_of(1), FrameKind::Data, 0, 2, 10'000, 1'300));
  const HopWatchSlot& s = w.slots()[0];
  EXPECT_EQ(s.first_due, 11'300u);
  // The final time is 2 × repeats + 1 waits after the start: with 2 repeats, 10,000 + 5 × 1,300 =
  // 16,500.
  EXPECT_EQ(s.final_due, 10'000u + 5 * 1'300u);
  EXPECT_EQ(s.repeats, 2);
  EXPECT_EQ(s.kind, static_cast<std::uint8_t>(FrameKind::Data));
  EXPECT_EQ(s.bytes().size(), kFrame.size());
  EXPECT_EQ(s.bytes()[2], 0x02);

  // These three take the remaining slots, so the fifth watch has nowhere to go and is refused.
  for (std::uint8_t i = 2; i <= 4; ++i)
    EXPECT_TRUE(w.watch(kFrame, hash_of(i), FrameKind::LinkData, 1, 1, 0, 1'000));
  EXPECT_FALSE(w.watch(kFrame, hash_of(5), FrameKind::Data, 0, 1, 0, 1'000));

  // A freed slot is the next one taken, zero-padded past the new frame.
  w.heard(hash_of(2), std::nullopt);
  // Hash 2 sat in slot 1, so that is where the new frame lands while its neighbours stay.
  ASSERT_TRUE(w.watch(std::array<std::uint8_t, 3>{9, 9, 9}, hash_of(6), FrameKind::Data, 0, 1, 0, 1'000));
  EXPECT_EQ(w.slots()[1].packet_hash, hash_of(6));
  EXPECT_EQ(w.slots()[1].frame[3], 0);
}

TEST(HopWatch, FramesLongerThanASlotAreRefused) {
  HopWatch w;
  std::array<std::uint8_t, 257> big{};
  EXPECT_FALSE(w.watch(big, hash_of(1), FrameKind::Data, 0, 1, 0, 1'000));
  // 256 bytes is the longest frame accepted; one more is refused even with every slot free.
  EXPECT_TRUE(w.watch(std::span(big).first(256), hash_of(1), FrameKind::Data, 0, 1, 0, 1'000));
}

TEST(HopWatch, DueTimesSaturate) {
  HopWatch w;
  // The start is 10 below the 64-bit maximum, so adding even one wait would overflow. The final
  // time also multiplies the wait by 511. Both must stop at the maximum, since a wrapped value
  // would look long overdue.
  ASSERT_TRUE(w.watch(kFrame, hash_of(1), FrameKind::Data, 0, 255, ~0ull - 10, ~0ull / 2));
  EXPECT_EQ(w.slots()[0].first_due, ~0ull);
  EXPECT_EQ(w.slots()[0].final_due, ~0ull);
}

TEST(HopWatch, HeardFreesBySlotHashOrProvenDestination) {
  struct Case {
    const char* name;
    std::optional<Hash16> packet_hash;
    std::optional<Hash16> proof_destination;
    // Indexed by slot: slot i watches hash i + 1.
    std::array<bool, 3> freed;
  };
  const Case cases[] = {
      {"its own hash", hash_of(1), std::nullopt, {true, false, false}},
      {"a proof naming it", hash_of(9), hash_of(2), {false, true, false}},
      {"a proof by its hash", hash_of(3), hash_of(9), {false, false, true}},
      {"a proof without a hash", std::nullopt, hash_of(3), {false, false, true}},
      {"no hash, no proof", std::nullopt, std::nullopt, {false, false, false}},
      {"another packet", hash_of(9), std::nullopt, {false, false, false}},
  };
  for (const Case& c : cases) {
    HopWatch w;
    for (std::uint8_t i = 1; i <= 3; ++i)
      ASSERT_TRUE(w.watch(kFrame, hash_of(i), FrameKind::Data, 0, 1, 0, 1'000));
    w.heard(c.packet_hash, c.proof_destination);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(w.slots()[i].is_free(), c.freed[i]) << c.name << " slot " << i;
  }
}

// A hash already being watched is accepted again in another slot, so heard() must go on past its
// first match.
TEST(HopWatch, TwoSlotsWatchingOneFrameAreBothFreed) {
  HopWatch w;
  ASSERT_TRUE(w.watch(kFrame, hash_of(1), FrameKind::Data, 0, 1, 0, 1'000));
  ASSERT_TRUE(w.watch(kFrame, hash_of(1), FrameKind::LinkData, 1, 1, 0, 1'000));
  w.heard(hash_of(1), std::nullopt);
  EXPECT_FALSE(w.any());
}

TEST(HopWatch, RepeatStep) {
  struct Case {
    const char* name;
    std::uint8_t repeats;
    std::uint64_t now;
    bool sent;
    bool repeat_asked;  // due() hands the slot out
    bool kept;          // after repeated()
    std::uint8_t left;  // repeats left when kept
  };
  // Watched at 0 with a wait of 1,000: first due at 1,000, final at
  // 1,000 × (2 × repeats + 1).
  const Case cases[] = {
      {"not yet due", 2, 999, true, false, true, 2},
      {"last repeat sent", 1, 1'000, true, true, false, 0},
      {"last repeat refused", 1, 1'000, false, true, true, 1},
      {"two left, sent", 2, 1'000, true, true, true, 1},
      {"two left, refused", 2, 1'000, false, true, true, 2},
      {"no repeats", 0, 1'000, true, false, false, 0},
      {"final time reached", 2, 5'000, true, false, false, 0},
      {"just before the final time", 2, 4'999, true, true, true, 1},
  };
  for (const Case& c : cases) {
    HopWatch w;
    ASSERT_TRUE(w.watch(kFrame, hash_of(1), FrameKind::Data, 0, c.repeats, 0, 1'000));
    // due() returns null both when it is too early and when the slot is finished, and in the
    // second case it frees the slot itself. The kept column tells the two apart. With no repeats,
    // first and final time are both 1,000, so the slot ends there without being handed out.
    const HopWatchSlot* s = w.due(0, c.now);
    EXPECT_EQ(s != nullptr, c.repeat_asked) << c.name;
    // A refused send leaves the repeat count alone but still moves the next attempt by the new
    // wait, here 1,300 rather than the original 1,000.
    if (s) w.repeated(0, c.sent, c.now, 1'300);
    EXPECT_EQ(!w.slots()[0].is_free(), c.kept) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(w.slots()[0].repeats, c.left) << c.name;
    EXPECT_EQ(w.slots()[0].first_due, s ? c.now + 1'300 : 1'000u) << c.name;
    // Repeating never extends the final time. In the 4,999 case the next attempt moves to 6,299
    // while the final time stays at 5,000.
    EXPECT_EQ(w.slots()[0].final_due, 1'000u * (2u * c.repeats + 1)) << c.name;
  }
}

TEST(HopWatch, FreeSlotsAreNeverDueAndClearFreesAll) {
  HopWatch w;
  EXPECT_EQ(w.due(0, 1'000'000), nullptr);
  // An index one past the last slot yields null as well.
  EXPECT_EQ(w.due(HopWatch::kCapacity, 1'000'000), nullptr);
  for (std::uint8_t i = 1; i <= 4; ++i)
    ASSERT_TRUE(w.watch(kFrame, hash_of(i), FrameKind::Data, 0, 1, 0, 1'000));
  EXPECT_EQ(in_use(w), 4u);
  w.clear();
  EXPECT_EQ(in_use(w), 0u);
  EXPECT_FALSE(w.any());
}

}  // namespace
