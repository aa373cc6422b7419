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

namespace host {

// An empty payload reads the name. Anything else is handed over whole as the new name; the setter
// judges it, and its error becomes the refusal code.
void cmd_node_name(Node& n, const Request& r) {
  if (!r.payload.empty()) {
    const auto s = n.set_node_name(r.payload);
    if (!s.ok()) return n.host_refuse(s.error());
  }
  n.host_reply(r.cmd, n.node_name_bytes());
}

void cmd_status_page(Node& n, const Request& r) {
  if (r.payload.size() > 2) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    // The access byte is optional. Leaving it out passes nullopt, which the setter can tell apart
    // from an explicit 0.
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
    // Only a set needs a BLE interface; a query is answered without one. Switching off is refused
    // as well when no interface in use is of the BLE kind.
    const auto used = n.ifaces().in_use();
    const bool have_ble = std::any_of(used.begin(), used.end(), [](const Interface& f) {
      return f.kind() == static_cast<std::uint8_t>(IfaceKind::Ble);
    });
    if (!have_ble) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    n.set_ble_enabled(r.radios, b == 1);
  }
  // Built after any change from the stored setting, so query and set share one reply.
  const std::uint8_t on[] = {static_cast<std::uint8_t>(n.settings().ble_enabled ? 1 : 0)};
  n.host_reply(r.cmd, on);
}

}  // namespace host

}  // namespace orvane_node
