#pragma once

// The node's interfaces: how many are in use, and for each its kind,
// whether it is active, its configuration, its duty ledgers, its byte
// counts and when its announce cap next opens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_core/sat.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_node/iface_config.hpp"
#include "orvane_node/radio_phy.hpp"

namespace orvane_node {

// LoRa and BLE links are narrow: the stricter defaults apply on them.
inline bool is_narrow(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(IfaceKind::LoraSubGhz) ||
         kind == static_cast<std::uint8_t>(IfaceKind::Lora24) ||
         kind == static_cast<std::uint8_t>(IfaceKind::Ble);
}

class Interfaces {
 public:
  static constexpr std::size_t kMax = 4;

  // Interfaces in use (the board may list more than there are slots).
  std::uint64_t count() const { return count_; }
  // The slots of the interfaces in use.
  std::size_t in_use() const { return count_ < kMax ? static_cast<std::size_t>(count_) : kMax; }
  void set_count(std::uint64_t n) { count_ = n; }

  std::uint8_t kind(std::size_t i) const { return kind_[i]; }
  const std::array<std::uint8_t, kMax>& kinds() const { return kind_; }
  void set_kind(std::size_t i, std::uint8_t kind) { kind_[i] = kind; }

  bool active(std::size_t i) const { return active_[i]; }
  void set_active(std::size_t i, bool on) { active_[i] = on; }

  IfaceConfig& config(std::size_t i) { return config_[i]; }
  const IfaceConfig& config(std::size_t i) const { return config_[i]; }

  duty::DutyBands& duty(std::size_t i) { return duty_[i]; }
  const duty::DutyBands& duty(std::size_t i) const { return duty_[i]; }
  // The ledgers of the interfaces in use, as the ledger record keeps them.
  std::span<duty::DutyBands> duty_in_use() { return {duty_.data(), in_use()}; }
  std::span<const duty::DutyBands> duty_in_use() const { return {duty_.data(), in_use()}; }
  // Fresh ledgers for every slot, by its kind.
  void reset_duty() {
    for (std::size_t i = 0; i < kMax; ++i) duty_[i] = duty::DutyBands::for_kind(kind_[i]);
  }

  std::uint64_t rx_bytes(std::size_t i) const { return rx_bytes_[i]; }
  std::uint64_t tx_bytes(std::size_t i) const { return tx_bytes_[i]; }
  void count_rx(std::size_t i, std::uint64_t n) { rx_bytes_[i] = orvane_core::sat_add(rx_bytes_[i], n); }
  void count_tx(std::size_t i, std::uint64_t n) { tx_bytes_[i] = orvane_core::sat_add(tx_bytes_[i], n); }

  // The node time before which the interface's announce cap holds
  // rebroadcasts back.
  std::uint64_t cap_open_at(std::size_t i) const { return cap_open_at_[i]; }
  void hold_cap_until(std::size_t i, std::uint64_t at) { cap_open_at_[i] = at; }

  // The radio behind an interface in use; only interface 0 has one.
  RadioPhy* radio(std::span<RadioPhy* const> radios, std::uint64_t iface = 0) const {
    return iface == 0 && count_ > 0 && !radios.empty() ? radios[0] : nullptr;
  }

 private:
  std::uint64_t count_ = 1;
  std::array<bool, kMax> active_{true, true, true, true};
  std::array<std::uint8_t, kMax> kind_{2, 4, 4, 4};
  std::array<IfaceConfig, kMax> config_{};
  std::array<duty::DutyBands, kMax> duty_{};
  std::array<std::uint64_t, kMax> rx_bytes_{};
  std::array<std::uint64_t, kMax> tx_bytes_{};
  std::array<std::uint64_t, kMax> cap_open_at_{};
};

}  // namespace orvane_node
