// Interface settings the host changes.

#include "orvane_node/node.hpp"

namespace orvane_node {

orvane_core::Status<std::uint8_t> Node::lora_apply(Radios, std::uint64_t iface,
                                                   const orvane_tarvik_proto::LoRaConfig&,
                                                   const orvane_tarvik_proto::LoRaConfig& new_cfg) {
  if (iface >= kIfaces || !iface_config[iface].is_lora()) return std::uint8_t{2};
  iface_config[iface].lora = new_cfg;
  return orvane_core::Status<std::uint8_t>::success();
}

}  // namespace orvane_node
