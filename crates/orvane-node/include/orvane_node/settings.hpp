#pragma once

// The node's settings and lists: the settings record and its setters, the
// node name, the authorized keys and the management list, and the bearer
// records (Wi-Fi access point, station, mesh) that live only in the store.
// Whatever a setter changes elsewhere in the node goes through the port.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_node/host_request.hpp"
#include "orvane_node/identity_lists.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/node_name.hpp"
#include "orvane_node/node_settings.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_tarvik_proto/records.hpp"

namespace orvane_node {

struct MeshSettings {
  bool enabled = false;
  std::uint8_t channel = 0;
};

// The highest Wi-Fi channel a record or a host may name.
inline constexpr std::uint8_t kWifiMaxChannel = 13;

// A record or buffer that holds a passphrase, wiped when it goes.
template <class T>
struct Wiped {
  T v{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { orvane_core::secure_wipe(&v, sizeof v); }
};

// What the settings change or read of the rest of the node.
class SettingsPort {
 public:
  // The page node and the probe announce themselves when switched on.
  virtual std::uint8_t announce_now() = 0;
  virtual void announce_interval_changed(std::uint32_t interval_ticks) = 0;
  virtual const OwnDestinations& destinations() const = 0;
  virtual const Interfaces& ifaces() const = 0;
  virtual RadioPhy* radio_of(Radios radios, std::uint64_t iface) const = 0;
  // The generated page carries the name.
  virtual bool page_is_default() const = 0;
  virtual void make_default_page() = 0;
  // The node-option command reads and sets them beside the page node.
  virtual const MailboxRules& mailbox_rules() const = 0;
  virtual bool set_mailbox_rules(const MailboxRules& rules) = 0;

 protected:
  ~SettingsPort() = default;
};

class Settings : private NodePart<SettingsPort> {
 public:
  using NodePart::NodePart;

  const NodeSettings& settings() const { return settings_; }
  // Changed by the host's list commands, which store a list first.
  const IdentityList& auth_keys() const { return auth_keys_; }
  const IdentityList& mgmt_acl() const { return mgmt_acl_; }
  std::span<const std::uint8_t> node_name_bytes() const { return name_.bytes(); }

  // ---- boot ----

  void boot_name();
  // The stored settings, or the defaults; the stored epoch when there was one.
  std::optional<std::uint64_t> boot_node_config();
  void boot_announce_interval(bool from_store);
  void boot_key_lists();

  // The settings record under the wall clock; true when the store took it.
  bool persist_clock();

  // ---- setters of the host ----

  // Each answers whether the settings reached the store; the new value
  // stays when they did not, but for the interval and the status page,
  // which go back to the old one.
  bool set_transport_enabled(bool on);
  bool set_propagation_enabled(bool on);
  bool set_announce_interval_ms(std::uint32_t ms);
  bool set_probe_enabled(bool on);
  bool set_page_node_enabled(bool on);
  // Refusal code 2 or 3 on failure; without access only the mode changes.
  orvane_core::Status<std::uint8_t> set_status_page(std::uint8_t mode, std::optional<std::uint8_t> access);
  std::array<std::uint8_t, 2> status_page_reply() const;
  void set_ble_enabled(Radios radios, bool on);
  // Refusal code 1, 2 or 3 on failure.
  orvane_core::Status<std::uint8_t> set_node_name(std::span<const std::uint8_t> name);

  // ---- what the core's own commands set ----

  // The interfaces and radios they concern are the core's to tell.
  bool set_duty_enforced(bool on);
  bool set_frame_gap(bool on);
  // Not in the record: the interface's stored settings carry it.
  void set_greet(bool on) { settings_.greet = on; }

  // A host command of the settings and lists; it answers the host itself.
  void host_command(const HostRequest& r);

 private:
  // [enabled][00 00 00 00]
  std::array<std::uint8_t, 5> prop_status_reply() const;

  // ---- the bearer records ----

  // False when absent or invalid, and out is the all-zero record then.
  // They hold a passphrase: callers wipe them.
  bool wifi_load(orvane_tarvik_proto::WifiConfig& out);
  bool wifi_save(const orvane_tarvik_proto::WifiConfig& c);
  bool wifi_sta_load(orvane_tarvik_proto::WifiStaConfig& out);
  bool wifi_sta_save(const orvane_tarvik_proto::WifiStaConfig& c);
  // As a host reads them: passphrase bytes zero, all zero while none is stored.
  std::array<std::uint8_t, orvane_tarvik_proto::WifiConfig::kStoredLen> wifi_config_reply();
  std::array<std::uint8_t, orvane_tarvik_proto::WifiStaConfig::kStoredLen> wifi_sta_config_reply();
  MeshSettings mesh_load();
  bool mesh_save(const MeshSettings& m);

  // The identity lists; each answers the host itself, and a refused store
  // write leaves the list as it was.
  void auth_add(std::span<const std::uint8_t> payload);
  void auth_del(std::span<const std::uint8_t> payload);
  void auth_list(std::span<const std::uint8_t> payload);
  void auth_clear(std::span<const std::uint8_t> payload);
  void mgmt_auth_cmd(std::span<const std::uint8_t> payload);
  void node_opt(std::span<const std::uint8_t> payload);

  void cmd_node_name(const HostRequest& r);
  void cmd_status_page(const HostRequest& r);
  void cmd_ble_enable(const HostRequest& r);
  void cmd_transport(const HostRequest& r);
  void cmd_propagation(const HostRequest& r);
  void cmd_announce(const HostRequest& r);
  void cmd_probe(const HostRequest& r);
  void cmd_wifi_enable(const HostRequest& r);
  void cmd_wifi_ssid(const HostRequest& r);
  void cmd_wifi_psk(const HostRequest& r);
  void cmd_wifi_channel(const HostRequest& r);
  void cmd_wifi_maxconn(const HostRequest& r);
  void cmd_wifi_config(const HostRequest& r);
  void cmd_sta_enable(const HostRequest& r);
  void cmd_sta_ssid(const HostRequest& r);
  void cmd_sta_psk(const HostRequest& r);
  void cmd_sta_config(const HostRequest& r);
  void cmd_sta_state(const HostRequest& r);
  void cmd_mesh_roles(const HostRequest& r);
  void cmd_mesh_enable(const HostRequest& r);
  void cmd_mesh_channel(const HostRequest& r);

  NodeSettings settings_{};
  NodeName name_;
  IdentityList auth_keys_;
  IdentityList mgmt_acl_;
};

}  // namespace orvane_node
