/*
 * Reads environment variables as optional text and interprets such text as a switch or a bounded
 * decimal number.
 */
#include "orvane_core/setting.hpp"

#include <cstdlib>

#include "orvane_core/utf8.hpp"

namespace orvane_core {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool switch_on(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty() && *value != "0";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing overflows: with max 255 and v 25, digit 5 passes (250
    // / 10 = 25) and 6 fails (249 / 10 = 24).
    if (d > max || v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace orvane_core
