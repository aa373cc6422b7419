// The core's side of the duty gate: enforcement on or off concerns the
// interfaces, the gate and the settings record at once.

#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

bool Node::set_duty_enforced(bool on) {
  duty_gate_.end_duty_suspension();
  for (Interface& f : ifaces_.in_use()) f.set_enforce(on);
  const bool persisted = settings_.set_duty_enforced(on);
  if (on) {
    orvane_log::info("[duty] enforcement ON{}", persisted ? " (persisted)" : " (NOT persisted)");
  } else {
    orvane_log::warn("[duty] ENFORCEMENT OFF — this node may transmit past its legal");
    orvane_log::warn("[duty] airtime budget. ERC/REC 70-03 Annex 1 compliance is the");
    orvane_log::warn("[duty] operator's responsibility. Monitoring continues.");
    if (!persisted) orvane_log::warn("[duty] (not persisted — enforcement returns at the next boot)");
  }
  return persisted;
}

}  // namespace orvane_node
