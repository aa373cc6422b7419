#pragma once

// The own destinations the node announces on its schedule, in the order of
// the rotation: orvane.node, vesk.delivery, then veldergrid.node,
// qvstransport.remote.management and qvstransport.probe as their settings
// allow. vesk.propagation is never among them.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane_node {

struct AnnounceList {
  std::array<std::uint8_t, 5> kinds{};
  std::uint8_t count = 0;

  void add(std::uint8_t kind) {
    if (count < kinds.size()) kinds[count++] = kind;
  }
  std::uint8_t at(std::uint64_t i) const { return kinds[i % count]; }
};

}  // namespace orvane_node
