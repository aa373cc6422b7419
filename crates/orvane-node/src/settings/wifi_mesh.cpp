// The records of the bearers a board may offer besides its radio: the
// Wi-Fi access point, the Wi-Fi station and the Wi-Fi mesh. They live only
// in the store and are read back for every command; a store without room
// for them (the simulator's) answers the all-zero record to every read and
// refuses every write.

#include <array>
#include <cstring>

#include "orvane_node/settings.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

constexpr std::size_t kMeshLen = 4;
constexpr std::uint8_t kVersion = 1;

// Offsets of the passphrase in the two stored forms.
constexpr std::size_t kApPskAt = 38;
constexpr std::size_t kStaPskAt = 36;

}  // namespace

bool Settings::wifi_load(tp::WifiConfig& out) {
  Wiped<std::array<std::uint8_t, tp::WifiConfig::kStoredLen>> rec;
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::WifiAp, 0}, rec.v));
  out = tp::WifiConfig{};
  if (!len || *len < rec.v.size()) return false;
  const auto c = tp::WifiConfig::decode(rec.v);
  if (!c) return false;
  out = *c;
  return true;
}

bool Settings::wifi_save(const tp::WifiConfig& c) {
  Wiped<std::array<std::uint8_t, tp::WifiConfig::kStoredLen>> rec;
  c.encode(rec.v);
  return platform_.kv_save(KvKey{KvKind::WifiAp, 0}, rec.v).ok();
}

bool Settings::wifi_sta_load(tp::WifiStaConfig& out) {
  Wiped<std::array<std::uint8_t, tp::WifiStaConfig::kStoredLen>> rec;
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::WifiSta, 0}, rec.v));
  out = tp::WifiStaConfig{};
  if (!len || *len < rec.v.size()) return false;
  const auto c = tp::WifiStaConfig::decode(rec.v);
  if (!c) return false;
  out = *c;
  return true;
}

bool Settings::wifi_sta_save(const tp::WifiStaConfig& c) {
  Wiped<std::array<std::uint8_t, tp::WifiStaConfig::kStoredLen>> rec;
  c.encode(rec.v);
  return platform_.kv_save(KvKey{KvKind::WifiSta, 0}, rec.v).ok();
}

std::array<std::uint8_t, tp::WifiConfig::kStoredLen> Settings::wifi_config_reply() {
  std::array<std::uint8_t, tp::WifiConfig::kStoredLen> out{};
  Wiped<tp::WifiConfig> c;
  if (!wifi_load(c.v)) return out;
  c.v.encode(out);
  std::memset(out.data() + kApPskAt, 0, out.size() - kApPskAt);
  return out;
}

std::array<std::uint8_t, tp::WifiStaConfig::kStoredLen> Settings::wifi_sta_config_reply() {
  std::array<std::uint8_t, tp::WifiStaConfig::kStoredLen> out{};
  Wiped<tp::WifiStaConfig> c;
  if (!wifi_sta_load(c.v)) return out;
  c.v.encode(out);
  std::memset(out.data() + kStaPskAt, 0, out.size() - kStaPskAt);
  return out;
}

MeshSettings Settings::mesh_load() {
  std::array<std::uint8_t, kMeshLen> rec{};
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::Mesh, 0}, rec));
  if (!len || *len < rec.size()) return {};
  if (rec[0] != kVersion || rec[2] > kWifiMaxChannel) return {};
  return MeshSettings{rec[1] != 0, rec[2]};
}

bool Settings::mesh_save(const MeshSettings& m) {
  const std::uint8_t rec[kMeshLen] = {kVersion, static_cast<std::uint8_t>(m.enabled ? 1 : 0), m.channel, 0};
  return platform_.kv_save(KvKey{KvKind::Mesh, 0}, rec).ok();
}

}  // namespace orvane_node
