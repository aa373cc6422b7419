// The duty ledger's record: read back at boot, saved within a minute of
// growing, and at once where a restart would otherwise lose airtime.

#include <array>

#include "orvane_log/log.hpp"
#include "orvane_node/duty_gate.hpp"
#include "orvane_node/platform.hpp"

namespace orvane_node {

namespace {

// Room to read a ledger record that is longer than it may be, so that it
// is reported as unreadable rather than taken for absent.
constexpr std::size_t kDamagedRecordRoom = 1024;

}  // namespace

std::uint64_t DutyGate::duty_charges() const { return ifaces_.duty_charges(); }

bool DutyGate::save_duty_ledger() {
  const std::uint64_t charges = duty_charges();
  const duty::LedgerRecord ledger = ifaces_.ledger_record(platform_.now_ms());
  ledger_saves_.trying(services_.unix_now());
  // An idle ledger that was never stored needs no record; one that was
  // stored non-empty is replaced once by the empty record.
  if (ledger_saves_.needs_record(ledger.entries)) {
    if (!platform_.kv_save(KvKey{KvKind::DutyLedger, 0}, ledger.span()).ok()) {
      ledger_saves_.failed();
      return false;
    }
    ledger_saves_.written(ledger.entries);
  }
  ledger_saves_.covered(charges, port_.boot_burst_out());
  return true;
}

bool DutyGate::ledger_save_at_once() const { return ledger_saves_.at_once(port_.boot_burst_out()); }

void DutyGate::save_ledger_when_due(std::uint64_t epoch_s) {
  // Airtime charged since the last save is kept within a minute, so a node
  // that is killed forgets no more than that.
  if (!ledger_saves_.grown(duty_charges())) return;
  if (!ledger_save_at_once() && !ledger_saves_.minute_passed(epoch_s)) return;
  if (!save_duty_ledger()) {
    orvane_log::warn("[duty] saving the airtime ledger failed — tried again in {} s",
                     LedgerSaves::kSaveAfterS);
  }
}

void DutyGate::boot_duty_ledger() {
  std::array<std::uint8_t, kDamagedRecordRoom> rec{};
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::DutyLedger, 0}, rec));
  if (!len) return;
  const duty::LedgerRestore r =
      ifaces_.restore_ledger(std::span<const std::uint8_t>(rec.data(), *len), platform_.now_ms());
  if (r.readable && r.entries > 0) ledger_saves_.found_stored();
}

}  // namespace orvane_node
