#pragma once

// The node's wall clock: epoch seconds taken at a node time, and the
// second of the last periodic save of the settings, which counts on it.

#include <cstddef>
#include <cstdint>

namespace orvane_node {

class WallClock {
 public:
  // The settings are saved (with the clock) this often.
  static constexpr std::uint64_t kPersistEveryS = 600;

  // At boot: epoch_s from now_ms on, not set by the host; the periodic
  // save counts from it.
  void start(std::uint64_t epoch_s, std::uint64_t now_ms);
  // The host sets the clock. One set back lowers the last save's second,
  // so the saves are not held off until the new clock caught up.
  void set(std::uint64_t epoch_s, std::uint64_t now_ms);

  std::uint64_t now_s(std::uint64_t now_ms) const;
  // The node time at which the clock reaches second s; now_ms once passed.
  std::uint64_t node_ms_at(std::uint64_t s, std::uint64_t now_ms) const;

  bool set_by_host() const { return set_by_host_; }
  std::uint64_t base_s() const { return base_s_; }
  std::uint64_t base_ms() const { return base_ms_; }
  std::uint64_t last_persist_s() const { return last_persist_s_; }

  // The second the periodic save falls due.
  std::uint64_t persist_due_s() const;
  // Whether the periodic save is due at epoch_s, noted as made when it is.
  // A clock set back counts from epoch_s.
  bool take_persist(std::uint64_t epoch_s);

 private:
  std::uint64_t base_s_ = 0;
  std::uint64_t base_ms_ = 0;
  bool set_by_host_ = false;
  std::uint64_t last_persist_s_ = 0;
};

// When the duty ledger is saved: within a minute of growing, and at once
// for the first growth after boot and the one that covers the boot's
// announce burst, so a node restarted again and again keeps its airtime.
class LedgerSaves {
 public:
  static constexpr std::uint64_t kSaveAfterS = 60;

  // At boot, with the clock's second.
  void start(std::uint64_t epoch_s) { last_save_s_ = epoch_s; }
  // Boot read a stored ledger holding airtime.
  void found_stored() { stored_ = true; }
  // The stored record is gone.
  void deleted() { stored_ = false; }
  // Whether the store may hold a ledger with airtime.
  bool stored() const { return stored_; }

  // The charges grew since the last save.
  bool grown(std::uint64_t charges) const { return charges != charges_saved_; }
  // A grown ledger is saved in this pass whatever the minute's rule says.
  bool at_once(bool boot_burst_out) const;
  // The second from which a grown ledger is saved by the minute's rule.
  std::uint64_t due_s() const;
  bool minute_passed(std::uint64_t epoch_s) const { return epoch_s - last_save_s_ >= kSaveAfterS; }
  // A clock set back counts from epoch_s.
  void clock_at(std::uint64_t epoch_s);

  // One save: tried at epoch_s; a record is needed when it holds airtime
  // or replaces a stored one.
  void trying(std::uint64_t epoch_s) { last_save_s_ = epoch_s; }
  bool needs_record(std::size_t entries) const { return entries > 0 || stored_; }
  // A failed save is tried again by the minute's rule, not every pass.
  void failed() { at_once_left_ = 0; }
  // The marker follows only a ledger that reached the store.
  void written(std::size_t entries) { stored_ = entries > 0; }
  // The save covered charges.
  void covered(std::uint64_t charges, bool boot_burst_out);

 private:
  bool stored_ = false;
  std::uint64_t last_save_s_ = 0;
  std::uint64_t charges_saved_ = 0;
  // Grown-ledger saves still made at once.
  std::uint8_t at_once_left_ = 2;
};

}  // namespace orvane_node
