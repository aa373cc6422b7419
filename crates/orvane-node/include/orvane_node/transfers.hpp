#pragma once

// Work held on the heap only while it runs: a stamp search and the two
// resource transfers. The pass and the engine loop read whether each is
// present; the messaging and transfer code owns what they hold.

#include <array>
#include <cstdint>

namespace orvane_node {

class StampWork {
 public:
  bool found = false;
  std::array<std::uint8_t, 32> stamp{};
  std::uint64_t tries = 0;
};

class ResourceSender {
 public:
  std::uint8_t state = 0;
  std::uint8_t retries_left = 0;
  std::uint64_t adv_ms = 0;
  std::uint64_t timeout_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t proof_query_ms = 0;
  std::uint32_t rtt_ms = 0;
  std::array<std::uint8_t, 32> resource_hash{};
};

class SegmentedReceiver {
 public:
  std::uint8_t state = 0;
  std::uint8_t retries_left = 0;
  std::uint32_t rate = 0;
  std::uint32_t part_size = 0;
  std::uint32_t window = 0;
  std::uint64_t last_request_ms = 0;
};

}  // namespace orvane_node
