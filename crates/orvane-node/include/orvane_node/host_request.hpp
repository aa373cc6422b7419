#pragma once

// One decoded host command, as the host-command switch hands it to whoever
// answers it: the core or the part that owns the command.

#include <cstdint>
#include <span>

#include "orvane_node/interfaces.hpp"

namespace orvane_node {

struct HostRequest {
  Radios radios;
  std::uint64_t iface;  // 0, or the index given in an interface wrap
  std::uint8_t cmd;
  std::span<const std::uint8_t> payload;
};

}  // namespace orvane_node
