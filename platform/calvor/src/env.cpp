#include <cstdlib>
#include <string_view>

#include "calvor/sim.hpp"

namespace calvor {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

bool valid_ether_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool multi_sf_from_env() {
  const char* v = std::getenv("PONDRA_MULTI_SF");
  if (v == nullptr) return false;
  std::string_view s(v);
  return valid_utf8(s) && !s.empty() && s != "0";
}

StationOptions StationOptions::from_env() {
  StationOptions o;
  if (const char* v = env("CALVOR_DIR")) o.dir = v;
  if (const char* v = env("CALVOR_LINKS")) o.links_path = v;
  if (const char* v = env("CALVOR_TRACE")) o.trace_path = v;
  if (const char* v = env("CALVOR_ALLOW_REMOTE")) o.allow_remote = std::string_view(v) == "1";
  if (const char* v = env("CALVOR_SEED")) o.seed = std::strtoull(v, nullptr, 0);
  return o;
}

}  // namespace calvor
