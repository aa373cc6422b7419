#pragma once

#include <cstdint>

namespace orvane_node {

// The status counters of the node.
struct NodeCounters {
  std::uint32_t announces_tx = 0;
  std::uint32_t announces_skipped = 0;
  std::uint32_t announces_rx = 0;
  std::uint32_t announces_seen = 0;  // wraps
  std::uint32_t relayed_announces = 0;
  std::uint32_t forwarded_packets = 0;  // wraps
  std::uint32_t path_requests = 0;      // wraps
  std::uint32_t link_requests = 0;      // link requests received
  std::uint32_t links_accepted = 0;
  std::uint32_t requests_served = 0;
};

}  // namespace orvane_node
