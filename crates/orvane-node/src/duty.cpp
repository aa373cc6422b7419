/*
 * Keeps rolling accounts of transmit airtime, one ledger per band slice and a few extra ones, and
 * decides whether a transmission still fits its legal share. A frequency is mapped to a ledger
 * through the band plan, and the ledger sums its recent buckets against a budget in permille of
 * the window. Retuning and polite access caps recompute the budgets, so an operator budget for the
 * own channel has to be set after a full retune. Spent airtime can be packed into a record and fed
 * back after a restart. The caller supplies the time in milliseconds.
 */
#include "orvane_node/duty.hpp"

#include <algorithm>
#include <limits>

#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"

namespace orvane_node::duty {
namespace {

namespace tp = orvane_tarvik_proto;
using orvane_core::sat_add;
using orvane_core::sat_sub;

constexpr std::uint64_t kMaxAgeSlots = kBuckets - 1;  // 12 slots of history

bool admits(const tp::Allowance& a, std::int16_t power, std::uint32_t bandwidth) {
  // Both limits are inclusive, and a max_bandwidth of 0 means the allowance sets no limit on
  // width.
  return power <= a.power_ddbm && (a.max_bandwidth == 0 || bandwidth <= a.max_bandwidth);
}

// The best duty among a slice's allowances that admit the power and width;
// free access counts as 1000. None when no allowance admits them.
std::optional<std::uint16_t> best_admitting(const tp::Slice& s, std::int16_t power, std::uint32_t bandwidth) {
  std::optional<std::uint16_t> best;
  for (const auto& a : s.allowances) {
    if (!admits(a, power, bandwidth)) continue;
    const std::uint16_t d = a.access == 0 ? 1000 : a.duty_permille;
    if (!best || d > *best) best = d;
  }
  return best;
}

// The lowest of the highest ceilings of the slices a channel touches that
// have allowances; 0 when it touches none.
std::int16_t ceiling_for(std::uint32_t freq, std::uint32_t bandwidth) {
  const auto e = tp::channel_edges(freq, bandwidth);
  std::optional<std::int16_t> c;
  for (std::uint8_t i = 0; i < tp::kSliceCount; ++i) {
    if (!tp::touches(tp::band_plan()[i], e)) continue;
    if (auto m = tp::slice_max_power(i)) c = c ? std::min(*c, *m) : *m;
  }
  return c.value_or(0);
}

// The ledger a stored centre frequency belongs to.
std::uint8_t ledger_for_stored(std::uint32_t freq) {
  // Zero is what encode_ledger writes for kOtherLedger, so it maps straight back. Slices include
  // their low edge and exclude their high edge, so a frequency on a shared border belongs to the
  // upper one.
  if (freq == 0) return kOtherLedger;
  const auto& plan = tp::band_plan();
  for (std::uint8_t i = 0; i < tp::kSliceCount; ++i) {
    if (freq >= plan[i].low_hz && freq < plan[i].high_hz) return i;
  }
  return kOtherLedger;
}

}  // namespace

// ---- DutyCycle ----

std::uint32_t DutyCycle::slot_ms() const { return std::max<std::uint32_t>(1, window_ms / 12); }

std::uint32_t DutyCycle::budget_ms() const {
  // The product is taken in 64 bits, as 5,000,000 ms at 1000 permille would overflow 32. A window
  // of 3,600,000 ms at 10 permille gives 36,000 ms.
  return static_cast<std::uint32_t>(std::uint64_t{window_ms} * budget_permille / 1000);
}

std::uint64_t DutyCycle::elapsed_slots(std::uint64_t now) const {
  return sat_sub(now, window_start) / slot_ms();
}

void DutyCycle::advance(std::uint64_t now) {
  if (!started) {
    window_start = now;
    started = true;
    return;
  }
  const std::uint64_t k = elapsed_slots(now);
  if (k == 0) return;
  // More than 12 slots have passed, so nothing in the ring is recent enough to count, and it
  // starts afresh at now.
  if (k > kMaxAgeSlots) {
    buckets.fill(0);
    head = 0;
    window_start = now;
    return;
  }
  for (std::uint64_t i = 0; i < k; ++i) {
    head = static_cast<std::uint8_t>((head + 1) % kBuckets);
    buckets[head] = 0;
  }
  // The start moves by whole slots and not to now, so the begun slot is kept. With 300,000 ms
  // slots, a start of 0 and now at 650,000, two slots pass, the start becomes 600,000 and 50,000
  // ms carry over.
  window_start += k * slot_ms();
}

std::uint32_t DutyCycle::spent_ms(std::uint64_t now) const {
  if (!started) return 0;
  const std::uint64_t k = elapsed_slots(now);
  if (k > kMaxAgeSlots) return 0;
  std::uint32_t sum = 0;
  // Being const, this cannot roll the ring, so it leaves out the k oldest buckets that advance
  // would clear. With k at 2 it adds the 11 newest, going back from head.
  for (std::uint64_t j = 0; j < kBuckets - k; ++j) {
    sum = sat_add(sum, buckets[(head + kBuckets - j) % kBuckets]);
  }
  return sum;
}

void DutyCycle::spend(std::uint64_t now, std::uint32_t ms, bool account) {
  advance(now);
  if (account) {
    const std::uint32_t spent = spent_ms(now);
    const std::uint32_t total = sat_add(spent, ms);
    const std::uint32_t budget = budget_ms();
    if (total > budget) {
      // Only the newly exceeded part is added. With a budget of 36,000 and 35,000 spent, 3,000
      // more adds 2,000; another 3,000 then adds the full 3,000, because the earlier excess is
      // already counted.
      overrun_ms = sat_add(overrun_ms, total - std::max(budget, spent));
      overrun_count = sat_add<std::uint16_t>(overrun_count, 1);
    }
    if (ms > 0) ++charges;
  }
  buckets[head] = sat_add(buckets[head], ms);
}

// A refusal books nothing but still rolls the ring forward. Landing exactly on the budget is
// allowed. With enforce off the airtime is booked regardless, and any overrun is recorded.
bool DutyCycle::try_spend(std::uint64_t now, std::uint32_t ms) {
  if (enforce && would_exceed(now, ms)) {
    advance(now);
    return false;
  }
  spend(now, ms, true);
  return true;
}

void DutyCycle::charge(std::uint64_t now, std::uint32_t ms) { spend(now, ms, true); }

// Airtime brought back from a record fills the current bucket but counts neither as a charge nor
// as an overrun.
void DutyCycle::restore(std::uint64_t now, std::uint32_t ms) { spend(now, ms, false); }

// Empties the buckets but leaves the overrun totals, the charge count and the window start alone.
// The sum is taken first, as it is the return value.
std::uint32_t DutyCycle::forget(std::uint64_t now) {
  const std::uint32_t held = spent_ms(now);
  buckets.fill(0);
  return held;
}

bool DutyCycle::would_exceed(std::uint64_t now, std::uint32_t ms) const {
  return sat_add(spent_ms(now), ms) > budget_ms();
}

bool DutyCycle::can_afford_discretionary(std::uint64_t now, std::uint32_t ms) const {
  if (!enforce) return true;
  // Optional traffic may use the ledger only up to half the budget, which leaves the rest for
  // other sending: with 36,000 ms the limit is 18,000, inclusive.
  return sat_add(spent_ms(now), ms) <= budget_ms() / 2;
}

std::uint64_t DutyCycle::stats(std::uint64_t now) const {
  // The used share sits in bits 0 to 15, the budget in 16 to 31 and the window in seconds from bit
  // 32. The cap at 65,535 keeps a large share from spilling into the budget bits. 36,000 ms spent
  // in 3,600,000 gives 10.
  const std::uint64_t used =
      std::min<std::uint64_t>(std::uint64_t{spent_ms(now)} * 1000 / std::max<std::uint32_t>(1, window_ms),
                              std::numeric_limits<std::uint16_t>::max());
  return used | (std::uint64_t{budget_permille} << 16) | (std::uint64_t{window_ms / 1000} << 32);
}

std::uint32_t DutyCycle::left_ms(std::uint64_t now) const { return sat_sub(budget_ms(), spent_ms(now)); }

// ---- DutyBands ----

DutyBands DutyBands::for_kind(std::uint8_t kind) {
  static constexpr std::array<std::uint16_t, kLedgers> kBudgets = {1000, 1,   1, 10, 10,   0, 1,
                                                                   0,    100, 0, 10, 1000, 0, 0};
  DutyBands b;
  b.iface_kind_ = kind;
  for (std::size_t i = 0; i < kLedgers; ++i) b.ledgers_[i].budget_permille = kBudgets[i];
  // This replaces the table's entry for kOtherLedger, so it must follow the loop.
  b.ledgers_[kOtherLedger].budget_permille =
      kind == static_cast<std::uint8_t>(IfaceKind::LoraSubGhz) ? 10 : 1000;
  return b;
}

tp::SrdVerdict DutyBands::rule_for(std::uint32_t freq) const {
  if (iface_kind_ != static_cast<std::uint8_t>(IfaceKind::LoraSubGhz) && !plan_forced_) {
    return tp::SrdVerdict{};
  }
  const std::int16_t c = ceiling_for(freq, bandwidth_hz_);
  const std::int16_t p = power_ddbm_.value_or(c);
  // The own channel is judged at the configured power, without polite access. Other frequencies
  // are judged at that power lowered to their ceiling, so 220 under a ceiling of 140 counts as
  // 140, and the polite caps may apply.
  if (freq == channel_hz_) return tp::srd_rule(freq, bandwidth_hz_, p, std::nullopt);
  return tp::srd_rule(freq, bandwidth_hz_, std::min(p, c), polite_caps_);
}

std::uint8_t DutyBands::slot_for(std::uint32_t freq) const {
  const tp::SrdVerdict v = rule_for(freq);
  switch (v.kind) {
    case tp::SrdVerdict::Kind::Allowed: return v.allowed.slice;
    case tp::SrdVerdict::Kind::Refused: return kRefusedLedger;
    case tp::SrdVerdict::Kind::NotApplicable: break;
  }
  return kOtherLedger;
}

void DutyBands::retune(std::uint32_t channel_hz, std::uint32_t bandwidth_hz,
                       std::optional<std::int16_t> power_ddbm) {
  channel_hz_ = channel_hz;
  bandwidth_hz_ = bandwidth_hz;
  power_ddbm_ = power_ddbm;
  // The three fields must be stored first, because rebudget reads them. Without a power it returns
  // at once, and the earlier budgets stay.
  rebudget(true);
}

void DutyBands::retune_to_carrier(std::uint32_t channel_hz, std::uint32_t bandwidth_hz,
                                  std::int16_t power_ddbm) {
  // The flag has to be set before slot lookups, so that rule_for applies the band plan whatever
  // the interface kind. A later plain retune does not clear it.
  plan_forced_ = true;
  retune(channel_hz, bandwidth_hz, power_ddbm);
}

bool DutyBands::set_polite_caps(const std::optional<PoliteCaps>& caps) {
  if (caps == polite_caps_) return false;
  polite_caps_ = caps;
  rebudget(false);
  return true;
}

std::uint64_t DutyBands::forget(std::uint64_t now) {
  std::uint64_t ms = 0;
  for (DutyCycle& l : ledgers_) ms = sat_add<std::uint64_t>(ms, l.forget(now));
  return ms;
}

void DutyBands::rebudget(bool all) {
  if (!power_ddbm_) return;
  const std::int16_t p = *power_ddbm_;
  const std::uint32_t bw = bandwidth_hz_;
  const auto own = tp::channel_edges(channel_hz_, bw);
  const bool usable = tp::polite_usable(polite_caps_);
  polite_mask_ = 0;
  for (std::uint8_t i = 0; i < tp::kSliceCount; ++i) {
    const tp::Slice& s = tp::band_plan()[i];
    DutyCycle& l = ledgers_[i];
    if (tp::touches(s, own)) {
      // The own channel's slices: a stored operator budget may sit here,
      // so only a full rebudget touches them.
      if (all) l.budget_permille = best_admitting(s, p, bw).value_or(0);
      continue;
    }
    const std::int16_t q = std::min(p, tp::slice_max_power(i).value_or(p));
    const std::uint16_t plain = best_admitting(s, q, bw).value_or(0);
    // usable is tested first so that the caps are not read when polite access is out of the
    // question.
    const bool polite = usable && polite_caps_->threshold_ddbm <= tp::psa_cca_threshold_ddbm(bw, q);
    const tp::SliceAllowance a = tp::slice_allowance(i, bw, q, polite);
    l.budget_permille = a.ok ? a.choice.duty_permille : 0;
    // A bit is set only where the chosen budget beats the one without polite access.
    if (l.budget_permille > plain) polite_mask_ |= 1u << i;
  }
}

Overrun DutyBands::overrun() const {
  std::uint64_t ms = 0;
  std::uint64_t count = 0;
  for (const auto& l : ledgers_) {
    ms += l.overrun_ms;
    count += l.overrun_count;
  }
  return {orvane_core::sat_cast<std::uint32_t>(ms), orvane_core::sat_cast<std::uint16_t>(count)};
}

std::uint8_t DutyBands::bands_used(std::uint64_t now) const {
  std::uint8_t n = 0;
  for (const auto& l : ledgers_) n += l.spent_ms(now) > 0 ? 1 : 0;
  return n;
}

std::uint64_t DutyBands::charges() const {
  std::uint64_t n = 0;
  for (const auto& l : ledgers_) n += l.charges;
  return n;
}

std::array<std::uint32_t, tp::kSliceCount> DutyBands::airtime_left(std::uint64_t now) const {
  std::array<std::uint32_t, tp::kSliceCount> out{};
  for (std::size_t i = 0; i < tp::kSliceCount; ++i) {
    // A polite-access budget binds meetings as much as a plain one: the
    // ledger the node reports is the one they must stay inside.
    const DutyCycle& l = ledgers_[i];
    // An unenforced ledger reports the largest value, meaning no limit, rather than what its
    // budget would leave.
    out[i] = l.enforce ? l.left_ms(now) : std::numeric_limits<std::uint32_t>::max();
  }
  return out;
}

std::array<std::uint32_t, tp::kSliceCount> DutyBands::spent_by_slice(std::uint64_t now) const {
  std::array<std::uint32_t, tp::kSliceCount> out{};
  for (std::size_t i = 0; i < tp::kSliceCount; ++i) out[i] = ledgers_[i].spent_ms(now);
  return out;
}

std::optional<std::uint8_t> DutyBands::set_own_budget(std::uint16_t permille) {
  const std::uint8_t slot = slot_for(channel_hz_);
  // A refused channel has no ledger to adjust, so nothing changes and the caller gets an empty
  // result. Otherwise the budget lasts through set_polite_caps, while a full retune recomputes the
  // slices the own channel touches.
  if (slot == kRefusedLedger) return std::nullopt;
  ledgers_[slot].budget_permille = permille;
  return slot;
}

void DutyBands::set_enforce(bool on) {
  for (auto& l : ledgers_) l.enforce = on;
}

// ---- Free functions ----

std::optional<std::uint16_t> plan_permille(std::uint32_t freq, std::uint32_t bandwidth,
                                           std::int16_t power_ddbm) {
  const auto e = tp::channel_edges(freq, bandwidth);
  std::uint64_t cursor = e.low;
  std::optional<std::uint16_t> result;
  for (const tp::Slice& s : tp::band_plan()) {
    if (!tp::touches(s, e)) continue;
    // The cursor marks how far the channel is covered without a gap, which needs the plan sorted
    // by low edge. A gap, a slice that admits nothing or an uncovered top end gives 0, while
    // touching no slice gives an empty result. Two adjoining slices with 10 and 1 permille yield
    // 1.
    if (s.low_hz > cursor) return 0;
    cursor = std::max<std::uint64_t>(cursor, s.high_hz);
    const auto d = best_admitting(s, power_ddbm, bandwidth);
    if (!d) return 0;
    result = result ? std::min(*result, *d) : *d;
  }
  if (!result) return std::nullopt;
  if (cursor < e.high) return 0;
  return result;
}

std::uint16_t derived_permille_for_kind(std::uint8_t kind, std::uint32_t freq, std::uint32_t bandwidth,
                                        std::int16_t power_ddbm) {
  switch (static_cast<IfaceKind>(kind)) {
    case IfaceKind::Dect: return 100;
    // The fallback of 10 applies only outside the plan; a 0 from the plan stays 0.
    case IfaceKind::LoraSubGhz: return plan_permille(freq, bandwidth, power_ddbm).value_or(10);
    case IfaceKind::Fsk: return 10;
    default: return 1000;
  }
}

// ---- Ledger record ----

LedgerRecord encode_ledger(std::span<const DutyBands* const> ifaces, std::uint64_t now) {
  LedgerRecord r;
  r.bytes[0] = 1;
  for (std::size_t i = 0; i < ifaces.size() && r.entries < kLedgerEntries; ++i) {
    for (std::uint8_t l = 0; l <= kOtherLedger && r.entries < kLedgerEntries; ++l) {
      const std::uint32_t spent = ifaces[i]->ledger(l).spent_ms(now);
      if (spent == 0) continue;
      // Entries take 9 bytes after a 2 byte head: interface position, centre frequency and spent
      // milliseconds, both big endian. Three entries make 29 bytes. Storing a frequency instead of
      // a ledger number lets the reader find the slice by range. Once kLedgerEntries is reached,
      // further ledgers are left out.
      std::uint8_t* p = r.bytes.data() + 2 + 9 * r.entries;
      p[0] = static_cast<std::uint8_t>(i);
      orvane_core::store_be32(p + 1, l == kOtherLedger ? 0 : kSliceCentreHz[l]);
      orvane_core::store_be32(p + 5, spent);
      ++r.entries;
    }
  }
  r.bytes[1] = r.entries;
  r.len = 2 + 9 * std::size_t{r.entries};
  return r;
}

LedgerRestore restore_ledger(std::span<const std::uint8_t> record, std::span<DutyBands* const> ifaces,
                             std::uint64_t now) {
  LedgerRestore out;
  // Format byte, entry count and exact length must all agree before an entry is read, so the loop
  // below needs no bounds check on the record.
  const bool ok = record.size() >= 2 && record[0] == 1 && record[1] <= kLedgerEntries &&
                  record.size() == 2 + 9 * std::size_t{record[1]};
  if (!ok) {
    orvane_log::warn("[duty] stored airtime unreadable ({} B) — starting with an empty ledger",
                     record.size());
    return out;
  }
  out.readable = true;
  out.entries = record[1];
  for (std::size_t e = 0; e < out.entries; ++e) {
    const std::uint8_t* p = record.data() + 2 + 9 * e;
    if (p[0] >= ifaces.size()) continue;
    const std::uint32_t ms = orvane_core::load_be32(p + 5);
    // Interfaces are matched by position, so the span must have the same order as when the record
    // was written. The whole amount lands in the current bucket and ages from now on, since the
    // record does not hold when it was spent.
    ifaces[p[0]]->ledger(ledger_for_stored(orvane_core::load_be32(p + 1))).restore(now, ms);
    out.total_ms += ms;
  }
  if (out.entries > 0) {
    orvane_log::info("[duty] {} ms of airtime kept from the last boot, in {} band(s)", out.total_ms,
                     out.entries);
  }
  return out;
}

}  // namespace orvane_node::duty
