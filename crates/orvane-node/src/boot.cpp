// Building the node in place and booting it from its store.

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"

namespace orvane_node {

using orvane_core::hex_prefix;
namespace tp = orvane_tarvik_proto;

namespace {

// Room to read a ratchet or ledger record that is longer than it may be,
// so that it is reported as unreadable rather than taken for absent.
constexpr std::size_t kDamagedRecordRoom = 1024;

std::string_view page_mode_access(bool is_public) { return is_public ? "public" : "private"; }

}  // namespace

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
      mailroom_(*platform_, *this, *this),
      pages_(*platform_, *this, *this),
      messaging_(*platform_, *this, *this) {}

Node::~Node() = default;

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
  void* memory = ::operator new(sizeof(Node));
  auto r = init_in(memory, std::move(platform), board);
  if (!r.ok()) {
    ::operator delete(memory);
    return r.error();
  }
  return std::unique_ptr<Node>(r.value());
}

bool Node::boot() {
  if (!boot_identity()) return false;
  boot_destinations();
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

  clock_.start(stored_epoch ? orvane_core::sat_add<std::uint64_t>(*stored_epoch, 60) : 0,
               platform_->now_ms());
  duty_gate_.start_ledger_saves(clock_.base_s());
  orvane_log::info("[clock] boot epoch={} ({})", clock_.base_s(),
                   stored_epoch ? "resumed +gap" : "first boot");

  settings_.boot_key_lists();
  mailroom_.boot_mailbox_rules();

  announces_.start_ticks(orvane_core::load_le32(identity_.hash().data() + 12) %
                         std::max<std::uint32_t>(settings().interval_ticks, 1));
  orvane_log::info("[qvs] transport id={} enabled={}", hex_prefix(identity_.hash()),
                   settings().transport_enabled);

  pages_.boot_routes();

  if (!persist_clock()) {
    persist_unavailable_ = true;
    orvane_log::info("[clock] persistence unavailable on this platform — free-running this boot only");
  }

  boot_ratchets();
  duty_gate_.boot_duty_ledger();
  return true;
}

bool Node::boot_identity() {
  std::array<std::uint8_t, orvane_id::Identity::kStoredLen> stored{};
  auto r = platform_->kv_load(KvKey{KvKind::Identity, 0}, stored);
  // A longer record still holds the identity in its first bytes; only one
  // that cannot be read at all must not be replaced.
  const bool longer = !r.ok() && r.error().kind == PlatformError::Kind::StoreLong;
  if (!r.ok() && !longer) return false;
  if (longer) {
    orvane_log::warn("[qvs] stored identity holds more than {} B — loaded from its first {}", stored.size(),
                     stored.size());
  } else if (!r.value() || *r.value() < stored.size()) {
    if (r.value()) {
      orvane_log::warn("[qvs] stored identity is {} B, short of {} — replaced by a new one", *r.value(),
                       stored.size());
    }
    if (!platform_->fill_random(stored).ok() ||
        !platform_->kv_save(KvKey{KvKind::Identity, 0}, stored).ok()) {
      orvane_core::secure_wipe(stored.data(), stored.size());
      return false;
    }
  }
  identity_.load(stored);
  orvane_core::secure_wipe(stored.data(), stored.size());
  orvane_log::info("[qvs] identity ready fp={}", hex_prefix(identity_.hash(), 8));
  return true;
}

void Node::boot_destinations() {
  const Hash16 index_path = path_hash("/page/index.tvn");
  const Hash16 get_path = path_hash("/get");
  orvane_log::info("[vesk] delivery dest={}", hex_prefix(identity_.destinations().delivery()));
  orvane_log::info("[page] velder node dest={} index-path={}", hex_prefix(identity_.destinations().velder()),
                   hex_prefix(index_path));
  orvane_log::info("[prop] propagation dest={} get-path={}",
                   hex_prefix(identity_.destinations().propagation()), hex_prefix(get_path));
  orvane_log::info("[pr] path-request dest={}", hex_prefix(identity_.destinations().path_request()));
}

void Node::boot_lora_config() {
  Interface& f = ifaces_.first();
  if (!f.config().is_lora()) return;
  std::array<std::uint8_t, tp::LoRaConfig::kStoredLen> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::LoRaConfig, 0}, rec));
  std::optional<tp::LoRaConfig> stored;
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
  duty_gate_.set_operator_duty(cfg.duty_permille != 0);
  // A refused channel keeps its zero budget whatever the operator stored.
  if (duty_gate_.operator_duty() && f.set_own_budget(cfg.duty_permille)) {
    orvane_log::info("[cfg] boot iface{} duty {}‰ of {} ms window (operator-set)", 0, cfg.duty_permille,
                     duty::kWindowMs);
  }
}

std::optional<std::uint64_t> Node::boot_node_config() {
  const std::optional<std::uint64_t> stored_epoch = settings_.boot_node_config();
  ifaces_.first().set_enforce(settings().duty_enforced);
  return stored_epoch;
}

void Node::boot_counter() {
  std::array<std::uint8_t, 4> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::BootCounter, 0}, rec));
  boot_number_ = 1;
  if (len && *len >= rec.size())
    boot_number_ = orvane_core::sat_add<std::uint32_t>(orvane_core::load_be32(rec.data()), 1);
  orvane_core::store_be32(rec.data(), boot_number_);
  if (!platform_->kv_save(KvKey{KvKind::BootCounter, 0}, rec).ok()) {
    orvane_log::warn("[boot] boot counter has no slot on this board — reporting {}", boot_number_);
  }
  orvane_log::info("[boot] #{} reset={} status_page={} ({})", boot_number_, "unknown",
                   status_page_mode_name(settings().status_page_mode),
                   page_mode_access(settings().status_page_public));
}

void Node::boot_ratchets() {
  std::array<std::uint8_t, kDamagedRecordRoom> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::Ratchets, 0}, rec));
  if (!len) return;
  const std::optional<std::uint64_t> saved =
      ratchets_.load(std::span<const std::uint8_t>(rec).first(std::min(*len, rec.size())));
  orvane_core::secure_wipe(rec.data(), rec.size());
  if (!saved) {
    orvane_log::warn("[qvs] stored ratchets unreadable ({} B) — starting without them", *len);
    return;
  }
  const std::uint64_t saved_s = *saved;
  // A rotation stored far ahead of this clock (a clock set back, or never
  // set) waits at most one rotation period.
  constexpr std::uint64_t kRotationS = 7200;
  const std::uint64_t due = orvane_core::sat_add(saved_s, kRotationS);
  const std::uint64_t now_s = unix_now();
  const std::uint64_t remaining = std::min(orvane_core::sat_sub(due, now_s), kRotationS);
  ratchets_.resume(orvane_core::sat_add(platform_->now_ms(), remaining * 1000));
  orvane_log::info("[qvs] {} ratchet(s) kept from the last boot; the next rotation is due in {} s",
                   ratchets_.count(), remaining);
}

}  // namespace orvane_node
