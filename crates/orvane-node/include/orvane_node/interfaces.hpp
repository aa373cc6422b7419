#pragma once

// The node's interfaces: how many are in use, and for each its kind,
// whether it is active, its configuration, its duty ledgers, its byte
// counts and when its announce cap next opens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/duty.hpp"
#include "orvane_node/iface_config.hpp"
#include "orvane_node/radio_phy.hpp"

namespace orvane_node {

// The radios lent to one pass; only radio 0 is used in this build.
using Radios = std::span<RadioPhy* const>;

// LoRa and BLE links are narrow: the stricter defaults apply on them.
inline bool is_narrow(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(IfaceKind::LoraSubGhz) ||
         kind == static_cast<std::uint8_t>(IfaceKind::Lora24) ||
         kind == static_cast<std::uint8_t>(IfaceKind::Ble);
}

// One interface a board offers: its kind and the settings it starts with.
struct BoardIface {
  std::uint8_t kind = 0;
  IfaceConfig config{};
};

// The board of this build: one LoRa sub-GHz radio on the default settings.
inline constexpr std::array<BoardIface, 1> kBoardIfaces = {
    BoardIface{static_cast<std::uint8_t>(IfaceKind::LoraSubGhz), IfaceConfig{IfaceConfig::kLora}}};

class Interfaces;

// One interface's own state. Only the node changes it.
class Interface {
 public:
  Interface() = default;
  Interface(std::size_t index, std::uint8_t kind, const IfaceConfig& config);

  std::size_t index() const { return index_; }
  std::uint8_t kind() const { return kind_; }
  bool narrow() const { return is_narrow(kind_); }
  // The last activity its radio reported (active at boot).
  bool active() const { return active_; }
  const IfaceConfig& config() const { return config_; }
  std::uint8_t mode() const { return config_.mode(); }
  const duty::DutyBands& duty() const { return duty_; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }
  std::uint64_t tx_bytes() const { return tx_bytes_; }
  // The node time before which the announce cap holds rebroadcasts back.
  std::uint64_t cap_open_at() const { return cap_open_at_; }

  void set_active(bool on) { active_ = on; }
  void count_rx(std::uint64_t n);
  void count_tx(std::uint64_t n);
  void hold_cap_until(std::uint64_t at) { cap_open_at_ = at; }

  // ---- settings ----

  // The record becomes a LoRa record holding cfg; the ledgers are not moved.
  void set_lora(const orvane_tarvik_proto::LoRaConfig& cfg);
  void set_dect(const DectConfig& cfg) { config_.dect = cfg; }
  void set_ble(const BleConfig& cfg) { config_.ble = cfg; }
  // host holds at most TcpConfig::kHostMax bytes.
  void set_tcp_peer(std::uint16_t port, std::span<const std::uint8_t> host);
  void set_mode(std::uint8_t m) { config_.set_mode(m); }
  // The copy of the greet flag a DECT record carries; other records have none.
  void set_greet(bool on);

  // ---- duty ledgers ----

  // Moves the ledgers to a LoRa record's channel and power.
  void retune(const orvane_tarvik_proto::LoRaConfig& cfg) { duty_.retune(cfg); }
  void retune_to_carrier(std::uint32_t channel_hz, std::uint32_t bandwidth_hz, std::int16_t power_ddbm) {
    duty_.retune_to_carrier(channel_hz, bandwidth_hz, power_ddbm);
  }
  std::optional<std::uint8_t> set_own_budget(std::uint16_t permille) {
    return duty_.set_own_budget(permille);
  }
  void set_enforce(bool on) { duty_.set_enforce(on); }
  bool set_polite_caps(const std::optional<PoliteCaps>& caps) { return duty_.set_polite_caps(caps); }
  // Airtime the radio spent on its own on freq.
  void charge_airtime(std::uint32_t freq, std::uint64_t now, std::uint32_t ms) {
    duty_.ledger_for(freq).charge(now, ms);
  }
  // Empties every ledger's window; answers the airtime they held.
  std::uint64_t forget_airtime(std::uint64_t now) { return duty_.forget(now); }
  // Whether the own channel's ledger holds a transmission of ms back.
  bool own_budget_short(std::uint64_t now, std::uint32_t ms) const;
  // A transmission the gate let through, on the own channel's ledger.
  void spend_own(std::uint64_t now, std::uint32_t ms) { duty_.own_ledger().try_spend(now, ms); }

 private:
  friend class Interfaces;

  std::size_t index_ = 0;
  std::uint8_t kind_ = 0;
  bool active_ = true;
  IfaceConfig config_{};
  duty::DutyBands duty_{};
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t tx_bytes_ = 0;
  std::uint64_t cap_open_at_ = 0;
};

// The table of interfaces. An index is checked here only: find() for an
// interface in use, slot() for any slot of the table, listed() for one the
// board names.
class Interfaces {
 public:
  static constexpr std::size_t kMax = 4;

  // The board's interfaces take the first slots; the rest keep this
  // build's (kinds 2, 4, 4, 4; a LoRa record in slot 0 only).
  explicit Interfaces(std::span<const BoardIface> board = kBoardIfaces);

  // Interfaces in use (the board may list more than there are slots).
  std::uint64_t count() const { return count_; }
  // Whether the board lists the interface, with a slot or without.
  bool listed(std::uint64_t iface) const { return iface < count_; }
  // The slots of the interfaces in use.
  std::span<Interface> in_use() { return {slots_.data(), in_use_count()}; }
  std::span<const Interface> in_use() const { return {slots_.data(), in_use_count()}; }

  // The interface when it is in use; none otherwise.
  Interface* find(std::uint64_t iface) { return iface < in_use_count() ? &slots_[iface] : nullptr; }
  const Interface* find(std::uint64_t iface) const {
    return iface < in_use_count() ? &slots_[iface] : nullptr;
  }
  // The table's slot, in use or not; none past the table.
  Interface* slot(std::uint64_t iface) { return iface < kMax ? &slots_[iface] : nullptr; }
  const Interface* slot(std::uint64_t iface) const { return iface < kMax ? &slots_[iface] : nullptr; }
  // Slot 0, the one the radio of a pass stands behind.
  Interface& first() { return slots_[0]; }
  const Interface& first() const { return slots_[0]; }

  std::array<std::uint8_t, kMax> kinds() const;
  bool narrow(std::uint64_t iface) const;
  // Whether some interface in use is narrow.
  bool any_narrow() const;
  // The mode of a slot; indexes past the table read as full.
  std::uint8_t mode(std::uint64_t iface) const;

  // Transmissions charged to the ledgers of the interfaces in use.
  std::uint64_t duty_charges() const;
  // The ledger record of the interfaces in use.
  duty::LedgerRecord ledger_record(std::uint64_t now) const;
  // Puts a stored ledger record's airtime back into the interfaces in use.
  duty::LedgerRestore restore_ledger(std::span<const std::uint8_t> record, std::uint64_t now);

  // The radio behind an interface in use; only interface 0 has one.
  RadioPhy* radio(Radios radios, std::uint64_t iface = 0) const {
    return iface == 0 && find(iface) != nullptr && !radios.empty() ? radios[0] : nullptr;
  }

 private:
  std::size_t in_use_count() const { return count_ < kMax ? static_cast<std::size_t>(count_) : kMax; }

  std::uint64_t count_ = 0;
  std::array<Interface, kMax> slots_{};
};

}  // namespace orvane_node
