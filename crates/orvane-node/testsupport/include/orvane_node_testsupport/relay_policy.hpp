#pragma once

#include "orvane_node/node.hpp"

namespace orvane_node_testsupport {

// Changes the node's relay policy as a whole, the way the host program sets it.
template <class Change>
void change_policy(orvane_node::Node& n, Change&& change) {
  orvane_node::RelayPolicy p = n.relay_policy();
  change(p);
  n.set_relay_policy(p);
}

}  // namespace orvane_node_testsupport
