// Resource transfer upkeep of the service pass: the outbound slot first,
// then the inbound one.

#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
#include "resource_io.hpp"

namespace orvane_node {

namespace ores = orvane_resource;

void Node::pass_resource_tx(Radios radios) {
  if (!transfers_.outbound().busy()) return;
  auto t = transfers_.outbound().take();
  auto keys = link_keys(t.link_id);
  if (!keys) {
    orvane_log::warn("[res] link vanished — dropping the in-flight transfer");
    end_direct_sender(radios);
    return;
  }
  McuResourceIo io(*this, radios, t.iface, t.link_id, std::move(*keys));
  t.engine->watchdog(platform_->now_ms(), io);
  if (io.failed()) {
    orvane_log::warn("[res] transfer failed — slot released");
    end_direct_sender(radios, *t.engine);
    return;
  }
  if (io.duty_short()) orvane_log::info("[res] duty budget short — transfer stalled, will resume");
  if (t.engine->finished()) {
    orvane_log::warn("[res] transfer ended without completion");
    end_direct_sender(radios, *t.engine);
    return;
  }
  transfers_.outbound().put_back(std::move(t));
}

void Node::pass_resource_rx(Radios radios) {
  if (!transfers_.inbound().busy()) return;
  auto t = transfers_.inbound().take();
  auto keys = link_keys(t.link_id);
  if (!keys) {
    orvane_log::warn("[res] link vanished — dropping the inbound transfer");
    resource_rx_event(radios, 253);
    return;
  }
  // A peer that stops between segments must not keep the slot.
  if (t.engine->next_segment_overdue(platform_->now_ms())) {
    orvane_log::warn("[res] segment {} of {} did not come within {} ms — slot released",
                     t.engine->current_segment() + 1, t.engine->total_segments(),
                     t.engine->next_segment_limit_ms());
    return;
  }
  std::uint8_t event = 254;
  ores::ResourceReceiver& rx = t.engine->receiver();
  if (rx.state() == ores::ReceiverState::Transferring) {
    McuResourceIo io(*this, radios, t.iface, t.link_id, std::move(*keys));
    rx.watchdog(platform_->now_ms(), io);
    if (rx.state() == ores::ReceiverState::Failed)
      event = static_cast<std::uint8_t>(ores::FailReason::Timeout);
  }
  transfers_.inbound().put_back(std::move(t));
  resource_rx_event(radios, event);
}

}  // namespace orvane_node
