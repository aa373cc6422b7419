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

// The length of a loaded record, or none for an absent record or a store
// error, which boot treats alike.
std::optional<std::size_t> loaded_len(const KvLoad& r) {
  if (!r.ok() || !r.value().has_value()) return std::nullopt;
  return *r.value();
}

// Room to read a ratchet or ledger record that is longer than it may be,
// so that it is reported as unreadable rather than taken for absent.
constexpr std::size_t kDamagedRecordRoom = 1024;

std::string_view page_mode_access(bool is_public) { return is_public ? "public" : "private"; }

}  // namespace

Node::Node(std::unique_ptr<Platform> platform, std::span<const BoardIface> board)
    : platform_(std::move(platform)), transport_(*platform_, *this, *this), ifaces_(board) {}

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
  boot_name();
  boot_page();
  boot_lora_config();
  const std::optional<std::uint64_t> stored_epoch = boot_node_config();
  boot_plan_check();
  boot_counter();
  boot_duty_banner();
  boot_band_summary();
  boot_announce_interval(stored_epoch.has_value());
  orvane_log::info("[prop] enabled={} store={}B/{}B → propagation_node={}", settings_.propagation_enabled, 0,
                   0, false);

  clock_.start(stored_epoch ? orvane_core::sat_add<std::uint64_t>(*stored_epoch, 60) : 0,
               platform_->now_ms());
  ledger_saves_.start(clock_.base_s());
  orvane_log::info("[clock] boot epoch={} ({})", clock_.base_s(),
                   stored_epoch ? "resumed +gap" : "first boot");

  boot_key_lists();
  boot_mailbox_rules();

  schedule_.start_ticks(orvane_core::load_le32(identity_.hash().data() + 12) %
                        std::max<std::uint32_t>(settings_.interval_ticks, 1));
  orvane_log::info("[qvs] transport id={} enabled={}", hex_prefix(identity_.hash()),
                   settings_.transport_enabled);

  boot_routes();

  if (!persist_clock()) {
    persist_unavailable_ = true;
    orvane_log::info("[clock] persistence unavailable on this platform — free-running this boot only");
  }

  boot_ratchets();
  boot_duty_ledger();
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

void Node::boot_name() {
  std::array<std::uint8_t, 33> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::NodeName, 0}, rec));
  if (len && *len >= rec.size()) {
    const std::uint8_t n = rec[0];
    if (n <= kNodeNameMax && name_.set(std::span<const std::uint8_t>(rec.data() + 1, n))) {
      orvane_log::info("[cfg] boot node name set by operator ({} B)", n);
      return;
    }
    orvane_log::warn("[cfg] stored node name invalid — default");
  }
  name_.set_default();
}

void Node::boot_page() {
  std::array<std::uint8_t, 258> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::Page, 0}, rec));
  if (len && *len >= 2) {
    const std::size_t l = orvane_core::load_be16(rec.data());
    if (l >= 1 && l <= kPageMax && l + 2 <= *len &&
        page_.set(std::span<const std::uint8_t>(rec.data() + 2, l))) {
      orvane_log::info("[page] boot {}B (nvs)", l);
      return;
    }
    orvane_log::warn("[page] stored page invalid — default");
  }
  make_default_page();
  orvane_log::info("[page] boot {}B (default, carries the node name)", page_.bytes().size());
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
  operator_duty_ = cfg.duty_permille != 0;
  // A refused channel keeps its zero budget whatever the operator stored.
  if (operator_duty_ && f.set_own_budget(cfg.duty_permille)) {
    orvane_log::info("[cfg] boot iface{} duty {}‰ of {} ms window (operator-set)", 0, cfg.duty_permille,
                     duty::kWindowMs);
  }
}

std::optional<std::uint64_t> Node::boot_node_config() {
  std::array<std::uint8_t, kNodeConfigLen> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::NodeConfig, 0}, rec));
  std::optional<StoredNodeConfig> stored;
  if (len && *len >= rec.size()) {
    stored = decode_node_config(rec);
    if (!stored) orvane_log::warn("[cfg] stored node config invalid — defaults");
  }
  if (stored) {
    settings_ = stored->settings;
    orvane_log::info(
        "[cfg] boot node epoch={} transport={} propagation={} announce_ms={} status_page={} (nvs)",
        stored->epoch_s, settings_.transport_enabled, settings_.propagation_enabled,
        settings_.announce_interval_ms, settings_.status_page_mode);
  } else {
    settings_ = NodeSettings{};
    orvane_log::info("[cfg] boot node config absent — defaults (epoch unset, transport off)");
  }
  ifaces_.first().set_enforce(settings_.duty_enforced);
  if (!stored) return std::nullopt;
  return stored->epoch_s;
}

void Node::boot_plan_check() {
  const Interface& f = ifaces_.first();
  if (!f.config().is_lora()) return;
  const tp::LoRaConfig& cfg = f.config().lora;
  const tp::SrdVerdict v = f.duty().rule_for(cfg.frequency);
  if (v.is_refused()) {
    orvane_log::warn(
        "[cfg] boot iface{} {} Hz, {} dBm is not allowed: {} ({}). Nothing will be sent until it is moved.",
        0, cfg.frequency, cfg.tx_power, tp::reason_text(v.refused.reason), v.refused_slice_name());
  } else if (v.is_allowed() && !operator_duty_) {
    orvane_log::info("[cfg] boot iface{} duty {}‰ of 1 h (band {})", 0, v.allowed.duty_permille,
                     tp::band_plan()[v.allowed.slice].name);
  }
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
                   status_page_mode_name(settings_.status_page_mode),
                   page_mode_access(settings_.status_page_public));
}

void Node::boot_duty_banner() {
  if (settings_.duty_enforced) {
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

void Node::boot_band_summary() {
  const Interface& f = ifaces_.first();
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
      const tp::Slice& slice = tp::band_plan()[v.allowed.slice];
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

void Node::boot_announce_interval(bool from_store) {
  const bool stored = from_store && settings_.announce_interval_ms != 0;
  const std::uint32_t interval = stored ? settings_.announce_interval_ms : kDefaultAnnounceIntervalMs;
  settings_.interval_ticks = interval_ticks_for(interval);
  const std::uint64_t shown = std::uint64_t{settings_.interval_ticks} * kTickMs;
  orvane_log::info("[qvs] announce interval {} ms ({} ticks){}", orvane_core::sat_cast<std::uint32_t>(shown),
                   settings_.interval_ticks, stored ? "" : " (default)");
}

void Node::boot_key_lists() {
  // Absent, or whether the record held a valid list.
  auto load = [&](KvKind kind, IdentityList& into) -> std::optional<bool> {
    std::array<std::uint8_t, IdentityList::kStoredLen> rec{};
    const auto len = loaded_len(platform_->kv_load(KvKey{kind, 0}, rec));
    into.clear();
    if (!len || *len < rec.size()) return std::nullopt;
    auto stored = IdentityList::from_stored(rec);
    if (!stored) return false;
    into = *stored;
    return true;
  };

  const auto auth = load(KvKind::AuthKeys, auth_keys_);
  if (auth && *auth) {
    orvane_log::info("[auth] boot n={} keys (nvs)", auth_keys_.count());
  } else {
    if (auth) orvane_log::warn("[auth] stored auth blob invalid — starting empty");
    orvane_log::info("[auth] boot n={} keys (empty)", 0);
  }

  const auto mgmt = load(KvKind::MgmtAcl, mgmt_acl_);
  if (mgmt && *mgmt) {
    orvane_log::info("[mgmt] boot acl n={} keys (nvs)", mgmt_acl_.count());
  } else {
    if (mgmt) orvane_log::warn("[mgmt] stored acl blob invalid — starting empty (management closed)");
    orvane_log::info("[mgmt] boot acl empty — remote management refused until configured");
  }
}

void Node::boot_mailbox_rules() {
  std::array<std::uint8_t, MailboxRules::kMaxStoredLen> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::MailboxRules, 0}, rec));
  mailbox_rules_ = MailboxRules{};
  if (len) {
    const auto stored = MailboxRules::decode(std::span<const std::uint8_t>(rec.data(), *len));
    if (stored) {
      mailbox_rules_ = *stored;
    } else {
      orvane_log::warn("[vesk] stored mailbox rules invalid — the defaults instead");
    }
  }
  orvane_log::info("[vesk] mailbox ready ({} slots) greet={}", kMailSlots, settings_.greet);
}

void Node::boot_routes() {
  struct Route {
    std::string_view path;
    std::uint8_t access;
    std::uint8_t handler;
  };
  static constexpr Route kRoutes[] = {
      {"/page/index.tvn", 0, 0},  {"/get", 1, 2},   {"/status", 2, 3}, {"/path", 2, 4},
      {"/page/status.tvn", 3, 5}, {"/radio", 0, 6},
  };
  routes_ = {};
  for (const Route& r : kRoutes) routes_.add(path_hash(r.path), r.access, r.handler, 0);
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

void Node::boot_duty_ledger() {
  std::array<std::uint8_t, kDamagedRecordRoom> rec{};
  const auto len = loaded_len(platform_->kv_load(KvKey{KvKind::DutyLedger, 0}, rec));
  if (!len) return;
  const duty::LedgerRestore r =
      ifaces_.restore_ledger(std::span<const std::uint8_t>(rec.data(), *len), platform_->now_ms());
  if (r.readable && r.entries > 0) ledger_saves_.found_stored();
}

}  // namespace orvane_node
