// Host commands that read the node's view of its neighbourhood: the heard
// log and the path table, with the path table's renew and drop.

#include <algorithm>
#include <array>

#include "host/host.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// Whole seconds, rounded down: from 1000 ms to 5999 ms is 4 s. A time later than now gives 0
// instead of the huge number an unsigned subtraction would wrap to, and an age too long for 32
// bits is capped.
std::uint32_t age_s(std::uint64_t now, std::uint64_t then) {
  return now < then ? 0 : orvane_core::sat_cast<std::uint32_t>((now - then) / 1000);
}

void reply_heard_summary(Node& n, std::uint8_t cmd) {
  const tp::HeardLogSummary s{n.heard().stored(), n.heard().dropped(), tp::HEARD_LOG_CAPACITY};
  std::array<std::uint8_t, tp::HeardLogSummary::kWireLen> out{};
  s.encode(out);
  n.host_reply(cmd, out);
}

}  // namespace

// An index without a stored frame gives nullopt, which cmd_heard_log turns into a refusal.
std::optional<tp::HeardLogEntry> Node::heard_log_entry(std::uint16_t index, std::uint64_t now) const {
  const HeardFrame* e = heard_.stored_at(index);
  if (!e) return std::nullopt;
  tp::HeardLogEntry out;
  out.destination = e->destination_hash;
  out.rssi = e->rssi;
  out.snr = e->snr;
  out.age_s = age_s(now, e->time_ms);
  out.hops = e->hops;
  out.iface = e->iface;
  out.kind = e->packet_type;
  out.identity = e->identity_hash;
  return out;
}

void Node::host_paths(Radios radios, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return host_refuse(tp::REFUSE_BAD_VALUE);
  const std::uint8_t sub = payload[0];
  // Three bytes are the sub-command and a big-endian start, seventeen the sub-command and a
  // 16-byte hash. The length is compared only after the sub-command is known, so an unknown one is
  // refused as a bad value whatever its length.
  const std::size_t want_len = sub == tp::PATHS_LIST ? 3 : 17;
  if (sub != tp::PATHS_LIST && sub != tp::PATHS_RENEW && sub != tp::PATHS_DROP) {
    return host_refuse(tp::REFUSE_BAD_VALUE);
  }
  if (payload.size() != want_len) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint64_t now = platform_->now_ms();

  if (sub == tp::PATHS_LIST) {
    const std::uint16_t start = orvane_core::load_be16(payload.data() + 1);
    RadioPhy* radio = radio_of(radios);
    const std::uint8_t radio_kind = radio ? radio->kind() : 0;
    std::array<tp::PathWire, tp::PATHS_PER_PAGE> rows{};
    std::size_t n = 0;
    std::size_t skipped = 0;
    for (const PathEntry& p : paths().slots()) {
      if (p.is_free()) continue;
      // start counts paths in use, not slot numbers: start 10 passes over the first ten occupied
      // slots and begins with the eleventh. A path dropped between two requests can therefore
      // shift the rows of the next page.
      if (skipped < start) {
        ++skipped;
        continue;
      }
      // Tested before a row is claimed, so a full page ends the walk instead of writing past rows.
      if (n == rows.size()) break;
      tp::PathWire& w = rows[n++];
      w.destination = p.destination_hash;
      std::copy_n(p.next_hop.begin(), w.next_hop.size(), w.next_hop.begin());
      w.hops = p.hops;
      w.iface = p.iface;
      // Only interface 0 can show a radio kind; another interface, or interface 0 without a radio,
      // shows 0.
      w.iface_kind = p.iface == 0 ? radio_kind : 0;
      w.age_s = age_s(now, p.learned_ms);
      w.unresponsive = p.unresponsive != 0;
    }
    std::array<std::uint8_t, tp::PathsPage::kMaxLen> out{};
    // The count is that of the whole table, not of this page, so the host can tell whether to ask
    // for more.
    const auto len = tp::encode_paths_page(orvane_core::sat_cast<std::uint16_t>(paths().count()), start,
                                           std::span<const tp::PathWire>(rows.data(), n), out);
    // Cannot fail: at most ten rows into a buffer sized for ten.
    if (!len) return;
    return host_reply(tp::CMD_PATHS, std::span<const std::uint8_t>(out.data(), *len));
  }

  Hash16 destination{};
  std::copy_n(payload.begin() + 1, destination.size(), destination.begin());
  // Renew drops too, before its request goes out. A destination without a path is no error:
  // dropped is answered as 0 and renew still asks for a path.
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

void cmd_heard_log(Node& n, const Request& r) {
  // The payload length picks the form: nothing for the summary, two bytes for an index, four for
  // the clear word.
  switch (r.payload.size()) {
    case 0: return reply_heard_summary(n, r.cmd);
    case 1: return n.host_refuse(tp::REFUSE_BAD_VALUE);
    case 2: {
      const auto e = n.heard_log_entry(orvane_core::load_be16(r.payload.data()), n.platform().now_ms());
      if (!e) return n.host_refuse(tp::REFUSE_BAD_VALUE);
      std::array<std::uint8_t, tp::HeardLogEntry::kWireLen> out{};
      e->encode(out);
      return n.host_reply(r.cmd, out);
    }
    case 4: {
      // Four elements of the clear word are read here, so that constant must not be shorter.
      if (!std::equal(r.payload.begin(), r.payload.end(), tp::HEARD_CLEAR_WORD.begin())) {
        return n.host_refuse(tp::REFUSE_BAD_VALUE);
      }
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
