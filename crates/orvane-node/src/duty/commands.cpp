// The host's duty commands: enforcement on, off or suspended, forgetting
// the airtime ledger, the duty record of one interface, and the host's
// airtime lock.

#include <array>

#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty_gate.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// Answers three host commands by reading or changing the interfaces' airtime ledgers, budgets and
// enforcement flags. host_command picks the handler, which checks the payload length before it
// reads a byte and then sends one reply or one refusal. Enforcement has two sources: the setting
// changed through port_, and duty_suspended_, which outranks it in the reported state. Suspending,
// clearing and setting a budget take no request and send no reply; that is left to the handlers.
constexpr std::uint8_t kGateOff = 0;
constexpr std::uint8_t kGateOn = 1;
constexpr std::uint8_t kGateSuspend = 2;
// A request value only: the state reported back is off, on or suspended.
constexpr std::uint8_t kGateClear = 3;

// A host figure in hundredths of a percent below this would read as 0 ‰,
// which means "the band plan's figure", not "almost nothing".
constexpr std::uint16_t kSmallestCenti = 10;

}  // namespace

// A command routed here without a case gets neither answer nor refusal, so a new duty command
// needs both an entry in the dispatch table and a case in this switch.
void DutyGate::host_command(const HostRequest& r) {
  switch (r.cmd) {
    case tp::CMD_DUTY_GATE: return cmd_duty_gate(r);
    case tp::CMD_DUTY_STATS: return cmd_duty_stats(r);
    case tp::CMD_DUTY_BUDGET_CENTI: return cmd_duty_budget_centi(r);
    default: return;
  }
}

void DutyGate::reply_gate_state(std::uint8_t cmd) {
  // Suspension is tested first because it leaves the setting untouched: a suspended node whose
  // setting is still on must report suspended. The state is read at reply time, so the host sees
  // what is in force and not an echo of its request.
  const std::uint8_t state[] = {duty_suspended()                     ? kGateSuspend
                                : services_.settings().duty_enforced ? kGateOn
                                                                     : kGateOff};
  services_.host_reply(cmd, state);
}

void DutyGate::cmd_duty_gate(const HostRequest& r) {
  if (r.payload.size() > 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  // An empty payload is a query and changes nothing.
  if (r.payload.empty()) return reply_gate_state(r.cmd);
  switch (r.payload[0]) {
    case kGateOff:
    case kGateOn:
      // The change stays in force when the store refuses it.
      if (!port_.set_duty_enforced(r.payload[0] == kGateOn)) {
        return services_.host_refuse(tp::REFUSE_STORE_FAILED);
      }
      return reply_gate_state(r.cmd);
    case kGateSuspend: suspend_duty_enforcement(); return reply_gate_state(r.cmd);
    case kGateClear: clear_duty_ledger(); return reply_gate_state(r.cmd);
    default: return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  }
}

void DutyGate::cmd_duty_stats(const HostRequest& r) {
  if (r.payload.size() != 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  const Interface* f = ifaces_.find(r.payload[0]);
  if (f == nullptr) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  // One timestamp serves all the time-dependent figures, so that the record describes a single
  // moment.
  const std::uint64_t now = platform_.now_ms();
  const duty::DutyBands& d = f->duty();
  const duty::DutyCycle& own = d.own_ledger();
  const std::uint64_t figures = own.stats(now);
  const duty::Overrun over = d.overrun();
  tp::DutyRecord rec;
  // stats() packs three figures into 64 bits: used ‰ in bits 0–15, budget ‰ in bits 16–31, window
  // seconds above. For example, 0x00000E10'0064'0005 unpacks to 5‰ used, a budget of 100‰ and 3600
  // s.
  rec.used_permille = static_cast<std::uint16_t>(figures & 0xFFFF);
  rec.budget_permille = static_cast<std::uint16_t>((figures >> 16) & 0xFFFF);
  rec.window_s = static_cast<std::uint32_t>(figures >> 32);
  rec.enforced = own.enforce;
  rec.overrun_ms = over.ms;
  rec.overrun_count = over.count;
  rec.spent_ms = own.spent_ms(now);
  rec.ledgers_in_use = d.bands_used(now);
  std::array<std::uint8_t, tp::DutyRecord::kWireLen> out{};
  rec.encode(out);
  services_.host_reply(r.cmd, out);
}

void DutyGate::cmd_duty_budget_centi(const HostRequest& r) {
  if (r.payload.size() != 2) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint16_t centi = orvane_core::load_be16(r.payload.data());
  if (centi != 0 && centi < kSmallestCenti) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  // The division drops the last digit: 155 hundredths of a percent become 15‰, and 10 become 1‰.
  // Zero passes through as 0‰ and selects the derived budget. Figures from 10010 up give more than
  // 1000‰ and are refused by the callee.
  if (!set_duty_budget_permille(r.iface, static_cast<std::uint16_t>(centi / 10))) {
    return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  }
  services_.host_reply(r.cmd, r.payload);
}

// Switches enforcement off on the interfaces in use and leaves the setting alone, which is why a
// reboot brings the stored state back.
void DutyGate::suspend_duty_enforcement() {
  duty_suspended_ = true;
  for (Interface& f : ifaces_.in_use()) f.set_enforce(false);
  orvane_log::warn("[duty] ENFORCEMENT SUSPENDED until the next boot — this node may");
  orvane_log::warn("[duty] transmit past its legal airtime budget. ERC/REC 70-03 Annex 1");
  orvane_log::warn("[duty] compliance is the operator's responsibility. Monitoring continues;");
  orvane_log::warn("[duty] nothing is persisted, and any reboot re-arms the gate as stored.");
}

// Empties the ledgers in memory first and then deletes the stored record. The returned total of
// forgotten milliseconds saturates instead of wrapping.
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

// Returns false before anything is changed when the interface is missing, the figure exceeds
// 1000‰, or the current config is not a valid LoRa one.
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
  // The config keeps the figure as asked, not the derived one: a 0 stays 0 and goes on meaning the
  // band plan's figure, while the budget just set holds the derived number.
  lora.duty_permille = permille;
  f->set_lora(lora);
  orvane_log::info("[cfg] iface{} duty budget {}‰ of 1 h (host airtime lock)", iface, budget);
  return true;
}

}  // namespace orvane_node
