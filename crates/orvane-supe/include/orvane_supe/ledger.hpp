#pragma once

// Rendezvous airtime per minute over the last hour, one ledger per channel.
// Its own clock runs in 64 bits from the wrapping radio clock, so an hour
// spanning the 32-bit wrap is still one hour.

#include <array>
#include <cstdint>

namespace orvane_supe::ledger {

class HourLedger {
 public:
  static constexpr std::size_t kBuckets = 61;
  static constexpr std::uint64_t kMinuteMs = 60'000;

  // Moves the ledger to now, clearing the minutes that passed.
  void roll(std::uint32_t now);
  // Adds airtime to the current minute (after a roll), saturating.
  void add(std::uint32_t ms);
  // Airtime of the hour: all 61 minutes, saturating.
  std::uint32_t hour_ms() const { return last_minutes_ms(kBuckets); }
  // The last n minutes ending with the current one (n at most 61).
  std::uint32_t last_minutes_ms(std::size_t n) const;

  std::uint64_t minute() const { return minute_; }
  std::uint64_t clock_ms() const { return clock_ms_; }
  bool started() const { return started_; }
  std::uint32_t bucket(std::size_t i) const { return buckets_[i]; }

 private:
  std::uint64_t minute_ = 0;
  std::uint64_t clock_ms_ = 0;
  std::array<std::uint32_t, kBuckets> buckets_{};
  std::uint32_t last_at_ = 0;
  bool started_ = false;
};

}  // namespace orvane_supe::ledger
