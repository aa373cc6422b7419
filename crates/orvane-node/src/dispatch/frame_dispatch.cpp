// The single entry of every packet the node takes in.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::dispatch_radio_frame(Radios, const RxFrame&) {}

}  // namespace orvane_node
