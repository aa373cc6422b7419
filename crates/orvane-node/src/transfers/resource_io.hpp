#pragma once

// The engine's io for one call on one link: its packets are encrypted with
// the link keys and sent through the node's duty gate.

#include <cstdint>
#include <optional>
#include <utility>

#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
#include "orvane_resource/io.hpp"

namespace orvane_node {

class McuResourceIo final : public orvane_resource::ResourceIo {
 public:
  McuResourceIo(Node& node, Radios radios, std::uint64_t iface, const Hash16& link_id, Node::LinkKeys keys)
      : node_(node), radios_(radios), iface_(iface), link_id_(link_id), keys_(std::move(keys)) {}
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
  Node& node_;
  Radios radios_;
  std::uint64_t iface_;
  Hash16 link_id_;
  Node::LinkKeys keys_;
  bool failed_ = false;
  bool duty_short_ = false;
};

// The io of a transfer taken out of the inbound slot; none, after the
// warning, when its link has gone and the transfer with it.
std::optional<McuResourceIo> inbound_io(Node& node, Radios radios, const InboundTransfer::Taken& t);

template <typename Step>
bool Node::with_resource_rx_io(Radios radios, Step step) {
  auto t = transfers_.inbound().take();
  auto io = inbound_io(*this, radios, t);
  if (!io || !step(*t.engine, *io)) return false;
  transfers_.inbound().put_back(std::move(t));
  return true;
}

template <typename Step>
bool Node::with_resource_tx_io(Radios radios, Step step) {
  auto t = transfers_.outbound().take();
  auto io = McuResourceIo::on_link(*this, radios, t.iface, t.link_id);
  if (!io) {
    orvane_log::warn("[res] link vanished — dropping the in-flight transfer");
    end_direct_sender(radios);
    return false;
  }
  if (!step(*t.engine, *io)) return false;
  transfers_.outbound().put_back(std::move(t));
  return true;
}

}  // namespace orvane_node
