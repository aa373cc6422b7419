// Building the node in place and booting it from its store.

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"

namespace orvane_node {

using orvane_core::hex_prefix;
namespace tp = orvane_tarvik_proto;

namespace {

std::string_view page_mode_access(bool is_public) { return is_public ? "public" : "private"; }

}  // namespace

// Each part receives the platform and this node while the node is still being built, so the part
// constructors must not call into parts that do not exist yet. Members are built in declaration
// order, so platform_ and ifaces_ have to be declared before the parts that use them.
Node::Node(std::unique_ptr<Platform> platform, std::span<const BoardIface> board)
    : platform_(std::move(platform)),
      transport_(*platform_, *this, *this),
      announces_(*platform_, *this, *this),
      links_(*platform_, *this, *this),
      neighbourhood_(*platform_, *this, *this),
      transfer_desk_(*platform_, *this, *this),
      ifaces_(board),
      duty_gate_(*platform_, *this, *this, ifaces_),
      settings_(*platform_, *this, *this),
      keyring_(*platform_, *this, *this),
      mailroom_(*platform_, *this, *this),
      pages_(*platform_, *this, *this),
      messaging_(*platform_, *this, *this) {}

Node::~Node() = default;

// Builds the node in memory the caller provides, which must be large enough and aligned for Node.
// On failure the node is already destroyed and the memory stays with the caller; on success the
// caller must also see to its destruction.
orvane_core::Result<Node*, NodeError> Node::init_in(void* memory, std::unique_ptr<Platform> platform,
                                                    std::span<const BoardIface> board) {
  Node* node = new (memory) Node(std::move(platform), board);
  if (!node->boot()) {
    node->~Node();
    return NodeError::Identity;
  }
  return node;
}

orvane_core::Result<std::unique_ptr<Node>, NodeError> Node::create(std::unique_ptr<Platform> platform,
                                                                   std::span<const BoardIface> board) {
  // Storage comes from the global operator new, so the unique_ptr returned can release the node
  // with an ordinary delete.
  void* memory = ::operator new(sizeof(Node));
  auto r = init_in(memory, std::move(platform), board);
  // init_in has already run the destructor, so only the raw storage is freed here.
  if (!r.ok()) {
    ::operator delete(memory);
    return r.error();
  }
  return std::unique_ptr<Node>(r.value());
}

// Only a missing identity stops the boot; other failures fall back or are logged. The order
// matters: the identity hash and the loaded settings feed the tick phase, and the stored epoch
// feeds the clock, which must run before the ledger saves start and before the clock is persisted.
bool Node::boot() {
  if (!keyring_.boot_identity()) return false;
  keyring_.boot_destinations();
  settings_.boot_name();
  pages_.boot_page();
  boot_lora_config();
  const std::optional<std::uint64_t> stored_epoch = boot_node_config();
  duty_gate_.boot_plan_check();
  boot_counter();
  duty_gate_.boot_duty_banner();
  duty_gate_.boot_band_summary();
  settings_.boot_announce_interval(stored_epoch.has_value());
  orvane_log::info("[prop] enabled={} store={}B/{}B → propagation_node={}", settings().propagation_enabled, 0,
                   0, false);

  // The stored second is older than the present one, so 60 s are added for the gap: 1000000
  // resumes at 1000060. With nothing stored the clock starts at 0.
  clock_.start(stored_epoch ? orvane_core::sat_add<std::uint64_t>(*stored_epoch, 60) : 0,
               platform_->now_ms());
  duty_gate_.start_ledger_saves(clock_.base_s());
  orvane_log::info("[clock] boot epoch={} ({})", clock_.base_s(),
                   stored_epoch ? "resumed +gap" : "first boot");

  settings_.boot_key_lists();
  mailroom_.boot_mailbox_rules();

  // The phase comes from the identity hash, so nodes started together need not announce on the
  // same tick. With an interval of 100 ticks, a hash value of 1234 starts the counter at 34. The
  // interval is raised to at least 1 to keep the remainder defined.
  announces_.start_ticks(orvane_core::load_le32(keyring_.identity().hash().data() + 12) %
                         std::max<std::uint32_t>(settings().interval_ticks, 1));
  orvane_log::info("[qvs] transport id={} enabled={}", hex_prefix(keyring_.identity().hash()),
                   settings().transport_enabled);

  pages_.boot_routes();

  // This first save also tests the store: a failure marks persistence as unavailable, and the boot
  // goes on.
  if (!persist_clock()) {
    persist_unavailable_ = true;
    orvane_log::info("[clock] persistence unavailable on this platform — free-running this boot only");
  }

  keyring_.boot_ratchets();
  duty_gate_.boot_duty_ledger();
  return true;
}

void Node::boot_lora_config() {
  Interface& f = ifaces_.first();
  if (!f.config().is_lora()) return;
  std::array<std::uint8_t, tp::LoRaConfig::kStoredLen> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::LoRaConfig, 0}, rec));
  std::optional<tp::LoRaConfig> stored;
  // A missing or short record falls back to the board's configuration silently; one of full length
  // that does not decode or validate does so with a warning.
  if (len && *len >= rec.size()) {
    stored = tp::LoRaConfig::decode(rec);
    if (stored && !stored->validate()) stored.reset();
    if (!stored) orvane_log::warn("[cfg] iface{} stored lora config invalid — defaults", 0);
  }
  const tp::LoRaConfig cfg = stored.value_or(f.config().lora);
  orvane_log::info("[cfg] boot iface{} lora freq={} bw={} sf={} cr={} pow={} ({})", 0, cfg.frequency,
                   cfg.bandwidth, cfg.spreading_factor, cfg.coding_rate, cfg.tx_power,
                   stored ? "nvs" : "default");

  f.set_lora(cfg);
  f.retune(cfg);
  // A stored duty of 0 means the operator set none, and the interface then keeps its own budget.
  duty_gate_.set_operator_duty(cfg.duty_permille != 0);
  // A refused channel keeps its zero budget whatever the operator stored.
  if (duty_gate_.operator_duty() && f.set_own_budget(cfg.duty_permille)) {
    orvane_log::info("[cfg] boot iface{} duty {}‰ of {} ms window (operator-set)", 0, cfg.duty_permille,
                     duty::kWindowMs);
  }
}

std::optional<std::uint64_t> Node::boot_node_config() {
  const std::optional<std::uint64_t> stored_epoch = settings_.boot_node_config();
  // Enforcement can only be applied once the settings are loaded, so this follows
  // settings_.boot_node_config.
  ifaces_.first().set_enforce(settings().duty_enforced);
  return stored_epoch;
}

void Node::boot_counter() {
  std::array<std::uint8_t, 4> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::BootCounter, 0}, rec));
  // A missing or short record makes this boot number 1; a stored 41 makes it 42. The count stays
  // at its maximum instead of wrapping.
  boot_number_ = 1;
  if (len && *len >= rec.size())
    boot_number_ = orvane_core::sat_add<std::uint32_t>(orvane_core::load_be32(rec.data()), 1);
  orvane_core::store_be32(rec.data(), boot_number_);
  // If the save fails, this boot still uses the new number, but the next one starts again from the
  // old record.
  if (!platform_->kv_save(KvKey{KvKind::BootCounter, 0}, rec).ok()) {
    orvane_log::warn("[boot] boot counter has no slot on this board — reporting {}", boot_number_);
  }
  orvane_log::info("[boot] #{} reset={} status_page={} ({})", boot_number_, "unknown",
                   status_page_mode_name(settings().status_page_mode),
                   page_mode_access(settings().status_page_public));
}

}  // namespace orvane_node
