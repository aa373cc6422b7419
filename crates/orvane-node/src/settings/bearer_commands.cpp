// Host commands of the bearers a board may offer besides its radio: the
// Wi-Fi access point, the Wi-Fi station and the Wi-Fi mesh, each read back
// from the store for every command.

#include <array>
#include <cstring>

#include "orvane_core/wipe.hpp"
#include "orvane_node/settings.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// Answers host commands that read or change the stored Wi-Fi settings. Most take an empty payload
// as a read and anything else as a write: load the record, check the new value, change the copy,
// save it and reply with the result. A refusal returns before the reply, so the host gets one or
// the other. The access point and station share the name and passphrase helpers, which receive the
// matching save as a callback. Records that hold a passphrase are kept in Wiped.
constexpr std::size_t kSsidMax = 32;
// 8 to 63 characters is the length WPA allows for a passphrase.
constexpr std::size_t kPskMin = 8;
constexpr std::size_t kPskMax = 63;

bool ssid_ok_for_enable(std::uint8_t len) { return len >= 1 && len <= kSsidMax; }
bool psk_ok_for_enable(std::uint8_t len) { return len >= kPskMin && len <= kPskMax; }

// Bytes past a field's length are kept zero, so no stale text travels on.
template <std::size_t N>
void set_field(std::array<std::uint8_t, N>& field, std::uint8_t& len, std::span<const std::uint8_t> bytes) {
  // The copy below has no bound of its own, so callers check the size against the field first. The
  // new bytes must also come from elsewhere, because the field is wiped before they are read.
  orvane_core::secure_wipe(field.data(), field.size());
  std::memcpy(field.data(), bytes.data(), bytes.size());
  len = static_cast<std::uint8_t>(bytes.size());
}

// Zeroes the tail of a field whose text is already in place: with a length of 5 in a 32-byte
// field, bytes 5 to 31 are cleared. The length must not exceed N, as the unsigned subtraction
// would wrap.
template <std::size_t N>
void tidy_field(std::array<std::uint8_t, N>& field, std::uint8_t len) {
  std::memset(field.data() + len, 0, N - len);
}

void reply_byte(NodeServices& n, std::uint8_t cmd, std::uint8_t v) {
  const std::uint8_t b[] = {v};
  n.host_reply(cmd, b);
}

// The passphrase command of either record: [] its length, [marker] clear,
// [8..63 bytes] replace.
template <class Rec, class Save>
void passphrase_cmd(NodeServices& n, const HostRequest& r, Rec& c, bool clear_disables, Save save) {
  const std::span<const std::uint8_t> p = r.payload;
  // A read gives the length alone, so the passphrase is not sent back by this command.
  if (p.empty()) return reply_byte(n, r.cmd, c.psk_len);
  // One byte is too short for a passphrase, which leaves this length free for the clear marker.
  if (p.size() == 1) {
    if (p[0] != tp::CLEAR_MARKER) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
    orvane_core::secure_wipe(c.psk.data(), c.psk.size());
    c.psk_len = 0;
    // The access point needs a passphrase to be enabled, so clearing it must also switch it off.
    // The station may stay enabled and use an open network.
    if (clear_disables) c.enabled = false;
    if (!save(c)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
    return reply_byte(n, r.cmd, 0);
  }
  if (p.size() < kPskMin || p.size() > kPskMax) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  set_field(c.psk, c.psk_len, p);
  if (!save(c)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  // The reply is the new length, not an echo: a passphrase of 12 bytes is answered with 12.
  reply_byte(n, r.cmd, c.psk_len);
}

// Reads the name or replaces it with up to 32 bytes. Since an empty payload is a read, a name
// cannot be cleared this way.
template <class Rec, class Save>
void ssid_cmd(NodeServices& n, const HostRequest& r, Rec& c, Save save) {
  const std::span<const std::uint8_t> p = r.payload;
  if (p.empty()) return n.host_reply(r.cmd, std::span<const std::uint8_t>(c.ssid.data(), c.ssid_len));
  if (p.size() > kSsidMax) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  set_field(c.ssid, c.ssid_len, p);
  if (!save(c)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  // After a successful save the payload equals the stored name, so it serves as the reply.
  n.host_reply(r.cmd, p);
}

}  // namespace

// ---- access point ----

void Settings::cmd_wifi_enable(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  Wiped<tp::WifiConfig> c;
  wifi_load(c.v);
  if (r.payload.empty()) return reply_byte(services_, r.cmd, c.v.enabled ? 1 : 0);
  const std::uint8_t b = r.payload[0];
  if (b > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  // Switching on is checked against the stored name and passphrase, so both have to be set
  // beforehand. Switching off needs neither.
  if (b == 1 && (!ssid_ok_for_enable(c.v.ssid_len) || !psk_ok_for_enable(c.v.psk_len))) {
    return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  }
  c.v.enabled = b == 1;
  if (!wifi_save(c.v)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_byte(services_, r.cmd, b);
}

void Settings::cmd_wifi_ssid(const HostRequest& r) {
  Wiped<tp::WifiConfig> c;
  wifi_load(c.v);
  // The helper changes the loaded record, and the callback stores it with the save that belongs to
  // this record type.
  ssid_cmd(services_, r, c.v, [this](const tp::WifiConfig& v) { return wifi_save(v); });
}

void Settings::cmd_wifi_psk(const HostRequest& r) {
  Wiped<tp::WifiConfig> c;
  wifi_load(c.v);
  // The true makes clearing the passphrase also disable the access point.
  passphrase_cmd(services_, r, c.v, true, [this](const tp::WifiConfig& v) { return wifi_save(v); });
}

void Settings::cmd_wifi_channel(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  Wiped<tp::WifiConfig> c;
  wifi_load(c.v);
  if (r.payload.empty()) return reply_byte(services_, r.cmd, c.v.channel);
  // Channels from 0 up to and including the limit are accepted.
  if (r.payload[0] > kWifiMaxChannel) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  c.v.channel = r.payload[0];
  if (!wifi_save(c.v)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_byte(services_, r.cmd, c.v.channel);
}

void Settings::cmd_wifi_maxconn(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  Wiped<tp::WifiConfig> c;
  wifi_load(c.v);
  if (r.payload.empty()) return reply_byte(services_, r.cmd, c.v.max_connections);
  c.v.max_connections = r.payload[0];
  if (!wifi_save(c.v)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_byte(services_, r.cmd, c.v.max_connections);
}

// Replaces the whole record at once. The write goes through decoding, the enable check and tidying
// before it is saved, and a refusal at any of these leaves the stored record as it was.
void Settings::cmd_wifi_config(const HostRequest& r) {
  if (!r.payload.empty()) {
    if (r.payload.size() < tp::WifiConfig::kStoredLen) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
    // Bytes after the stored length are ignored, so a longer payload is accepted.
    auto decoded = tp::WifiConfig::decode(r.payload.first(tp::WifiConfig::kStoredLen));
    if (!decoded) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    Wiped<tp::WifiConfig> c;
    c.v = *decoded;
    // The decoded copy also holds the passphrase and is not a Wiped, so it is cleared by hand as
    // soon as it has been copied.
    orvane_core::secure_wipe(&*decoded, sizeof *decoded);
    // Applies the same condition as cmd_wifi_enable, so a whole record cannot enable an access
    // point that the single command would refuse.
    if (c.v.enabled && (!ssid_ok_for_enable(c.v.ssid_len) || !psk_ok_for_enable(c.v.psk_len))) {
      return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    }
    // The sender may have put bytes behind the stated lengths; they are zeroed before the record
    // is stored.
    tidy_field(c.v.ssid, c.v.ssid_len);
    tidy_field(c.v.psk, c.v.psk_len);
    if (!wifi_save(c.v)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  // Reads and writes share this reply, which after a write is built once the save has succeeded.
  services_.host_reply(r.cmd, wifi_config_reply());
}

// ---- station ----

void Settings::cmd_sta_enable(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  Wiped<tp::WifiStaConfig> c;
  wifi_sta_load(c.v);
  if (r.payload.empty()) return reply_byte(services_, r.cmd, c.v.enabled ? 1 : 0);
  const std::uint8_t b = r.payload[0];
  if (b > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  // An open network needs no passphrase.
  if (b == 1 && !ssid_ok_for_enable(c.v.ssid_len)) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  c.v.enabled = b == 1;
  if (!wifi_sta_save(c.v)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_byte(services_, r.cmd, b);
}

void Settings::cmd_sta_ssid(const HostRequest& r) {
  Wiped<tp::WifiStaConfig> c;
  wifi_sta_load(c.v);
  ssid_cmd(services_, r, c.v, [this](const tp::WifiStaConfig& v) { return wifi_sta_save(v); });
}

void Settings::cmd_sta_psk(const HostRequest& r) {
  Wiped<tp::WifiStaConfig> c;
  wifi_sta_load(c.v);
  // The false leaves the enabled flag alone when the passphrase is cleared, as an open network is
  // still usable.
  passphrase_cmd(services_, r, c.v, false, [this](const tp::WifiStaConfig& v) { return wifi_sta_save(v); });
}

// Follows the same steps as cmd_wifi_config, but an enabled record needs just a name.
void Settings::cmd_sta_config(const HostRequest& r) {
  if (!r.payload.empty()) {
    if (r.payload.size() < tp::WifiStaConfig::kStoredLen) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
    auto decoded = tp::WifiStaConfig::decode(r.payload.first(tp::WifiStaConfig::kStoredLen));
    if (!decoded) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    Wiped<tp::WifiStaConfig> c;
    c.v = *decoded;
    orvane_core::secure_wipe(&*decoded, sizeof *decoded);
    if (c.v.enabled && !ssid_ok_for_enable(c.v.ssid_len)) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    tidy_field(c.v.ssid, c.v.ssid_len);
    tidy_field(c.v.psk, c.v.psk_len);
    if (!wifi_sta_save(c.v)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  services_.host_reply(r.cmd, wifi_sta_config_reply());
}

// The node keeps no station state and no mesh roles to report.
void Settings::cmd_sta_state(const HostRequest& r) {
  // The command takes no arguments; a correct request gets an empty reply, not a refusal.
  if (!r.payload.empty()) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  services_.host_reply(r.cmd, {});
}

// ---- mesh ----

void Settings::cmd_mesh_roles(const HostRequest& r) {
  if (!r.payload.empty()) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  services_.host_reply(r.cmd, {});
}

// Enabling depends on no other mesh setting, so 0 and 1 are accepted whatever is stored.
void Settings::cmd_mesh_enable(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  MeshSettings m = mesh_load();
  if (r.payload.empty()) return reply_byte(services_, r.cmd, m.enabled ? 1 : 0);
  if (r.payload[0] > 1) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  m.enabled = r.payload[0] == 1;
  if (!mesh_save(m)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_byte(services_, r.cmd, r.payload[0]);
}

// Uses the same channel limit as the access point, and 0 is accepted here too. The change goes to
// the mesh record alone.
void Settings::cmd_mesh_channel(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  MeshSettings m = mesh_load();
  if (r.payload.empty()) return reply_byte(services_, r.cmd, m.channel);
  if (r.payload[0] > kWifiMaxChannel) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  m.channel = r.payload[0];
  if (!mesh_save(m)) return services_.host_refuse(tp::REFUSE_STORE_FAILED);
  reply_byte(services_, r.cmd, m.channel);
}

}  // namespace orvane_node
