#pragma once

// The transfer slots lend their transfer and an io on its link, once each.

#include <cstdint>
#include <optional>
#include <utility>

#include "orvane_log/log.hpp"
#include "orvane_node/transfer_desk.hpp"
#include "resource_io.hpp"

namespace orvane_node {

// The io of a call on the node's link with these keys.
McuResourceIo resource_io(Platform& platform, TransferDeskPort& port, Radios radios, std::uint64_t iface,
                          const Hash16& link_id, LinkKeys keys);
// None when the link is missing or neither active nor stale.
std::optional<McuResourceIo> resource_io_on_link(Platform& platform, TransferDeskPort& port, Radios radios,
                                                 std::uint64_t iface, const Hash16& link_id);
// The io of a transfer taken out of the inbound slot; none, after the
// warning, when its link has gone and the transfer with it.
std::optional<McuResourceIo> inbound_io(Platform& platform, TransferDeskPort& port, Radios radios,
                                        const InboundTransfer::Taken& t);

template <typename Step>
bool TransferDesk::with_resource_rx_io(Radios radios, Step step) {
  auto t = transfers_.inbound().take();
  auto io = inbound_io(platform_, port_, radios, t);
  if (!io || !step(*t.engine, *io)) return false;
  transfers_.inbound().put_back(std::move(t));
  return true;
}

template <typename Step>
bool TransferDesk::with_resource_tx_io(Radios radios, Step step) {
  auto t = transfers_.outbound().take();
  auto io = resource_io_on_link(platform_, port_, radios, t.iface, t.link_id);
  if (!io) {
    orvane_log::warn("[res] link vanished — dropping the in-flight transfer");
    port_.end_direct_sender(radios, VeskStatus::NotSent);
    return false;
  }
  if (!step(*t.engine, *io)) return false;
  transfers_.outbound().put_back(std::move(t));
  return true;
}

}  // namespace orvane_node
