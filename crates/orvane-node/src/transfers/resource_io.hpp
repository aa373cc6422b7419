#pragma once

// The engine's io for one call on one link: its packets are encrypted with
// the link keys and sent through the node's duty gate.

#include <cstdint>
#include <utility>

#include "orvane_node/interfaces.hpp"
#include "orvane_node/link_keys.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/tx_gate.hpp"
#include "orvane_resource/io.hpp"

namespace orvane_node {

class McuResourceIo final : public orvane_resource::ResourceIo {
 public:
  // The gate is built for the call over interface 0, whose radio a pass
  // lends; first is that interface.
  McuResourceIo(Platform& platform, TxGate gate, const Interface& first, Radios radios, std::uint64_t iface,
                const Hash16& link_id, LinkKeys keys)
      : platform_(platform),
        gate_(gate),
        first_(first),
        radios_(radios),
        iface_(iface),
        link_id_(link_id),
        keys_(std::move(keys)) {}

  bool send_packet(std::uint8_t context, orvane_core::Bytes payload) override;
  bool emit(std::uint8_t packet_type, std::uint8_t context, orvane_core::Bytes payload) override;
  bool fill_random(orvane_core::MutBytes out) override;
  std::uint64_t now_ms() override;
  bool failed() const override { return failed_; }
  bool duty_short() const override { return duty_short_; }

 private:
  Platform& platform_;
  TxGate gate_;
  const Interface& first_;
  Radios radios_;
  std::uint64_t iface_;
  Hash16 link_id_;
  LinkKeys keys_;
  bool failed_ = false;
  bool duty_short_ = false;
};

}  // namespace orvane_node
