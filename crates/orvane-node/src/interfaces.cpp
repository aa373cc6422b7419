/*
 * Holds the state of the node's radio and network ports: configuration, byte counters and
 * duty-cycle ledgers. The constructor fills each slot of a fixed table, from the board's list
 * where it has an entry and from defaults beyond it. Queries by interface number go through
 * slot(), and a number without a slot gets a fallback answer instead of an error. Saving and
 * restoring the duty ledgers both walk the slots in use in the same order, which is what ties a
 * record to its interfaces.
 */
#include "orvane_node/interfaces.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_node {

namespace {

// Kinds for slots the board does not describe; the index is the slot number.
constexpr std::array<std::uint8_t, Interfaces::kMax> kSlotKinds = {2, 4, 4, 4};

}  // namespace

// ---- Interface ----

Interface::Interface(std::size_t index, std::uint8_t kind, const IfaceConfig& config)
    : index_(index), kind_(kind), config_(config), duty_(duty::DutyBands::for_kind(kind)) {}

// Saturating, so a full counter stays at its maximum instead of wrapping to zero.
void Interface::count_rx(std::uint64_t n) { rx_bytes_ = orvane_core::sat_add(rx_bytes_, n); }

void Interface::count_tx(std::uint64_t n) { tx_bytes_ = orvane_core::sat_add(tx_bytes_, n); }

// Sets the variant along with the settings, so the slot becomes a LoRa one whatever it was.
void Interface::set_lora(const orvane_tarvik_proto::LoRaConfig& cfg) {
  config_.variant = IfaceConfig::kLora;
  config_.lora = cfg;
}

// Copies at most kHostMax bytes of the host. The zero fill clears what a longer earlier host would
// leave behind: after 10 bytes, a host of 4 is followed by zeros.
void Interface::set_tcp_peer(std::uint16_t port, std::span<const std::uint8_t> host) {
  TcpConfig& tcp = config_.tcp;
  const std::size_t len = std::min(host.size(), TcpConfig::kHostMax);
  tcp.port = port;
  tcp.host.fill(0);
  std::copy_n(host.begin(), len, tcp.host.begin());
  tcp.host_len = static_cast<std::uint8_t>(len);
}

// Does nothing on an interface that is not DECT.
void Interface::set_greet(bool on) {
  if (config_.is_dect()) config_.dect.greet = on ? 1 : 0;
}

// Looks at the interface's own ledger alone; with enforcement off, the answer is false whatever
// the airtime.
bool Interface::own_budget_short(std::uint64_t now, std::uint32_t ms) const {
  const duty::DutyCycle& own = duty_.own_ledger();
  return own.enforce && own.would_exceed(now, ms);
}

// ---- Interfaces ----

Interfaces::Interfaces(std::span<const BoardIface> board) : count_(board.size()) {
  for (std::size_t i = 0; i < kMax; ++i) {
    if (i < board.size()) {
      slots_[i] = Interface(i, board[i].kind, board[i].config);
    } else {
      // Slot 0 defaults to LoRa, the others to no configuration.
      slots_[i] = Interface(i, kSlotKinds[i], IfaceConfig{i == 0 ? IfaceConfig::kLora : IfaceConfig::kNone});
    }
  }
}

// Covers the whole table, unused slots included.
std::array<std::uint8_t, Interfaces::kMax> Interfaces::kinds() const {
  std::array<std::uint8_t, kMax> out{};
  for (std::size_t i = 0; i < kMax; ++i) out[i] = slots_[i].kind();
  return out;
}

bool Interfaces::narrow(std::uint64_t iface) const {
  const Interface* f = slot(iface);
  return f != nullptr && f->narrow();
}

bool Interfaces::any_narrow() const {
  const auto used = in_use();
  return std::any_of(used.begin(), used.end(), [](const Interface& f) { return f.narrow(); });
}

// An unknown interface reports mode 1.
std::uint8_t Interfaces::mode(std::uint64_t iface) const {
  const Interface* f = slot(iface);
  return f != nullptr ? f->mode() : 1;
}

std::uint64_t Interfaces::duty_charges() const {
  std::uint64_t n = 0;
  for (const Interface& f : in_use()) n += f.duty_.charges();
  return n;
}

// The pointers borrow from the slots for this call. Their order must match restore_ledger.
duty::LedgerRecord Interfaces::ledger_record(std::uint64_t now) const {
  std::array<const duty::DutyBands*, kMax> bands{};
  const auto used = in_use();
  for (std::size_t i = 0; i < used.size(); ++i) bands[i] = &used[i].duty_;
  return duty::encode_ledger(std::span(bands).first(used.size()), now);
}

duty::LedgerRestore Interfaces::restore_ledger(std::span<const std::uint8_t> record, std::uint64_t now) {
  std::array<duty::DutyBands*, kMax> bands{};
  const auto used = in_use();
  for (std::size_t i = 0; i < used.size(); ++i) bands[i] = &used[i].duty_;
  return duty::restore_ledger(record, std::span(bands).first(used.size()), now);
}

// Values without a case of their own read as "full".
std::string_view mode_name(std::uint8_t mode) {
  switch (mode) {
    case kModePointToPoint: return "pointtopoint";
    case kModeAccessPoint: return "accesspoint";
    case kModeRoaming: return "roaming";
    case kModeBoundary: return "boundary";
    case kModeGateway: return "gateway";
    default: return "full";
  }
}

}  // namespace orvane_node
