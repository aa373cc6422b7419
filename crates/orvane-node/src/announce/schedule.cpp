// Announce scheduling of the service pass: the channel-change burst, the
// boot burst and the 500-ms tick schedule.

#include <algorithm>

#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/announces.hpp"

namespace orvane_node {

namespace {

constexpr std::uint64_t kTick = kTickMs;
// A destination left unannounced this long takes the next interval announce.
constexpr std::uint64_t kStaleAgeMs = 14'400'000;

}  // namespace

void Announces::pass_channel_burst(Radios) {
  if (!schedule_.take_channel_burst(platform_.now_ms())) return;
  orvane_log::info("[qvs] the channel changed: announcing on it");
  announce_now();
}

void Announces::pass_boot_burst(Radios) {
  if (!schedule_.take_boot_burst(platform_.now_ms())) return;
  orvane_log::info("[qvs] announcing after boot");
  announce_now();
}

std::optional<std::uint64_t> Announces::announce_bursts_due() const { return schedule_.bursts_due(); }

std::uint64_t Announces::announce_ticks_due() const {
  return schedule_.ticks_due(std::max<std::uint32_t>(services_.settings().interval_ticks, 1));
}

void Announces::pass_announce_ticks(Radios radios) {
  const std::uint64_t now = platform_.now_ms();
  const std::uint64_t ticks = schedule_.take_ticks(now);
  if (ticks == 0) return;

  const std::uint64_t n = std::max<std::uint32_t>(services_.settings().interval_ticks, 1);
  const bool interval_due = schedule_.interval_due(ticks, n);
  const bool burst = schedule_.take_burst_turn();

  if (interval_due || burst) {
    const AnnounceList list = announce_list();
    const std::uint8_t kind = port_.relay_policy().announce_mode == AnnounceMode::Rotate || burst
                                  ? list.at(schedule_.take_place())
                                  : interval_kind(list, now);
    send_announce(radios, kind, std::nullopt, orvane_packet::kCtxNone);
    // After a burst the rotation resumes at a place of this node's own.
    if (burst && schedule_.burst_left() == 0) schedule_.rotate_from(port_.identity().hash()[11]);
  }

  if (interval_due) {
    const std::uint64_t m = n / 8;
    schedule_.hold_off(
        m == 0 ? 0 : static_cast<std::uint32_t>(services_.rand_below(std::min<std::uint64_t>(m, 8) * kTick)));
  }
  schedule_.count(ticks);
}

std::uint8_t Announces::interval_kind(const AnnounceList& list, std::uint64_t now) {
  const bool turn = schedule_.take_interval_turn(port_.relay_policy().rotate_every);
  auto age = [&](std::uint8_t k) { return schedule_.waiting(k, now); };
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
  if (age(*k_max) >= kStaleAgeMs) return *k_max;
  if (turn && k_other) return *k_other;
  return static_cast<std::uint8_t>(DestKind::Delivery);
}

}  // namespace orvane_node
