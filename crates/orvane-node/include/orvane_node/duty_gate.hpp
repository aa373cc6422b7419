#pragma once

// The duty ledgers' upkeep and the gate every frame of the node passes: the
// deferral slots, the ledger's saves, and the host's suspension of the gate.
// The ledgers themselves live in the interfaces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "orvane_node/host_request.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tx_gate.hpp"
#include "orvane_node/wall_clock.hpp"

namespace orvane_node {

class NeighbourTable;
class Platform;

// What the gate asks of the rest of the node.
class DutyGatePort {
 public:
  // Neighbours stretch a deferred announce's retry window.
  virtual const NeighbourTable& neighbours() const = 0;
  virtual bool boot_burst_out() const = 0;
  virtual void remember_own_link_packet(std::span<const std::uint8_t> packet) = 0;
  // Enforcement on or off reaches the interfaces and the settings record;
  // false when the record was not stored.
  virtual bool set_duty_enforced(bool on) = 0;

 protected:
  ~DutyGatePort() = default;
};

class DutyGate final : private NodePart<DutyGatePort>, private OwnFrames {
 public:
  DutyGate(Platform& platform, NodeServices& services, DutyGatePort& port, Interfaces& ifaces)
      : NodePart(platform, services, port), ifaces_(ifaces) {}

  // ---- the gate ----

  bool tx_gated_from(Radios radios, std::uint64_t iface, FrameKind kind, std::span<const std::uint8_t> packet,
                     bool from_host);
  // The gate over interface iface's own-channel ledger.
  TxGate gate_for(std::uint64_t iface, std::uint32_t window_cap, std::uint16_t neighbours);
  // The host adds the two deferral slots after boot.
  void attach_deferral();
  // None until the host attaches the pair.
  const DeferralPair* deferral() const { return deferral_.get(); }
  // A frame parked for a later pass is owed.
  bool deferred_owed() const;
  // Frees deferral slot i; its frame is not sent.
  void release_deferred(std::size_t i) { deferral_->release(i); }
  // The longest random delay before a rebroadcast or a deferred announce.
  std::uint32_t window_cap_ms() const { return window_cap_ms_; }
  void set_window_cap_ms(std::uint32_t ms) { window_cap_ms_ = ms; }
  // Frames deferred, dropped and given up by the gate and its retries.
  const TxCounters& tx_counters() const { return tx_counters_; }

  // ---- the ledgers' saves ----

  // At boot, with the clock's second.
  void start_ledger_saves(std::uint64_t epoch_s) { ledger_saves_.start(epoch_s); }
  const LedgerSaves& ledger_saves() const { return ledger_saves_; }
  // The charges of the ledgers of the interfaces in use.
  std::uint64_t duty_charges() const;
  // The duty ledger's record, when it holds airtime or replaces a stored
  // one; false only when a record was due and could not be saved.
  bool save_duty_ledger();
  // A grown ledger is saved in this pass whatever the minute's rule says.
  bool ledger_save_at_once() const;
  // The periodic save's clock, before the settings record is saved.
  void clock_at(std::uint64_t epoch_s) { ledger_saves_.clock_at(epoch_s); }
  // The ledger's own save when the settings record was not due.
  void save_ledger_when_due(std::uint64_t epoch_s);

  // ---- the host's duty commands ----

  // A host command of the duty gate; it answers the host itself.
  void host_command(const HostRequest& r);
  // Enforcement was set on or off: a suspension ends.
  void end_duty_suspension() { duty_suspended_ = false; }
  // The host lifted the duty gate until the next boot.
  bool duty_suspended() const { return duty_suspended_; }

  // ---- boot and the pass ----

  // Whether interface 0's stored settings carry an operator duty figure.
  void set_operator_duty(bool on) { operator_duty_ = on; }
  bool operator_duty() const { return operator_duty_; }
  void boot_plan_check();
  void boot_duty_banner();
  void boot_band_summary();
  void boot_duty_ledger();
  void pass_airtime(RadioPhy& radio);
  void pass_deferred(Radios radios);

 private:
  // The gate tells of each own frame it sends.
  void sending(std::span<const std::uint8_t> packet) override;

  void cmd_duty_gate(const HostRequest& r);
  void cmd_duty_stats(const HostRequest& r);
  void cmd_duty_budget_centi(const HostRequest& r);
  void reply_gate_state(std::uint8_t cmd);
  // Until the next boot or the next change of enforcement; nothing is stored.
  void suspend_duty_enforcement();
  // Forgets the airtime of every ledger; answers the ms forgotten.
  std::uint64_t clear_duty_ledger();
  // False when the interface or the figure does not allow it.
  bool set_duty_budget_permille(std::uint64_t iface, std::uint16_t permille);

  Interfaces& ifaces_;
  std::uint32_t window_cap_ms_ = 10'000;
  std::unique_ptr<DeferralPair> deferral_;
  LedgerSaves ledger_saves_;
  TxCounters tx_counters_{};
  bool duty_suspended_ = false;
  bool operator_duty_ = false;
};

}  // namespace orvane_node
