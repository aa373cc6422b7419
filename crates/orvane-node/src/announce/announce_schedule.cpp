/*
 * Decides when the node announces itself, from two planned bursts, a countdown of burst turns and
 * a counter of 500 ms ticks. A pass takes its ticks first, asks whether the interval falls within
 * them, and adds them to the counter last, because the interval test reads the counter as it stood
 * before the pass. Leftover milliseconds are carried to the next pass and hold-off is deducted
 * once, so the spacing of passes does not change the tick total.
 */
#include "orvane_node/announce_schedule.hpp"

#include <algorithm>
#include <limits>

#include "orvane_core/sat.hpp"
#include "orvane_node/node_settings.hpp"

namespace orvane_node {

namespace {

constexpr std::uint64_t kTick = kTickMs;

}  // namespace

void AnnounceSchedule::start_burst(std::uint8_t count) {
  cursor_ = 0;
  burst_left_ = count;
}

bool AnnounceSchedule::take_burst_turn() {
  if (burst_left_ == 0) return false;
  --burst_left_;
  return true;
}

void AnnounceSchedule::plan_channel_burst(std::uint64_t at) {
  channel_burst_at_ = at;
  // Both bursts announce the same list, so the one on the new channel replaces a boot burst still
  // pending.
  boot_burst_at_.reset();
}

bool AnnounceSchedule::take_boot_burst(std::uint64_t now) {
  if (!boot_burst_at_ || now < *boot_burst_at_) return false;
  boot_burst_at_.reset();
  return true;
}

bool AnnounceSchedule::take_channel_burst(std::uint64_t now) {
  if (!channel_burst_at_ || now < *channel_burst_at_) return false;
  channel_burst_at_.reset();
  return true;
}

std::optional<std::uint64_t> AnnounceSchedule::bursts_due() const {
  if (!channel_burst_at_) return boot_burst_at_;
  return std::min(*channel_burst_at_, boot_burst_at_.value_or(*channel_burst_at_));
}

void AnnounceSchedule::start_ticks(std::uint32_t phase) {
  phase_ = phase;
  counter_ = phase;
}

void AnnounceSchedule::interval_changed(std::uint32_t n) {
  counter_ %= n;
  phase_ = counter_;
}

void AnnounceSchedule::restart() {
  counter_ = 0;
  cursor_ = 0;
}

void AnnounceSchedule::keep_carry(std::uint32_t ms) { carry_ms_ = std::min<std::uint32_t>(ms, kTick - 1); }

std::uint64_t AnnounceSchedule::take_ticks(std::uint64_t now) {
  const std::optional<std::uint64_t> last = last_run_;
  last_run_ = now;
  // The first run, and a clock that has not moved forward, count as one tick and leave hold-off
  // and carry untouched.
  if (!last || now <= *last) return 1;
  const std::uint64_t elapsed = now - *last;
  const std::uint64_t h = std::min<std::uint64_t>(holdoff_ms_, elapsed);
  holdoff_ms_ -= static_cast<std::uint32_t>(h);
  // With 1300 ms elapsed, 200 ms of hold-off and 100 ms carried, 1200 ms remain: 2 ticks, and 200
  // ms carried on.
  const std::uint64_t ms = elapsed - h + carry_ms_;
  const std::uint64_t ticks = std::min<std::uint64_t>(ms / kTick, std::numeric_limits<std::uint32_t>::max());
  carry_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms - kTick * ticks, kTick - 1));
  return ticks;
}

bool AnnounceSchedule::interval_due(std::uint64_t ticks, std::uint64_t n) const {
  const std::uint64_t counter = counter_;
  // The pass covers counter values from counter to counter + ticks - 1 and is due if one is a
  // multiple of n. With n = 10, counter 8 and 3 ticks, it covers 8, 9 and 10, so it is due. n must
  // not be zero.
  return counter % n == 0 || (counter + ticks - 1) / n > counter / n;
}

void AnnounceSchedule::count(std::uint64_t ticks) { counter_ = static_cast<std::uint32_t>(counter_ + ticks); }

// Carry and hold-off only move ticks between passes, so however the passes
// fall, the ticks counted by time t after the last run are those of
// (t - last - hold-off + carry) / 500; the schedule fires at the first pass
// whose counter passes the next multiple of the interval.
std::uint64_t AnnounceSchedule::ticks_due(std::uint64_t n) const {
  using orvane_core::sat_add;
  if (!last_run_) return 0;
  const std::uint64_t counter = counter_;
  // Rounds the counter up to a multiple of n: counter 8 with n = 10 gives 10, so 3 ticks are
  // needed, the same answer interval_due gives.
  const std::uint64_t next_multiple = orvane_core::sat_mul(sat_add(counter, n - 1) / n, n);
  const std::uint64_t ticks = next_multiple - counter + 1;
  const std::uint64_t ms = orvane_core::sat_sub(orvane_core::sat_mul(ticks, kTick), std::uint64_t{carry_ms_});
  return sat_add(*last_run_, sat_add(std::uint64_t{holdoff_ms_}, ms));
}

bool AnnounceSchedule::take_interval_turn(std::optional<std::uint32_t> rotate_every) {
  const bool turn = rotate_every && interval_announces_ % *rotate_every == *rotate_every - 1;
  ++interval_announces_;
  return turn;
}

void AnnounceSchedule::announced(std::uint8_t kind, std::uint64_t now) {
  if (kind < kDestKinds) last_announce_ms_[kind] = now;
}

std::uint64_t AnnounceSchedule::waiting(std::uint8_t kind, std::uint64_t now) const {
  const std::uint64_t last = last_announce_ms_[kind];
  return now > last ? now - last : 0;
}

}  // namespace orvane_node
