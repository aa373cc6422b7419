/*
 * Checks the values that two nodes have to work out alike without exchanging them: the ladder of
 * rate steps, the lists of sync words, and the slots of a schedule. Expected results are literals
 * or are recomputed beside the assertion. A schedule is derived from two digests, so the tests
 * build digests whose bytes select known offsets, channels and words. The word lists feed the
 * schedules, and SlotAt then turns a schedule into a clock time. The band plan figures close the
 * set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/ladder.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_supe/schedule.hpp"
#include "orvane_supe/syncwords.hpp"

using namespace orvane_supe;
using namespace orvane_supe::ladder;
using orvane_supe::schedule::Mode;
using orvane_supe::schedule::Schedule;
using orvane_supe::schedule::SlotAt;
using orvane_supe::syncwords::WordList;

namespace {

// Holds bandwidth and spreading factor only, so ladder comparisons ignore the optimisation flag,
// which has a test of its own.
struct BwSf {
  std::uint32_t bw;
  std::uint8_t sf;
  friend bool operator==(const BwSf&, const BwSf&) = default;
};

std::vector<BwSf> steps_of(const Ladder& l) {
  std::vector<BwSf> v;
  for (std::uint8_t i = 0; i < l.count(); ++i) v.push_back({l[i].bandwidth, l[i].sf});
  return v;
}

// GoogleTest finds this through the argument's namespace, so it must stay beside BwSf; without it
// a mismatch would print raw bytes.
void PrintTo(const BwSf& s, std::ostream* os) { *os << "(" << s.bw << ", SF" << int(s.sf) << ")"; }

constexpr std::uint32_t k125 = 125'000, k250 = 250'000, k500 = 500'000;

}  // namespace

// Steps go by groups: each group lowers the spreading factor by one at the base bandwidth, then
// adds the wider bandwidths with the factor one higher per doubling. From SF7 the third group is
// (125k, SF5), (250k, SF6), (500k, SF7). Order matters because a step is sent as a bare index.
TEST(SupeLadder, BuildsTheStepsBothSidesAgreeOn) {
  struct Case {
    const char* name;
    // `ours` and `theirs` are family numbers. If either side is family 1 the ladder goes no lower
    // than SF7, so SF8 over three bandwidths gives 2 x 3 = 6 steps. SF12 would give 8 x 3 = 24 and
    // is cut to 15.
    std::uint8_t version, ours, theirs, sf;
    std::uint32_t bw, widest;
    std::vector<BwSf> steps;
  } cases[] = {
      {"version 0 at SF12",
       0,
       0,
       0,
       12,
       k125,
       k125,
       {{k125, 12}, {k125, 11}, {k125, 10}, {k125, 9}, {k125, 8}, {k125, 7}, {k125, 6}, {k125, 5}}},
      {"version 1 at SF12, cut at 15 steps",
       1,
       0,
       0,
       12,
       k125,
       k500,
       {{k125, 12},
        {k125, 11},
        {k250, 12},
        {k125, 10},
        {k250, 11},
        {k500, 12},
        {k125, 9},
        {k250, 10},
        {k500, 11},
        {k125, 8},
        {k250, 9},
        {k500, 10},
        {k125, 7},
        {k250, 8},
        {k500, 9}}},
      {"version 1 at SF7",
       1,
       0,
       0,
       7,
       k125,
       k500,
       {{k125, 7}, {k125, 6}, {k250, 7}, {k125, 5}, {k250, 6}, {k500, 7}, {k250, 5}, {k500, 6}, {k500, 5}}},
      {"SF5 at 62.5 kHz, version 0", 0, 0, 0, 5, 62'500, 62'500, {{62'500, 5}}},
      {"a family-1 partner stops at SF7", 0, 0, 1, 7, k125, k125, {{k125, 7}}},
      {"we are family 1, unknown partner",
       1,
       1,
       kFamilyUnknown,
       8,
       k125,
       k500,
       {{k125, 8}, {k125, 7}, {k250, 8}, {k250, 7}, {k500, 8}, {k500, 7}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps_of(Ladder::build_versioned(c.version, c.ours, c.theirs, c.sf, c.bw, c.widest)), c.steps)
        << c.name;
  }
}

// A step's optimisation flag is the one the radio is configured with, so its
// airtime figures match what goes on the air.
TEST(SupeLadder, StepsCarryTheRadiosOptimisationRule) {
  // The flag follows symbol time, 2^SF / bandwidth. SF12 at 125 kHz lasts 32.8 ms and has it on;
  // SF11 at 125 kHz lasts 16.4 ms and has it off.
  const Ladder l = Ladder::build_versioned(0, 0, 0, 12, k125, k125);
  EXPECT_TRUE(l[0].ldro);   // SF12 at 125 kHz
  EXPECT_FALSE(l[1].ldro);  // SF11 at 125 kHz
  EXPECT_FALSE(l[2].ldro);  // SF10
  struct Case {
    std::uint8_t sf;
    std::uint32_t bw;
    bool on;
  } cases[] = {{11, 62'500, true}, {10, 62'500, false}, {12, k250, false}, {12, 0, false}, {10, 0, false}};
  // SF11 at 62.5 kHz is again 32.8 ms, so on, while SF12 at 250 kHz is 16.4 ms, so off. A
  // bandwidth of 0 gives off.
  for (const auto& c : cases) {
    EXPECT_EQ(step_ldro(c.sf, c.bw), c.on) << "SF" << int(c.sf) << " at " << c.bw;
    EXPECT_EQ(step_ldro(c.sf, c.bw), orvane_lora_toa::ldro_for(c.sf, c.bw))
        << "SF" << int(c.sf) << " at " << c.bw;
  }
}

TEST(SupeLadder, TopReachableTakesTheBandwidthPenaltyAndTheFloor) {
  // Tenths of a dB of extra noise in the wider band: doubling costs 10 log10(2) = 3.01 dB, or 30.
  // A ratio of 32 is 15.05 dB and rounds to 151. Going narrower gives a negative penalty.
  EXPECT_EQ(bandwidth_penalty_deci(k250, k125), 30);
  EXPECT_EQ(bandwidth_penalty_deci(k500, k125), 60);
  EXPECT_EQ(bandwidth_penalty_deci(k125, k500), -60);
  EXPECT_EQ(bandwidth_penalty_deci(2'000'000, k125), 120);
  EXPECT_EQ(bandwidth_penalty_deci(4'000'000, k125), 151);

  const Ladder l = Ladder::build_versioned(1, 0, 0, 7, k125, k500);
  // Steps: 1 (125k, 6) floor -2.0 dB; 2 (250k, 7) -4.5 dB + 3.0; 3 (125k, 5) +0.5 dB;
  // 5 (500k, 7) -4.5 + 6.0; 8 (500k, 5) +0.5 + 6.0.
  EXPECT_EQ(l.top_reachable(-20, k125), 1);  // exactly on SF6's floor
  // A tenth of a dB under the floor of step 1 falls back to step 0, which is also the answer for a
  // zero bandwidth and for a ladder of one step, however good the SNR.
  EXPECT_EQ(l.top_reachable(-21, k125), 0);
  EXPECT_EQ(l.top_reachable(5, k125), 3);   // exactly SF5's floor
  EXPECT_EQ(l.top_reachable(15, k125), 5);  // 500 kHz SF7 needs +1.5 dB
  EXPECT_EQ(l.top_reachable(65, k125), 8);
  EXPECT_EQ(l.top_reachable(200, 0), 0);
  EXPECT_EQ(Ladder::build_versioned(0, 0, 0, 5, 62'500, 62'500).top_reachable(300, 62'500), 0);
}

// The result is 100 x log10(x), rounded to nearest: 62,500 gives 479.6 and so 480. The largest
// 32-bit input still gives only 963.
TEST(SupeLadder, Log10InTenthsOfTenths) {
  struct Case {
    std::uint32_t x;
    std::int16_t v;
  } cases[] = {{1, 0},         {2, 30},        {10, 100},      {62'500, 480},
               {125'000, 510}, {250'000, 540}, {500'000, 570}, {4'294'967'295u, 963}};
  for (const auto& c : cases) EXPECT_EQ(log10_deci_x10(c.x), c.v) << c.x;
}

TEST(SupeSyncWords, ListsAvoidTheCallingWordAndItsNeighbours) {
  // No words are offered below SF5, whatever the calling word.
  EXPECT_TRUE(WordList::build(4, 0x12).empty());
  EXPECT_TRUE(WordList::build(0, 0x12).empty());

  const WordList sf5 = WordList::build(5, 0x12);
  ASSERT_EQ(sf5.count(), 8);
  // SF5 drops just the calling word itself: 0x11 and 0x13 sit right beside 0x12 and are kept.
  EXPECT_EQ(sf5[0], 0x11);
  EXPECT_EQ(sf5[1], 0x13);

  const WordList sf6 = WordList::build(6, 0x12);
  std::vector<std::uint8_t> got;
  for (std::uint8_t i = 0; i < sf6.count(); ++i) got.push_back(sf6[i]);
  // From SF6 up a word is a neighbour when both of its nibbles are within 2 of the calling word's.
  // 0x17 stays because its low nibble is 5 away from 2, and 0x41 because its high nibble is 3 away
  // from 1.
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0x17, 0x27, 0x37, 0x41, 0x47, 0x51, 0x57, 0x61, 0x62, 0x63, 0x64,
                                            0x65, 0x66, 0x67, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77}));
  EXPECT_EQ(WordList::build(7, 0x12).count(), 197);
  EXPECT_EQ(WordList::build(12, 0x12).count(), 197);

  for (std::uint8_t c : {0x12, 0x34, 0x88, 0xF1}) {
    for (std::uint8_t sf = 5; sf <= 12; ++sf) {
      const WordList w = WordList::build(sf, c);
      for (std::uint8_t i = 0; i < w.count(); ++i) {
        EXPECT_NE(w[i], c);
        // Shifting and masking promote to int, so the differences can go negative before std::abs.
        const bool near = std::abs((w[i] >> 4) - (c >> 4)) <= 2 && std::abs((w[i] & 15) - (c & 15)) <= 2;
        EXPECT_FALSE(near && sf > 5) << "word " << int(w[i]) << " near " << int(c) << " at SF" << int(sf);
      }
    }
  }
}

namespace {

// Digest bytes that make the stream S read as the given (r, F, E) triples.
std::pair<Digest, Digest> stream(std::initializer_list<std::array<std::uint8_t, 3>> triples,
                                 std::uint8_t fill = 0) {
  // Three tag bytes come first, then the triples from offset 3. The 64 bytes have room for 20
  // triples, and those not given read as `fill`.
  std::array<std::uint8_t, 64> s{};
  s.fill(fill);
  s[0] = 0xA1;
  s[1] = 0xB2;
  s[2] = 0xC3;
  std::size_t at = 3;
  for (const auto& t : triples) {
    s[at] = t[0];
    s[at + 1] = t[1];
    s[at + 2] = t[2];
    at += 3;
  }
  // The stream is cut after 32 bytes, so the tenth triple, at offsets 30 to 32, straddles the two
  // digests.
  Digest a{}, b{};
  std::copy(s.begin(), s.begin() + 32, a.begin());
  std::copy(s.begin() + 32, s.end(), b.begin());
  return {a, b};
}

}  // namespace

TEST(SupeSchedule, MeetingScheduleHoldsTwoSlotsOnDifferentChannels) {
  // r of slot 1 = 30: 100 + 6 + 100 = 206 ms. F 4 and 13 both pick channel 5
  // of 9, so slot 1 takes pick(14) = channel 6.
  auto [a, b] = stream({{0, 4, 0}, {30, 13, 5}, {0, 0, 0}});
  // Nine channels with all mask bits set leave all nine eligible. Channels are numbered from one,
  // so F 4 gives 4 % 9 = 4 and channel 5.
  const Schedule s = Schedule::derive_within(Mode::Meeting, a, b, 9, 0xFFFF, 7, 0x12);
  EXPECT_EQ(s.tag(), (Tag{0xA1, 0xB2, 0xC3}));
  ASSERT_EQ(s.count(), 2);
  EXPECT_EQ(s[0].offset_ms, 100u);
  EXPECT_EQ(s[0].channel, 5);
  EXPECT_EQ(s[1].offset_ms, 206u);
  EXPECT_EQ(s[1].channel, 6);
  const WordList words = WordList::build(7, 0x12);
  // E is 5, below the 197 words of SF7, so it indexes the list directly; `raw` keeps that number
  // beside the word.
  EXPECT_EQ(s[1].word, words[5]);
  EXPECT_EQ(s[1].raw, 5);

  // One channel in the mask: slot 1 repeats it.
  const Schedule one = Schedule::derive_within(Mode::Meeting, a, b, 9, 0x0010, 7, 0x12);
  // Bit 4 is channel 5. With no other channel to move to, repeating it is preferred to dropping
  // the slot.
  ASSERT_EQ(one.count(), 2);
  EXPECT_EQ(one[0].channel, 5);
  EXPECT_EQ(one[1].channel, 5);

  // The mask picks among its set bits: 0x00F8 holds channels 4 to 8.
  const Schedule masked = Schedule::derive_within(Mode::Meeting, a, b, 9, 0x00F8, 7, 0x12);
  // Five bits are set, so F 4 gives 4 % 5 = 4, the fifth of them: channel 8.
  EXPECT_EQ(masked[0].channel, 4 + 4 % 5);
  EXPECT_NE(masked[1].channel, masked[0].channel);
}

TEST(SupeSchedule, EmptyOnTheSingleChannelPlanAndCallingWordBelowSf5) {
  auto [a, b] = stream({{0, 4, 0}});
  // A channel count of 0 yields no slots, yet the tag is still read from the digest, and SlotAt
  // has nothing to return.
  const Schedule none = Schedule::derive_within(Mode::Meeting, a, b, 0, 0xFFFF, 7, 0x12);
  EXPECT_EQ(none.count(), 0);
  EXPECT_EQ(none.tag(), (Tag{0xA1, 0xB2, 0xC3}));
  EXPECT_FALSE(SlotAt::of(none, 0).has_value());

  const Schedule low = Schedule::derive_within(Mode::Meeting, a, b, 9, 0xFFFF, 4, 0x12);
  ASSERT_GT(low.count(), 0);
  // The word list is empty at SF4, so slots fall back to the calling word.
  EXPECT_EQ(low[0].word, 0x12);
}

TEST(SupeSchedule, FollowUpStaysWithin3000MsAnd16Slots) {
  // r = 0 everywhere: 150, then + min(30l, 290) + 60.
  auto [a, b] = stream({}, 0);
  const Schedule s = Schedule::derive_within(Mode::FollowUp, a, b, 9, 0xFFFF, 7, 0x12);
  std::uint32_t want = 150;
  ASSERT_GT(s.count(), 2);
  EXPECT_EQ(s[0].offset_ms, 150u);
  for (std::uint8_t l = 1; l < s.count(); ++l) {
    // Gaps grow with the slot index until the cap: 150, 240, 360, 510 and so on. From slot 10 the
    // step is 290 + 60 = 350.
    want += std::min(30u * l, 290u) + 60;
    EXPECT_EQ(s[l].offset_ms, want);
  }
  EXPECT_LE(s[s.count() - 1].offset_ms, 3000u);
  // Computes where the next slot would fall, proving that the list ended because of the time
  // limit: the twelfth slot is at 2740 and a thirteenth would be at 3090.
  EXPECT_GT(want + std::min(30u * s.count(), 290u) + 60, 3000u);

  // Any stream: never more than 16 slots, never beyond 3000 ms.
  for (std::uint8_t fill : {0x00, 0x27, 0x80, 0xFF}) {
    auto [x, y] = stream({}, fill);
    // Mask 0x00F8 limits the picks to channels 4 to 8, which the bounds below check for each slot.
    const Schedule f = Schedule::derive_within(Mode::FollowUp, x, y, 9, 0x00F8, 5, 0x12);
    EXPECT_LE(f.count(), 16);
    for (std::uint8_t l = 0; l < f.count(); ++l) {
      EXPECT_LE(f[l].offset_ms, 3000u);
      EXPECT_GE(f[l].channel, 4);
      EXPECT_LE(f[l].channel, 8);
    }
  }
}

TEST(SupeSchedule, SlotAtIsTheSecondSlotCountedFromT0) {
  auto [a, b] = stream({{0, 4, 0}, {30, 13, 5}});
  const Schedule s = Schedule::derive_within(Mode::Meeting, a, b, 9, 0xFFFF, 7, 0x12);
  // Takes slot 1, not slot 0, and adds its 206 ms offset to the given t0 in 32-bit unsigned
  // arithmetic.
  const auto at = SlotAt::of(s, 0xFFFF'FF00u);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->at, 0xFFFF'FF00u + 206u);  // wraps with the clock
  EXPECT_EQ(at->channel, 6);
  EXPECT_EQ(at->raw, 5);
}

TEST(SupePlan, FiguresOfBothPlans) {
  EXPECT_EQ(plan::by_index(0)->name, "Single Channel");
  EXPECT_EQ(plan::by_index(1)->name, "EU 863-870");
  // An index past the last plan gives a null pointer, so callers must test it before use.
  EXPECT_EQ(plan::by_index(2), nullptr);
  EXPECT_EQ(plan::EU863.channels.size(), 9u);
  EXPECT_EQ(plan::EU863.channels[0].frequency, 863'350'000u);
  EXPECT_EQ(plan::EU863.channels[8].frequency, 868'950'000u);
  // No channels here matches the channel count of 0 that gives an empty schedule.
  EXPECT_TRUE(plan::SINGLE.channels.empty());
}
