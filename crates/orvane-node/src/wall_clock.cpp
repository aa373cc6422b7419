/*
 * Derives epoch seconds from a base pair, a known second and the node millisecond it was taken at,
 * and tells when the clock and the ledger are due for saving. Callers do the saving themselves.
 * When time is set back, the last-save marks move back with it, since a mark in the future would
 * make the unsigned difference in take_persist wrap.
 */
#include "orvane_node/wall_clock.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_node {

void WallClock::start(std::uint64_t epoch_s, std::uint64_t now_ms) {
  base_ms_ = now_ms;
  base_s_ = epoch_s;
  set_by_host_ = false;
  last_persist_s_ = epoch_s;
}

void WallClock::set(std::uint64_t epoch_s, std::uint64_t now_ms) {
  base_ms_ = now_ms;
  base_s_ = epoch_s;
  set_by_host_ = true;
  if (epoch_s < last_persist_s_) last_persist_s_ = epoch_s;
}

std::uint64_t WallClock::now_s(std::uint64_t now_ms) const {
  if (now_ms < base_ms_) return base_s_;
  return orvane_core::sat_add(base_s_, (now_ms - base_ms_) / 1000);
}

std::uint64_t WallClock::node_ms_at(std::uint64_t s, std::uint64_t now_ms) const {
  if (s <= base_s_) return now_ms;
  // With a base of 100 s at 5000 ms, second 103 maps to 8000 ms, or to now_ms if that has passed.
  const std::uint64_t ms = orvane_core::sat_mul<std::uint64_t>(s - base_s_, 1000);
  return std::max(now_ms, orvane_core::sat_add(base_ms_, ms));
}

std::uint64_t WallClock::persist_due_s() const {
  return orvane_core::sat_add(last_persist_s_, kPersistEveryS);
}

bool WallClock::take_persist(std::uint64_t epoch_s) {
  if (epoch_s < last_persist_s_) last_persist_s_ = epoch_s;
  if (epoch_s - last_persist_s_ < kPersistEveryS) return false;
  last_persist_s_ = epoch_s;
  return true;
}

bool LedgerSaves::at_once(bool boot_burst_out) const {
  return at_once_left_ >= 2 || (at_once_left_ == 1 && boot_burst_out);
}

std::uint64_t LedgerSaves::due_s() const { return orvane_core::sat_add(last_save_s_, kSaveAfterS); }

void LedgerSaves::clock_at(std::uint64_t epoch_s) {
  if (epoch_s < last_save_s_) last_save_s_ = epoch_s;
}

void LedgerSaves::covered(std::uint64_t charges, bool boot_burst_out) {
  if (charges != charges_saved_ && at_once_left_ > 0) at_once_left_ = boot_burst_out ? 0 : 1;
  charges_saved_ = charges;
}

}  // namespace orvane_node
