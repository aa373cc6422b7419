// Resource transfer upkeep of the service pass: the outbound slot first,
// then the inbound one.

#include "orvane_log/log.hpp"
#include "orvane_node/transfer_desk.hpp"
#include "slot_io.hpp"

namespace orvane_node {

namespace ores = orvane_resource;

// The sender is out of its slot while the lambda runs. Returning false leaves it out, so it is
// destroyed when with_resource_tx_io returns; returning true puts it back.
void TransferDesk::pass_resource_tx(Radios radios) {
  if (!transfers_.outbound().busy()) return;
  with_resource_tx_io(radios, [&](ores::ResourceSender& tx, McuResourceIo& io) {
    tx.watchdog(platform_.now_ms(), io);
    // The watchdog may send through io, so the flags are read after it, and a send failure is
    // settled before the sender's own state.
    if (io.failed()) {
      orvane_log::warn("[res] transfer failed — slot released");
      port_.end_direct_sender(radios, tx);
      return false;
    }
    if (io.duty_short()) orvane_log::info("[res] duty budget short — transfer stalled, will resume");
    if (tx.finished()) {
      orvane_log::warn("[res] transfer ended without completion");
      port_.end_direct_sender(radios, tx);
      return false;
    }
    return true;
  });
}

void TransferDesk::pass_resource_rx(Radios radios) {
  if (!transfers_.inbound().busy()) return;
  // The same value as kEventNone in transfers.cpp: nothing to report beyond what the receiver's
  // state tells.
  std::uint8_t event = 254;
  const bool kept = with_resource_rx_io(radios, [&](ores::SegmentedReceiver& engine, McuResourceIo& io) {
    // A peer that stops between segments must not keep the slot.
    if (engine.next_segment_overdue(platform_.now_ms())) {
      orvane_log::warn("[res] segment {} of {} did not come within {} ms — slot released",
                       engine.current_segment() + 1, engine.total_segments(), engine.next_segment_limit_ms());
      return false;
    }
    ores::ResourceReceiver& rx = engine.receiver();
    if (rx.state() == ores::ReceiverState::Transferring) {
      rx.watchdog(platform_.now_ms(), io);
      if (rx.state() == ores::ReceiverState::Failed)
        event = static_cast<std::uint8_t>(ores::FailReason::Timeout);
    }
    return true;
  });
  // Runs after the receiver is back in its slot, because resource_rx_event looks it up there.
  if (kept) resource_rx_event(radios, event);
}

}  // namespace orvane_node
