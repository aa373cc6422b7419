// The host commands of the settings and lists: the identity lists and the
// node options, the name, the status page and BLE, the network roles and
// the announce interval, and the bearer records.

#include <algorithm>
#include <array>
#include <optional>

#include "orvane_core/bytes.hpp"
#include "orvane_node/settings.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// First payload byte of CMD_ANNOUNCE. The first two forms are that byte alone; setting the
// interval adds four big-endian bytes of milliseconds.
constexpr std::uint8_t kAnnounceNow = 0;
constexpr std::uint8_t kAnnounceGetInterval = 1;
constexpr std::uint8_t kAnnounceSetInterval = 2;

void reply_flag(NodeServices& n, std::uint8_t cmd, bool on) {
  const std::uint8_t p[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  n.host_reply(cmd, p);
}

}  // namespace

// Routes each command to its handler. A code not listed here gets neither a reply nor a refusal.
// Most handlers below share one pattern: an empty payload only reads, a payload first sets, and
// both then answer with the value now held.
void Settings::host_command(const HostRequest& r) {
  switch (r.cmd) {
    case tp::CMD_AUTH_ADD: return auth_add(r.payload);
    case tp::CMD_AUTH_DEL: return auth_del(r.payload);
    case tp::CMD_AUTH_LIST: return auth_list(r.payload);
    case tp::CMD_AUTH_CLEAR: return auth_clear(r.payload);
    case tp::CMD_MGMT_ACL: return mgmt_auth_cmd(r.payload);
    case tp::CMD_NODE_OPT: return node_opt(r.payload);
    case tp::CMD_NODE_NAME: return cmd_node_name(r);
    case tp::CMD_STATUS_PAGE: return cmd_status_page(r);
    case tp::CMD_BLE_ENABLE: return cmd_ble_enable(r);
    case tp::CMD_TRANSPORT: return cmd_transport(r);
    case tp::CMD_PROPAGATION: return cmd_propagation(r);
    case tp::CMD_ANNOUNCE: return cmd_announce(r);
    case tp::CMD_PROBE: return cmd_probe(r);
    case tp::CMD_WIFI_ENABLE: return cmd_wifi_enable(r);
    case tp::CMD_WIFI_SSID: return cmd_wifi_ssid(r);
    case tp::CMD_WIFI_PSK: return cmd_wifi_psk(r);
    case tp::CMD_WIFI_CHANNEL: return cmd_wifi_channel(r);
    case tp::CMD_WIFI_MAXCONN: return cmd_wifi_maxconn(r);
    case tp::CMD_WIFI_CONFIG: return cmd_wifi_config(r);
    case tp::CMD_STA_ENABLE: return cmd_sta_enable(r);
    case tp::CMD_STA_SSID: return cmd_sta_ssid(r);
    case tp::CMD_STA_PSK: return cmd_sta_psk(r);
    case tp::CMD_STA_CONFIG: return cmd_sta_config(r);
    case tp::CMD_STA_STATE: return cmd_sta_state(r);
    case tp::CMD_MESH_ROLES: return cmd_mesh_roles(r);
    case tp::CMD_MESH_ENABLE: return cmd_mesh_enable(r);
    case tp::CMD_MESH_CHANNEL: return cmd_mesh_channel(r);
    default: return;
  }
}

// ---- name, status page, BLE ----

void Settings::cmd_node_name(const HostRequest& r) {
  // An empty payload is a read, so a host cannot use it to set an empty name. The setter does the
  // length and text checks itself and hands back the refusal code.
  if (!r.payload.empty()) {
    const auto s = set_node_name(r.payload);
    if (!s.ok()) return services_.host_refuse(s.error());
  }
  services_.host_reply(r.cmd, node_name_bytes());
}

void Settings::cmd_status_page(const HostRequest& r) {
  if (r.payload.size() > 2) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    // A single byte changes the mode and leaves public access as it was, which is why a missing
    // second byte is passed as nullopt and not as 0. For example, payload 02 01 selects mode 2 and
    // makes the page public, while 02 alone only selects mode 2.
    const std::optional<std::uint8_t> access =
        r.payload.size() == 2 ? std::optional<std::uint8_t>(r.payload[1]) : std::nullopt;
    const auto s = set_status_page(r.payload[0], access);
    if (!s.ok()) return services_.host_refuse(s.error());
  }
  services_.host_reply(r.cmd, status_page_reply());
}

void Settings::cmd_ble_enable(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    const std::uint8_t b = r.payload[0];
    // The value is checked before the interfaces are searched, though both failures give the same
    // refusal code.
    if (b > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    const auto used = port_.ifaces().in_use();
    const bool have_ble = std::any_of(used.begin(), used.end(), [](const Interface& f) {
      return f.kind() == static_cast<std::uint8_t>(IfaceKind::Ble);
    });
    // Switching BLE either way needs a BLE interface in use. Reading the setting does not, because
    // this check sits inside the set branch.
    if (!have_ble) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    // This setter returns nothing, so the reply below carries the setting in memory and says
    // nothing about whether it was saved.
    set_ble_enabled(r.radios, b == 1);
  }
  const std::uint8_t on[] = {static_cast<std::uint8_t>(settings_.ble_enabled ? 1 : 0)};
  services_.host_reply(r.cmd, on);
}

// ---- network roles and the announce interval ----

void Settings::cmd_transport(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    if (r.payload[0] > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    // Only 0 and 1 reach the setter. A store refusal here concerns saving: set_transport_enabled
    // leaves the new flag in memory, so a later read returns it.
    if (!set_transport_enabled(r.payload[0] == 1)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  reply_flag(services_, r.cmd, settings_.transport_enabled);
}

void Settings::cmd_propagation(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    if (r.payload[0] > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    if (!set_propagation_enabled(r.payload[0] == 1)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  // Answers with the five-byte status instead of the single flag byte that the transport and probe
  // commands use.
  services_.host_reply(r.cmd, prop_status_reply());
}

// The payload's length and first byte together pick the form, so an empty payload is not a read
// here. Whatever matches none of the three forms falls through to the length refusal, including a
// lone set byte without its interval and an unknown first byte.
void Settings::cmd_announce(const HostRequest& r) {
  const std::span<const std::uint8_t> p = r.payload;
  if (p.size() == 1 && p[0] == kAnnounceNow) {
    // The answer is the single count byte that announce_now returns.
    const std::uint8_t queued[] = {port_.announce_now()};
    return services_.host_reply(r.cmd, queued);
  }
  std::array<std::uint8_t, 4> out{};
  if (p.size() == 1 && p[0] == kAnnounceGetInterval) {
    // Reports the interval in effect, converted back from ticks. It may differ from the requested
    // milliseconds through rounding, and it shows the default when the setting is 0.
    orvane_core::store_be32(out.data(), interval_ms_of(settings_.interval_ticks));
    return services_.host_reply(r.cmd, out);
  }
  if (p.size() == 5 && p[0] == kAnnounceSetInterval) {
    // Payload 02 00 00 EA 60 asks for 60000 ms. An interval of 0 is accepted and selects the
    // default.
    if (!set_announce_interval_ms(orvane_core::load_be32(p.data() + 1))) {
      return services_.host_refuse(tp::REFUSE_STORE_FAILED);
    }
    // Read back after the setter, so the host learns the rounded interval and not merely an echo
    // of its request.
    orvane_core::store_be32(out.data(), interval_ms_of(settings_.interval_ticks));
    return services_.host_reply(r.cmd, out);
  }
  services_.host_refuse(tp::REFUSE_BAD_LENGTH);
}

void Settings::cmd_probe(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    if (r.payload[0] > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    // Turning the probe on from off also queues announces inside the setter. Repeating the current
    // value succeeds without a write.
    if (!set_probe_enabled(r.payload[0] == 1)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  reply_flag(services_, r.cmd, settings_.probe_enabled);
}

}  // namespace orvane_node
