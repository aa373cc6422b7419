// Host commands of what the node presents about itself: its name, its index
// page and further page slots, the status page, and BLE on or off.

#include <algorithm>
#include <array>
#include <cstring>

#include "host/host.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

orvane_core::Status<std::uint8_t> Node::set_node_name(std::span<const std::uint8_t> name) {
  switch (NodeName::fault_of(name)) {
    case NodeName::Fault::Length: return tp::REFUSE_BAD_LENGTH;
    case NodeName::Fault::Text: return tp::REFUSE_BAD_VALUE;
    case NodeName::Fault::None: break;
  }
  std::array<std::uint8_t, kNodeNameStoredLen> rec{};
  rec[0] = static_cast<std::uint8_t>(name.size());
  std::memcpy(rec.data() + 1, name.data(), name.size());
  if (!platform_->kv_save(KvKey{KvKind::NodeName, 0}, rec).ok()) {
    orvane_log::warn("[cfg] node name save failed — unchanged");
    return tp::REFUSE_STORE_FAILED;
  }
  name_.set(name);
  orvane_log::info("[cfg] node name set ({} B)", name.size());
  // The generated page carries the name; a page a host stored does not.
  if (page_is_default()) make_default_page();
  return {};
}

orvane_core::Status<std::uint8_t> Node::set_status_page(std::uint8_t mode,
                                                        std::optional<std::uint8_t> access) {
  if (mode > 2 || (access && *access > 1)) return tp::REFUSE_BAD_VALUE;
  const std::uint8_t old_mode = settings_.status_page_mode;
  const bool old_public = settings_.status_page_public;
  settings_.status_page_mode = mode;
  if (access) settings_.status_page_public = *access == 1;
  if (!persist_clock()) {
    settings_.status_page_mode = old_mode;
    settings_.status_page_public = old_public;
    orvane_log::warn("[status] page mode save failed — unchanged");
    return tp::REFUSE_STORE_FAILED;
  }
  orvane_log::info("[status] page mode {} ({}, {})", mode, status_page_mode_name(mode),
                   settings_.status_page_public ? "public" : "private");
  return {};
}

std::array<std::uint8_t, 2> Node::status_page_reply() const {
  return {settings_.status_page_mode, static_cast<std::uint8_t>(settings_.status_page_public ? 1 : 0)};
}

void Node::set_ble_enabled(Radios radios, bool on) {
  settings_.ble_enabled = on;
  const auto ble = static_cast<std::uint8_t>(IfaceKind::Ble);
  for (const Interface& f : ifaces_.in_use()) {
    if (f.kind() != ble) continue;
    const std::size_t i = f.index();
    settings_.iface_enabled[i] = on ? 1 : 0;
    // The radio is told on a best-effort basis; the setting is what counts.
    if (RadioPhy* radio = radio_of(radios, i)) {
      (void)radio->set_param(RadioParam::u8(ParamId::BleEnabled, on ? 1 : 0));
    }
  }
  if (persist_clock()) {
    orvane_log::info("[cfg] ble {} (persisted)", on ? "on" : "off");
  } else {
    orvane_log::warn("[cfg] ble {} — could not persist", on ? "on" : "off");
  }
}

namespace host {

void cmd_node_name(Node& n, const Request& r) {
  if (!r.payload.empty()) {
    const auto s = n.set_node_name(r.payload);
    if (!s.ok()) return n.host_refuse(s.error());
  }
  n.host_reply(r.cmd, n.node_name_bytes());
}

void cmd_page_get(Node& n, const Request& r) { n.host_reply(r.cmd, n.page_get()); }

void cmd_page_set(Node& n, const Request& r) {
  if (r.payload.empty() || r.payload.size() > kPageMax) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!n.page_set(r.payload)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  std::array<std::uint8_t, 2> len{};
  orvane_core::store_be16(len.data(), static_cast<std::uint16_t>(r.payload.size()));
  n.host_reply(r.cmd, len);
}

void cmd_page_slots(Node& n, const Request& r) { n.pages_cmd(r.payload); }

void cmd_status_page(Node& n, const Request& r) {
  if (r.payload.size() > 2) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    const std::optional<std::uint8_t> access =
        r.payload.size() == 2 ? std::optional<std::uint8_t>(r.payload[1]) : std::nullopt;
    const auto s = n.set_status_page(r.payload[0], access);
    if (!s.ok()) return n.host_refuse(s.error());
  }
  n.host_reply(r.cmd, n.status_page_reply());
}

void cmd_ble_enable(Node& n, const Request& r) {
  if (r.payload.size() > 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    const std::uint8_t b = r.payload[0];
    if (b > 1) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    const auto used = n.ifaces().in_use();
    const bool have_ble = std::any_of(used.begin(), used.end(), [](const Interface& f) {
      return f.kind() == static_cast<std::uint8_t>(IfaceKind::Ble);
    });
    if (!have_ble) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    n.set_ble_enabled(r.radios, b == 1);
  }
  const std::uint8_t on[] = {static_cast<std::uint8_t>(n.settings().ble_enabled ? 1 : 0)};
  n.host_reply(r.cmd, on);
}

}  // namespace host

}  // namespace orvane_node
