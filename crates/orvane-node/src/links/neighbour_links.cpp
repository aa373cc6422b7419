// Links the node opens on its own when it hears an announce: to a directly
// heard neighbour, and the greeting link to a delivery destination.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::open_neighbour_link(Radios, std::uint64_t, const Hash16&, const Hash16&, std::uint8_t) {}

void Node::open_greeting_link(Radios, std::uint64_t, const Hash16&, const Hash16&, std::uint8_t) {}

}  // namespace orvane_node
