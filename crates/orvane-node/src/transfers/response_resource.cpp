// Responses too large for one link packet leave as resource transfers.
// The node cannot send resources yet, so nothing is started and the page
// server reports the page as not served.

#include "orvane_node/node.hpp"

namespace orvane_node {

bool Node::send_response_resource(Radios, std::uint64_t, const Hash16&, const Hash16&,
                                  std::span<std::uint8_t>, std::string_view) {
  return false;
}

}  // namespace orvane_node
