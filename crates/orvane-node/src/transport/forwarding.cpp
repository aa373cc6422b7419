// Transport forwarding: packets addressed to this node as transport, link
// traffic of transported links, link proofs and proofs along the reverse
// table.

#include "orvane_node/node.hpp"

namespace orvane_node {

bool Node::transport_duties(Radios, const RxFrame&, const orvane_packet::Header&, std::uint8_t) {
  return false;
}

}  // namespace orvane_node
