#pragma once

#include <array>
#include <cstdint>

#include "orvane_node/node.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"

namespace orvane_node_testsupport {

// Changes the node's relay policy as a whole, the way the host program sets it.
template <class Change>
void change_policy(orvane_node::Node& n, Change&& change) {
  orvane_node::RelayPolicy p = n.relay_policy();
  change(p);
  n.set_relay_policy(p);
}

// The longest random delay, forced as the host forces it; the rules forced
// so far stay forced, the others stay the interface's. The host's 0 means
// the default cap, so the shortest cap it can force is 1 ms. True when the
// cap is in force.
inline bool force_window_cap(orvane_node::Node& n, orvane_node::Radios radios, std::uint32_t ms) {
  namespace tp = orvane_tarvik_proto;
  const orvane_node::RelayPolicy& p = n.relay_policy();
  const auto code = [](const auto& rule) {
    return rule ? static_cast<std::uint8_t>(*rule) : tp::RELAY_DEFAULT;
  };
  tp::RelayRules rules;
  if (p.relay_hold) rules.hold = tp::hold_engine_to_wire(static_cast<std::uint8_t>(*p.relay_hold));
  rules.stand_down = code(p.stand_down);
  rules.rediscover = code(p.rediscover);
  rules.answer = code(p.path_answer);
  rules.window_cap_ms = ms;
  std::array<std::uint8_t, tp::RelayRules::kWireLen> block{};
  rules.encode(block);
  n.host_command(radios, tp::CMD_RELAY_RULES, block);
  return n.window_cap_ms() == ms;
}

}  // namespace orvane_node_testsupport
