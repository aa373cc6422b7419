// The node statistics record and the battery estimate behind it.

#include <algorithm>
#include <array>

#include "orvane_core/sat.hpp"
#include "orvane_node/node.hpp"
#include "orvane_tarvik_proto/battery.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;
using orvane_core::sat_cast;

std::uint16_t BatteryTrack::average_mv() const {
  const std::size_t n = std::min<std::size_t>(count, samples.size());
  if (n == 0) return 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += samples[i];
  return static_cast<std::uint16_t>(sum / n);
}

std::uint8_t BatteryTrack::state() const {
  if (count == 0) return 0;
  if (charge_mode == 2) return fixed_state;
  if (charge_mode == 0) return 1;
  return tp::battery_percent(average_mv()) >= 100 ? 3 : 2;
}

BatteryNow Node::battery_now() const {
  BatteryNow b;
  b.known = battery_.count > 0;
  if (!b.known) return b;
  b.mv = battery_.average_mv();
  b.percent = tp::battery_percent(b.mv);
  b.state = battery_.state();
  return b;
}

tp::NodeStatsBlob Node::stats_blob() {
  const std::uint64_t now = platform_->now_ms();
  tp::NodeStatsBlob s;
  s.uptime_s = sat_cast<std::uint32_t>(now / 1000);
  s.boot_number = boot_number_;
  s.reset_reason = 0;  // the simulator cannot tell why it last stopped
  s.status_page_mode = settings_.status_page_mode;
  s.status_page_public = settings_.status_page_public;
  s.transport_enabled = settings_.transport_enabled ? 1 : 0;
  s.propagation_enabled = settings_.propagation_enabled ? 1 : 0;

  std::uint64_t open = 0;
  for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
    if (links_.used(i) && links_.slot(i).live()) ++open;
  }
  s.links_open = sat_cast<std::uint8_t>(open);
  s.link_capacity = static_cast<std::uint8_t>(orvane_link::LinkTable::kSlots);
  s.paths_known = sat_cast<std::uint16_t>(paths_.count());
  s.path_capacity = static_cast<std::uint16_t>(kPathCapacity);

  s.announces_sent = counters_.announces_tx;
  s.announces_duty_skipped = counters_.announces_skipped;
  s.announces_received = counters_.announces_rx;
  s.path_requests = counters_.path_requests;
  s.link_requests = counters_.link_requests;
  s.links_accepted = counters_.links_accepted;
  s.requests_served = counters_.requests_served;
  s.announces_relayed = counters_.relayed_announces;
  s.packets_forwarded = counters_.forwarded_packets;

  // The platform reports no store figures.
  s.store_used = 0;
  s.store_capacity = 0;
  s.mailbox_messages = sat_cast<std::uint8_t>(mailbox_.count());
  s.page_slots = 0;

  const LogStats log = platform_->log_stats();
  s.log_buffered = sat_cast<std::uint16_t>(log.buffered);
  s.log_dropped = log.dropped;

  const Interface& f = ifaces_.first();
  const duty::DutyBands& d = f.duty();
  const std::uint64_t figures = d.own_ledger().stats(now);
  s.duty_used_permille = static_cast<std::uint16_t>(figures & 0xFFFF);
  s.duty_budget_permille = static_cast<std::uint16_t>((figures >> 16) & 0xFFFF);
  s.duty_window_s = sat_cast<std::uint16_t>(figures >> 32);
  s.rx_bytes = f.rx_bytes();
  s.tx_bytes = f.tx_bytes();
  s.tx_deferred = counters_.tx_deferred;
  s.tx_deferral_expired = counters_.tx_deferral_expired;
  s.duty_enforced = d.own_ledger().enforce;
  const duty::Overrun over = d.overrun();
  s.over_budget_ms = over.ms;
  s.over_budget_events = over.count;

  const BatteryNow b = battery_now();
  s.battery_mv = b.known ? b.mv : 0;
  s.battery_state = b.state;
  return s;
}

}  // namespace orvane_node
