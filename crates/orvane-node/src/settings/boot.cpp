// Boot's steps of the settings and lists: the node name, the settings
// record, the announce interval it holds, and the identity lists.

#include <array>

#include "orvane_log/log.hpp"
#include "orvane_node/settings.hpp"

namespace orvane_node {

// Reads a fixed-size record: a length byte, then room for up to 32 name bytes. The default name is
// used when the record is absent or short, when its length byte is too large, or when name_
// refuses the text.
void Settings::boot_name() {
  std::array<std::uint8_t, 33> rec{};
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::NodeName, 0}, rec));
  if (len && *len >= rec.size()) {
    const std::uint8_t n = rec[0];
    // The length byte comes from the store and could be as high as 255, so it is checked before
    // the span is built. Swapping the two tests would let the span run past the end of rec.
    if (n <= kNodeNameMax && name_.set(std::span<const std::uint8_t>(rec.data() + 1, n))) {
      orvane_log::info("[cfg] boot node name set by operator ({} B)", n);
      return;
    }
    orvane_log::warn("[cfg] stored node name invalid — default");
  }
  name_.set_default();
}

// Replaces settings_ as a whole and returns the stored epoch, or nullopt when there was no usable
// record. An epoch of 0 in a valid record is still returned as a value.
std::optional<std::uint64_t> Settings::boot_node_config() {
  std::array<std::uint8_t, kNodeConfigLen> rec{};
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::NodeConfig, 0}, rec));
  std::optional<StoredNodeConfig> stored;
  if (len && *len >= rec.size()) {
    stored = decode_node_config(rec);
    if (!stored) orvane_log::warn("[cfg] stored node config invalid — defaults");
  }
  if (stored) {
    // The record holds no tick count, so this assignment also discards any earlier interval_ticks.
    // boot_announce_interval has to run afterwards to derive it again.
    settings_ = stored->settings;
    orvane_log::info(
        "[cfg] boot node epoch={} transport={} propagation={} announce_ms={} status_page={} (nvs)",
        stored->epoch_s, settings_.transport_enabled, settings_.propagation_enabled,
        settings_.announce_interval_ms, settings_.status_page_mode);
  } else {
    settings_ = NodeSettings{};
    orvane_log::info("[cfg] boot node config absent — defaults (epoch unset, transport off)");
  }
  if (!stored) return std::nullopt;
  return stored->epoch_s;
}

// Derives interval_ticks from the milliseconds in settings_, so it must follow boot_node_config.
// Nothing is written back: a stored 0 stays 0 in settings_ and means the default interval.
void Settings::boot_announce_interval(bool from_store) {
  const bool stored = from_store && settings_.announce_interval_ms != 0;
  const std::uint32_t interval = stored ? settings_.announce_interval_ms : kDefaultAnnounceIntervalMs;
  settings_.interval_ticks = interval_ticks_for(interval);
  orvane_log::info("[qvs] announce interval {} ms ({} ticks){}", interval_ms_of(settings_.interval_ticks),
                   settings_.interval_ticks, stored ? "" : " (default)");
}

void Settings::boot_key_lists() {
  // Absent, or whether the record held a valid list.
  auto load = [&](KvKind kind, IdentityList& into) -> std::optional<bool> {
    std::array<std::uint8_t, IdentityList::kStoredLen> rec{};
    const auto len = loaded_len(platform_.kv_load(KvKey{kind, 0}, rec));
    // Clearing before the checks leaves the list empty on both failure paths, so entries from an
    // earlier load cannot survive a missing or invalid record.
    into.clear();
    if (!len || *len < rec.size()) return std::nullopt;
    auto stored = IdentityList::from_stored(rec);
    if (!stored) return false;
    into = *stored;
    return true;
  };

  const auto auth = load(KvKind::AuthKeys, auth_keys_);
  // The outer optional tells an absent record from a present one, and the inner bool tells a valid
  // list from an invalid one. Only the invalid case earns the warning below.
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

}  // namespace orvane_node
