#pragma once

// The node's identity lists changed as a host changes them: by its
// commands, which store a list before they answer.

#include <algorithm>
#include <array>
#include <cstdint>

#include "orvane_node/node.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node_testsupport {

// Each answers whether the list holds the hash afterwards.
inline bool authorize(orvane_node::Node& n, orvane_node::Radios radios, const orvane_node::Hash16& who) {
  n.host_command(radios, orvane_tarvik_proto::CMD_AUTH_ADD, who);
  return n.auth_keys().contains(who);
}

inline bool add_manager(orvane_node::Node& n, orvane_node::Radios radios, const orvane_node::Hash16& who) {
  std::array<std::uint8_t, 1 + 16> payload{orvane_tarvik_proto::MGMT_ADD};
  std::copy(who.begin(), who.end(), payload.begin() + 1);
  n.host_command(radios, orvane_tarvik_proto::CMD_MGMT_ACL, payload);
  return n.mgmt_acl().contains(who);
}

inline void clear_authorized(orvane_node::Node& n, orvane_node::Radios radios) {
  const std::uint8_t marker[] = {orvane_tarvik_proto::CLEAR_MARKER};
  n.host_command(radios, orvane_tarvik_proto::CMD_AUTH_CLEAR, marker);
}

inline void clear_managers(orvane_node::Node& n, orvane_node::Radios radios) {
  const std::uint8_t clear[] = {orvane_tarvik_proto::MGMT_CLEAR};
  n.host_command(radios, orvane_tarvik_proto::CMD_MGMT_ACL, clear);
}

}  // namespace orvane_node_testsupport
