// Path requests: sending them and answering the ones the node hears.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::handle_path_request(Radios, const RxFrame&, const orvane_packet::Header&) {}

}  // namespace orvane_node
