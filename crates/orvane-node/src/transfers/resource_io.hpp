#pragma once

// The engine's io for one call on one link: its packets are encrypted with
// the link keys and sent through the node's duty gate.

#include <cstdint>
#include <optional>
#include <utility>

#include "orvane_node/interfaces.hpp"
#include "orvane_node/link_keys.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/transfers.hpp"
#include "orvane_node/tx_gate.hpp"
#include "orvane_resource/io.hpp"

namespace orvane_node {

class Node;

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
  // The io of a call on the node's link with these keys.
  static McuResourceIo of(Node& node, Radios radios, std::uint64_t iface, const Hash16& link_id,
                          LinkKeys keys);
  // None when the link is missing or neither active nor stale.
  static std::optional<McuResourceIo> on_link(Node& node, Radios radios, std::uint64_t iface,
                                              const Hash16& link_id);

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

// The io of a transfer taken out of the inbound slot; none, after the
// warning, when its link has gone and the transfer with it.
std::optional<McuResourceIo> inbound_io(Node& node, Radios radios, const InboundTransfer::Taken& t);

}  // namespace orvane_node
