// The wall clock kept in the node, and the periodic save of the settings
// with the duty ledger.

#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

std::uint64_t Node::unix_now() { return clock_.now_s(platform_->now_ms()); }

std::uint64_t Node::set_clock(std::uint64_t epoch_s) {
  clock_.set(epoch_s, platform_->now_ms());
  return unix_now();
}

bool Node::persist_with_ledger() {
  const bool settings_ok = persist_clock();
  // A ledger that fails is noted and tried again by the minute's rule; what
  // the callers report is the settings.
  (void)save_duty_ledger();
  return settings_ok;
}

void Node::host_send(std::span<const std::uint8_t> frame) {
  platform_->host_send(frame, host_link_.answering());
}

}  // namespace orvane_node
