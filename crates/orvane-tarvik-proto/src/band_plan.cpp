/*
 * Decides whether a channel of a given centre, width and power may be used, and for what share of
 * time, from a fixed table of frequency slices. srd_rule settles whether polite access counts and
 * hands over to evaluate, which turns the channel into edges, walks the slices it touches and asks
 * slice_allowance for the best allowance in each. The strictest duty and power over those slices
 * form the verdict, and one refusal ends the walk. srd_duty_permille takes the same walk without
 * polite access, at a power derived from the slices themselves.
 */
#include "orvane_tarvik_proto/band_plan.hpp"

#include <algorithm>
#include <limits>

namespace orvane_tarvik_proto {
namespace {

// Each row gives access, duty in permille, widest bandwidth in Hz and power ceiling in tenths of a
// dBm. Access 0 ignores the duty figure, 1 fixes it, 2 lets polite access raise it; a bandwidth of
// 0 sets no limit.
constexpr Allowance kA433[] = {{0, 0, 0, 100}};
constexpr Allowance kA862[] = {{1, 1, 350'000, 140}};
constexpr Allowance kA863[] = {{2, 1, 0, 140}};
constexpr Allowance kA865[] = {{2, 10, 0, 140}};
constexpr Allowance kAG1[] = {{2, 10, 0, 140}};
constexpr Allowance kAG2[] = {{2, 1, 0, 140}};
constexpr Allowance kAG3[] = {{2, 100, 0, 270}};
constexpr Allowance kAG4[] = {{0, 0, 0, 70}, {2, 10, 0, 140}};
constexpr Allowance kA24[] = {{0, 0, 0, 78}};

// Slices must stay in rising order of frequency: evaluate walks them once and takes a low edge
// above what is covered so far as a gap. An empty allowance list closes a slice to nodes; without
// its entry, a channel reaching into it would be refused as past the plan's edge instead.
const std::array<Slice, kSliceCount> kPlan = {{
    {kA433, "433", "Vfg. 91/2025 Tabelle 3 D44a/D44b/D45c (DE: 10 mW, no duty limit)", 433'050'000,
     434'790'000},
    {kA862, "862-863", "Vfg. 91/2025 Tabelle 2 Band 87 (25 mW, 0.1 %, <= 350 kHz)", 862'000'000, 863'000'000},
    {kA863, "863-865", "Vfg. 91/2025 Tabelle 2 Band 46a (25 mW, polite access or 0.1 %)", 863'000'000,
     865'000'000},
    {kA865, "865-868", "Vfg. 91/2025 Tabelle 2 Band 47 (25 mW, polite access or 1 %)", 865'000'000,
     868'000'000},
    {kAG1, "g1", "Vfg. 91/2025 Tabelle 2 Band 48 (25 mW, polite access or 1 %)", 868'000'000, 868'600'000},
    {{},
     "alarm 868.6",
     "Vfg. 91/2025 Tabelle 2 Band 49 (reliable alarm systems only)",
     868'600'000,
     868'700'000},
    {kAG2, "g2", "Vfg. 91/2025 Tabelle 2 Band 50 (25 mW, polite access or 0.1 %)", 868'700'000, 869'200'000},
    {{},
     "alarm 869.2",
     "Vfg. 91/2025 Tabelle 2 Bands 51-53 (social and reliable alarms only)",
     869'200'000,
     869'400'000},
    {kAG3, "g3", "Vfg. 91/2025 Tabelle 2 Band 54 (500 mW, polite access or 10 %)", 869'400'000, 869'650'000},
    {{},
     "alarm 869.65",
     "Vfg. 91/2025 Tabelle 2 Band 55 (reliable alarm systems only)",
     869'650'000,
     869'700'000},
    {kAG4, "g4", "Vfg. 91/2025 Tabelle 2 Bands 56a, 56b (5 mW free; 25 mW, polite access or 1 %)",
     869'700'000, 870'000'000},
    {kA24, "2.4 GHz", "Vfg. 91/2025 Tabelle 2 Band 57a (10 mW e.i.r.p., free)", 2'400'000'000, 2'483'500'000},
}};

// Polite access lifts a 0.1 % slice to 2.7 %.
constexpr std::uint16_t kPoliteDuty = 27;
constexpr std::uint32_t kPoliteListenTime = 160;

// Callers rule out an empty allowance list first; it would give the lowest int16 value.
std::int16_t highest_ceiling(const Slice& s) {
  std::int16_t best = std::numeric_limits<std::int16_t>::min();
  for (const auto& a : s.allowances) best = std::max(best, a.power_ddbm);
  return best;
}

std::uint16_t effective_duty(const Allowance& a, bool polite) {
  switch (a.access) {
    case 0: return 1000;
    case 1: return a.duty_permille;
    // The maximum keeps a figure that is already higher: 1 and 10 permille both become 27, while
    // g3 stays at 100.
    default: return polite ? std::max(a.duty_permille, kPoliteDuty) : a.duty_permille;
  }
}

std::uint16_t plain_duty(const Allowance& a) { return a.access == 0 ? 1000 : a.duty_permille; }

SrdVerdict refused(SrdRefused r) {
  SrdVerdict v;
  v.kind = SrdVerdict::Kind::Refused;
  v.refused = r;
  return v;
}

// The plan walk shared by srd_rule and srd_duty_permille.
SrdVerdict evaluate(std::uint32_t centre_hz, std::uint32_t bandwidth_hz, std::int16_t power_ddbm,
                    bool polite) {
  const ChannelEdges e = channel_edges(centre_hz, bandwidth_hz);
  // Frequency up to which the channel is accounted for without a gap; it has to reach e.high by
  // the end of the walk.
  std::uint64_t covered = e.low;
  bool any = false;
  std::uint8_t governing = 0;
  std::uint16_t duty = 0;
  std::uint16_t plain_min = 0;
  std::int16_t power = 0;
  for (std::size_t i = 0; i < kSliceCount; ++i) {
    const Slice& s = kPlan[i];
    if (!touches(s, e)) continue;
    // A channel that starts below a slice, or bridges two slices that do
    // not meet, sits partly where the plan grants nothing.
    if (s.low_hz > covered) return refused({RefuseReason::PastPlanEdge});
    covered = std::max<std::uint64_t>(covered, s.high_hz);
    const SliceAllowance a = slice_allowance(static_cast<std::uint8_t>(i), bandwidth_hz, power_ddbm, polite);
    if (!a.ok) return refused(a.refused);
    // The strict comparison leaves a tie with the lower slice. A 125 kHz channel centred on 865
    // MHz touches 863-865 at 1 permille and 865-868 at 10, so 863-865 governs with 1; with polite
    // access both give 27 and 863-865 still governs.
    if (!any || a.choice.duty_permille < duty) {
      duty = a.choice.duty_permille;
      governing = static_cast<std::uint8_t>(i);
    }
    power = any ? std::min(power, a.choice.power_ddbm) : a.choice.power_ddbm;
    plain_min = any ? std::min(plain_min, a.choice.plain_permille) : a.choice.plain_permille;
    any = true;
  }
  if (!any) return SrdVerdict{};
  if (covered < e.high) return refused({RefuseReason::PastPlanEdge});
  SrdVerdict v;
  v.kind = SrdVerdict::Kind::Allowed;
  // The last value tells that the duty depends on polite access: at 865 MHz plain_min is 1 while
  // the polite duty is 27.
  v.allowed = {governing, duty, power, plain_min < duty};
  return v;
}

}  // namespace

const std::array<Slice, kSliceCount>& band_plan() { return kPlan; }

ChannelEdges channel_edges(std::uint32_t centre_hz, std::uint32_t bandwidth_hz) {
  const std::uint32_t half = bandwidth_hz / 2;
  const std::uint64_t low = centre_hz > half ? centre_hz - half : 0;
  // Summed in 64 bits, since a centre near the top of the 32-bit range would wrap.
  const std::uint64_t high =
      std::min<std::uint64_t>(std::uint64_t{centre_hz} + half, std::numeric_limits<std::uint32_t>::max());
  // The high edge is exclusive, so a width of 0 or 1 Hz would leave an empty channel; it is given
  // one hertz instead.
  return {low, high <= low ? low + 1 : high};
}

std::optional<std::int16_t> slice_max_power(std::uint8_t slice) {
  if (slice >= kSliceCount || kPlan[slice].allowances.empty()) return std::nullopt;
  return highest_ceiling(kPlan[slice]);
}

std::string_view reason_text(RefuseReason r) {
  switch (r) {
    case RefuseReason::AlarmsOnly: return "the slice is for other uses (alarms), not for a node";
    case RefuseReason::PowerAbove: return "the power is above every ceiling the slice offers";
    case RefuseReason::TooWide: return "the channel is wider than the slice allows";
    case RefuseReason::PastPlanEdge: return "the channel runs past the edge of the plan";
  }
  return "?";
}

std::string_view SrdVerdict::refused_slice_name() const {
  // A PastPlanEdge refusal is built from the reason alone, so its slice index means nothing.
  if (refused.reason == RefuseReason::PastPlanEdge || refused.slice >= kSliceCount) return "-";
  return kPlan[refused.slice].name;
}

SliceAllowance slice_allowance(std::uint8_t slice, std::uint32_t bandwidth_hz, std::int16_t power_ddbm,
                               bool polite) {
  SliceAllowance out;
  out.refused.slice = slice;
  if (slice >= kSliceCount || kPlan[slice].allowances.empty()) {
    out.refused.reason = RefuseReason::AlarmsOnly;
    return out;
  }
  const Slice& s = kPlan[slice];
  bool too_wide = false;
  std::uint32_t width_limit = 0;
  const Allowance* best = nullptr;
  std::uint16_t best_eff = 0;
  for (const auto& a : s.allowances) {
    // Power is tested before width, so TooWide is reported only when some row would have taken the
    // power.
    if (power_ddbm > a.power_ddbm) continue;
    if (a.max_bandwidth != 0 && bandwidth_hz > a.max_bandwidth) {
      too_wide = true;
      width_limit = a.max_bandwidth;
      continue;
    }
    const std::uint16_t eff = effective_duty(a, polite);
    // The largest duty wins, and on a polite tie the row that grants more without listening. In g4
    // a power of 70 fits both rows and takes the free one at 1000 permille; at 100 only the second
    // fits, giving 10, or 27 when polite.
    const bool better =
        best == nullptr || eff > best_eff || (polite && eff == best_eff && plain_duty(a) > plain_duty(*best));
    if (better) {
      best = &a;
      best_eff = eff;
    }
  }
  if (best == nullptr) {
    if (too_wide) {
      out.refused.reason = RefuseReason::TooWide;
      out.refused.max_bandwidth = width_limit;
    } else {
      out.refused.reason = RefuseReason::PowerAbove;
      out.refused.max_power_ddbm = highest_ceiling(s);
    }
    return out;
  }
  out.ok = true;
  out.choice = {best_eff, plain_duty(*best), best->power_ddbm};
  return out;
}

bool polite_usable(const std::optional<PoliteCaps>& caps) {
  return caps && caps->capable && caps->listen_time >= kPoliteListenTime;
}

SrdVerdict srd_rule(std::uint32_t centre_hz, std::uint32_t bandwidth_hz, std::int16_t power_ddbm,
                    std::optional<PoliteCaps> polite) {
  // polite_usable goes first because it proves that polite holds a value. A listening threshold
  // above the limit for this width and power leaves the channel on its plain duty.
  const bool p =
      polite_usable(polite) && polite->threshold_ddbm <= psa_cca_threshold_ddbm(bandwidth_hz, power_ddbm);
  return evaluate(centre_hz, bandwidth_hz, power_ddbm, p);
}

std::optional<SrdDuty> srd_duty_permille(std::uint32_t centre_hz, std::uint32_t bandwidth_hz) {
  const ChannelEdges e = channel_edges(centre_hz, bandwidth_hz);
  // The lowest of the touched slices' highest ceilings keeps evaluate from refusing on power. It
  // also steers the choice: g4 is asked at 140, so it answers 10 permille, not the 1000 of its 70
  // row.
  std::int16_t power = std::numeric_limits<std::int16_t>::max();
  for (const Slice& s : kPlan) {
    if (touches(s, e) && !s.allowances.empty()) power = std::min(power, highest_ceiling(s));
  }
  const SrdVerdict v = evaluate(centre_hz, bandwidth_hz, power, false);
  if (!v.is_allowed()) return std::nullopt;
  return SrdDuty{v.allowed.duty_permille, kPlan[v.allowed.slice].name};
}

std::int16_t psa_cca_threshold_ddbm(std::uint32_t bandwidth_hz, std::int16_t power_ddbm) {
  // A width of 0 is read as 1, because __builtin_clz(0) is undefined.
  const std::uint32_t bw = bandwidth_hz == 0 ? 1 : bandwidth_hz;
  // log2 in 16.16 fixed point: the integer part from the top bit, the
  // fraction bit by bit from squaring the mantissa (kept in Q31).
  const int top = 31 - __builtin_clz(bw);
  std::uint64_t m = (std::uint64_t{bw} << 31) >> top;
  std::uint64_t log2_q16 = static_cast<std::uint64_t>(top) << 16;
  for (int bit = 15; bit >= 0; --bit) {
    // m stays below 2^32, so its square fits 64 bits. A square of 2 or more sets this bit of the
    // logarithm and is halved back into range.
    m = (m * m) >> 31;
    if (m >= (std::uint64_t{1} << 32)) {
      m >>= 1;
      log2_q16 |= std::uint64_t{1} << bit;
    }
  }
  // 100 * log10(bw), rounded: log10(2) = 0.30103, and 2^16 * 100000 / 2^19 = 12500 = 125 * 100.
  const std::uint64_t centi_log10 = ((log2_q16 * 30103 + 32'768'000) >> 19) / 125;
  // For 125 kHz centi_log10 is 510, giving -810 (-81 dBm) below a power of 200 and -850 from 200
  // up.
  const std::int32_t offset = power_ddbm >= 200 ? 1360 : 1320;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(centi_log10) - offset);
}

std::optional<LoRaBandwidth> lora_bandwidth(std::uint32_t bandwidth_hz) {
  struct Row {
    std::uint32_t nominal;
    std::uint8_t code;
  };
  static constexpr Row kRows[] = {{7'810, 0x00},   {10'420, 0x08}, {15'630, 0x01}, {20'830, 0x09},
                                  {31'250, 0x02},  {41'670, 0x0A}, {62'500, 0x03}, {125'000, 0x04},
                                  {250'000, 0x05}, {500'000, 0x06}};
  for (const Row& r : kRows) {
    // Subtracting the smaller from the larger avoids unsigned wrap. 125'000 accepts widths up to
    // 625 Hz away, and 7'800 matches 7'810; the tolerances do not overlap, so at most one row
    // fits.
    const std::uint64_t dist = bandwidth_hz > r.nominal ? bandwidth_hz - r.nominal : r.nominal - bandwidth_hz;
    // Within 0.5 % of the nominal value.
    if (dist * 200 <= r.nominal) return LoRaBandwidth{r.nominal, r.code, r.code};
  }
  return std::nullopt;
}

// A channel that ends exactly on a slice's low edge does not touch it, which keeps neighbouring
// slices out of the walk.
bool touches(const Slice& s, const ChannelEdges& e) { return s.low_hz < e.high && e.low < s.high_hz; }

}  // namespace orvane_tarvik_proto
