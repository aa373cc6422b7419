// Host commands of the regulatory duty gate: enforcement on, off or
// suspended, forgetting the airtime ledger, the duty record of one
// interface, and the host's airtime lock.

#include <algorithm>
#include <array>
#include <string_view>

#include "host/host.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/duty_record.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// The host sends these bytes as requests, and reply_gate_state sends the first three back as the
// gate's state; kGateClear is a request only.
constexpr std::uint8_t kGateOff = 0;
constexpr std::uint8_t kGateOn = 1;
constexpr std::uint8_t kGateSuspend = 2;
constexpr std::uint8_t kGateClear = 3;

// A host figure in hundredths of a percent below this would read as 0 ‰,
// which means "the band plan's figure", not "almost nothing".
constexpr std::uint16_t kSmallestCenti = 10;

}  // namespace

// Switches the live interfaces first and stores the setting second, so a failed store still leaves
// the change in force; the result tells only whether it was stored. A running suspension is ended
// before that, since reply_gate_state would otherwise go on answering kGateSuspend.
bool Node::set_duty_enforced(bool on) {
  duty_gate_.end_duty_suspension();
  for (Interface& f : ifaces_.in_use()) f.set_enforce(on);
  const bool persisted = settings_.set_duty_enforced(on);
  if (on) {
    orvane_log::info("[duty] enforcement ON{}", persisted ? " (persisted)" : " (NOT persisted)");
  } else {
    orvane_log::warn("[duty] ENFORCEMENT OFF — this node may transmit past its legal");
    orvane_log::warn("[duty] airtime budget. ERC/REC 70-03 Annex 1 compliance is the");
    orvane_log::warn("[duty] operator's responsibility. Monitoring continues.");
    if (!persisted) orvane_log::warn("[duty] (not persisted — enforcement returns at the next boot)");
  }
  return persisted;
}

namespace host {

namespace {

void reply_gate_state(Node& n, std::uint8_t cmd) {
  // Suspension is tested first because it hides the stored setting: a node with enforcement on but
  // suspended answers 2, not 1.
  const std::uint8_t state[] = {n.duty_gate().duty_suspended() ? kGateSuspend
                                : n.settings().duty_enforced   ? kGateOn
                                                               : kGateOff};
  n.host_reply(cmd, state);
}

}  // namespace

// An empty payload is a query and a single byte a change. Both are answered with the state read
// afterwards, so a kGateClear request comes back as 0, 1 or 2.
void cmd_duty_gate(Node& n, const Request& r) {
  if (r.payload.size() > 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (r.payload.empty()) return reply_gate_state(n, r.cmd);
  switch (r.payload[0]) {
    case kGateOff:
    case kGateOn:
      // The change stays in force when the store refuses it.
      if (!n.set_duty_enforced(r.payload[0] == kGateOn)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
      return reply_gate_state(n, r.cmd);
    case kGateSuspend: n.suspend_duty_enforcement(); return reply_gate_state(n, r.cmd);
    case kGateClear: n.clear_duty_ledger(); return reply_gate_state(n, r.cmd);
    default: return n.host_refuse(tp::REFUSE_BAD_VALUE);
  }
}

void cmd_duty_stats(Node& n, const Request& r) {
  if (r.payload.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const Interface* f = n.ifaces().find(r.payload[0]);
  if (f == nullptr) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  // Read once, so that the used share, the spent time and the ledger count describe the same
  // moment.
  const std::uint64_t now = n.platform().now_ms();
  const duty::DutyBands& d = f->duty();
  const duty::DutyCycle& own = d.own_ledger();
  const std::uint64_t figures = own.stats(now);
  const duty::Overrun over = d.overrun();
  tp::DutyRecord rec;
  // One word carries three figures: bits 0 to 15 used, 16 to 31 budget, the upper 32 the window.
  // 0x00000E10000A0003 unpacks to 3 ‰ used of 10 ‰ over 3600 s.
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
  n.host_reply(r.cmd, out);
}

void cmd_duty_budget_centi(Node& n, const Request& r) {
  if (r.payload.size() != 2) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint16_t centi = orvane_core::load_be16(r.payload.data());
  if (centi != 0 && centi < kSmallestCenti) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  // The division cuts the last digit: 125 hundredths of a percent are set as 12 ‰, while the reply
  // still echoes 125.
  if (!n.set_duty_budget_permille(r.iface, static_cast<std::uint16_t>(centi / 10))) {
    return n.host_refuse(tp::REFUSE_BAD_VALUE);
  }
  n.host_reply(r.cmd, r.payload);
}

}  // namespace host

}  // namespace orvane_node
