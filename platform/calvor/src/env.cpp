/*
 * Turns environment variables into station options and checks ether names. from_env starts from
 * the defaults in StationOptions and overwrites a field when its variable is set and not empty; a
 * setting it cannot use is reported through refuse. Paths keep their raw bytes, while the other
 * settings are read through orvane_core.
 */
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "calvor/sim.hpp"
#include "log.hpp"
#include "orvane_core/setting.hpp"

namespace calvor {

namespace {

// Paths are any bytes, so they are taken as they are; only empty is unset.
const char* env_path(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Set and not empty; a value that is not UTF-8 counts as unset, as in pondra.
std::optional<std::string> env_setting(const char* name) {
  auto v = orvane_core::env_value(name);
  if (v && v->empty()) v.reset();
  return v;
}

void refuse(const char* name, const std::string& value, const char* why) {
  log_warn("%s=%s: %s, ignored", name, value.c_str(), why);
}

}  // namespace

bool valid_ether_name(std::string_view name) {
  // "." and ".." pass the character test below but would mean a directory itself as part of a
  // path, so they are ruled out here.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool multi_sf_from_env() { return orvane_core::switch_on(orvane_core::env_value("PONDRA_MULTI_SF")); }

StationOptions StationOptions::from_env() {
  StationOptions o;
  if (const char* v = env_path("CALVOR_DIR")) o.dir = v;
  if (const char* v = env_path("CALVOR_LINKS")) o.links_path = v;
  if (const char* v = env_path("CALVOR_TRACE")) o.trace_path = v;
  if (const auto v = env_setting("CALVOR_ALLOW_REMOTE")) {
    // Assigned before the value is checked, so a refused value such as "yes" leaves remote off.
    o.allow_remote = *v == "1";
    if (*v != "1" && *v != "0") refuse("CALVOR_ALLOW_REMOTE", *v, "not 0 or 1");
  }
  if (const auto v = env_setting("CALVOR_SEED")) {
    // The limit is the full 64-bit range; when parsing fails the seed keeps its default.
    if (const auto seed = orvane_core::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max())) {
      o.seed = *seed;
    } else {
      refuse("CALVOR_SEED", *v, "not a number");
    }
  }
  return o;
}

}  // namespace calvor
