// Message statuses reported to the host.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::vesk_status(bool, std::uint32_t, const Hash16&, std::uint8_t) {}

}  // namespace orvane_node
