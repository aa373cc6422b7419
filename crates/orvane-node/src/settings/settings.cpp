// The setters of the node settings and the node name. Every setter but the
// greet flag writes the settings record before it answers.

#include <array>
#include <cstring>
#include <string_view>

#include "orvane_core/hex.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/settings.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

std::string_view persisted_suffix(bool persisted) { return persisted ? " (persisted)" : " (NOT persisted)"; }

}  // namespace

// Writes the whole settings record together with the current time, so each saved setting also
// refreshes the stored epoch. Callers must change settings_ first, since the record is built from
// it here.
bool Settings::persist_clock() {
  const auto rec = encode_node_config(settings_, services_.unix_now());
  return platform_.kv_save(KvKey{KvKind::NodeConfig, 0}, rec).ok();
}

// The new flag stays in force in memory even when the save fails; false only tells the caller that
// it was not stored. The interval and status page setters instead restore the old value.
bool Settings::set_transport_enabled(bool on) {
  settings_.transport_enabled = on;
  orvane_log::info("[qvs] transport enabled={}", on);
  const bool persisted = persist_clock();
  if (!persisted) orvane_log::warn("[qvs] transport flag set but not persisted");
  return persisted;
}

bool Settings::set_propagation_enabled(bool on) {
  settings_.propagation_enabled = on;
  // This build carries no message store, so it never becomes a propagation node.
  orvane_log::info("[prop] enabled={} (propagation_node={})", on, false);
  const bool persisted = persist_clock();
  if (!persisted) orvane_log::warn("[prop] propagation flag set but not persisted");
  return persisted;
}

// Only the first byte carries state, the enabled flag. The other four are fixed at zero and keep
// the reply at five bytes.
std::array<std::uint8_t, 5> Settings::prop_status_reply() const {
  return {static_cast<std::uint8_t>(settings_.propagation_enabled ? 1 : 0), 0, 0, 0, 0};
}

// Updates the milliseconds and the ticks as a pair, and undoes both if the save fails, so they
// never describe different intervals after a refusal.
bool Settings::set_announce_interval_ms(std::uint32_t ms) {
  const std::uint32_t old_ms = settings_.announce_interval_ms;
  const std::uint32_t old_ticks = settings_.interval_ticks;
  settings_.announce_interval_ms = ms;
  // The setting keeps the 0 while the ticks come from the default, so the record goes on meaning
  // "default" at the next boot instead of freezing today's number.
  settings_.interval_ticks = interval_ticks_for(ms == 0 ? kDefaultAnnounceIntervalMs : ms);
  // The port hears of the change only after a successful save, so a revert has nothing to undo
  // outside settings_.
  if (!persist_clock()) {
    settings_.announce_interval_ms = old_ms;
    settings_.interval_ticks = old_ticks;
    orvane_log::warn("[qvs] announce interval save failed — reverted");
    return false;
  }
  // The counter keeps its place within the new interval rather than
  // waiting out the remainder of a longer one.
  if (settings_.interval_ticks != old_ticks) {
    port_.announce_interval_changed(settings_.interval_ticks);
  }
  orvane_log::info("[qvs] announce interval set: {} ms ({} ticks){}",
                   interval_ms_of(settings_.interval_ticks), settings_.interval_ticks,
                   ms == 0 ? " (default)" : "");
  return true;
}

bool Settings::set_probe_enabled(bool on) {
  // Repeating the current value returns early, which spares a store write and a needless burst of
  // announces.
  if (settings_.probe_enabled == on) return true;
  settings_.probe_enabled = on;
  const bool persisted = persist_clock();
  if (on) {
    // The flag is already set when the announces are queued. They go out even if the save failed,
    // because the probe setting is in force in memory either way.
    const std::uint8_t queued = port_.announce_now();
    orvane_log::info("[probe] responding on {}{} ({} announces queued)",
                     orvane_core::hex_prefix(port_.destinations().probe()), persisted_suffix(persisted),
                     queued);
  } else {
    orvane_log::info("[probe] off{}", persisted_suffix(persisted));
  }
  return persisted;
}

// Unlike the probe setter, this one has no early return: setting the same value again writes the
// record, and setting it on queues another burst.
bool Settings::set_page_node_enabled(bool on) {
  settings_.page_node_enabled = on;
  const bool persisted = persist_clock();
  // Queuing the burst logs it.
  const std::uint8_t queued = on ? port_.announce_now() : 0;
  orvane_log::info("[page] Velder node {}{} ({} announces queued)", on ? "on" : "off",
                   persisted ? " (persisted)" : " (NOT persisted)", queued);
  return persisted;
}

orvane_core::Status<std::uint8_t> Settings::set_status_page(std::uint8_t mode,
                                                            std::optional<std::uint8_t> access) {
  // Both arguments are checked before anything changes, so a bad access value cannot leave a new
  // mode behind.
  if (mode > 2 || (access && *access > 1)) return tp::REFUSE_BAD_VALUE;
  // Both old values are kept, even when access is not given, so one restore path serves both forms
  // of the call.
  const std::uint8_t old_mode = settings_.status_page_mode;
  const bool old_public = settings_.status_page_public;
  settings_.status_page_mode = mode;
  if (access) settings_.status_page_public = *access == 1;
  if (!persist_clock()) {
    settings_.status_page_mode = old_mode;
    settings_.status_page_public = old_public;
    orvane_log::warn("[status] page mode save failed — unchanged");
    return tp::REFUSE_STORE_FAILED;
  }
  orvane_log::info("[status] page mode {} ({}, {})", mode, status_page_mode_name(mode),
                   settings_.status_page_public ? "public" : "private");
  return {};
}

std::array<std::uint8_t, 2> Settings::status_page_reply() const {
  return {settings_.status_page_mode, static_cast<std::uint8_t>(settings_.status_page_public ? 1 : 0)};
}

// Turns every BLE interface in use on or off and keeps the per-interface flags in line with the
// single saved setting. A failed save is only logged; the setting holds in memory.
void Settings::set_ble_enabled(Radios radios, bool on) {
  settings_.ble_enabled = on;
  const auto ble = static_cast<std::uint8_t>(IfaceKind::Ble);
  for (const Interface& f : port_.ifaces().in_use()) {
    if (f.kind() != ble) continue;
    const std::size_t i = f.index();
    // The flag is set before the radio is looked up, so it changes even where radio_of yields no
    // radio. The index i is shared by the flag array and the radio lookup.
    settings_.iface_enabled[i] = on ? 1 : 0;
    // The radio is told on a best-effort basis; the setting is what counts.
    if (RadioPhy* radio = port_.radio_of(radios, i)) {
      (void)radio->set_param(RadioParam::u8(ParamId::BleEnabled, on ? 1 : 0));
    }
  }
  if (persist_clock()) {
    orvane_log::info("[cfg] ble {} (persisted)", on ? "on" : "off");
  } else {
    orvane_log::warn("[cfg] ble {} — could not persist", on ? "on" : "off");
  }
}

// Changes memory first and returns only whether the save worked. A false result does not mean the
// old value is back. The same holds for set_frame_gap.
bool Settings::set_duty_enforced(bool on) {
  settings_.duty_enforced = on;
  return persist_clock();
}

bool Settings::set_frame_gap(bool on) {
  settings_.frame_gap = on;
  return persist_clock();
}

// Checks, then saves, then changes the name in memory, so a failure at either earlier step leaves
// the current name alone.
orvane_core::Status<std::uint8_t> Settings::set_node_name(std::span<const std::uint8_t> name) {
  switch (NodeName::fault_of(name)) {
    case NodeName::Fault::Length: return tp::REFUSE_BAD_LENGTH;
    case NodeName::Fault::Text: return tp::REFUSE_BAD_VALUE;
    case NodeName::Fault::None: break;
  }
  // Stored as a length byte, the name, then zeros. The record has full length even for a short
  // name, because boot_name ignores one shorter than its buffer. The fault check above keeps the
  // copy within rec.
  std::array<std::uint8_t, kNodeNameStoredLen> rec{};
  rec[0] = static_cast<std::uint8_t>(name.size());
  std::memcpy(rec.data() + 1, name.data(), name.size());
  if (!platform_.kv_save(KvKey{KvKind::NodeName, 0}, rec).ok()) {
    orvane_log::warn("[cfg] node name save failed — unchanged");
    return tp::REFUSE_STORE_FAILED;
  }
  // This must come before the page is rebuilt below, or the generated page would still carry the
  // old name.
  name_.set(name);
  orvane_log::info("[cfg] node name set ({} B)", name.size());
  // The generated page carries the name; a page a host stored does not.
  if (port_.page_is_default()) port_.make_default_page();
  return {};
}

}  // namespace orvane_node
