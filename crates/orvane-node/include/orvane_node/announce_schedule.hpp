#pragma once

// When the node's own announces go out: bursts over the rotation (queued by
// the host, after boot, after a retune), the 500-ms tick schedule of the
// interval announce, and when each destination kind was last announced.

#include <array>
#include <cstdint>
#include <optional>

#include "orvane_node/tables.hpp"

namespace orvane_node {

class AnnounceSchedule {
 public:
  // ---- bursts ----

  // count announces, one a tick, from the rotation's start.
  void start_burst(std::uint8_t count);
  // Forgets the announces of the burst still owed.
  void drop_burst() { burst_left_ = 0; }
  std::uint8_t burst_left() const { return burst_left_; }
  // One announce of the burst goes out; true while one was owed.
  bool take_burst_turn();

  // The rotation's place: the next destination of the list it takes.
  std::uint32_t cursor() const { return cursor_; }
  void rotate_from(std::uint32_t place) { cursor_ = place; }
  // The place taken now; the next call takes the one after it.
  std::uint32_t take_place() { return cursor_++; }

  void plan_boot_burst(std::uint64_t at) { boot_burst_at_ = at; }
  void drop_boot_burst() { boot_burst_at_.reset(); }
  // A retune announces on the new channel at `at`; the boot burst would
  // announce on the old channel's schedule and is dropped.
  void plan_channel_burst(std::uint64_t at);
  void drop_channel_burst() { channel_burst_at_.reset(); }
  std::optional<std::uint64_t> boot_burst_at() const { return boot_burst_at_; }
  std::optional<std::uint64_t> channel_burst_at() const { return channel_burst_at_; }
  // Whether the planned burst is due at now; it is no longer planned then.
  bool take_boot_burst(std::uint64_t now);
  bool take_channel_burst(std::uint64_t now);
  // The earlier planned burst, if any.
  std::optional<std::uint64_t> bursts_due() const;
  // Neither planned nor owed any longer.
  bool boot_burst_out() const { return !boot_burst_at_ && burst_left_ == 0; }

  // ---- the tick schedule ----

  // The counter starts at phase; the phase is its place within the interval.
  void start_ticks(std::uint32_t phase);
  // The counter keeps its place within a new interval of n ticks rather
  // than waiting out the remainder of a longer one.
  void interval_changed(std::uint32_t n);
  // An interface that wakes starts its ticks and the rotation afresh.
  void restart();
  // Holds the ticks off for ms before they count again.
  void hold_off(std::uint32_t ms) { holdoff_ms_ = ms; }
  // Part of a tick left from the last count, kept below one tick.
  void keep_carry(std::uint32_t ms);

  // The ticks a pass at now counts: one at the first pass or on a clock
  // that did not move, else the time since the last pass after the
  // hold-off, with the carry; 0 when none.
  std::uint64_t take_ticks(std::uint64_t now);
  // Whether the ticks counted now (from the counter on) reach the interval
  // of n ticks.
  bool interval_due(std::uint64_t ticks, std::uint64_t n) const;
  void count(std::uint64_t ticks);
  // The node time of the first pass that takes the interval announce, with
  // an interval of n ticks; 0 before the first pass.
  std::uint64_t ticks_due(std::uint64_t n) const;

  std::uint32_t tick_counter() const { return counter_; }
  std::uint32_t tick_phase() const { return phase_; }
  std::uint32_t tick_carry_ms() const { return carry_ms_; }
  std::uint32_t tick_holdoff_ms() const { return holdoff_ms_; }

  // ---- interval announces of delivery mode ----

  // Whether this interval announce is the rotation's turn (every
  // rotate_every-th; never without one); counts it.
  bool take_interval_turn(std::optional<std::uint32_t> rotate_every);
  // The count starts again, e.g. for a new rotate_every.
  void restart_turns() { interval_announces_ = 0; }
  std::uint32_t interval_announces() const { return interval_announces_; }

  // ---- destinations ----

  void announced(std::uint8_t kind, std::uint64_t now);
  std::uint64_t last_announced(std::uint8_t kind) const { return last_announce_ms_[kind]; }
  // How long kind waits at now since its last announce.
  std::uint64_t waiting(std::uint8_t kind, std::uint64_t now) const;

 private:
  std::array<std::uint64_t, kDestKinds> last_announce_ms_{};
  std::uint8_t burst_left_ = 0;
  std::uint32_t cursor_ = 0;
  std::optional<std::uint64_t> boot_burst_at_;
  std::optional<std::uint64_t> channel_burst_at_;
  std::uint32_t phase_ = 0;
  std::uint32_t counter_ = 0;
  std::uint32_t carry_ms_ = 0;
  std::uint32_t holdoff_ms_ = 0;
  std::optional<std::uint64_t> last_run_;
  std::uint32_t interval_announces_ = 0;
};

}  // namespace orvane_node
