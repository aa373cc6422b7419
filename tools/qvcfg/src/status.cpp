/*
 * Fetches a node's counters over the port and prints them as aligned or labelled text. status_on
 * asks for the whole-node blob and leaves the layout to print_status, which needs just the reply
 * bytes and no port. stats_on asks for one interface's radio counters, then makes a second request
 * for the interface list to put a name to the kind. Fractions are mostly sent as scaled integers,
 * and the code here turns them into decimals.
 */
#include <array>

#include "orvane_tarvik_proto/battery.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "qvcfg/commands.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

// The position in the table is the code sent by the node, so the order must not change: 3 reads as
// watchdog. Codes from 8 up give "?".
std::string_view reset_reason_name(std::uint8_t reason) {
  static constexpr std::array<std::string_view, 8> kNames = {"unknown", "power-on", "pin",  "watchdog",
                                                             "soft",    "lockup",   "wake", "debug"};
  return reason < kNames.size() ? kNames[reason] : "?";
}

// Both 0 and any code above 3 read as unknown.
std::string_view charge_state_name(std::uint8_t state) {
  switch (state) {
    case 1: return "discharging";
    case 2: return "charging";
    case 3: return "charged";
    default: return "unknown";
  }
}

namespace {

std::string_view page_level(std::uint8_t mode) {
  static constexpr std::array<std::string_view, 4> kLevels = {"off", "safe", "full", "?"};
  // The mask keeps the two low bits, so the index cannot leave the four entries. A mode of 6 reads
  // as 2, full.
  return kLevels[mode & 0x03];
}

const char* on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

Done print_status(std::span<const std::uint8_t> reply) {
  const auto decoded = proto::NodeStatsBlob::decode(reply);
  if (!decoded)
    return fail("status: short or unknown reply ({} B) — firmware predates `status`?", reply.size());
  const proto::NodeStatsBlob& b = *decoded;
  const std::uint32_t up = b.uptime_s;
  // The divisions run left to right: for 93784 s, up / 3600 is 26 and % 24 leaves 2, giving 1d
  // 02:03:04.
  say("uptime      : {}d {:02}:{:02}:{:02} ({} s)\n", up / 86400, up / 3600 % 24, up / 60 % 60, up % 60, up);
  say("boot        : #{} (last reset: {})\n", b.boot_number, reset_reason_name(b.reset_reason));
  // A reading of 0 mV leaves the line out instead of printing an empty battery.
  if (b.battery_mv != 0) {
    // Millivolts to volts with two decimals, cut and not rounded: 4075 gives 4 and 75 / 10 = 7,
    // printed as 4.07 V. The zero padding keeps that from reading as 4.7.
    say("battery     : {}.{:02} V, {}%, {}\n", b.battery_mv / 1000, b.battery_mv % 1000 / 10,
        proto::battery_percent(b.battery_mv), charge_state_name(b.battery_state));
  }
  // The two role flags count as on for exactly 1; any other value prints off.
  say("roles       : transport {} | propagation {} | status page {} ({})\n", on_off(b.transport_enabled == 1),
      on_off(b.propagation_enabled == 1), page_level(b.status_page_mode),
      b.status_page_public ? "public" : "private");
  say("links       : {}/{} open, {} accepted, {} requests\n", b.links_open, b.link_capacity, b.links_accepted,
      b.link_requests);
  say("paths       : {}/{} known, {} path requests\n", b.paths_known, b.path_capacity, b.path_requests);
  say("announces   : {} sent, {} skipped by duty gate, {} received\n", b.announces_sent,
      b.announces_duty_skipped, b.announces_received);
  say("tx          : {} frame(s) deferred on a busy channel, {} lost after the retry window\n", b.tx_deferred,
      b.tx_deferral_expired);
  say("transport   : {} announces relayed, {} packets forwarded\n", b.announces_relayed, b.packets_forwarded);
  say("requests    : {} served\n", b.requests_served);
  // Permille shown as percent: 37 prints as 3.7%.
  say("duty        : {}.{}% used of {}.{}% over {} s{}\n", b.duty_used_permille / 10,
      b.duty_used_permille % 10, b.duty_budget_permille / 10, b.duty_budget_permille % 10, b.duty_window_s,
      b.duty_enforced ? "" : "  [GATE OFF]");
  if (b.over_budget_events != 0) {
    // Three padded digits keep the milliseconds in place, so 12045 ms prints as 12.045 s.
    say("            : OVER BUDGET by {}.{:03} s in {} transmission{} (interface 0, since boot)\n",
        b.over_budget_ms / 1000, b.over_budget_ms % 1000, b.over_budget_events,
        b.over_budget_events == 1 ? "" : "s");
  }
  say("traffic     : {} B rx, {} B tx (interface 0)\n", b.rx_bytes, b.tx_bytes);
  say("store       : {} / {} B, {} message(s) in the mailbox, {} page slot(s)\n", b.store_used,
      b.store_capacity, b.mailbox_messages, b.page_slots);
  say("log ring    : {} B buffered, {} B dropped since last read\n", b.log_buffered, b.log_dropped);
  return {};
}

Done status_on(Port& port) {
  auto r = transact(port, proto::CMD_NODE_STATS, {}, proto::CMD_NODE_STATS);
  if (!r) return r.error();
  return print_status(*r);
}

Done stats_on(Port& port, std::uint8_t iface) {
  const std::uint8_t which[] = {iface};
  auto r = transact(port, proto::CMD_RADIO_STATS, which, proto::CMD_RADIO_STATS);
  if (!r) return r.error();
  const auto s = proto::decode_radio_stats(*r);
  // Both tests must pass before s is dereferenced: the reply needs at least 31 bytes and has to
  // decode.
  if (r->size() < 31 || !s) return fail("radio-stats reply too short ({} bytes)", r->size());

  auto list = get_iface_list(port);
  // The list is wanted for the label alone. If the request fails or the index lies beyond the
  // list, the kind reads unknown and the counters are still printed.
  const std::string_view kind =
      list.ok() && iface < list->size() ? iface_kind_name((*list)[iface].kind) : std::string_view("unknown");
  say("iface: {} ({})\n", iface, kind);

  const std::array<std::pair<const char*, std::uint32_t>, 6> counters = {{{"rx frames", s->rx_frames},
                                                                          {"rx headers", s->rx_headers},
                                                                          {"rx drops", s->rx_drops},
                                                                          {"tx frames", s->tx_frames},
                                                                          {"tx failures", s->tx_failures},
                                                                          {"busy looks", s->busy_looks}}};
  // The counters are shown as n/a here, since printing zeros would look like a quiet radio.
  if (!s->keeps_counters) {
    for (const auto& [label, v] : counters) say("{}: n/a\n", label);
    say("(this interface keeps no counters)\n");
  } else {
    for (const auto& [label, v] : counters) say("{}: {}\n", label, v);
  }
  if (s->last_rssi) {
    // RSSI and noise floor come in half dB steps and SNR in quarter steps: -181 prints as -90.5
    // dBm and an SNR of -30 as -7.5 dB. An empty optional means no reading, which is not the same
    // as 0.
    say("last rssi: {} dBm\n", shortest(*s->last_rssi * 0.5));
  } else {
    say("last rssi: n/a\n");
  }
  if (s->last_snr) {
    say("last snr: {} dB\n", shortest(*s->last_snr * 0.25));
  } else {
    say("last snr: n/a\n");
  }
  if (s->noise_floor) {
    say("noise: {} dBm\n", shortest(*s->noise_floor * 0.5));
  } else {
    say("noise: n/a\n");
  }
  if (s->busy_share) {
    say("busy: {}.{} %\n", *s->busy_share / 10, *s->busy_share % 10);
  } else {
    say("busy: n/a\n");
  }
  // The header count is the divisor, so a zero has to be caught first. With 45 frames from 50
  // headers the rate is 90.0 %.
  if (s->keeps_counters && s->rx_headers != 0) {
    say("decode rate: {:.1f} %\n", s->rx_frames * 100.0 / s->rx_headers);
  } else {
    say("decode rate: n/a\n");
  }
  return {};
}

Done cmd_status(const std::string& port, Words) { return with_port(port, status_on); }

// A bad flag is reported before the port is asked for. Without --iface the counters are those of
// interface 0.
Done cmd_stats(const std::string& port, Words rest) {
  auto iface = parse_iface_flag(rest);
  if (!iface) return iface.error();
  const std::uint8_t n = iface->value_or(0);
  return with_port(port, [n](Port& p) { return stats_on(p, n); });
}

}  // namespace qvcfg
