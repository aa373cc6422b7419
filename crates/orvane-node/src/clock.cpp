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

std::uint64_t Node::duty_charges() const { return ifaces_.duty_charges(); }

bool Node::save_duty_ledger() {
  const std::uint64_t charges = duty_charges();
  const duty::LedgerRecord ledger = ifaces_.ledger_record(platform_->now_ms());
  ledger_saves_.trying(unix_now());
  // An idle ledger that was never stored needs no record; one that was
  // stored non-empty is replaced once by the empty record.
  if (ledger_saves_.needs_record(ledger.entries)) {
    if (!platform_->kv_save(KvKey{KvKind::DutyLedger, 0}, ledger.span()).ok()) {
      ledger_saves_.failed();
      return false;
    }
    ledger_saves_.written(ledger.entries);
  }
  ledger_saves_.covered(charges, boot_burst_out());
  return true;
}

void Node::host_send(std::span<const std::uint8_t> frame) {
  platform_->host_send(frame, host_link_.answering());
}

}  // namespace orvane_node
