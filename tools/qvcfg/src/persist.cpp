/*
 * Saves the node's interface settings to NVS; callers must apply their change first, because the
 * failure text says it is already running.
 */
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

Done persist(Port& port, std::optional<std::uint8_t> iface) {
  auto r = transact_iface(port, iface, proto::CMD_IFACE_SAVE, {}, proto::CMD_IFACE_SAVE);
  if (!r) {
    return fail("applied to the running config but NOT saved to NVS ({}) — it reverts at reboot",
                r.error().message);
  }
  say("(saved to NVS)\n");
  return {};
}

}  // namespace qvcfg
