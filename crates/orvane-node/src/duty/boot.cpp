// What boot tells of the duty gate: the band plan's verdict on the stored
// channel, the banner on enforcement, and the band summary.

#include "orvane_log/log.hpp"
#include "orvane_node/duty_gate.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

// Writes three log reports and changes no state. The plan check and the band summary describe the
// first interface and print nothing unless it holds a LoRa config, while the banner depends on the
// enforcement setting alone. The plan check gets its verdict from the interface's own duty rules
// by frequency; the summary asks the band plan afresh, with bandwidth and radiated power as well.
void DutyGate::boot_plan_check() {
  const Interface& f = ifaces_.first();
  if (!f.config().is_lora()) return;
  const tp::LoRaConfig& cfg = f.config().lora;
  const tp::SrdVerdict v = f.duty().rule_for(cfg.frequency);
  if (v.is_refused()) {
    orvane_log::warn(
        "[cfg] boot iface{} {} Hz, {} dBm is not allowed: {} ({}). Nothing will be sent until it is moved.",
        0, cfg.frequency, cfg.tx_power, tp::reason_text(v.refused.reason), v.refused_slice_name());
  } else if (v.is_allowed() && !operator_duty_) {
    // With an operator-set duty the plan's figure is not the one to show, so this line is left out
    // and the band summary prints the operator's number.
    orvane_log::info("[cfg] boot iface{} duty {}‰ of 1 h (band {})", 0, v.allowed.duty_permille,
                     tp::band_plan()[v.allowed.slice].name);
  }
}

void DutyGate::boot_duty_banner() {
  if (services_.settings().duty_enforced) {
    orvane_log::info("[duty] transmit duty-cycle monitoring ON, enforcement ON (default)");
  } else {
    orvane_log::warn("[duty] ENFORCEMENT IS OFF — this node may transmit past its legal");
    orvane_log::warn("[duty] airtime budget. Monitoring still runs: `qvcfg duty` reports");
    orvane_log::warn("[duty] every millisecond that went out over the limit.");
  }
  orvane_log::info("[duty] limits: BNetzA Vfg. 91/2025 (Germany's short-range-device rules,");
  orvane_log::info("[duty] EU-harmonised) and ETSI EN 300 220-2 for polite access. Elsewhere,");
  orvane_log::info("[duty] your national rules bind. Complying is the operator's duty, not the firmware's.");
}

void DutyGate::boot_band_summary() {
  const Interface& f = ifaces_.first();
  // Both tests are needed: the kind must be sub-GHz LoRa, and the config must hold LoRa settings
  // before its lora part may be read.
  if (f.kind() != static_cast<std::uint8_t>(IfaceKind::LoraSubGhz) || !f.config().is_lora()) return;
  const tp::LoRaConfig& cfg = f.config().lora;
  const std::int16_t power = cfg.radiated_ddbm();
  const duty::Tenths gain{cfg.antenna_gain};
  const tp::SrdVerdict v = tp::srd_rule(cfg.frequency, cfg.bandwidth, power, std::nullopt);
  switch (v.kind) {
    case tp::SrdVerdict::Kind::NotApplicable:
      orvane_log::warn(
          "[duty] iface{} {} Hz is outside the band plan — none applies. Set thebudget your jurisdiction "
          "requires: `qvcfg set <PORT> --duty-permille N`.",
          0, cfg.frequency);
      break;
    case tp::SrdVerdict::Kind::Refused:
      orvane_log::warn(
          "[duty] iface{} {} Hz at {} dBm, {:+} dBd antenna, is not allowed: {} ({}). Nothing is sent there.",
          0, cfg.frequency, cfg.tx_power, gain, tp::reason_text(v.refused.reason), v.refused_slice_name());
      break;
    case tp::SrdVerdict::Kind::Allowed: {
      // The slice index belongs to an allowed verdict, so the plan is indexed in this case only.
      const tp::Slice& slice = tp::band_plan()[v.allowed.slice];
      // With an operator budget of 50‰ on a slice that allows 10‰, the line shows 50‰ and calls it
      // operator-set; otherwise it shows 10‰ as band terms.
      const std::uint16_t shown = operator_duty_ ? cfg.duty_permille : v.allowed.duty_permille;
      orvane_log::info(
          "[duty] iface{} {} Hz at {} dBm, {:+} dBd antenna → {} ({}), {}‰/h, ≤{} dBm e.r.p. [{}]", 0,
          cfg.frequency, cfg.tx_power, gain, slice.name,
          operator_duty_ ? "operator-set budget" : "band terms", shown, duty::Tenths{v.allowed.power_ddbm},
          slice.citation);
      break;
    }
  }
}

}  // namespace orvane_node
