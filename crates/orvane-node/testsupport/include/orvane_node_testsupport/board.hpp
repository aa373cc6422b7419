#pragma once

// Boards for the nodes of tests and benchmarks: interfaces of a chosen kind,
// holding the record a board would start them with.

#include <cstdint>

#include "orvane_node/interfaces.hpp"

namespace orvane_node_testsupport {

// One interface of a board: its kind and a record of this variant with
// the default settings.
inline orvane_node::BoardIface board_iface(std::uint8_t kind,
                                           std::uint16_t variant = orvane_node::IfaceConfig::kNone) {
  orvane_node::BoardIface b;
  b.kind = kind;
  b.config.variant = variant;
  return b;
}

// A LoRa interface whose record starts from cfg; on interface 0 a stored
// record takes its place at boot.
inline orvane_node::BoardIface lora_iface(const orvane_tarvik_proto::LoRaConfig& cfg = {},
                                          std::uint8_t kind = 2) {
  orvane_node::BoardIface b = board_iface(kind, orvane_node::IfaceConfig::kLora);
  b.config.lora = cfg;
  return b;
}

}  // namespace orvane_node_testsupport
