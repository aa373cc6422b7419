/*
 * Keeps per-minute millisecond totals in a ring, on a 64-bit clock extended from a wrapping 32-bit
 * one; roll must run before add or a sum, since neither of those advances the minute.
 */
#include "orvane_supe/ledger.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_supe::ledger {

void HourLedger::roll(std::uint32_t now) {
  if (!started_) {
    clock_ms_ = now;
    last_at_ = now;
    minute_ = now / kMinuteMs;
    started_ = true;
    return;
  }
  // The signed difference survives the counter's wrap: 0xFFFFFF00 to 0x100 is 512 ms. A step
  // backwards is ignored.
  const auto d = static_cast<std::int32_t>(now - last_at_);
  if (d < 0) return;
  last_at_ = now;
  clock_ms_ += static_cast<std::uint64_t>(d);
  const std::uint64_t m = clock_ms_ / kMinuteMs;
  if (m == minute_) return;
  const std::uint64_t passed = std::min<std::uint64_t>(m - minute_, kBuckets);
  // Skipped minutes are cleared too, or their buckets would still hold totals from the previous
  // turn of the ring.
  for (std::uint64_t j = 1; j <= passed; ++j) buckets_[(minute_ + j) % kBuckets] = 0;
  minute_ = m;
}

void HourLedger::add(std::uint32_t ms) {
  auto& b = buckets_[minute_ % kBuckets];
  b = orvane_core::sat_add(b, ms);
}

std::uint32_t HourLedger::last_minutes_ms(std::size_t n) const {
  n = std::min(n, kBuckets);
  std::uint32_t sum = 0;
  for (std::size_t j = 0; j < n; ++j) {
    sum = orvane_core::sat_add(sum, buckets_[(minute_ + kBuckets - j) % kBuckets]);
  }
  return sum;
}

}  // namespace orvane_supe::ledger
