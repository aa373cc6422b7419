/*
 * Checks the airtime accounting that limits how long a radio may transmit: first a single rolling
 * one-hour ledger, then the fourteen ledgers of an interface, then the byte record that carries
 * them over a restart. Every call takes the time as a plain millisecond argument, so hours pass
 * without a clock. An interface picks a ledger from frequency, bandwidth and power: 0 to 11 belong
 * to band slices, 12 takes what falls outside them, and 13 collects refused airtime with a budget
 * of zero. Frequencies are in hertz, powers in tenths of a dBm and budgets in per mille of the
 * window.
 */
#include "orvane_node/duty.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orvane_core/bytes.hpp"
#include "orvane_log/log.hpp"

namespace orvane_node::duty {
namespace {

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Becomes the global logger for as long as it lives. The destructor clears the logger instead of
// putting an earlier one back, so two captures must not overlap; the tests that use it hold one at
// a time.
struct LogCapture : orvane_log::Logger {
  std::vector<std::pair<orvane_log::Level, std::string>> lines;
  LogCapture() {
    orvane_log::set_logger(this);
    orvane_log::set_max_level(orvane_log::Level::Info);
  }
  ~LogCapture() override { orvane_log::set_logger(nullptr); }
  void log(orvane_log::Level level, std::string_view message) override {
    // The message is only a view, so it is copied before the caller's buffer can go away.
    lines.emplace_back(level, std::string(message));
  }
};

// A ledger that has not started: its window opens with the first charge or try_spend. The budget
// is in per mille of 3,600,000 ms, so 1 means 3,600 ms and 10 means 36,000 ms.
DutyCycle ledger(std::uint16_t budget, bool enforce = true) {
  DutyCycle d;
  d.budget_permille = budget;
  d.enforce = enforce;
  return d;
}

// ---- DutyCycle ----

TEST(DutyCycle, BucketAgeingTimeline) {
  struct Step {
    std::uint64_t t;
    std::uint32_t charge;  // 0: only look
    std::uint32_t spent;   // spent_ms(t) afterwards
  };
  // 10 ms in the first bucket, 20 ms one slot later: each ages out twelve
  // whole slots after its own bucket began.
  const Step steps[] = {
      {0, 10, 10},        {299'999, 0, 10},   {300'000, 20, 30},
      {3'599'999, 0, 30}, {3'899'999, 0, 30},  // k = 11 from the second bucket: both buckets
      {3'900'000, 0, 20},                      // the first bucket is gone
      {4'199'999, 0, 20}, {4'200'000, 0, 0},   // k = 13: nothing
  };
  DutyCycle d = ledger(1000);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    // Rows with a charge of 0 call spent_ms alone, so the ageing they see comes from the query
    // itself and not from a charge that moved the head. At 3,900,000 the second bucket, begun at
    // 300,000, is 12 slots old and still counts, while the first is 13 slots old and does not.
    if (s.charge) d.charge(s.t, s.charge);
    EXPECT_EQ(d.spent_ms(s.t), s.spent);
  }
}

TEST(DutyCycle, SingleChargeLastsTwelveSlots) {
  DutyCycle d = ledger(10);
  const std::uint64_t t = 5'000;
  // Slots are counted from the first charge, not from multiples of 300,000: begun at 5,000, the
  // bucket still counts at 3,904,999 and is gone at 3,905,000.
  d.charge(t, 10);
  EXPECT_EQ(d.spent_ms(t + 3'899'999), 10u);
  EXPECT_EQ(d.spent_ms(t + 3'900'000), 0u);
}

TEST(DutyCycle, ThirteenBucketWindow) {
  DutyCycle d = ledger(1000);
  // One ms in each of 13 consecutive slots: all 13 buckets count.
  for (std::uint64_t s = 0; s < 13; ++s) d.charge(s * 300'000, 1);
  EXPECT_EQ(d.spent_ms(12 * 300'000), 13u);
  EXPECT_EQ(d.head, 12);
  // The next slot reuses the oldest bucket: the head wraps to 0.
  d.charge(13 * 300'000, 5);
  // Reusing bucket 0 drops the 1 ms it held, so the sum is 12 old buckets of 1 ms plus the new 5,
  // which makes 17. window_start moves along with the head and marks where the head's slot begins.
  EXPECT_EQ(d.head, 0);
  EXPECT_EQ(d.spent_ms(13 * 300'000), 17u);
  EXPECT_EQ(d.window_start, 13u * 300'000);
}

TEST(DutyCycle, LongIdleResetsTheWindow) {
  DutyCycle d = ledger(1000);
  d.charge(0, 100);
  d.charge(300'000, 100);
  // k = 13 slots later: every bucket is cleared and the window restarts.
  const std::uint64_t later = 300'000 + 13 * 300'000 + 123;
  // After so long a gap the window starts at the charge's own time, odd 123 ms included, and not
  // at a slot boundary. The sum over the raw buckets below shows that the old values were really
  // erased and not merely left out of spent_ms.
  d.charge(later, 7);
  EXPECT_EQ(d.head, 0);
  EXPECT_EQ(d.window_start, later);
  EXPECT_EQ(d.spent_ms(later), 7u);
  std::uint32_t sum = 0;
  for (auto b : d.buckets) sum += b;
  EXPECT_EQ(sum, 7u);
  // An advance of exactly twelve slots keeps the head bucket.
  DutyCycle e = ledger(1000);
  e.charge(0, 9);
  // Twelve slots on is the largest step that keeps anything: 9 from the old bucket and 1 from the
  // new. One slot more would clear both the count and the alignment, as above.
  e.charge(12 * 300'000, 1);
  EXPECT_EQ(e.spent_ms(12 * 300'000), 10u);
}

TEST(DutyCycle, TimeBeforeTheWindowCountsAsNoTime) {
  DutyCycle d = ledger(1000);
  d.charge(1'000'000, 10);
  // A time before window_start must not underflow the unsigned slot arithmetic. The 5 ms land in
  // the current head bucket, and a query at time 0 sees all 15 ms.
  d.charge(10, 5);  // earlier than window_start
  EXPECT_EQ(d.window_start, 1'000'000u);
  EXPECT_EQ(d.spent_ms(0), 15u);
}

TEST(DutyCycle, TrySpendRefusalsAndOverrun) {
  struct Case {
    const char* what;
    std::uint16_t budget;
    bool enforce;
    bool use_charge;
    std::uint32_t before;  // already in the window (charged first)
    std::uint32_t ms;
    bool recorded;
    std::uint32_t spent, overrun_ms;
    std::uint16_t overrun_count;
  };
  // With a budget of 1 per mille the limit is 3,600 ms, and reaching it exactly is allowed.
  // try_spend refuses only when enforcing; charge records regardless. Overrun counts just the part
  // past the limit: 35,990 + 20 against 36,000 gives 10.
  const Case cases[] = {
      {"enforced, over budget: nothing recorded", 1, true, false, 0, 3'601, false, 0, 0, 0},
      {"enforced, exactly the budget", 1, true, false, 0, 3'600, true, 3'600, 0, 0},
      {"not enforced: recorded with overrun", 1, false, false, 0, 3'601, true, 3'601, 1, 1},
      {"charge while enforced", 1, true, true, 0, 3'601, true, 3'601, 1, 1},
      {"charge while not enforced", 1, false, true, 0, 3'601, true, 3'601, 1, 1},
      {"gate example enforced", 10, true, false, 35'990, 20, false, 35'990, 0, 0},
      {"gate example not enforced", 10, false, false, 35'990, 20, true, 36'010, 10, 1},
      {"already over: the whole amount is overrun", 1, false, false, 4'000, 50, true, 4'050, 450, 2},
      {"already over, charge", 1, true, true, 4'000, 50, true, 4'050, 450, 2},
      {"zero budget refuses any airtime", 0, true, false, 0, 1, false, 0, 0, 0},
      {"zero budget, zero airtime", 0, true, false, 0, 0, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DutyCycle d = ledger(c.budget, c.enforce);
    // This first charge can itself overrun. With 4,000 against 3,600 it adds 400 ms and one count,
    // then the next 50 ms lie wholly past the limit, giving the 450 ms and the count of 2 in the
    // table.
    if (c.before) d.charge(1'000, c.before);
    bool recorded = true;
    if (c.use_charge) {
      d.charge(2'000, c.ms);
    } else {
      recorded = d.try_spend(2'000, c.ms);
    }
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_EQ(d.spent_ms(2'000), c.spent);
    EXPECT_EQ(d.overrun_ms, c.overrun_ms);
    EXPECT_EQ(d.overrun_count, c.overrun_count);
  }
}

TEST(DutyCycle, RefusedSpendStillStartsTheWindow) {
  DutyCycle d = ledger(0);
  // A refusal records no airtime but does change state: the window is anchored at 500, and later
  // slots are counted from there.
  EXPECT_FALSE(d.try_spend(500, 10));
  EXPECT_TRUE(d.started);
  EXPECT_EQ(d.window_start, 500u);
  EXPECT_EQ(d.spent_ms(500), 0u);
}

TEST(DutyCycle, ForgetEmptiesTheWindowAndAnswersWhatItHeld) {
  DutyCycle d = ledger(100);
  EXPECT_EQ(d.forget(0), 0u);  // never started
  d.charge(0, 40);
  d.charge(300'000, 25);
  // forget answers what was still inside the window at that time, 40 + 25, and leaves the buckets
  // empty, so a second call answers 0.
  EXPECT_EQ(d.forget(300'000), 65u);
  EXPECT_EQ(d.spent_ms(300'000), 0u);
  EXPECT_EQ(d.forget(300'000), 0u);
  // The window runs on: new airtime counts from nothing.
  d.charge(600'000, 5);
  EXPECT_EQ(d.spent_ms(600'000), 5u);
}

TEST(DutyCycle, SaturatesAtU32) {
  DutyCycle d = ledger(1000, false);
  // Ten below the maximum plus 100 would wrap to a small number and make a full ledger look almost
  // unused, so the bucket stops at the maximum.
  d.charge(0, kMax32 - 10);
  d.charge(1, 100);
  EXPECT_EQ(d.buckets[d.head], kMax32);
  EXPECT_EQ(d.spent_ms(1), kMax32);
  // Another bucket: the sum holds at the maximum.
  d.charge(300'000, 5);
  EXPECT_EQ(d.spent_ms(300'000), kMax32);
  EXPECT_EQ(d.left_ms(300'000), 0u);

  // The overrun counters start next to their limits. With a zero budget the whole charge of 10 ms
  // is overrun, and both the 32-bit sum and the 16-bit count stop at their maximum.
  DutyCycle o = ledger(0, false);
  o.overrun_ms = kMax32 - 1;
  o.overrun_count = 65'535;
  o.charge(0, 10);
  EXPECT_EQ(o.overrun_ms, kMax32);
  EXPECT_EQ(o.overrun_count, 65'535);
}

TEST(DutyCycle, Stats) {
  DutyCycle d = ledger(10);
  // Three values are packed into one 64-bit word: used per mille in bits 0 to 15, the budget from
  // bit 16 and the window in seconds from bit 32. An unused ledger has zero in the low part.
  EXPECT_EQ(d.stats(0), (std::uint64_t{10} << 16) | (std::uint64_t{3'600} << 32));
  d.charge(0, 36'000);
  EXPECT_EQ(d.stats(0) & 0xFFFF, 10u);
  // 37,799 ms of 3,600,000 is 10.49 per mille, reported as 10.
  d.charge(0, 1'799);
  EXPECT_EQ(d.stats(0) & 0xFFFF, 10u);  // floor
  // Used per mille is held at 16 bits, not wrapped.
  DutyCycle big = ledger(1000, false);
  big.charge(0, kMax32);
  EXPECT_EQ(big.stats(0) & 0xFFFF, 0xFFFFu);
  // A zeroed window divides by one, not by zero.
  DutyCycle odd = ledger(5);
  odd.window_ms = 0;
  // With the divisor held at one, 3 ms gives 3 × 1000 / 1 = 3,000 per mille, and the seconds field
  // is zero.
  odd.charge(0, 3);
  EXPECT_EQ(odd.stats(0), 3000u | (std::uint64_t{5} << 16));
}

TEST(DutyCycle, DiscretionaryShare) {
  DutyCycle d = ledger(10);  // 36,000 ms, half 18,000
  // Optional traffic may bring the window up to half the budget and no further. With 10,000 ms
  // already spent, 8,000 more reaches the 18,000 exactly and 8,001 does not fit. The test is
  // skipped altogether for a ledger that does not enforce.
  EXPECT_TRUE(d.can_afford_discretionary(0, 18'000));
  EXPECT_FALSE(d.can_afford_discretionary(0, 18'001));
  d.charge(0, 10'000);
  EXPECT_TRUE(d.can_afford_discretionary(0, 8'000));
  EXPECT_FALSE(d.can_afford_discretionary(0, 8'001));
  // Once the airtime ages out, it no longer counts.
  EXPECT_TRUE(d.can_afford_discretionary(13 * 300'000, 18'000));
  d.enforce = false;
  EXPECT_TRUE(d.can_afford_discretionary(0, kMax32));
}

// ---- DutyBands ----

DutyBands lora(std::uint32_t channel, std::optional<std::int16_t> power = 140, std::uint32_t bw = 125'000) {
  // Kind 2 is the LoRa interface, whose own channel is judged by the band plan. An empty power
  // stands for none configured, which changes both slot_for and rebudget.
  DutyBands b = DutyBands::for_kind(2);
  b.retune(channel, bw, power);
  return b;
}

TEST(DutyBands, InitialBudgets) {
  const std::array<std::uint16_t, 14> lora_budgets = {1000, 1, 1, 10, 10, 0, 1, 0, 100, 0, 10, 1000, 10, 0};
  const DutyBands l = DutyBands::for_kind(2);
  const DutyBands dect = DutyBands::for_kind(1);
  for (std::size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.ledger(i).budget_permille, lora_budgets[i]);
    // The two kinds differ only in ledger 12: 10 per mille for kind 2, and the whole window for
    // kind 1.
    EXPECT_EQ(dect.ledger(i).budget_permille, i == 12 ? 1000 : lora_budgets[i]);
    EXPECT_TRUE(l.ledger(i).enforce);
    EXPECT_FALSE(l.ledger(i).started);
    EXPECT_EQ(l.ledger(i).window_ms, 3'600'000u);
  }
  EXPECT_FALSE(l.power_ddbm());
  EXPECT_FALSE(l.polite_caps());
  EXPECT_EQ(l.polite_mask(), 0u);
}

TEST(DutyBands, SlotForAtSliceEdges) {
  struct Case {
    const char* what;
    std::uint32_t freq;
    std::uint8_t slot;
  };
  // The own channel sits in g3; the other frequencies are charged at
  // min(own power, their ceiling).
  const Case cases[] = {
      {"own channel", 869'525'000, 8},
      {"low edge of g3 exactly", 869'462'500, 8},
      {"one hertz lower reaches alarm 869.2", 869'462'499, 13},
      {"high edge of g3 exactly", 869'587'500, 8},
      {"one hertz higher reaches alarm 869.65", 869'587'501, 13},
      {"across 863 MHz: the earlier slice", 863'000'000, 1},
      {"across 868 MHz", 868'000'000, 3},
      {"starts below 862", 862'000'000, 13},
      {"past the top of g4", 870'000'000, 13},
      {"alarm 868.6", 868'650'000, 13},
      {"433", 433'920'000, 0},
      {"2.4 GHz", 2'441'750'000, 11},
      {"between slices", 600'000'000, 12},
      {"900 MHz", 900'000'000, 12},
      {"zero", 0, 12},
  };
  // A transmission is judged by the width it occupies, here 62,500 Hz to each side of its centre.
  // At 869,462,500 the lower edge is exactly 869,400,000, where g3 begins; one hertz less and it
  // touches the refused slice below, and a refused slice wins.
  const DutyBands b = lora(869'525'000, 270);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(b.slot_for(c.freq), c.slot);
  }
}

TEST(DutyBands, OwnChannelUsesItsPowerAsIs) {
  // At 28 dBm g3 refuses the own channel; elsewhere the ceiling caps it.
  const DutyBands b = lora(869'525'000, 280);
  // The same slice gives two answers: on the own channel the configured 28 dBm counts and is
  // refused, while 25 kHz lower the power is first cut to the ceiling and so is accepted.
  EXPECT_EQ(b.slot_for(869'525'000), 13);
  EXPECT_EQ(b.slot_for(869'500'000), 8);
  // No power configured: the ceiling of the frequency is used.
  const DutyBands none = lora(869'525'000, std::nullopt);
  EXPECT_EQ(none.slot_for(869'525'000), 8);
  EXPECT_EQ(none.slot_for(864'000'000), 2);
}

TEST(DutyBands, PlanOnlyForLoraSubGhzUnlessForced) {
  DutyBands dect = DutyBands::for_kind(1);
  // retune on a kind 1 interface leaves the plan out, so even a refused alarm frequency lands in
  // ledger 12. retune_to_carrier below applies the plan to the same interface, and the two
  // frequencies then go to 13 and 8.
  dect.retune(868'650'000, 125'000, std::nullopt);
  EXPECT_EQ(dect.slot_for(868'650'000), 12);
  EXPECT_EQ(dect.slot_for(869'525'000), 12);
  EXPECT_EQ(dect.rule_for(869'525'000).kind, orvane_tarvik_proto::SrdVerdict::Kind::NotApplicable);
  dect.retune_to_carrier(868'650'000, 125'000, 140);
  EXPECT_EQ(dect.slot_for(868'650'000), 13);
  EXPECT_EQ(dect.slot_for(869'525'000), 8);
}

TEST(DutyBands, PoliteCapsApplyOffTheOwnChannel) {
  DutyBands b = lora(869'525'000);
  // The first value is the listening time and the second the threshold. These just qualify for
  // polite access, which raises 864 MHz from 1 to 27 per mille.
  b.set_polite_caps(PoliteCaps{160, -900, true});
  EXPECT_TRUE(b.rule_for(864'000'000).allowed.polite);
  EXPECT_EQ(b.rule_for(864'000'000).allowed.duty_permille, 27);
  // The own channel is judged without them.
  DutyBands own = lora(864'000'000);
  own.set_polite_caps(PoliteCaps{160, -900, true});
  EXPECT_FALSE(own.rule_for(864'000'000).allowed.polite);
  EXPECT_EQ(own.rule_for(864'000'000).allowed.duty_permille, 1);
}

TEST(DutyBands, RebudgetAll) {
  DutyBands b = lora(869'525'000, 140);
  b.set_polite_caps(PoliteCaps{160, -900, true});
  // Ledger 8 holds the own channel and is recomputed to 100 because rebudget was given true.
  // Ledgers 12 and 13 lie outside the slices, so 77 and 0 stay as they were.
  b.ledger(8).budget_permille = 55;  // an operator budget that a full rebudget replaces
  b.ledger(12).budget_permille = 77;
  b.rebudget(true);
  const std::array<std::uint16_t, 12> want = {1000, 1, 27, 27, 27, 0, 27, 0, 100, 0, 27, 1000};
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.ledger(i).budget_permille, want[i]);
  }
  // 862-863 has no polite terms; 433, g3 (own) and 2.4 GHz gain nothing.
  EXPECT_EQ(b.polite_mask(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 10));
  EXPECT_EQ(b.ledger(12).budget_permille, 77);
  EXPECT_EQ(b.ledger(13).budget_permille, 0);
}

TEST(DutyBands, RebudgetWithoutPoliteTerms) {
  DutyBands b = lora(869'525'000, 140);
  b.rebudget(true);
  const std::array<std::uint16_t, 12> want = {1000, 1, 1, 10, 10, 0, 1, 0, 100, 0, 10, 1000};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(b.ledger(i).budget_permille, want[i]) << i;
  EXPECT_EQ(b.polite_mask(), 0u);
  // Caps that listen too briefly, or whose threshold is too high, earn nothing.
  b.set_polite_caps(PoliteCaps{159, -900, true});
  b.rebudget(true);
  EXPECT_EQ(b.polite_mask(), 0u);
  b.set_polite_caps(PoliteCaps{160, -800, true});
  b.rebudget(true);
  EXPECT_EQ(b.polite_mask(), 0u);
}

TEST(DutyBands, PartialRebudgetLeavesOwnSlices) {
  // At 125 kHz wide the channel spans 868 MHz by 62.5 kHz either way, so it counts as the owner of
  // both ledger 3 and ledger 4.
  DutyBands b = lora(868'000'000, 140);  // touches 865-868 and g1
  b.rebudget(true);
  b.ledger(3).budget_permille = 5;
  b.ledger(4).budget_permille = 6;
  b.set_polite_caps(PoliteCaps{160, -900, true});
  // With false, the slices under the own channel keep whatever an operator set, and their polite
  // bits stay clear. The others are recomputed, so ledger 2 rises to 27.
  b.rebudget(false);
  EXPECT_EQ(b.ledger(3).budget_permille, 5);
  EXPECT_EQ(b.ledger(4).budget_permille, 6);
  EXPECT_EQ(b.ledger(2).budget_permille, 27);
  EXPECT_EQ(b.polite_mask() & ((1u << 3) | (1u << 4)), 0u);
  // The own channel's slice at too high a power gets no budget.
  DutyBands hot = lora(864'000'000, 150);
  hot.rebudget(true);
  EXPECT_EQ(hot.ledger(2).budget_permille, 0);
  // Without a power nothing is recomputed.
  DutyBands none = lora(864'000'000, std::nullopt);
  none.ledger(2).budget_permille = 9;
  none.rebudget(true);
  EXPECT_EQ(none.ledger(2).budget_permille, 9);
}

TEST(DutyBands, RefusedLedgerNeverGetsABudget) {
  DutyBands b = lora(868'650'000, 140);  // alarm slice: refused
  EXPECT_EQ(b.slot_for(b.channel_hz()), 13);
  // set_own_budget answers the ledger it changed, 8 further down, and a false value when the own
  // channel is refused. Ledger 13 has to stay at zero: any budget there would let an enforcing
  // ledger approve refused airtime.
  EXPECT_FALSE(b.set_own_budget(500));
  b.rebudget(true);
  b.rebudget(false);
  EXPECT_EQ(b.ledger(13).budget_permille, 0);
  EXPECT_TRUE(b.own_ledger().would_exceed(0, 1));
  DutyBands ok = lora(869'525'000, 140);
  EXPECT_EQ(ok.set_own_budget(50), 8);
  EXPECT_EQ(ok.ledger(8).budget_permille, 50);
}

TEST(DutyBands, AirtimeLeftOverrunAndBandsUsed) {
  DutyBands b = lora(869'525'000, 140);
  auto left = b.airtime_left(0);
  EXPECT_EQ(left[8], 360'000u);
  EXPECT_EQ(left[1], 3'600u);
  EXPECT_EQ(left[5], 0u);
  EXPECT_EQ(b.bands_used(0), 0);

  b.ledger(8).charge(0, 1'000);
  // 5,000 against 3,600 leaves 1,400 ms of overrun, and ledger 13 with its zero budget adds its
  // full 2 ms. Those make up the total of 1,402 in two overruns checked below.
  b.ledger(1).charge(0, 5'000);  // over its 3,600 ms
  b.ledger(13).charge(0, 2);
  b.set_polite_caps(PoliteCaps{160, -900, true});  // slices 2, 3 and 4 among those resting on polite access
  ASSERT_EQ(b.polite_mask() & 0b11100u, 0b11100u);
  // The 27 per mille are already in force without a call to rebudget: 97,200 ms, of which 50
  // remain. restore fills the window without counting any overrun.
  b.ledger(3).restore(0, 97'150);  // 50 ms short of its 27 per mille
  b.ledger(4).enforce = false;
  left = b.airtime_left(0);
  EXPECT_EQ(left[8], 359'000u);
  EXPECT_EQ(left[1], 0u);
  // A polite budget is reported like a plain one; only a ledger that does
  // not enforce answers no limit.
  EXPECT_EQ(left[2], 97'200u);
  EXPECT_EQ(left[3], 50u);
  EXPECT_EQ(left[4], kMax32);
  EXPECT_EQ(b.spent_by_slice(0)[3], 97'150u);
  EXPECT_EQ(b.spent_by_slice(0)[8], 1'000u);
  EXPECT_EQ(b.spent_by_slice(13 * 300'000)[3], 0u);
  // Ledgers 1, 3, 8 and 13 hold airtime, so the refused ledger is counted too. Thirteen slots
  // later nothing is left in any of them.
  EXPECT_EQ(b.bands_used(0), 4);
  EXPECT_EQ(b.bands_used(13 * 300'000), 0);
  EXPECT_EQ(b.airtime_left(13 * 300'000)[1], 3'600u);

  const Overrun o = b.overrun();
  EXPECT_EQ(o.ms, 1'400u + 2u);
  EXPECT_EQ(o.count, 2);

  // Fourteen ledgers at their maximum must not wrap when added up, so the totals hold at the
  // limits of their types.
  for (auto& l : b.ledgers()) {
    l.overrun_ms = kMax32;
    l.overrun_count = 65'535;
  }
  EXPECT_EQ(b.overrun().ms, kMax32);
  EXPECT_EQ(b.overrun().count, 65'535);
  b.set_enforce(false);
  for (const auto& l : b.ledgers()) EXPECT_FALSE(l.enforce);
}

// ---- Free functions ----

TEST(Duty, PlanPermille) {
  struct Case {
    std::uint32_t freq, bw;
    std::int16_t power;
    std::optional<std::uint16_t> want;
  };
  // Zero and no value mean different things: zero says the plan refuses the transmission, no value
  // says the plan does not cover the frequency. At 862.5 MHz a 500 kHz signal stays below 863 MHz
  // and is still refused.
  const Case cases[] = {
      {869'525'000, 125'000, 140, 100},
      {869'525'000, 125'000, 271, 0},
      {869'850'000, 125'000, 70, 1000},
      {869'850'000, 125'000, 140, 10},
      {863'000'000, 125'000, 140, 1},
      {862'000'000, 125'000, 140, 0},
      {870'000'000, 125'000, 140, 0},
      {868'650'000, 125'000, 140, 0},
      {862'500'000, 500'000, 140, 0},
      {433'000'000, 100'000, 100, std::nullopt},
      {900'000'000, 125'000, 140, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq);
    EXPECT_EQ(plan_permille(c.freq, c.bw, c.power), c.want);
  }
}

TEST(Duty, DerivedPermilleByKind) {
  // Kinds 1 and 2 take the plan's figure, and kind 2 falls back to 10 where the plan has none,
  // while a refusal stays 0. Kinds 8 and 4 give 10 and 1000 here instead of the plan's 100.
  EXPECT_EQ(derived_permille_for_kind(1, 869'525'000, 125'000, 140), 100);
  EXPECT_EQ(derived_permille_for_kind(2, 869'525'000, 125'000, 140), 100);
  EXPECT_EQ(derived_permille_for_kind(2, 900'000'000, 125'000, 140), 10);
  EXPECT_EQ(derived_permille_for_kind(2, 868'650'000, 125'000, 140), 0);
  EXPECT_EQ(derived_permille_for_kind(8, 869'525'000, 125'000, 140), 10);
  EXPECT_EQ(derived_permille_for_kind(4, 869'525'000, 125'000, 140), 1000);
}

TEST(Duty, SliceCentresAreTheMidpoints) {
  const auto& plan = orvane_tarvik_proto::band_plan();
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // The sum is taken in 64 bits, since the two edges of a slice near 2.4 GHz add up to more than
    // 32 bits can hold. The record stores these centres to name a slice, so a wrong one would
    // restore airtime into another ledger.
    EXPECT_EQ(kSliceCentreHz[i], (std::uint64_t{plan[i].low_hz} + plan[i].high_hz) / 2) << i;
  }
}

// ---- Ledger record ----

// The ledgers of each interface, as the record is written from them and
// read back into them.
std::vector<const DutyBands*> view(const std::vector<DutyBands>& ifaces) {
  // The pointers refer to the vector's own elements, so the vector must outlive the result and
  // must not grow meanwhile. The same holds for into below.
  std::vector<const DutyBands*> out;
  for (const DutyBands& b : ifaces) out.push_back(&b);
  return out;
}
std::vector<DutyBands*> into(std::vector<DutyBands>& ifaces) {
  std::vector<DutyBands*> out;
  for (DutyBands& b : ifaces) out.push_back(&b);
  return out;
}

TEST(DutyLedgerRecord, EmptyRoundTrip) {
  LogCapture log;
  std::vector<DutyBands> ifaces = {lora(869'525'000)};
  ifaces[0].ledger(13).charge(0, 50);  // refused airtime is never stored
  const LedgerRecord r = encode_ledger(view(ifaces), 0);
  // An empty record is still two bytes, the version 1 and the count 0. It reads back as valid and
  // logs nothing, unlike an absent record of zero bytes, which is refused with a warning.
  EXPECT_EQ(r.len, 2u);
  EXPECT_EQ(r.entries, 0);
  EXPECT_EQ(r.bytes[0], 1);
  EXPECT_EQ(r.bytes[1], 0);
  std::vector<DutyBands> fresh = {lora(869'525'000)};
  const LedgerRestore back = restore_ledger(r.span(), into(fresh), 0);
  EXPECT_TRUE(back.readable);
  EXPECT_EQ(back.entries, 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(DutyLedgerRecord, TwelveEntriesRoundTrip) {
  LogCapture log;
  std::vector<DutyBands> ifaces = {lora(869'525'000)};
  // Each ledger gets its own amount, 100 plus its number, so a swapped entry would show.
  for (std::uint8_t l = 0; l < 14; ++l) ifaces[0].ledger(l).charge(1'000, 100u + l);
  const LedgerRecord r = encode_ledger(view(ifaces), 2'000);
  ASSERT_EQ(r.entries, 12);
  // Two header bytes and twelve entries of nine: the interface number, the frequency and the
  // milliseconds, both big-endian. Twelve entries is the most a record holds.
  ASSERT_EQ(r.len, 110u);
  // Entry 0: interface 0, 433,920,000 Hz (0x19DD1800), 100 ms.
  const std::uint8_t first[9] = {0, 0x19, 0xDD, 0x18, 0x00, 0, 0, 0, 100};
  EXPECT_TRUE(std::equal(first, first + 9, r.bytes.begin() + 2));
  // Ledger 12 would be the thirteenth entry and is left out.
  for (std::size_t e = 0; e < 12; ++e) {
    const std::uint8_t* p = r.bytes.data() + 2 + 9 * e;
    EXPECT_EQ(orvane_core::load_be32(p + 1), kSliceCentreHz[e]);
    EXPECT_EQ(orvane_core::load_be32(p + 5), 100u + e);
  }

  std::vector<DutyBands> fresh = {lora(869'525'000)};
  const LedgerRestore back = restore_ledger(r.span(), into(fresh), 5'000);
  EXPECT_TRUE(back.readable);
  EXPECT_EQ(back.entries, 12);
  std::uint64_t total = 0;
  for (std::uint8_t l = 0; l < 12; ++l) {
    EXPECT_EQ(fresh[0].ledger(l).spent_ms(5'000), 100u + l);
    // Restored airtime is put in as if spent at the moment of restoring, 5,000, because the record
    // holds no bucket times. It therefore counts for a full window again, which errs towards
    // sending less.
    EXPECT_EQ(fresh[0].ledger(l).window_start, 5'000u);
    EXPECT_EQ(fresh[0].ledger(l).overrun_count, 0);  // restored airtime is no overrun
    total += 100u + l;
  }
  EXPECT_EQ(back.total_ms, total);
  EXPECT_EQ(fresh[0].ledger(12).spent_ms(5'000), 0u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, orvane_log::Level::Info);
  EXPECT_EQ(log.lines[0].second,
            "[duty] " + std::to_string(total) + " ms of airtime kept from the last boot, in 12 band(s)");
}

TEST(DutyLedgerRecord, InterfaceOrderAndOtherLedger) {
  std::vector<DutyBands> ifaces = {lora(869'525'000), lora(869'525'000)};
  ifaces[0].ledger(12).charge(0, 7);
  ifaces[1].ledger(8).charge(0, 9);
  const LedgerRecord r = encode_ledger(view(ifaces), 0);
  ASSERT_EQ(r.entries, 2);
  // Entries go by interface first, then by ledger. Ledger 12 has no slice centre and is written
  // with frequency 0, while 0x33D3E608 is 869,525,000, the centre of ledger 8.
  const std::uint8_t want[] = {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0x33, 0xD3, 0xE6, 0x08, 0, 0, 0, 9};
  ASSERT_EQ(r.len, sizeof want);
  EXPECT_TRUE(std::equal(want, want + sizeof want, r.bytes.begin()));
  // Airtime that aged out of its window is not stored.
  EXPECT_EQ(encode_ledger(view(ifaces), 13 * 300'000).entries, 0);
}

TEST(DutyLedgerRecord, ReaderRefusesBadRecords) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // The length matches the count of 13 exactly, so it is the limit of twelve that refuses this
  // record. The record of 12 bytes below fails on length alone, since one entry needs 11.
  std::vector<std::uint8_t> n13(2 + 9 * 13, 0);
  n13[0] = 1;
  n13[1] = 13;
  std::vector<std::uint8_t> long1(2 + 9 + 1, 0);
  long1[0] = 1;
  long1[1] = 1;
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {1}},
      {"three bytes", {1, 0, 0}},
      {"version 2", {2, 0}},
      {"n = 13", n13},
      {"one byte too long", long1},
      {"entry cut short", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    std::vector<DutyBands> ifaces = {lora(869'525'000)};
    const LedgerRestore r = restore_ledger(c.bytes, into(ifaces), 0);
    EXPECT_FALSE(r.readable);
    EXPECT_EQ(r.entries, 0);
    // A refused record leaves the ledgers untouched; not even a window is started.
    for (const auto& l : ifaces[0].ledgers()) EXPECT_FALSE(l.started);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, orvane_log::Level::Warn);
    EXPECT_EQ(log.lines[0].second, "[duty] stored airtime unreadable (" + std::to_string(c.bytes.size()) +
                                       " B) — starting with an empty ledger");
  }
}

TEST(DutyLedgerRecord, ReaderChoosesLedgersAndSkipsUnusedInterfaces) {
  LogCapture log;
  auto entry = [](std::uint8_t iface, std::uint32_t freq, std::uint32_t ms) {
    std::vector<std::uint8_t> e(9);
    e[0] = iface;
    orvane_core::store_be32(e.data() + 1, freq);
    orvane_core::store_be32(e.data() + 5, ms);
    return e;
  };
  std::vector<std::uint8_t> rec = {1, 6};
  // The frequency alone picks the ledger, with no bandwidth around it. 869,400,000 falls into
  // ledger 8 and 869,650,000 into ledger 9, so a slice includes its lower edge and not its upper
  // one. Zero and 900 MHz both go to ledger 12, 11 + 12 = 23.
  for (const auto& e :
       {entry(3, 869'525'000, 1'000), entry(0, 0, 11), entry(0, 900'000'000, 12), entry(0, 869'400'000, 13),
        entry(0, 869'650'000, 14), entry(0, 869'525'000, kMax32)}) {
    rec.insert(rec.end(), e.begin(), e.end());
  }
  std::vector<DutyBands> ifaces = {lora(869'525'000)};
  const LedgerRestore r = restore_ledger(rec, into(ifaces), 100);
  EXPECT_TRUE(r.readable);
  EXPECT_EQ(r.entries, 6);
  EXPECT_EQ(ifaces[0].ledger(12).spent_ms(100), 23u);
  EXPECT_EQ(ifaces[0].ledger(9).spent_ms(100), 14u);
  // 13 + the maximum saturates the bucket.
  EXPECT_EQ(ifaces[0].ledger(8).spent_ms(100), kMax32);
  EXPECT_EQ(ifaces[0].ledger(8).overrun_ms, 0u);
  // The total is a 64-bit sum of the amounts read, so it exceeds what the saturated bucket holds.
  // The 1,000 ms for interface 3 are left out of it, although the entry still counts among the
  // six.
  EXPECT_EQ(r.total_ms, std::uint64_t{11} + 12 + 13 + 14 + kMax32);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second,
            "[duty] " + std::to_string(r.total_ms) + " ms of airtime kept from the last boot, in 6 band(s)");

  // An entry for a missing interface alone restores nothing, but the record
  // was readable and held an entry.
  std::vector<std::uint8_t> only3 = {1, 1};
  const auto e3 = entry(3, 869'525'000, 1'000);
  only3.insert(only3.end(), e3.begin(), e3.end());
  std::vector<DutyBands> one = {lora(869'525'000)};
  const LedgerRestore r3 = restore_ledger(only3, into(one), 0);
  EXPECT_TRUE(r3.readable);
  EXPECT_EQ(r3.entries, 1);
  EXPECT_EQ(r3.total_ms, 0u);
  for (const auto& l : one[0].ledgers()) EXPECT_FALSE(l.started);
}

// ---- Tenths ----

TEST(Tenths, Display) {
  struct Case {
    std::int16_t v;
    const char* plain;
    const char* sign;
  };
  // Values between -9 and -1 need care: -5 / 10 is 0 in integer arithmetic, which would lose the
  // minus sign. -32768 has no positive counterpart in 16 bits, so its digits need a wider type.
  // With the plus flag, zero gets a sign too.
  const Case cases[] = {
      {-125, "-12.5", "-12.5"},
      {30, "3.0", "+3.0"},
      {21, "2.1", "+2.1"},
      {0, "0.0", "+0.0"},
      {-5, "-0.5", "-0.5"},
      {5, "0.5", "+0.5"},
      {-32768, "-3276.8", "-3276.8"},
      {32767, "3276.7", "+3276.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(fmt::format("{}", Tenths{c.v}), c.plain);
    EXPECT_EQ(fmt::format("{:+}", Tenths{c.v}), c.sign);
  }
}

}  // namespace
}  // namespace orvane_node::duty
