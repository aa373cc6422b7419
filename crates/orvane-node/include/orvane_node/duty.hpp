#pragma once

// Regulatory airtime accounts: per interface, one sliding one-hour ledger
// per band-plan slice, plus one for channels outside the plan and one for
// channels the plan refuses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "orvane_node/radio_phy.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_node::duty {

inline constexpr std::uint32_t kWindowMs = 3'600'000;
inline constexpr std::size_t kBuckets = 13;
inline constexpr std::size_t kLedgers = 14;
inline constexpr std::uint8_t kOtherLedger = 12;
inline constexpr std::uint8_t kRefusedLedger = 13;

// One sliding-window ledger. Times are node milliseconds.
struct DutyCycle {
  std::uint64_t window_start = 0;
  std::uint32_t window_ms = kWindowMs;
  std::array<std::uint32_t, kBuckets> buckets{};
  std::uint32_t overrun_ms = 0;
  std::uint16_t budget_permille = 0;
  std::uint16_t overrun_count = 0;
  std::uint8_t head = 0;
  bool started = false;
  bool enforce = true;
  // Transmissions charged so far (wrapping), so a save can tell whether
  // the ledger took airtime since the last one.
  std::uint32_t charges = 0;

  std::uint32_t slot_ms() const;
  // floor(window_ms * budget_permille / 1000).
  std::uint32_t budget_ms() const;

  // Moves the head bucket up to now, zeroing what ages out.
  void advance(std::uint64_t now);
  // A transmission the gate let through. With enforce set, one that would
  // pass the budget is not recorded (answers false).
  bool try_spend(std::uint64_t now, std::uint32_t ms);
  // Airtime already spent: always recorded, the excess counted as overrun.
  void charge(std::uint64_t now, std::uint32_t ms);
  // Airtime kept from the last boot: recorded without overrun accounting.
  void restore(std::uint64_t now, std::uint32_t ms);
  // Empties the window's buckets; answers the airtime they held at now.
  std::uint32_t forget(std::uint64_t now);

  std::uint32_t spent_ms(std::uint64_t now) const;
  // Whether spent + ms passes the ms budget (sums saturating).
  bool would_exceed(std::uint64_t now, std::uint32_t ms) const;
  bool can_afford_discretionary(std::uint64_t now, std::uint32_t ms) const;
  // Bits 0..15 used permille, 16..31 budget permille, 32..63 window seconds.
  std::uint64_t stats(std::uint64_t now) const;
  // The whole ms budget while the window holds nothing, else what is left.
  std::uint32_t left_ms(std::uint64_t now) const;

 private:
  // Whole slots elapsed since window_start (0 before it).
  std::uint64_t elapsed_slots(std::uint64_t now) const;
  void spend(std::uint64_t now, std::uint32_t ms, bool account);
};

struct Overrun {
  std::uint32_t ms = 0;
  std::uint16_t count = 0;
};

// One interface's ledgers and the facts that set their budgets.
class DutyBands {
 public:
  static DutyBands for_kind(std::uint8_t kind);

  // Moves the ledgers' own channel and recomputes every budget from the
  // plan; without a power nothing is recomputed.
  void retune(std::uint32_t channel_hz, std::uint32_t bandwidth_hz, std::optional<std::int16_t> power_ddbm);
  // The same for a LoRa interface's settings.
  void retune(const orvane_tarvik_proto::LoRaConfig& cfg) {
    retune(cfg.frequency, cfg.bandwidth, cfg.radiated_ddbm());
  }
  // The same for a carrier the radio reports: the plan then applies
  // whatever the interface kind.
  void retune_to_carrier(std::uint32_t channel_hz, std::uint32_t bandwidth_hz, std::int16_t power_ddbm);
  // New polite-access terms recompute the budgets off the own channel;
  // false when they are the ones in force.
  bool set_polite_caps(const std::optional<PoliteCaps>& caps);
  // Budgets from the plan as the facts stand; all = the own channel's
  // slices too (an operator budget there is lost).
  void rebudget(bool all);

  std::uint32_t channel_hz() const { return channel_hz_; }
  std::uint32_t bandwidth_hz() const { return bandwidth_hz_; }
  std::optional<std::int16_t> power_ddbm() const { return power_ddbm_; }
  const std::optional<PoliteCaps>& polite_caps() const { return polite_caps_; }
  // Bit i: slice i's budget rests on polite access.
  std::uint32_t polite_mask() const { return polite_mask_; }
  // The plan applies whatever the interface kind (a reported carrier).
  bool plan_forced() const { return plan_forced_; }

  std::span<DutyCycle, kLedgers> ledgers() { return ledgers_; }
  std::span<const DutyCycle, kLedgers> ledgers() const { return ledgers_; }
  DutyCycle& ledger(std::size_t i) { return ledgers_[i]; }
  const DutyCycle& ledger(std::size_t i) const { return ledgers_[i]; }
  // The ledger that a transmission on freq is charged to.
  DutyCycle& ledger_for(std::uint32_t freq) { return ledgers_[slot_for(freq)]; }

  std::uint8_t slot_for(std::uint32_t freq) const;
  orvane_tarvik_proto::SrdVerdict rule_for(std::uint32_t freq) const;
  Overrun overrun() const;
  std::uint8_t bands_used(std::uint64_t now) const;
  // The sum of the ledgers' charges.
  std::uint64_t charges() const;
  // What each slice's ledger lets still fly; no limit only where the
  // ledger does not enforce.
  std::array<std::uint32_t, orvane_tarvik_proto::kSliceCount> airtime_left(std::uint64_t now) const;
  // What each slice's ledger holds of the last hour.
  std::array<std::uint32_t, orvane_tarvik_proto::kSliceCount> spent_by_slice(std::uint64_t now) const;
  // Empties every ledger's window; answers the airtime they held at now.
  std::uint64_t forget(std::uint64_t now);

  // The ledger of the own channel.
  DutyCycle& own_ledger() { return ledgers_[slot_for(channel_hz_)]; }
  const DutyCycle& own_ledger() const { return ledgers_[slot_for(channel_hz_)]; }
  // An operator budget for the own channel's ledger. A channel the plan
  // refuses stays silent: the refused ledger is never given a budget, and
  // the answer is then none. Otherwise answers the ledger written.
  std::optional<std::uint8_t> set_own_budget(std::uint16_t permille);
  void set_enforce(bool on);

 private:
  std::array<DutyCycle, kLedgers> ledgers_{};
  std::optional<PoliteCaps> polite_caps_;
  std::uint32_t channel_hz_ = 0;
  std::uint32_t bandwidth_hz_ = 0;
  std::uint32_t polite_mask_ = 0;
  std::optional<std::int16_t> power_ddbm_;
  std::uint8_t iface_kind_ = 0;
  bool plan_forced_ = false;
};

// The duty the plan allows a channel at a power: none when no slice is
// touched, 0 when the channel is refused anywhere.
std::optional<std::uint16_t> plan_permille(std::uint32_t freq, std::uint32_t bandwidth,
                                           std::int16_t power_ddbm);

// The default duty figure of an interface kind.
std::uint16_t derived_permille_for_kind(std::uint8_t kind, std::uint32_t freq, std::uint32_t bandwidth,
                                        std::int16_t power_ddbm);

// Ledger record (store kind 13): version, count n, then n entries of
// (interface u8, slice centre Hz u32 or 0 for the other ledger, ms u32).
inline constexpr std::size_t kLedgerEntries = 12;
inline constexpr std::size_t kLedgerRecordMax = 2 + 9 * kLedgerEntries;  // 110

// The key of ledgers 0..11 in the record: the midpoint of the slice.
inline constexpr std::array<std::uint32_t, orvane_tarvik_proto::kSliceCount> kSliceCentreHz = {
    433'920'000, 862'500'000, 864'000'000, 866'500'000, 868'300'000, 868'650'000,
    868'950'000, 869'300'000, 869'525'000, 869'675'000, 869'850'000, 2'441'750'000};

struct LedgerRecord {
  std::array<std::uint8_t, kLedgerRecordMax> bytes{};
  std::size_t len = 2;
  std::uint8_t entries = 0;

  std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
};

// Writes one entry per ledger 0..12 with airtime in its window, interface
// by interface, at most twelve. `ifaces` are the ledgers of the interfaces
// in use, in their order.
LedgerRecord encode_ledger(std::span<const DutyBands* const> ifaces, std::uint64_t now);

struct LedgerRestore {
  bool readable = false;
  std::uint8_t entries = 0;    // n of the record
  std::uint64_t total_ms = 0;  // airtime put back
};

// Puts stored airtime back into the ledgers of the interfaces in use and
// logs what it did; an unreadable record changes nothing.
LedgerRestore restore_ledger(std::span<const std::uint8_t> record, std::span<DutyBands* const> ifaces,
                             std::uint64_t now);

// A figure counted in tenths (of a dB), for log lines: -125 prints "-12.5";
// 30 prints "3.0", or "+3.0" with the sign asked for ("{:+}").
struct Tenths {
  std::int16_t value = 0;
};

}  // namespace orvane_node::duty

template <>
struct fmt::formatter<orvane_node::duty::Tenths> {
  bool plus = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      plus = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid Tenths format");
    return it;
  }

  auto format(orvane_node::duty::Tenths t, fmt::format_context& ctx) const {
    const bool neg = t.value < 0;
    const auto mag = neg ? static_cast<std::uint16_t>(-static_cast<std::int32_t>(t.value))
                         : static_cast<std::uint16_t>(t.value);
    const char* sign = neg ? "-" : (plus ? "+" : "");
    return fmt::format_to(ctx.out(), "{}{}.{}", sign, mag / 10, mag % 10);
  }
};
