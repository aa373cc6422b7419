// What the node reports of itself: the statistics record, the battery
// estimate behind it, the snapshot the status page variables are read from,
// and the host commands that read its view of the neighbourhood: the heard
// log and the path table, with the path table's renew and drop.

#include <algorithm>
#include <array>

#include "host/host.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/status_vars.hpp"
#include "orvane_tarvik_proto/battery.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;
using orvane_core::sat_cast;

// count can run past the array, so it is capped to the number of samples that exist. The sum is 32
// bits wide because a few readings of around 4000 mV already overflow 16 bits. Division drops the
// fraction: 4000 and 4101 average to 4050.
std::uint16_t BatteryTrack::average_mv() const {
  const std::size_t n = std::min<std::size_t>(count, samples.size());
  if (n == 0) return 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += samples[i];
  return static_cast<std::uint16_t>(sum / n);
}

// The order matters: with no samples the state is 0 whatever the charge mode. Mode 2 then returns
// the fixed state and mode 0 returns 1. Other modes judge by the averaged voltage, giving 3 once
// it maps to 100 percent and 2 below that.
std::uint8_t BatteryTrack::state() const {
  if (count == 0) return 0;
  if (charge_mode == 2) return fixed_state;
  if (charge_mode == 0) return 1;
  return tp::battery_percent(average_mv()) >= 100 ? 3 : 2;
}

BatteryNow Node::battery_now() const {
  BatteryNow b;
  b.known = battery_.count > 0;
  // Without a sample there is no voltage to average, so the result leaves here marked unknown and
  // callers must check that flag before using the voltage.
  if (!b.known) return b;
  b.mv = battery_.average_mv();
  b.percent = tp::battery_percent(b.mv);
  b.state = battery_.state();
  return b;
}

tp::NodeStatsBlob Node::stats_blob() {
  // Read once, so the uptime and the duty figures below describe the same moment.
  const std::uint64_t now = platform_->now_ms();
  tp::NodeStatsBlob s;
  s.uptime_s = sat_cast<std::uint32_t>(now / 1000);
  s.boot_number = boot_number_;
  s.reset_reason = 0;  // the simulator cannot tell why it last stopped
  s.status_page_mode = settings().status_page_mode;
  s.status_page_public = settings().status_page_public;
  s.transport_enabled = settings().transport_enabled ? 1 : 0;
  s.propagation_enabled = settings().propagation_enabled ? 1 : 0;

  std::uint64_t open = 0;
  for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
    // A slot in use is not enough; its link must also be live. The link rows of the status page
    // apply the same test, so the two agree.
    if (links().used(i) && links().slot(i).live()) ++open;
  }
  s.links_open = sat_cast<std::uint8_t>(open);
  s.link_capacity = static_cast<std::uint8_t>(orvane_link::LinkTable::kSlots);
  s.paths_known = sat_cast<std::uint16_t>(paths().count());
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
  s.mailbox_messages = sat_cast<std::uint8_t>(mailroom_.mailbox().count());
  s.page_slots = 0;

  const LogStats log = platform_->log_stats();
  s.log_buffered = sat_cast<std::uint16_t>(log.buffered);
  s.log_dropped = log.dropped;

  const Interface& f = ifaces_.first();
  const duty::DutyBands& d = f.duty();
  // Three figures come packed in one 64-bit value: permille used in bits 0 to 15, permille budget
  // in bits 16 to 31, window seconds above. For example 0x00000E1000640032 unpacks to 50 used, 100
  // budget and a window of 3600 seconds. The window is cut to 16 bits by a saturating cast, since
  // its half of the value is wider than the field.
  const std::uint64_t figures = d.own_ledger().stats(now);
  s.duty_used_permille = static_cast<std::uint16_t>(figures & 0xFFFF);
  s.duty_budget_permille = static_cast<std::uint16_t>((figures >> 16) & 0xFFFF);
  s.duty_window_s = sat_cast<std::uint16_t>(figures >> 32);
  s.rx_bytes = f.rx_bytes();
  s.tx_bytes = f.tx_bytes();
  s.tx_deferred = duty_gate_.tx_counters().tx_deferred;
  s.tx_deferral_expired = duty_gate_.tx_counters().tx_deferral_expired;
  s.duty_enforced = d.own_ledger().enforce;
  const duty::Overrun over = d.overrun();
  s.over_budget_ms = over.ms;
  s.over_budget_events = over.count;

  const BatteryNow b = battery_now();
  s.battery_mv = b.known ? b.mv : 0;
  s.battery_state = b.state;
  return s;
}

// The status page variables as the node stands now.
NodeVars Node::status_vars(std::uint8_t mode, const Hash16* link) {
  const std::uint64_t now = platform_->now_ms();
  // Taking the shared figures from the statistics record keeps the page and the stats command
  // computing them the same way. The record reads the clock itself, so its time can be slightly
  // later than now.
  const orvane_tarvik_proto::NodeStatsBlob s = stats_blob();
  NodeVars v;
  const std::span<const std::uint8_t> name = node_name_bytes();
  v.name_len = static_cast<std::uint8_t>(name.size());
  std::copy_n(name.begin(), std::min(name.size(), v.name.size()), v.name.begin());
  v.board = 0;
  v.status_mode = mode;
  v.status_public = settings().status_page_public;
  v.mgmt = !mgmt_acl().empty();
  v.pn = settings().propagation_enabled;
  v.transport = settings().transport_enabled;
  // The page variable is the inverse of the record's flag.
  v.duty_unenforced = !s.duty_enforced;
  v.clock_real = clock_.set_by_host();
  v.time_s = unix_now();
  v.boots = s.boot_number;
  v.reset_reason = s.reset_reason;
  // Kept from the clock directly, not from the record, whose uptime is narrowed to 32 bits.
  v.uptime_s = now / 1000;
  v.battery_mv = s.battery_mv;
  v.battery_state = s.battery_state;
  const Interface& f = ifaces_.first();
  v.iface_kind = f.kind();
  v.iface_mode = f.mode();
  v.rx_bytes = f.rx_bytes();
  v.tx_bytes = f.tx_bytes();
  v.duty_used_permille = s.duty_used_permille;
  v.duty_budget_permille = s.duty_budget_permille;
  v.duty_window_s = s.duty_window_s;
  v.duty_overrun_ms = s.over_budget_ms;
  v.duty_overrun_events = s.over_budget_events;
  v.announces_tx = counters_.announces_tx;
  v.announces_rx = counters_.announces_rx;
  v.announces_skipped = counters_.announces_skipped;
  // A stored interval of 0 stands for the default, so the page shows the default and not zero.
  // Part seconds are dropped: 90500 ms shows as 90.
  v.announce_interval_s =
      (settings().announce_interval_ms != 0 ? settings().announce_interval_ms : kDefaultAnnounceIntervalMs) /
      1000;
  v.tx_deferred = duty_gate_.tx_counters().tx_deferred;
  v.tx_dropped = duty_gate_.tx_counters().tx_dropped;
  v.links = s.links_open;
  v.links_cap = s.link_capacity;
  v.links_accepted = counters_.links_accepted;
  v.paths = paths().count();
  v.paths_cap = kPathCapacity;
  v.path_requests = counters_.path_requests;
  v.link_requests = counters_.link_requests;
  v.requests_served = counters_.requests_served;
  v.relayed_announces = counters_.relayed_announces;
  v.forwarded_packets = counters_.forwarded_packets;
  v.mailbox = s.mailbox_messages;
  v.pages = s.page_slots;
  v.store_used = s.store_used;
  v.store_cap = s.store_capacity;
  v.log_buffered = s.log_buffered;
  v.log_dropped = s.log_dropped;
  v.identity = keyring_.identity().hash();
  // The index doubles as the DestKind value, so the order of dests must follow the enumerators.
  for (std::size_t k = 0; k < v.dests.size(); ++k)
    v.dests[k] = keyring_.identity().destinations().of(static_cast<DestKind>(k));

  for (const SignalEntry& e : neighbourhood_.signals().slots()) {
    if (!e.used) continue;
    // Counts each signal in use, even when no row is left for it, which is why the loop does not
    // stop at a full table. With room for 8 rows and 12 signals, heard ends at 12 and heard_count
    // at 8.
    ++v.heard;
    if (v.heard_count < v.heard_rows.size())
      v.heard_rows[v.heard_count++] = {e.identity_hash, e.rssi, e.snr,
                                       orvane_core::sat_sub(now, e.seen_ms) / 1000};
  }
  for (const PathEntry& p : paths().slots()) {
    if (p.is_free()) continue;
    // Stopping early loses no total, because the number of paths was taken from the table's own
    // count above.
    if (v.path_count == v.path_rows.size()) break;
    v.path_rows[v.path_count++] = {p.destination_hash, p.next_hop, p.hops, p.iface,
                                   orvane_core::sat_sub(now, p.learned_ms) / 1000};
  }
  for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
    if (!links().used(i) || !links().slot(i).live() || v.link_count == v.link_rows.size()) continue;
    const orvane_link::LinkRecord& l = links().slot(i);
    v.link_rows[v.link_count++] = {l.link_id, l.identified_identity, l.identified,
                                   orvane_core::sat_sub(now, l.last_activity_ms) / 1000};
  }

  if (link) {
    v.link_id = *link;
    // The link may be gone from the table by now, so the lookup can yield null. The remote
    // identity and its permission are filled in only for a link whose peer has identified itself;
    // otherwise they keep their defaults.
    const orvane_link::LinkRecord* l = links_.get(*link);
    if (l && l->identified) {
      v.remote_identity = l->identified_identity;
      v.remote_allowed = mgmt_acl().contains(l->identified_identity);
    }
  }
  return v;
}

namespace {

// Used both for the plain query and after a clear, so the host parses one layout in either case.
void reply_heard_summary(Node& n, std::uint8_t cmd) {
  const tp::HeardLogSummary s{n.neighbourhood().heard().stored(), n.neighbourhood().heard().dropped(),
                              tp::HEARD_LOG_CAPACITY};
  std::array<std::uint8_t, tp::HeardLogSummary::kWireLen> out{};
  s.encode(out);
  n.host_reply(cmd, out);
}

}  // namespace

// The first byte selects list, renew or drop. It is checked before the length, so an unknown
// selector is refused as a bad value however long the payload is.
void Node::host_paths(Radios radios, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return host_refuse(tp::REFUSE_BAD_VALUE);
  const std::uint8_t sub = payload[0];
  // A list request is the selector plus a two-byte start; renew and drop are the selector plus a
  // 16-byte destination hash. The 17 an unknown selector gets here is not used, as the next check
  // returns first.
  const std::size_t want_len = sub == tp::PATHS_LIST ? 3 : 17;
  if (sub != tp::PATHS_LIST && sub != tp::PATHS_RENEW && sub != tp::PATHS_DROP) {
    return host_refuse(tp::REFUSE_BAD_VALUE);
  }
  if (payload.size() != want_len) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint64_t now = platform_->now_ms();

  if (sub == tp::PATHS_LIST) {
    // The start counts occupied entries, not table slots: 10 skips the first ten paths and begins
    // with the eleventh, however many free slots lie between. Paths added or dropped between two
    // requests can shift the pages.
    const std::uint16_t start = orvane_core::load_be16(payload.data() + 1);
    RadioPhy* radio = radio_of(radios);
    // Only rows on interface 0 carry the radio's kind; other interfaces report 0, as does
    // interface 0 when there is no radio.
    const std::uint8_t radio_kind = radio ? radio->kind() : 0;
    std::array<tp::PathWire, tp::PATHS_PER_PAGE> rows{};
    std::size_t n = 0;
    std::size_t skipped = 0;
    for (const PathEntry& p : paths().slots()) {
      if (p.is_free()) continue;
      if (skipped < start) {
        ++skipped;
        continue;
      }
      if (n == rows.size()) break;
      tp::PathWire& w = rows[n++];
      w.destination = p.destination_hash;
      std::copy_n(p.next_hop.begin(), w.next_hop.size(), w.next_hop.begin());
      w.hops = p.hops;
      w.iface = p.iface;
      w.iface_kind = p.iface == 0 ? radio_kind : 0;
      w.age_s = age_s(now, p.learned_ms);
      w.unresponsive = p.unresponsive != 0;
    }
    std::array<std::uint8_t, tp::PathsPage::kMaxLen> out{};
    // The total and the start go out with the rows, so the host can tell whether to ask for more.
    // A start at or past the end gives a page with no rows.
    const auto len = tp::encode_paths_page(orvane_core::sat_cast<std::uint16_t>(paths().count()), start,
                                           std::span<const tp::PathWire>(rows.data(), n), out);
    // Cannot fail: at most ten rows into a buffer sized for ten.
    if (!len) return;
    return host_reply(tp::CMD_PATHS, std::span<const std::uint8_t>(out.data(), *len));
  }

  Hash16 destination{};
  std::copy_n(payload.begin() + 1, destination.size(), destination.begin());
  // Renew and drop both forget the path first; renew then asks the network for it again. A renew
  // that found nothing to drop still sends the request, and if that goes out the reply ends in 0,
  // 1.
  const bool dropped = announces_.drop_path(destination);
  if (sub == tp::PATHS_DROP) {
    const std::uint8_t out[] = {tp::PATHS_DROP, static_cast<std::uint8_t>(dropped ? 1 : 0)};
    return host_reply(tp::CMD_PATHS, out);
  }
  const bool sent = send_path_request_on(radios, destination, std::nullopt, now);
  const std::uint8_t out[] = {tp::PATHS_RENEW, static_cast<std::uint8_t>(dropped ? 1 : 0),
                              static_cast<std::uint8_t>(sent ? 1 : 0)};
  host_reply(tp::CMD_PATHS, out);
}

namespace host {

// The payload length chooses the action: nothing asks for the summary, two bytes are a big-endian
// entry index, and four bytes must be the clear word.
void cmd_heard_log(Node& n, const Request& r) {
  switch (r.payload.size()) {
    case 0: return reply_heard_summary(n, r.cmd);
    case 1: return n.host_refuse(tp::REFUSE_BAD_VALUE);
    case 2: {
      const auto e =
          n.neighbourhood().heard_log_entry(orvane_core::load_be16(r.payload.data()), n.platform().now_ms());
      // No entry at that index means a refusal, which lets a host walk the log without knowing its
      // size.
      if (!e) return n.host_refuse(tp::REFUSE_BAD_VALUE);
      std::array<std::uint8_t, tp::HeardLogEntry::kWireLen> out{};
      e->encode(out);
      return n.host_reply(r.cmd, out);
    }
    case 4: {
      // Four bytes that differ from the word leave the log untouched.
      if (!std::equal(r.payload.begin(), r.payload.end(), tp::HEARD_CLEAR_WORD.begin())) {
        return n.host_refuse(tp::REFUSE_BAD_VALUE);
      }
      // Cleared before the summary is built, so the reply shows the log as it is afterwards.
      n.clear_heard_log();
      orvane_log::info("[heard] log cleared");
      return reply_heard_summary(n, r.cmd);
    }
    default: return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  }
}

void cmd_paths(Node& n, const Request& r) { n.host_paths(r.radios, r.payload); }

}  // namespace host

}  // namespace orvane_node
