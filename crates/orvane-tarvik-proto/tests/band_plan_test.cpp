/*
 * Pins down the band plan: the slice table, the verdict on a channel of given centre, width and
 * power, and the helpers for edges, allowances, thresholds and bandwidth codes. Many cases come in
 * pairs, one exactly on a limit and one a single step beyond it, so an inclusive bound turned
 * exclusive shows up. Powers are in tenths of a dBm, duty in permille and frequencies in hertz.
 * Slices are named by their index in the table, so reordering the table changes expected values in
 * several tests.
 */
#include "orvane_tarvik_proto/band_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvane_tarvik_proto {
namespace {

using Kind = SrdVerdict::Kind;

TEST(BandPlan, TableRowsVerbatim) {
  const auto& p = band_plan();
  struct Row {
    const char* name;
    std::uint32_t low, high;
    const char* citation;
  };
  // The order matters as much as the content: later tests refer to slices by these positions, such
  // as 8 for g3 and 10 for g4.
  const Row rows[] = {
      {"433", 433'050'000, 434'790'000, "Vfg. 91/2025 Tabelle 3 D44a/D44b/D45c (DE: 10 mW, no duty limit)"},
      {"862-863", 862'000'000, 863'000'000, "Vfg. 91/2025 Tabelle 2 Band 87 (25 mW, 0.1 %, <= 350 kHz)"},
      {"863-865", 863'000'000, 865'000'000,
       "Vfg. 91/2025 Tabelle 2 Band 46a (25 mW, polite access or 0.1 %)"},
      {"865-868", 865'000'000, 868'000'000, "Vfg. 91/2025 Tabelle 2 Band 47 (25 mW, polite access or 1 %)"},
      {"g1", 868'000'000, 868'600'000, "Vfg. 91/2025 Tabelle 2 Band 48 (25 mW, polite access or 1 %)"},
      {"alarm 868.6", 868'600'000, 868'700'000,
       "Vfg. 91/2025 Tabelle 2 Band 49 (reliable alarm systems only)"},
      {"g2", 868'700'000, 869'200'000, "Vfg. 91/2025 Tabelle 2 Band 50 (25 mW, polite access or 0.1 %)"},
      {"alarm 869.2", 869'200'000, 869'400'000,
       "Vfg. 91/2025 Tabelle 2 Bands 51-53 (social and reliable alarms only)"},
      {"g3", 869'400'000, 869'650'000, "Vfg. 91/2025 Tabelle 2 Band 54 (500 mW, polite access or 10 %)"},
      {"alarm 869.65", 869'650'000, 869'700'000,
       "Vfg. 91/2025 Tabelle 2 Band 55 (reliable alarm systems only)"},
      {"g4", 869'700'000, 870'000'000,
       "Vfg. 91/2025 Tabelle 2 Bands 56a, 56b (5 mW free; 25 mW, polite access or 1 %)"},
      {"2.4 GHz", 2'400'000'000, 2'483'500'000, "Vfg. 91/2025 Tabelle 2 Band 57a (10 mW e.i.r.p., free)"},
  };
  // kSliceCount bounds the loop, so rows needs an entry for every slice in the plan.
  for (std::size_t i = 0; i < kSliceCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i].name, rows[i].name);
    EXPECT_EQ(p[i].citation, rows[i].citation);
    EXPECT_EQ(p[i].low_hz, rows[i].low);
    EXPECT_EQ(p[i].high_hz, rows[i].high);
  }
  // Slices 5, 7 and 9 are the alarm rows; an empty allowance list marks them as closed to a node.
  EXPECT_TRUE(p[5].allowances.empty());
  EXPECT_TRUE(p[7].allowances.empty());
  EXPECT_TRUE(p[9].allowances.empty());
  // g4 offers two allowances: one up to 70 (7 dBm, about 5 mW) and one at 1 % duty. The ASSERT
  // ends the test on a wrong size before the list is indexed.
  ASSERT_EQ(p[10].allowances.size(), 2u);
  EXPECT_EQ(p[10].allowances[0].power_ddbm, 70);
  EXPECT_EQ(p[10].allowances[1].duty_permille, 10);
  EXPECT_EQ(p[1].allowances[0].max_bandwidth, 350'000u);
}

TEST(BandPlan, ReasonTexts) {
  EXPECT_EQ(reason_text(RefuseReason::AlarmsOnly), "the slice is for other uses (alarms), not for a node");
  EXPECT_EQ(reason_text(RefuseReason::PowerAbove), "the power is above every ceiling the slice offers");
  EXPECT_EQ(reason_text(RefuseReason::TooWide), "the channel is wider than the slice allows");
  EXPECT_EQ(reason_text(RefuseReason::PastPlanEdge), "the channel runs past the edge of the plan");
  // The numbers matter because the Verdicts test compares reasons as integers.
  EXPECT_EQ(static_cast<int>(RefuseReason::AlarmsOnly), 0);
  EXPECT_EQ(static_cast<int>(RefuseReason::PastPlanEdge), 3);
}

// Listening time 160, threshold -900 (-90 dBm) and capable: enough for polite access at 125 kHz
// and 14 dBm. Verdicts also tries variants that change one or two of these values.
const PoliteCaps kPolite{160, -900, true};

// One row shape serves three outcomes, so the shared fields change meaning with kind. For
// NotApplicable they are unused and only kind is compared.
struct VerdictCase {
  const char* what;
  std::uint32_t centre, bw;
  std::int16_t power;
  std::optional<PoliteCaps> caps;
  Kind kind;
  // Allowed: slice, duty, power, polite. Refused: reason, slice, data.
  int slice;
  int duty_or_reason;
  // When allowed, this is the ceiling of the chosen allowance, not the power asked for: 71 on g4
  // expects 140. When refused, it is the highest power or width on offer, compared only for
  // PowerAbove and TooWide.
  int power_or_data;
  bool polite;
  const char* refused_name;
};

// A channel is judged by its edges, not just its centre. 125 kHz at 863 MHz runs from 862.9375 to
// 863.0625 and touches slices 1 and 2, both at 1 permille, so the lower index is reported. 500 kHz
// at 869.525 MHz runs from 869.275 to 869.775: the centre is in g3, but the lower edge lies in
// alarm slice 7, which refuses it. Alarm slice 9 is touched too, yet the earlier one is named.
TEST(BandPlan, Verdicts) {
  // Polite access is worth 27 permille and is reported only where it beats the plain duty: 863-865
  // rises from 1 to 27, while g3 stays at 100. The caller's threshold must be at or below the
  // computed one, so -810 qualifies and -809 does not. A channel partly outside the plan, such as
  // 869.9375 to 870.0625 MHz, is refused; one wholly outside is NotApplicable. A slice includes
  // its low edge but not its high one: 869'400'000 is g3, 869'399'999 is alarm 869.2.
  const VerdictCase cases[] = {
      {"g3 at its ceiling", 869'525'000, 125'000, 270, {}, Kind::Allowed, 8, 100, 270, false, ""},
      {"g3 with polite terms keeps its 10 %", 869'525'000, 125'000, 140, kPolite, Kind::Allowed, 8, 100, 270,
       false, ""},
      {"free 433 slice", 433'920'000, 125'000, 100, {}, Kind::Allowed, 0, 1000, 100, false, ""},
      {"spans 862-863 and 863-865: earlier wins the tie",
       863'000'000,
       125'000,
       140,
       {},
       Kind::Allowed,
       1,
       1,
       140,
       false,
       ""},
      {"spans 865-868 and g1", 868'000'000, 125'000, 140, {}, Kind::Allowed, 3, 10, 140, false, ""},
      {"polite lifts 863-865 to 27", 864'000'000, 125'000, 140, kPolite, Kind::Allowed, 2, 27, 140, true, ""},
      {"no polite terms: plain 0.1 %", 864'000'000, 125'000, 140, {}, Kind::Allowed, 2, 1, 140, false, ""},
      {"polite caps listening too briefly", 864'000'000, 125'000, 140, PoliteCaps{159, -900, true},
       Kind::Allowed, 2, 1, 140, false, ""},
      {"polite caps not capable", 864'000'000, 125'000, 140, PoliteCaps{160, -900, false}, Kind::Allowed, 2,
       1, 140, false, ""},
      {"polite threshold above the computed one", 864'000'000, 125'000, 140, PoliteCaps{160, -809, true},
       Kind::Allowed, 2, 1, 140, false, ""},
      {"polite threshold equal to the computed one", 864'000'000, 125'000, 140, PoliteCaps{160, -810, true},
       Kind::Allowed, 2, 27, 140, true, ""},
      {"g4 free below 5 mW", 869'850'000, 125'000, 70, {}, Kind::Allowed, 10, 1000, 70, false, ""},
      {"g4 above 5 mW falls to 1 %", 869'850'000, 125'000, 71, {}, Kind::Allowed, 10, 10, 140, false, ""},
      {"g4 polite above 5 mW: 2.7 %", 869'850'000, 125'000, 140, kPolite, Kind::Allowed, 10, 27, 140, true,
       ""},
      {"g4 polite below 5 mW keeps free", 869'850'000, 125'000, 70, kPolite, Kind::Allowed, 10, 1000, 70,
       false, ""},
      {"2.4 GHz free", 2'441'750'000, 812'000, 78, {}, Kind::Allowed, 11, 1000, 78, false, ""},
      {"2.4 GHz above 10 mW", 2'441'750'000, 812'000, 79, {}, Kind::Refused, 11, 1, 78, false, "2.4 GHz"},
      {"alarm 868.6", 868'650'000, 125'000, 140, {}, Kind::Refused, 5, 0, 0, false, "alarm 868.6"},
      {"g2 hanging into alarm 869.2",
       869'150'000,
       125'000,
       140,
       {},
       Kind::Refused,
       7,
       0,
       0,
       false,
       "alarm 869.2"},
      {"500 kHz from g3 reaches alarm 869.2",
       869'525'000,
       500'000,
       140,
       {},
       Kind::Refused,
       7,
       0,
       0,
       false,
       "alarm 869.2"},
      {"g3 above its ceiling", 869'525'000, 125'000, 280, {}, Kind::Refused, 8, 1, 270, false, "g3"},
      {"862-863 too wide", 862'500'000, 500'000, 140, {}, Kind::Refused, 1, 2, 350'000, false, "862-863"},
      {"past the top of g4", 870'000'000, 125'000, 140, {}, Kind::Refused, -1, 3, 0, false, "-"},
      {"starts below 862", 862'000'000, 125'000, 140, {}, Kind::Refused, -1, 3, 0, false, "-"},
      {"starts below 433", 433'050'000, 125'000, 100, {}, Kind::Refused, -1, 3, 0, false, "-"},
      {"ends past 433", 434'790'000, 125'000, 100, {}, Kind::Refused, -1, 3, 0, false, "-"},
      {"between 433 and 862", 600'000'000, 125'000, 100, {}, Kind::NotApplicable, 0, 0, 0, false, ""},
      {"900 MHz", 900'000'000, 125'000, 140, {}, Kind::NotApplicable, 0, 0, 0, false, ""},
      {"below the plan, one hertz wide", 100, 0, 0, {}, Kind::NotApplicable, 0, 0, 0, false, ""},
      {"top of the u32 range", 4'294'967'295u, 500'000, 0, {}, Kind::NotApplicable, 0, 0, 0, false, ""},
      {"zero width at a slice's low edge", 869'400'000, 0, 140, {}, Kind::Allowed, 8, 100, 270, false, ""},
      {"zero width one hertz below it",
       869'399'999,
       0,
       140,
       {},
       Kind::Refused,
       7,
       0,
       0,
       false,
       "alarm 869.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SrdVerdict v = srd_rule(c.centre, c.bw, c.power, c.caps);
    // The fields read below depend on the kind, so a mismatch ends the whole test here and the
    // remaining cases do not run.
    ASSERT_EQ(v.kind, c.kind);
    if (c.kind == Kind::Allowed) {
      EXPECT_EQ(v.allowed.slice, c.slice);
      EXPECT_EQ(v.allowed.duty_permille, c.duty_or_reason);
      EXPECT_EQ(v.allowed.power_ddbm, c.power_or_data);
      EXPECT_EQ(v.allowed.polite, c.polite);
    } else if (c.kind == Kind::Refused) {
      EXPECT_EQ(static_cast<int>(v.refused.reason), c.duty_or_reason);
      // The value -1 marks a channel past the plan's edge, where no single slice is to blame; the
      // index is then skipped and the name is expected to be "-".
      if (c.slice >= 0) {
        EXPECT_EQ(v.refused.slice, c.slice);
      }
      if (v.refused.reason == RefuseReason::PowerAbove) {
        EXPECT_EQ(v.refused.max_power_ddbm, c.power_or_data);
      }
      if (v.refused.reason == RefuseReason::TooWide) {
        EXPECT_EQ(v.refused.max_bandwidth, static_cast<std::uint32_t>(c.power_or_data));
      }
      EXPECT_EQ(v.refused_slice_name(), c.refused_name);
    }
  }
}

TEST(BandPlan, ChannelEdges) {
  // Half of 101 is taken as 50 in integer arithmetic, so both edges move by 50.
  EXPECT_EQ(channel_edges(1000, 101).low, 950u);
  EXPECT_EQ(channel_edges(1000, 101).high, 1050u);
  // 10 - 50 would fall below zero, so the low edge is held at 0.
  EXPECT_EQ(channel_edges(10, 100).low, 0u);
  EXPECT_EQ(channel_edges(4'294'967'295u, 0).low, 4'294'967'295u);
  // Zero width still covers one hertz, so high becomes 2^32 and needs a type wider than 32 bits.
  EXPECT_EQ(channel_edges(4'294'967'295u, 0).high, 4'294'967'296u);
  // Here the sum, 4'294'967'500, is cut back to the 32-bit maximum.
  EXPECT_EQ(channel_edges(4'294'967'000u, 1000).high, 4'294'967'295u);
}

TEST(BandPlan, SliceAllowance) {
  // Alarm slices refuse whatever is asked.
  auto a = slice_allowance(9, 125'000, 0, true);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.refused.reason, RefuseReason::AlarmsOnly);
  // Free allowance: plain duty counts as 1000.
  a = slice_allowance(0, 125'000, 100, false);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.choice.duty_permille, 1000);
  EXPECT_EQ(a.choice.plain_permille, 1000);
  // Polite on a 1 % slice: 27 effective, 10 plain.
  a = slice_allowance(3, 125'000, 140, true);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.choice.duty_permille, 27);
  EXPECT_EQ(a.choice.plain_permille, 10);
  // Polite on 10 %: max(100, 27).
  a = slice_allowance(8, 125'000, 140, true);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.choice.duty_permille, 100);
  // Too strong and too wide at once: the power check comes first, so the
  // width is never remembered.
  a = slice_allowance(1, 500'000, 141, false);
  EXPECT_EQ(a.refused.reason, RefuseReason::PowerAbove);
  EXPECT_EQ(a.refused.max_power_ddbm, 140);
  // The width limit is inclusive: 350'000 passes and one hertz more is refused.
  a = slice_allowance(1, 350'000, 140, false);
  EXPECT_TRUE(a.ok);
  a = slice_allowance(1, 350'001, 140, false);
  EXPECT_EQ(a.refused.reason, RefuseReason::TooWide);
  EXPECT_EQ(a.refused.max_bandwidth, 350'000u);
  // g4: the highest ceiling of both allowances is reported.
  a = slice_allowance(10, 125'000, 141, false);
  EXPECT_EQ(a.refused.reason, RefuseReason::PowerAbove);
  EXPECT_EQ(a.refused.max_power_ddbm, 140);
}

// No power is passed in, so g4 answers 10 rather than the 1000 its low-power allowance would give.
// There is no value for an alarm slice, a channel past the edge, one outside the plan or one that
// is too wide.
TEST(BandPlan, SrdDutyPermille) {
  struct Case {
    std::uint32_t centre, bw;
    std::optional<std::uint16_t> duty;
    const char* name;
  };
  const Case cases[] = {
      {869'525'000, 125'000, 100, "g3"},
      {869'850'000, 125'000, 10, "g4"},  // lowest ceiling is 140: the 1 % allowance
      {433'920'000, 125'000, 1000, "433"},
      {863'000'000, 125'000, 1, "862-863"},
      {868'650'000, 125'000, std::nullopt, ""},
      {870'000'000, 125'000, std::nullopt, ""},
      {900'000'000, 125'000, std::nullopt, ""},
      {862'500'000, 500'000, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.centre);
    const auto d = srd_duty_permille(c.centre, c.bw);
    ASSERT_EQ(d.has_value(), c.duty.has_value());
    if (d) {
      EXPECT_EQ(d->duty_permille, *c.duty);
      EXPECT_EQ(d->slice_name, c.name);
    }
  }
}

TEST(BandPlan, PsaThreshold) {
  struct Case {
    std::uint32_t bw;
    std::int16_t power;
    std::int16_t want;
  };
  // The values fit -132 dBm plus 10 * log10 of the width in hertz: 125'000 gives -132 + 50.97 =
  // -81.03, rounded to -810. From a power of 200 the 125 kHz threshold is 4 dB lower, -850, while
  // 199 still gets -810. Width 0 is treated like width 1, since zero has no logarithm.
  const Case cases[] = {
      {125'000, 140, -810}, {125'000, 199, -810}, {125'000, 200, -850},      {125'000, 270, -850},
      {0, 0, -1320},        {1, 0, -1320},        {1000, 0, -1020},          {250'000, 0, -780},
      {500'000, 0, -750},   {7'810, 0, -931},     {4'294'967'295u, 0, -357},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bw);
    EXPECT_EQ(psa_cca_threshold_ddbm(c.bw, c.power), c.want);
  }
}

TEST(BandPlan, LoraBandwidth) {
  struct Case {
    std::uint32_t in;
    std::optional<std::uint32_t> nominal;
    std::uint8_t code;
  };
  // The tolerance is 0.5 % either way, limits included: 125'000 allows 625, so 125'625 matches and
  // 125'626 does not. For 7'810 it is 39.05, which admits 7'849 but not 7'850. A match returns the
  // nominal width, not the one passed in.
  const Case cases[] = {
      {125'000, 125'000, 0x04},   {125'625, 125'000, 0x04},   {124'375, 125'000, 0x04},
      {125'626, std::nullopt, 0}, {124'374, std::nullopt, 0}, {502'500, 500'000, 0x06},
      {502'501, std::nullopt, 0}, {7'810, 7'810, 0x00},       {7'849, 7'810, 0x00},
      {7'850, std::nullopt, 0},   {10'420, 10'420, 0x08},     {41'670, 41'670, 0x0A},
      {62'500, 62'500, 0x03},     {250'000, 250'000, 0x05},   {0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto b = lora_bandwidth(c.in);
    // Stops before the optional is read if a match is missing or unexpected.
    ASSERT_EQ(b.has_value(), c.nominal.has_value());
    if (b) {
      EXPECT_EQ(b->nominal_hz, *c.nominal);
      EXPECT_EQ(b->code, c.code);
      EXPECT_EQ(b->code_again, c.code);
    }
  }
}

}  // namespace
}  // namespace orvane_tarvik_proto
