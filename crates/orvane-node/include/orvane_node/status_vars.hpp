#pragma once

// The node's state as page variables: a snapshot taken once per render,
// and the same with a requester's form values on top.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_node/tables.hpp"
#include "orvane_tovan_template/template.hpp"

namespace orvane_node {

// Writes into the caller's buffer, stopping at its end.
class TextOut {
 public:
  explicit TextOut(std::span<std::uint8_t> out) : out_(out) {}
  void put(std::string_view text);
  void put_byte(std::uint8_t b);
  std::size_t size() const { return len_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t len_ = 0;
};

void put_u64(TextOut& o, std::uint64_t v);
// Two lowercase digits per byte.
void put_hex(TextOut& o, std::span<const std::uint8_t> bytes);
// 12 gives "1.2%".
void put_permille(TextOut& o, std::uint64_t p);
// "1d 01:00:00"; the day part only from one day on.
void put_uptime(TextOut& o, std::uint64_t seconds);
// Nothing for 0 mV; else "3.90 V 71% charging".
void put_battery(TextOut& o, std::uint16_t mv, std::uint8_t charge_state);
void put_fixed(TextOut& o, std::int64_t value, std::uint32_t divisor, std::uint32_t decimals);

// Interface names by kind, as the node's answers give them.
std::string_view iface_kind_name(std::uint8_t kind);
// Interface names by kind, as the host interface list names them.
std::string_view iface_list_kind_name(std::uint8_t kind);
std::string_view reset_reason_name(std::uint8_t reason);

class NodeVars : public orvane_tovan_template::Vars {
 public:
  static constexpr std::size_t kHeardRows = 12;
  static constexpr std::size_t kPathRows = 12;
  static constexpr std::size_t kLinkRows = 8;

  struct HeardRow {
    Hash16 identity{};
    std::int16_t rssi = 0;  // half dB
    std::int16_t snr = 0;   // quarter dB
    std::uint64_t age_s = 0;
  };
  struct PathRow {
    Hash16 dest{};
    Hash16 via{};
    std::uint8_t hops = 0;
    std::uint8_t iface = 0;
    std::uint64_t age_s = 0;
  };
  struct LinkRow {
    Hash16 id{};
    Hash16 identity{};
    bool identified = false;
    std::uint64_t age_s = 0;
  };

  std::optional<std::size_t> get(std::string_view name, std::span<std::uint8_t> out) const override;
  bool truthy(std::string_view name) const override;
  std::optional<std::size_t> rows(std::string_view table) const override;
  std::optional<std::size_t> row_get(std::string_view table, std::size_t row, std::string_view field,
                                     std::span<std::uint8_t> out) const override;

  // ---- the snapshot ----
  std::array<std::uint8_t, 32> name{};
  std::uint8_t name_len = 0;
  std::uint8_t board = 0;
  std::uint8_t status_mode = 0;  // 0 off, 1 safe, 2 full
  bool status_public = false;
  bool mgmt = false;
  bool pn = false;
  bool transport = false;
  bool duty_unenforced = false;
  bool clock_real = false;
  std::uint64_t time_s = 0;
  std::uint32_t boots = 0;
  std::uint8_t reset_reason = 0;
  std::uint64_t uptime_s = 0;
  std::uint16_t battery_mv = 0;
  std::uint8_t battery_state = 0;
  std::uint8_t iface_kind = 0;
  std::uint8_t iface_mode = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint16_t duty_used_permille = 0;
  std::uint16_t duty_budget_permille = 0;
  std::uint32_t duty_window_s = 0;
  std::uint64_t duty_overrun_ms = 0;
  std::uint64_t duty_overrun_events = 0;
  std::uint32_t announces_tx = 0;
  std::uint32_t announces_rx = 0;
  std::uint32_t announces_skipped = 0;
  std::uint64_t announce_interval_s = 0;
  std::uint32_t tx_deferred = 0;
  std::uint32_t tx_dropped = 0;
  std::uint64_t links = 0;
  std::uint64_t links_cap = 0;
  std::uint32_t links_accepted = 0;
  std::uint64_t paths = 0;
  std::uint64_t paths_cap = 0;
  std::uint64_t heard = 0;
  std::uint32_t path_requests = 0;
  std::uint32_t link_requests = 0;
  std::uint32_t requests_served = 0;
  std::uint32_t relayed_announces = 0;
  std::uint32_t forwarded_packets = 0;
  std::uint64_t mailbox = 0;
  std::uint64_t pages = 0;
  std::uint64_t store_used = 0;
  std::uint64_t store_cap = 0;
  std::uint64_t log_buffered = 0;
  std::uint64_t log_dropped = 0;
  Hash16 identity{};
  // orvane.node, vesk.delivery, veldergrid.node, vesk.propagation,
  // management, probe.
  std::array<Hash16, 6> dests{};
  // The requesting link.
  std::optional<Hash16> link_id;
  std::optional<Hash16> remote_identity;
  bool remote_allowed = false;

  std::array<HeardRow, kHeardRows> heard_rows{};
  std::uint8_t heard_count = 0;
  std::array<PathRow, kPathRows> path_rows{};
  std::uint8_t path_count = 0;
  std::array<LinkRow, kLinkRows> link_rows{};
  std::uint8_t link_count = 0;

  bool full() const { return status_mode == 2; }

 private:
  // Steps of get: the values only full mode shows, the values written as
  // text (false for any other name), and the plain numbers.
  void put_full_only(std::string_view name, TextOut& o) const;
  bool put_text(std::string_view name, TextOut& o) const;
  std::optional<std::uint64_t> number(std::string_view name) const;
};

// A snapshot and the msgpack form data a requester sent with the request.
class FormVars : public orvane_tovan_template::Vars {
 public:
  FormVars(const NodeVars& vars, std::span<const std::uint8_t> form) : vars_(vars), form_(form) {}

  std::optional<std::size_t> get(std::string_view name, std::span<std::uint8_t> out) const override;
  bool truthy(std::string_view name) const override;
  std::optional<std::size_t> rows(std::string_view table) const override { return vars_.rows(table); }
  std::optional<std::size_t> row_get(std::string_view table, std::size_t row, std::string_view field,
                                     std::span<std::uint8_t> out) const override {
    return vars_.row_get(table, row, field, out);
  }

 private:
  const NodeVars& vars_;
  std::span<const std::uint8_t> form_;
};

// The built-in status page template.
std::string_view status_page_template();

}  // namespace orvane_node
