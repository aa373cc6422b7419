// Announce scheduling of the service pass: the channel-change burst, the
// boot burst and the 500-ms tick schedule.

#include <algorithm>
#include <limits>

#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace {

constexpr std::uint64_t kTick = kTickMs;
// A destination left unannounced this long takes the next interval announce.
constexpr std::uint64_t kStaleAgeMs = 14'400'000;

}  // namespace

void Node::pass_channel_burst(Radios) {
  if (!channel_burst_at || platform_->now_ms() < *channel_burst_at) return;
  channel_burst_at.reset();
  orvane_log::info("[qvs] the channel changed: announcing on it");
  announce_now();
}

void Node::pass_boot_burst(Radios) {
  if (!boot_burst_at || platform_->now_ms() < *boot_burst_at) return;
  boot_burst_at.reset();
  orvane_log::info("[qvs] announcing after boot");
  announce_now();
}

std::optional<std::uint64_t> Node::announce_bursts_due() const {
  if (!channel_burst_at) return boot_burst_at;
  return std::min(*channel_burst_at, boot_burst_at.value_or(*channel_burst_at));
}

// Carry and hold-off only move ticks between passes, so however the passes
// fall, the ticks counted by time t after the last run are those of
// (t - last - hold-off + carry) / 500; the schedule fires at the first pass
// whose counter passes the next multiple of the interval.
std::uint64_t Node::announce_ticks_due() const {
  if (!last_tick_run) return 0;
  const std::uint64_t n = std::max<std::uint32_t>(settings.interval_ticks, 1);
  const std::uint64_t counter = tick_counter;
  const std::uint64_t next_multiple = orvane_core::sat_mul(orvane_core::sat_add(counter, n - 1) / n, n);
  const std::uint64_t ticks = next_multiple - counter + 1;
  using orvane_core::sat_add;
  const std::uint64_t ms =
      orvane_core::sat_sub(orvane_core::sat_mul(ticks, kTick), std::uint64_t{tick_carry_ms});
  return sat_add(*last_tick_run, sat_add(std::uint64_t{tick_holdoff_ms}, ms));
}

void Node::pass_announce_ticks(Radios radios) {
  const std::uint64_t now = platform_->now_ms();
  const std::optional<std::uint64_t> last = last_tick_run;
  last_tick_run = now;

  std::uint64_t ticks = 1;
  if (last && now > *last) {
    const std::uint64_t elapsed = now - *last;
    const std::uint64_t h = std::min<std::uint64_t>(tick_holdoff_ms, elapsed);
    tick_holdoff_ms -= static_cast<std::uint32_t>(h);
    const std::uint64_t ms = elapsed - h + tick_carry_ms;
    ticks = std::min<std::uint64_t>(ms / kTick, std::numeric_limits<std::uint32_t>::max());
    tick_carry_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms - kTick * ticks, kTick - 1));
    if (ticks == 0) return;
  }

  const std::uint64_t n = std::max<std::uint32_t>(settings.interval_ticks, 1);
  const std::uint64_t counter = tick_counter;
  const bool interval_due = counter % n == 0 || (counter + ticks - 1) / n > counter / n;
  const bool burst = burst_left > 0;

  if (interval_due || burst) {
    if (burst_left > 0) --burst_left;
    const AnnounceList list = announce_list();
    std::uint8_t kind;
    if (relay_policy_.announce_mode == AnnounceMode::Rotate || burst) {
      kind = list.at(burst_cursor);
      ++burst_cursor;
    } else {
      const bool turn = relay_policy_.rotate_every &&
                        interval_announces % *relay_policy_.rotate_every == *relay_policy_.rotate_every - 1;
      ++interval_announces;
      auto age = [&](std::uint8_t k) { return now > last_announce_ms[k] ? now - last_announce_ms[k] : 0; };
      // The longest waiting kind, the later one in the list on a tie.
      std::optional<std::uint8_t> k_max;
      std::optional<std::uint8_t> k_other;
      for (std::uint8_t i = 0; i < list.count; ++i) {
        const std::uint8_t k = list.kinds[i];
        if (!k_max || age(k) >= age(*k_max)) k_max = k;
        if (k != static_cast<std::uint8_t>(DestKind::Delivery) && (!k_other || age(k) >= age(*k_other))) {
          k_other = k;
        }
      }
      if (age(*k_max) >= kStaleAgeMs) {
        kind = *k_max;
      } else if (turn && k_other) {
        kind = *k_other;
      } else {
        kind = static_cast<std::uint8_t>(DestKind::Delivery);
      }
    }
    send_announce(radios, kind, std::nullopt, orvane_packet::kCtxNone);
    // After a burst the rotation resumes at a place of this node's own.
    if (burst && burst_left == 0) burst_cursor = identity_hash[11];
  }

  if (interval_due) {
    const std::uint64_t m = n / 8;
    tick_holdoff_ms =
        m == 0 ? 0 : static_cast<std::uint32_t>(rand_below(std::min<std::uint64_t>(m, 8) * kTick));
  }
  tick_counter = static_cast<std::uint32_t>(counter + ticks);
}

}  // namespace orvane_node
