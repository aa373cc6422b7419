// Resource transfer upkeep of the service pass.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::pass_resource_tx(Radios) {}

void Node::pass_resource_rx(Radios) {}

}  // namespace orvane_node
