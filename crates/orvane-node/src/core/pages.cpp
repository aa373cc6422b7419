// The core's side of the pages: what it hands them of a received request,
// and the count they keep in its counters.

#include <algorithm>

#include "orvane_core/sat.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::serve_request(Radios radios, const RxFrame& frame, const Hash16& link_id,
                         std::span<const std::uint8_t> plaintext, const Hash16& path_hash) {
  pages_.serve_request(radios, frame.iface,
                       frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size())), link_id,
                       plaintext, path_hash);
}

void Node::count_request_served() { orvane_core::sat_inc(counters_.requests_served); }

}  // namespace orvane_node
