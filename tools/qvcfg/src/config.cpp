/*
 * Asks a node for its settings and state, flattens the answers into an ordered list of key and
 * value strings, and prints those whose key matches an optional pattern. cmd_config parses the
 * pattern before it turns to the port; config_on then runs collect_config, which passes one
 * Collector through a fixed series of section functions. The sections share only that Collector,
 * so the order in which they are called is the order of the printed lines. A request that fails
 * leaves its keys out and the run goes on.
 */
#include <re2/re2.h>

#include <memory>
#include <utility>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

std::string_view on_off(bool on) { return on ? "on" : "off"; }

// Collects the pairs; a failed request simply adds nothing.
class Collector {
 public:
  explicit Collector(Port& port) : port_(port) {}

  // Drops the error and keeps only the reply bytes, so callers test one optional, but they still
  // have to check the length before they index into it.
  std::optional<Bytes> ask(std::uint8_t cmd, std::span<const std::uint8_t> payload = {}) {
    auto r = transact(port_, cmd, payload, cmd);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  std::optional<Bytes> ask_iface(std::uint8_t iface, std::uint8_t cmd) {
    auto r = transact_iface(port_, iface, cmd, {}, cmd);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // fmt checks the format string against the argument types at compile time. Fixed texts such as
  // "unset" are passed as the format itself, so a literal brace in one would have to be doubled.
  template <class... Args>
  void add(std::string key, fmt::format_string<Args...> f, Args&&... args) {
    pairs_.emplace_back(std::move(key), fmt::format(f, std::forward<Args>(args)...));
  }
  // Needs at least 16 bytes, because first(16) on a shorter span is undefined. Callers check the
  // length and then pass the rest of the reply; only its leading 16 bytes are encoded.
  void add_hash(std::string key, std::span<const std::uint8_t> bytes) {
    pairs_.emplace_back(std::move(key), hex_encode(bytes.first(16)));
  }

  Port& port() { return port_; }
  // Moves the list out, so it is called once, after the last section has added its pairs.
  ConfigPairs take() { return std::move(pairs_); }

 private:
  Port& port_;
  ConfigPairs pairs_;
};

// The reply is five 16-byte hashes back to back, 80 bytes in all, and a sixth is read only when 96
// bytes came. Anything below 80 gives none of the keys, not a partial set.
void addresses(Collector& c) {
  auto r = c.ask(proto::CMD_IDENTITY_HASHES);
  if (!r || r->size() < 80) return;
  const std::span<const std::uint8_t> b(*r);
  c.add_hash("identity.fingerprint", b.subspan(0));
  c.add_hash("destination.orvane_node", b.subspan(16));
  c.add_hash("destination.vesk_delivery", b.subspan(32));
  c.add_hash("destination.veldergrid_node", b.subspan(48));
  c.add_hash("destination.vesk_propagation", b.subspan(64));
  if (b.size() >= 96) c.add_hash("destination.management", b.subspan(80));
}

void board(Collector& c) {
  if (auto r = c.ask(proto::CMD_NODE_NAME)) c.add("node.name", "{}", node_text(*r));
  if (auto r = c.ask(proto::CMD_BOARD_ID); r && !r->empty()) {
    const std::string_view name = board_name((*r)[0]);
    c.add("node.board", "{}", name.empty() ? "unknown" : name);
  }
  // Needs two bytes, printed with a dot between them: 1 and 4 give "1.4".
  if (auto r = c.ask(proto::CMD_PROTO_LEVEL); r && r->size() >= 2) {
    c.add("node.tarvik_protocol", "{}.{}", (*r)[0], (*r)[1]);
  }
}

// For the roles, mesh enable and mesh channel an empty reply reads like a zero byte, so the key
// still appears; only a failed request leaves it out.
void wifi(Collector& c) {
  if (auto r = c.ask(proto::CMD_MESH_ROLES)) {
    if (r->empty() || (*r)[0] == 0) {
      c.add("wifi.roles", "none (not in this build)");
    } else {
      std::vector<std::string_view> roles;
      // The byte is a set of bits, so several names can apply at once: 0x05 gives "ap, mesh".
      const std::uint8_t bits = (*r)[0];
      if (bits & 0x01) roles.push_back("ap");
      if (bits & 0x02) roles.push_back("station");
      if (bits & 0x04) roles.push_back("mesh");
      c.add("wifi.roles", "{}", fmt::join(roles, ", "));
    }
  }
  // Only the value 1 counts as on; an empty reply or any other value prints "off".
  if (auto r = c.ask(proto::CMD_MESH_ENABLE))
    c.add("mesh.enabled", "{}", on_off(!r->empty() && (*r)[0] == 1));
  if (auto r = c.ask(proto::CMD_MESH_CHANNEL)) {
    if (!r->empty() && (*r)[0] != 0) {
      c.add("mesh.channel", "{}", (*r)[0]);
    } else {
      c.add("mesh.channel", "unset");
    }
  }
  if (auto r = c.ask(proto::CMD_WIFI_CONFIG)) {
    if (auto w = proto::WifiConfig::decode(*r)) {
      c.add("wifi.enabled", "{}", on_off(w->enabled));
      if (w->ssid_len == 0) {
        c.add("wifi.ssid", "<unset>");
      } else {
        // Only the first ssid_len bytes are the name; what follows them in the field is not part
        // of it.
        c.add("wifi.ssid", "{}", node_text(std::span(w->ssid).first(w->ssid_len)));
      }
      // Only the length of the psk goes into the list; its bytes are not added under any key.
      c.add("wifi.psk_bytes", "{}", w->psk_len);
      if (w->channel == 0) {
        c.add("wifi.channel", "auto");
      } else {
        c.add("wifi.channel", "{}", w->channel);
      }
      if (w->max_connections == 0) {
        c.add("wifi.max_connections_requested", "chip maximum");
      } else {
        c.add("wifi.max_connections_requested", "{}", w->max_connections);
      }
      // Usable asks for more than enabled: the ssid must be set and the psk must have 8 to 63
      // bytes, the range WPA2 allows for a passphrase. A 7-byte psk gives "off" here even while
      // wifi.enabled says "on".
      c.add("wifi.usable", "{}",
            on_off(w->enabled && w->ssid_len != 0 && w->psk_len >= 8 && w->psk_len <= 63));
      w->psk.fill(0);
    }
  }
  if (auto r = c.ask(proto::CMD_STA_CONFIG)) {
    if (auto w = proto::WifiStaConfig::decode(*r)) {
      c.add("wifi.sta.enabled", "{}", on_off(w->enabled));
      if (w->ssid_len == 0) {
        c.add("wifi.sta.ssid", "<unset>");
      } else {
        c.add("wifi.sta.ssid", "{}", node_text(std::span(w->ssid).first(w->ssid_len)));
      }
      c.add("wifi.sta.psk_bytes", "{}", w->psk_len);
      w->psk.fill(0);
    }
  }
  // The reply counts only when its first byte is 1 and at least 17 bytes came. Byte 1 holds the
  // flags, the address, gateway and dns take four bytes each from offsets 2, 6 and 10, and byte 14
  // is printed after the slash as the prefix length.
  if (auto r = c.ask(proto::CMD_STA_STATE); r && r->size() >= 17 && (*r)[0] == 1) {
    const Bytes& b = *r;
    const std::uint8_t flags = b[1];
    c.add("wifi.sta.associated", "{}", on_off(flags & 0x01));
    c.add("wifi.sta.dhcp_lease", "{}", on_off(flags & 0x02));
    if (flags & 0x02) {
      c.add("wifi.sta.address", "{}/{}", ipv4(std::span(b).subspan<2, 4>()), b[14]);
      c.add("wifi.sta.gateway", "{}", ipv4(std::span(b).subspan<6, 4>()));
      c.add("wifi.sta.dns", "{}", ipv4(std::span(b).subspan<10, 4>()));
    }
  }
}

// Everything here comes from one decoded record, so apart from the battery pair the keys are
// either all present or all missing.
void node_status(Collector& c) {
  auto r = c.ask(proto::CMD_NODE_STATS);
  if (!r) return;
  const auto decoded = proto::NodeStatsBlob::decode(*r);
  if (!decoded) return;
  const proto::NodeStatsBlob& b = *decoded;
  static constexpr std::string_view kPage[] = {"off", "safe", "full", "?"};
  c.add("node.uptime_s", "{}", b.uptime_s);
  c.add("node.boots", "{}", b.boot_number);
  c.add("node.last_reset", "{}", reset_reason_name(b.reset_reason));
  c.add("node.transport", "{}", on_off(b.transport_enabled == 1));
  c.add("node.propagation", "{}", on_off(b.propagation_enabled == 1));
  // The mask keeps the index within the four names whatever the node sent: 2 gives "full", and 7
  // becomes 3 and gives "?".
  c.add("node.status_page", "{}", kPage[b.status_page_mode & 0x03]);
  c.add("node.status_page_access", "{}", b.status_page_public ? "public" : "private");
  c.add("node.duty_budget_permille", "{}", b.duty_budget_permille);
  c.add("node.duty_used_permille", "{}", b.duty_used_permille);
  c.add("node.duty_enforced", "{}", on_off(b.duty_enforced));
  c.add("node.duty_overrun_ms", "{}", b.over_budget_ms);
  c.add("node.duty_overrun_events", "{}", b.over_budget_events);
  // Zero millivolts is taken as no reading, so the state is left out together with the voltage.
  if (b.battery_mv != 0) {
    c.add("node.battery_mv", "{}", b.battery_mv);
    c.add("node.battery_state", "{}", charge_state_name(b.battery_state));
  }
  c.add("counter.links_open", "{}", b.links_open);
  c.add("counter.paths_known", "{}", b.paths_known);
  c.add("counter.announces_tx", "{}", b.announces_sent);
  c.add("counter.announces_rx", "{}", b.announces_received);
  c.add("counter.tx_deferred", "{}", b.tx_deferred);
  c.add("counter.tx_dropped", "{}", b.tx_deferral_expired);
  c.add("counter.relayed_announces", "{}", b.announces_relayed);
  c.add("counter.forwarded_packets", "{}", b.packets_forwarded);
}

void lists(Collector& c) {
  const std::uint8_t interval[] = {1};
  if (auto r = c.ask(proto::CMD_ANNOUNCE, interval); r && r->size() >= 4) {
    // The interval is big-endian: the bytes 00 00 EA 60 print as 60000.
    c.add("node.announce_interval_ms", "{}", orvane_core::load_be32(r->data()));
  }
  const std::uint8_t list[] = {0};
  if (auto r = c.ask(proto::CMD_MGMT_ACL, list); r && !r->empty()) {
    const std::span<const std::uint8_t> b(*r);
    // A count byte comes first, then 16 bytes per entry. The loop ends at the count or at the last
    // entry that arrived whole, whichever is first: a count of 3 in a 33-byte reply gives entries
    // 0 and 1.
    for (std::size_t i = 0; i < b[0] && 1 + 16 * (i + 1) <= b.size(); ++i) {
      c.add_hash(fmt::format("management.{}", i), b.subspan(1 + 16 * i));
    }
  }
  if (auto r = c.ask(proto::CMD_AUTH_LIST)) {
    const std::span<const std::uint8_t> b(*r);
    // This reply has no count byte, so the length decides, and a tail shorter than 16 bytes is
    // ignored: 40 bytes give two entries.
    for (std::size_t i = 0; 16 * (i + 1) <= b.size(); ++i) {
      c.add_hash(fmt::format("whitelist.{}", i), b.subspan(16 * i));
    }
  }
}

void interfaces(Collector& c) {
  auto list = get_iface_list(c.port());
  if (!list) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    // The position in the list doubles as the interface number, both in the keys and in the
    // requests sent for that interface.
    const auto n = static_cast<std::uint8_t>(i);
    const Iface& e = (*list)[i];
    c.add(fmt::format("iface.{}.kind", n), "{}", iface_kind_name(e.kind));
    c.add(fmt::format("iface.{}.active", n), "{}", on_off(e.live()));
    if (auto r = c.ask_iface(n, proto::CMD_IFACE_MODE); r && !r->empty()) {
      c.add(fmt::format("iface.{}.mode", n), "{}", mode_name((*r)[0]));
    }
    if (is_lora_kind(e.kind)) {
      // get_lora_config gives up at the first required setting it cannot read, so these five keys
      // appear together or not at all.
      if (auto s = get_lora_config(c.port(), n)) {
        c.add(fmt::format("iface.{}.lora.freq_hz", n), "{}", s->freq_hz);
        c.add(fmt::format("iface.{}.lora.bandwidth_hz", n), "{}", s->bw_hz);
        c.add(fmt::format("iface.{}.lora.spreading_factor", n), "{}", s->sf);
        c.add(fmt::format("iface.{}.lora.coding_rate", n), "4/{}", s->cr);
        c.add(fmt::format("iface.{}.lora.txpower_dbm", n), "{}", s->txpower_dbm);
      }
    } else if (e.kind == kKindBle) {
      if (auto r = c.ask_iface(n, proto::CMD_BLE_PHY); r && !r->empty()) {
        c.add(fmt::format("iface.{}.ble.phy", n), "{}", ble_phy_name((*r)[0]));
      }
      if (auto r = c.ask_iface(n, proto::CMD_BLE_TXPWR); r && !r->empty()) {
        // The byte is signed: 0xFC is -4 dBm, and without the cast it would print as 252.
        c.add(fmt::format("iface.{}.ble.txpower_dbm", n), "{}", static_cast<std::int8_t>((*r)[0]));
      }
      if (auto r = c.ask_iface(n, proto::CMD_BLE_REPEATS); r && !r->empty()) {
        c.add(fmt::format("iface.{}.ble.fragment_repeats", n), "{}", repeats_str((*r)[0]));
      }
      if (auto r = c.ask_iface(n, proto::CMD_BLE_INTERVAL)) {
        c.add(fmt::format("iface.{}.ble.repeat_interval", n), "{}", interval_str(*r));
      }
      // Unlike the requests above, this one is sent without an interface number, so the answer is
      // not tied to n although the key carries it.
      if (auto r = c.ask(proto::CMD_BLE_ENABLE); r && !r->empty()) {
        c.add(fmt::format("iface.{}.ble.enabled", n), "{}", on_off((*r)[0] == 1));
      }
    }
  }
}

}  // namespace

ConfigPairs collect_config(Port& port) {
  Collector c(port);
  addresses(c);
  board(c);
  wifi(c);
  node_status(c);
  lists(c);
  interfaces(c);
  return c.take();
}

// PartialMatch is not anchored: "duty" finds node.duty_enforced, and "^wifi" is needed to tie a
// pattern to the start of the key. An unescaped dot matches any character.
bool ConfigFilter::matches(const std::string& key) const {
  return pattern == nullptr || RE2::PartialMatch(key, *pattern);
}

// No words give a filter that lets every key through. The pattern is compiled before the words are
// counted, so with two words a malformed first one is reported as a bad pattern.
Res<ConfigFilter> parse_config_words(Words words) {
  ConfigFilter filter;
  if (words.empty()) return filter;
  RE2::Options options;
  // RE2 would otherwise log the error itself, besides the message returned below.
  options.set_log_errors(false);
  // An RE2 object cannot be copied; through the shared pointer, copies of the filter use one
  // compiled pattern.
  auto re = std::make_shared<const RE2>(words[0], options);
  if (!re->ok()) return fail("bad key pattern {}: {}", debug_quote(words[0]), re->error());
  if (words.size() > 1) return fail("config: one optional KEY_REGEX argument");
  filter.pattern = std::move(re);
  return filter;
}

// Collects everything and filters afterwards, so a narrow pattern does not shorten the exchange
// with the node.
Done config_on(Port& port, std::string_view port_name, const ConfigFilter& filter) {
  const ConfigPairs pairs = collect_config(port);
  std::size_t printed = 0;
  for (const auto& [key, value] : pairs) {
    if (!filter.matches(key)) continue;
    say("{}: {}\n", key, value);
    ++printed;
  }
  // No match is not a failure: the note is written and the command still succeeds. The count in it
  // is of the pairs collected, which tells a silent node from a pattern that fits nothing.
  if (printed == 0) {
    note("no key matched (the node answered {} setting(s); try `qvcfg config {}` with no pattern)\n",
         pairs.size(), port_name);
  }
  return {};
}

Done cmd_config(const std::string& port, Words rest) {
  auto filter = parse_config_words(rest);
  if (!filter) return filter.error();
  return with_port(port, [&](Port& p) { return config_on(p, port, *filter); });
}

}  // namespace qvcfg
