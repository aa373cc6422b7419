/*
 * Shows and changes how a node reaches others: its own Wi-Fi access point, the upstream Wi-Fi
 * network it joins, BLE broadcast, its TCP peer and the mesh. The cmd_ functions open the port
 * through with_port and hand it to a matching _on function, which picks a branch from the first
 * word. Typed values are checked before their request goes out, and a refused request ends the
 * command with its error. After a change, the Wi-Fi and mesh commands ask the node for its
 * settings again and print those, so the user sees what the node holds and not merely what was
 * typed.
 */
#include <algorithm>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/records.hpp"
#include "orvane_tarvik_proto/wifi_status.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/lists.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

constexpr std::string_view kPersisted = "(persisted immediately)\n";

std::string_view on_off(bool on) { return on ? "on" : "off"; }

// Exactly 1 counts as on; an empty reply or any other value reads as off.
bool first_is_one(std::span<const std::uint8_t> reply) { return !reply.empty() && reply[0] == 1; }

std::uint8_t first_or_zero(std::span<const std::uint8_t> reply) { return reply.empty() ? 0 : reply[0]; }

// A network name as the board holds it, fit to print.
std::string ssid_text(std::span<const std::uint8_t> ssid, std::uint8_t len) {
  if (len == 0) return "<unset>";
  // The length comes from the board, so it is limited to the size of the field before the bytes
  // are taken.
  return node_text(ssid.first(std::min<std::size_t>(len, ssid.size())));
}

Done wifi_ap_printout(Port& port) {
  auto r = transact(port, proto::CMD_WIFI_CONFIG, {}, proto::CMD_WIFI_CONFIG);
  if (!r) return r.error();
  const auto ap = proto::WifiConfig::decode(*r);
  // A reply that cannot be decoded is reported as a board without Wi-Fi, and the command still
  // succeeds.
  if (!ap) {
    say("wifi: not supported on this board (no WiFi radio)\n");
    return {};
  }
  say("enabled : {}\n", on_off(ap->enabled));
  say("ssid    : {}\n", ssid_text(ap->ssid, ap->ssid_len));
  say("psk     : {}\n", ap->psk_len != 0
                            ? fmt::format("set, {} bytes (write-only, never read back)", ap->psk_len)
                            : std::string("<unset>"));
  // Zero stands for no fixed choice, both for the channel and for the connection limit below.
  say("channel : {}\n", ap->channel != 0 ? fmt::format("{}", ap->channel) : std::string("auto"));
  say("maxconn : {} (a REQUEST; the radio clamps it - 10 on the ESP32-S3)\n",
      ap->max_connections != 0 ? fmt::format("{}", ap->max_connections) : std::string("chip maximum"));
  // The same limits that the ssid and psk words are held to are applied to the lengths the node
  // reports. The hint appears only while the access point is switched on, when a missing name or
  // passphrase is what keeps it down.
  const bool named = ap->ssid_len >= 1 && ap->ssid_len <= kSsidMax;
  const bool keyed = ap->psk_len >= kPskMin && ap->psk_len <= kPskMax;
  if (ap->enabled && (!named || !keyed)) {
    say("(incomplete: needs a name and an 8-63 byte passphrase before it will come up)\n");
  }
  return {};
}

// Association and the DHCP lease are separate steps and are reported separately, so the output
// shows how far joining got. An empty reply means the board does not report a status, which is
// kept apart from a reply that does not decode.
void print_sta_status(std::span<const std::uint8_t> reply) {
  if (reply.empty()) {
    say("status  : not reported by this board\n");
    return;
  }
  const auto st = proto::WifiStaStatus::decode(reply);
  if (!st) {
    say("status  : unrecognised reply ({} bytes)\n", reply.size());
    return;
  }
  say("-- what actually happened --\n");
  if (st->associated()) {
    say("associated: {}\n", "yes");
    say("joined    : {}\n", node_text(st->joined));
    say("rssi      : {} dBm\n", st->rssi_dbm);
  } else {
    say("associated: {}\n", "no");
  }
  if (st->lease_held()) {
    say("dhcp lease: {}\n", "held");
    say("address   : {}/{}\n", ipv4(st->address), st->prefix_len);
    say("gateway   : {}\n", ipv4(st->gateway));
    say("dns       : {}\n", ipv4(st->dns));
  } else {
    say("dhcp lease: {}\n", "none");
    // Without an association a missing lease needs no explanation, so the hint is limited to a
    // node that has joined but has no address.
    if (st->associated()) say("(associated but no address: the router's DHCP server has not answered yet)\n");
  }
}

// The checks of a passphrase word; none when it may be sent.
std::optional<std::size_t> bad_psk_len(std::string_view pass) {
  // The length counts bytes and not characters, so a letter that takes two bytes in UTF-8 counts
  // twice. The offending length is returned and not a finished message, because the two callers
  // word the failure differently.
  if (pass.size() >= kPskMin && pass.size() <= kPskMax) return std::nullopt;
  return pass.size();
}

// Takes the words after "sta". A branch that succeeds falls through to the printout at the end,
// while a failure returns at once. The branches test the word count as well as the action, so "on"
// with an extra word matches none of them and ends at the usage text.
Done wifi_sta_on(Port& port, std::string_view port_name, Words words) {
  const std::string_view action = words.empty() ? std::string_view("get") : std::string_view(words[0]);
  if (words.size() == 1 && (action == "on" || action == "off")) {
    const std::uint8_t want[] = {static_cast<std::uint8_t>(action == "on" ? 1 : 0)};
    auto r = transact(port, proto::CMD_STA_ENABLE, want, proto::CMD_STA_ENABLE);
    if (!r) {
      // The advice about naming the network only helps when switching on, so a failed "off"
      // returns its error unchanged.
      if (action == "off") return r.error();
      return fail(
          "{}\n(name the network first: `qvcfg wifi {} sta ssid NAME`; a passphrase is optional, an open "
          "network is legal to join)",
          r.error().message, port_name);
    }
    say("wifi.sta: {}\n", on_off(first_is_one(*r)));
  } else if (words.size() == 2 && action == "ssid") {
    const std::string& name = words[1];
    if (name.empty() || name.size() > kSsidMax)
      return fail("sta ssid: 1-{} bytes, got {}", kSsidMax, name.size());
    auto r = transact(port, proto::CMD_STA_SSID, bytes_of(name), proto::CMD_STA_SSID);
    if (!r) return r.error();
    say("wifi.sta.ssid: {}\n", name);
  } else if (words.size() == 2 && action == "psk") {
    const std::string& pass = words[1];
    // The word is tested before the length check, which would refuse it. At five bytes it is too
    // short to be a WPA2 passphrase, so it cannot clash with a real one. A marker byte is sent in
    // its place, not the text.
    if (pass == "clear") {
      const std::uint8_t marker[] = {proto::CLEAR_MARKER};
      auto r = transact(port, proto::CMD_STA_PSK, marker, proto::CMD_STA_PSK);
      if (!r) return r.error();
      say("wifi.sta.psk: cleared (will join as an OPEN network)\n");
    } else {
      if (auto len = bad_psk_len(pass)) {
        return fail("sta psk: WPA2 needs {}-{} bytes, got {} (use `sta psk clear` for an open network)",
                    kPskMin, kPskMax, *len);
      }
      auto r = transact(port, proto::CMD_STA_PSK, bytes_of(pass), proto::CMD_STA_PSK);
      if (!r) return r.error();
      // The count printed is the one the node answers with, not the length of the typed word; an
      // empty reply shows as 0.
      say("wifi.sta.psk: set, {} bytes stored\n", first_or_zero(*r));
    }
  } else if (words.size() > 1 || action != "get") {
    // Only a bare "sta" or "sta get" gets past this test without having matched a branch above,
    // and those two go straight to the printout.
    return Failure{std::string(kWifiUsage)};
  }
  return print_wifi_sta(port);
}

}  // namespace

// ---- wifi ----

Done print_wifi_sta(Port& port) {
  // Asks for two things in turn: the configuration, which is what the node was told to do, and the
  // state, which is what came of it. If the configuration does not decode, the state is not
  // requested.
  auto r = transact(port, proto::CMD_STA_CONFIG, {}, proto::CMD_STA_CONFIG);
  if (!r) return r.error();
  const auto sta = proto::WifiStaConfig::decode(*r);
  if (!sta) {
    say("wifi.sta: not supported on this board (no WiFi radio)\n");
    return {};
  }
  say("-- upstream network this node joins --\n");
  say("enabled : {}\n", on_off(sta->enabled));
  say("ssid    : {}\n", ssid_text(sta->ssid, sta->ssid_len));
  say("psk     : {}\n", sta->psk_len != 0
                            ? fmt::format("set, {} bytes (write-only, never read back)", sta->psk_len)
                            : std::string("<none> - will join as an open network"));
  auto state = transact(port, proto::CMD_STA_STATE, {}, proto::CMD_STA_STATE);
  if (!state) return state.error();
  print_sta_status(*state);
  return {};
}

Done wifi_on(Port& port, std::string_view port_name, Words rest) {
  if (!rest.empty() && rest[0] == "sta") {
    // The longest valid form is "sta psk PASS" or "sta ssid NAME", which is three words with "sta"
    // itself. The rest is checked in wifi_sta_on, which gets the words without it.
    if (rest.size() > 3) return Failure{std::string(kWifiUsage)};
    return wifi_sta_on(port, port_name, rest.subspan(1));
  }
  const std::string_view action = rest.empty() ? std::string_view("get") : std::string_view(rest[0]);
  // Reading is handled first and changes nothing. The branches below each send one setting and
  // then end in this same printout.
  if (rest.size() <= 1 && action == "get") return wifi_ap_printout(port);

  if (rest.size() == 1 && (action == "on" || action == "off")) {
    const std::uint8_t want[] = {static_cast<std::uint8_t>(action == "on" ? 1 : 0)};
    auto r = transact(port, proto::CMD_WIFI_ENABLE, want, proto::CMD_WIFI_ENABLE);
    if (!r) {
      if (action == "off") return r.error();
      return fail(
          "{}\n(the node refuses to switch on until a name and an 8-63 character passphrase are set: `qvcfg "
          "wifi {} ssid NAME` then `psk PASS`)",
          r.error().message, port_name);
    }
    say("wifi: {}\n", on_off(first_is_one(*r)));
  } else if (rest.size() == 2 && action == "ssid") {
    const std::string& name = rest[1];
    if (name.empty() || name.size() > kSsidMax)
      return fail("ssid: 1-{} bytes, got {}", kSsidMax, name.size());
    auto r = transact(port, proto::CMD_WIFI_SSID, bytes_of(name), proto::CMD_WIFI_SSID);
    if (!r) return r.error();
    say("wifi.ssid: {}\n", name);
  } else if (rest.size() == 2 && action == "psk") {
    const std::string& pass = rest[1];
    // Tested before the length check for the same reason as in the sta branch: the word is a
    // keyword here and would be refused as a passphrase.
    if (pass == "clear") {
      const std::uint8_t marker[] = {proto::CLEAR_MARKER};
      auto r = transact(port, proto::CMD_WIFI_PSK, marker, proto::CMD_WIFI_PSK);
      if (!r) return r.error();
      say("wifi.psk: cleared (the access point is now off - an open network is never implied)\n");
    } else {
      if (auto len = bad_psk_len(pass))
        return fail("psk: WPA2 needs {}-{} bytes, got {}", kPskMin, kPskMax, *len);
      auto r = transact(port, proto::CMD_WIFI_PSK, bytes_of(pass), proto::CMD_WIFI_PSK);
      if (!r) return r.error();
      say("wifi.psk: set, {} bytes stored\n", first_or_zero(*r));
    }
  } else if (rest.size() == 2 && action == "channel") {
    auto n = parse_u8(rest[1]);
    if (!n) return n.error();
    // Zero is refused, so the automatic choice that the printout can show is not one this word can
    // set. The number may be typed in hex, so 0x0b sets channel 11.
    if (*n < 1 || *n > 13) return fail("channel: 1-13 (ETSI set), got {}", *n);
    const std::uint8_t payload[] = {*n};
    auto r = transact(port, proto::CMD_WIFI_CHANNEL, payload, proto::CMD_WIFI_CHANNEL);
    if (!r) return r.error();
    say("wifi.channel: {}\n", *n);
  } else if (rest.size() == 2 && action == "maxconn") {
    auto n = parse_u8(rest[1]);
    if (!n) return n.error();
    // No range is checked beyond one byte. Zero is passed on, and the printout shows a stored zero
    // as the chip maximum.
    const std::uint8_t payload[] = {*n};
    auto r = transact(port, proto::CMD_WIFI_MAXCONN, payload, proto::CMD_WIFI_MAXCONN);
    if (!r) return r.error();
    say("wifi.max_connections_requested: {}\n", *n);
  } else {
    return Failure{std::string(kWifiUsage)};
  }
  return wifi_ap_printout(port);
}

Done cmd_wifi(const std::string& port, Words rest) {
  // The port's name goes along with the open port because the hints for a refused switch-on quote
  // it in a command the user can type.
  return with_port(port, [&port, rest](Port& p) { return wifi_on(p, port, rest); });
}

// ---- ble ----

Done ble_on(Port& port, std::string_view port_name, Words rest) {
  const std::string_view action = rest.empty() ? std::string_view("get") : std::string_view(rest[0]);
  // An empty payload makes the same command a query, so "get" needs no request of its own. It also
  // records further down whether anything was changed.
  Bytes payload;
  if (action == "on") {
    payload = {1};
  } else if (action == "off") {
    payload = {0};
  } else if (action != "get") {
    return fail("ble: expected get, on or off, got {}", debug_quote(action));
  }
  auto r = transact(port, proto::CMD_BLE_ENABLE, payload, proto::CMD_BLE_ENABLE);
  if (!r) return r.error();
  // The state comes from the reply in all three cases, so after "on" the line shows what the node
  // answered.
  const bool on = first_is_one(*r);
  say("ble: {}\n", on_off(on));

  auto ifaces = get_iface_list(port);
  if (!ifaces) return ifaces.error();
  // The BLE interface is looked up by its kind, and the first match is used. The number printed
  // below is its position in the list, counted from 0.
  const auto ble =
      std::find_if(ifaces->begin(), ifaces->end(), [](const Iface& i) { return i.kind == kKindBle; });
  if (ble == ifaces->end()) {
    say("(this board has no BLE interface)\n");
    return {};
  }
  const auto index = ble - ifaces->begin();
  say("(interface {0}: BLE broadcast bearer — {1}; `qvcfg get {2} --iface {0}` shows PHY and power)\n", index,
      on ? "announcing and listening" : "idle, dormant to the engine", port_name);
  // The note about saving applies to a change only, so a plain query leaves it out.
  if (!payload.empty()) say("{}", kPersisted);
  return {};
}

Done cmd_ble(const std::string& port, Words rest) {
  return with_port(port, [&port, rest](Port& p) { return ble_on(p, port, rest); });
}

// ---- tcp ----

Res<HostPort> parse_host_port(std::string_view text) {
  // The last colon separates the port, so colons in the host are kept: "::1:4965" gives the host
  // "::1" and port 4965.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("'{}' is not host:port (e.g. hub.example.net:4965)", text);
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.empty()) return fail("empty host");
  if (host.size() > kTcpHostMax) return fail("host too long ({} > {} bytes)", host.size(), kTcpHostMax);
  std::string_view digits = port;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t v = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    // The limit is tested after each digit, so v is at most 65535 before the next one and the
    // product cannot overflow 32 bits however long the word is. For "65536" the value passes 6553
    // and is refused at the last digit. Leading zeros are harmless.
    if (c < '0' || c > '9' || (v = v * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return fail("invalid port '{}'", port);
  // Zero gets through the digit loop, so it is refused separately, with a message of its own.
  if (v == 0) return fail("port 0 is invalid");
  return HostPort{std::string(host), static_cast<std::uint16_t>(v)};
}

// Reading and setting use the same command: an empty payload asks for the peer and a filled one
// replaces it. With an interface given, the request is addressed to that interface, and so is the
// saving at the end.
Done tcp_on(Port& port, std::optional<std::uint8_t> iface, Words rest) {
  const std::string_view action = rest.empty() ? std::string_view("get") : std::string_view(rest[0]);
  if (action == "get") {
    auto r = transact_iface(port, iface, proto::CMD_TCP_PEER, {}, proto::CMD_TCP_PEER);
    if (!r) return r.error();
    say("tcp peer: {}\n", format_tcp_config(*r));
    return {};
  }
  if (action != "set") return fail("tcp: unknown action '{}' (want get | set <host:port>)", action);
  if (rest.size() < 2) return fail("tcp set: missing <host:port>");
  auto peer = parse_host_port(rest[1]);
  if (!peer) return peer.error();
  // The two bytes made here are filled with the port in big-endian order and the host follows
  // without a length or terminator, the layout format_tcp_config reads back. For "hub:4965" the
  // payload is 13 65 68 75 62 in hex.
  Bytes payload(2);
  orvane_core::store_be16(payload.data(), peer->port);
  payload.insert(payload.end(), peer->host.begin(), peer->host.end());
  auto r = transact_iface(port, iface, proto::CMD_TCP_PEER, payload, proto::CMD_TCP_PEER);
  if (!r) return r.error();
  say("tcp peer → {}\n", format_tcp_config(*r));
  // Reached only after the node has accepted the peer, so a refused one is not saved. A failure to
  // save becomes the result of the command, although the new peer has been printed by then.
  return persist(port, iface);
}

Done cmd_tcp(const std::string& port, Words rest) {
  // The flag is checked before the port is opened, so a bad interface number fails without
  // touching the node. The lenient form is needed because "set" and the host are positional words,
  // and stripping afterwards leaves the action as the first word for tcp_on.
  auto iface = parse_iface_flag_lenient(rest);
  if (!iface) return iface.error();
  const std::vector<std::string> words = strip_iface_positional(rest);
  return with_port(port, [&words, &iface](Port& p) { return tcp_on(p, *iface, words); });
}

// ---- mesh ----

Done mesh_on(Port& port, Words rest) {
  const std::string_view action = rest.empty() ? std::string_view("get") : std::string_view(rest[0]);
  if (rest.size() == 1 && (action == "on" || action == "off")) {
    const std::uint8_t want[] = {static_cast<std::uint8_t>(action == "on" ? 1 : 0)};
    // Only a failure matters here; the content of the reply is dropped because the switch is read
    // again below.
    if (auto r = transact(port, proto::CMD_MESH_ENABLE, want, proto::CMD_MESH_ENABLE); !r) return r.error();
  } else if (rest.size() == 2 && action == "channel") {
    auto n = parse_u8(rest[1]);
    if (!n) return n.error();
    if (*n < 1 || *n > 13) return fail("channel: 1-13, got {}", *n);
    const std::uint8_t payload[] = {*n};
    if (auto r = transact(port, proto::CMD_MESH_CHANNEL, payload, proto::CMD_MESH_CHANNEL); !r)
      return r.error();
  } else if (rest.size() > 1 || action != "get") {
    return Failure{std::string(kMeshUsage)};
  }

  // Every accepted form arrives here, and both values are asked for with empty payloads, so "get"
  // and a change print the same lines.
  auto enabled = transact(port, proto::CMD_MESH_ENABLE, {}, proto::CMD_MESH_ENABLE);
  if (!enabled) return enabled.error();
  auto channel = transact(port, proto::CMD_MESH_CHANNEL, {}, proto::CMD_MESH_CHANNEL);
  if (!channel) return channel.error();
  say("mesh    : {}\n", on_off(first_is_one(*enabled)));
  const std::uint8_t ch = first_or_zero(*channel);
  // Zero covers both a channel that was never set and an empty reply.
  say("channel : {}\n", ch != 0 ? fmt::format("{}", ch) : std::string("unset (firmware uses 1)"));

  // The warning is an extra: if the roles request itself fails, the failure is ignored and no
  // warning is given. An empty reply counts as having no mesh role.
  if (auto roles = transact(port, proto::CMD_MESH_ROLES, {}, proto::CMD_MESH_ROLES);
      roles && (roles->empty() || ((*roles)[0] & proto::MESH_ROLE_MESH) == 0)) {
    say("WARNING: this firmware has no mesh role - the setting is stored but inert\n");
    say("         (a board build with the ESP-NOW mesh role enabled is needed for it to take effect)\n");
  }
  say("note    : every node in one mesh must share a channel - ESP-NOW does not negotiate\n");
  return {};
}

Done cmd_mesh(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return mesh_on(p, rest); });
}

}  // namespace qvcfg
