// The host's duty commands: suspending the gate, forgetting the airtime
// ledger, and the airtime lock of one interface.

#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty_gate.hpp"
#include "orvane_node/platform.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

void DutyGate::suspend_duty_enforcement() {
  duty_suspended_ = true;
  for (Interface& f : ifaces_.in_use()) f.set_enforce(false);
  orvane_log::warn("[duty] ENFORCEMENT SUSPENDED until the next boot — this node may");
  orvane_log::warn("[duty] transmit past its legal airtime budget. ERC/REC 70-03 Annex 1");
  orvane_log::warn("[duty] compliance is the operator's responsibility. Monitoring continues;");
  orvane_log::warn("[duty] nothing is persisted, and any reboot re-arms the gate as stored.");
}

std::uint64_t DutyGate::clear_duty_ledger() {
  const std::uint64_t now = platform_.now_ms();
  std::uint64_t forgotten = 0;
  for (Interface& f : ifaces_.in_use()) {
    forgotten = orvane_core::sat_add<std::uint64_t>(forgotten, f.forget_airtime(now));
  }
  // While a stored ledger may still hold airtime, the mark stays, so the
  // next periodic save replaces it with the empty one.
  if (platform_.kv_delete(KvKey{KvKind::DutyLedger, 0}).ok()) {
    ledger_saves_.deleted();
  } else {
    orvane_log::warn("[duty] the stored airtime ledger could not be deleted — the next save replaces it");
  }
  orvane_log::warn(
      "[duty] the host dropped the airtime ledger: {} ms forgotten; the gate counts from nothing", forgotten);
  return forgotten;
}

bool DutyGate::set_duty_budget_permille(std::uint64_t iface, std::uint16_t permille) {
  Interface* f = ifaces_.slot(iface);
  if (f == nullptr || permille > 1000) return false;
  if (!f->config().is_lora() || !f->config().lora.validate()) return false;
  tp::LoRaConfig lora = f->config().lora;
  const std::uint16_t budget =
      permille != 0
          ? permille
          : duty::derived_permille_for_kind(f->kind(), lora.frequency, lora.bandwidth, lora.radiated_ddbm());
  f->retune(lora);
  // A channel the plan refuses keeps its zero budget whatever is asked.
  f->set_own_budget(budget);
  lora.duty_permille = permille;
  f->set_lora(lora);
  orvane_log::info("[cfg] iface{} duty budget {}‰ of 1 h (host airtime lock)", iface, budget);
  return true;
}

}  // namespace orvane_node
