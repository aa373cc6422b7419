/*
 * Turns environment text into typed settings. Lookup, UTF-8 checks, switch reading and unsigned
 * parsing are handed to orvane_core; blank trimming, signed parsing and the 0/1 and number
 * settings are built on top here. The setting readers take a value already looked up: an absent or
 * empty one gives the default silently, a malformed one gives the same default plus a warning. No
 * state is kept between calls.
 */
#include "env.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "orvane_core/setting.hpp"
#include "orvane_core/utf8.hpp"
#include "orvane_log/log.hpp"

namespace pondra {

bool valid_utf8(std::string_view text) { return orvane_core::valid_utf8(text); }

std::optional<std::string> env_text(const char* name) { return orvane_core::env_value(name); }

bool switch_value(const std::optional<std::string>& value) { return orvane_core::switch_on(value); }

bool env_switch(const char* name) { return switch_value(env_text(name)); }

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The character that starts at i; a broken sequence reads as one
// non-blank byte.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const orvane_core::Utf8Char c = orvane_core::decode_utf8(s.substr(i));
  // A length of 1 for a broken sequence keeps the caller's scan in bounds, and 0xFFFD is not
  // blank, so trimming stops there.
  len = c.ok() ? c.len : 1;
  return c.ok() ? c.cp : 0xFFFD;
}

}  // namespace

std::string_view trim_ws(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t len;
    if (!is_white_space(decode_at(text, start, len))) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0u) == 0x80u) --b;
    std::size_t len;
    // The character must reach exactly to end. In "a", space, stray 0x80, the step back lands on
    // the space, but 1 + 1 is not 3, so the broken byte is kept.
    if (!is_white_space(decode_at(text, b, len)) || b + len != end) break;
    end = b;
  }
  return text.substr(start, end - start);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  return orvane_core::parse_unsigned(text, max);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only one sign is allowed: "+-5" is left for parse_unsigned, but "++5" and "-+5" are refused
  // here, whatever that parser makes of a plus.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  auto v = parse_unsigned(text, limit);
  if (!v) return std::nullopt;
  // Negated in 64 bits because 2147483648, the magnitude of the lowest value, does not fit a
  // positive int32.
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(*v));
  return static_cast<std::int32_t>(*v);
}

std::string os_error_text(int err) { return std::system_category().message(err); }

void refuse_setting(std::string_view name, std::string_view value, std::string_view why) {
  orvane_log::warn("[boot] {}={}: {}, ignored", name, value, why);
}

namespace {

std::string_view as_read(const std::string& value, Blanks blanks) {
  return blanks == Blanks::Trimmed ? trim_ws(value) : std::string_view(value);
}

}  // namespace

bool setting_flag(std::string_view name, const std::optional<std::string>& value, Blanks blanks) {
  if (!value || value->empty()) return false;
  const std::string_view v = as_read(*value, blanks);
  if (v == "1") return true;
  // A value of blanks alone is not empty above, so it warns even when trimmed.
  if (v != "0") refuse_setting(name, *value, "not 0 or 1");
  return false;
}

std::optional<std::uint64_t> setting_number(std::string_view name, const std::optional<std::string>& value,
                                            std::uint64_t max, std::string_view why, Blanks blanks) {
  if (!value || value->empty()) return std::nullopt;
  auto n = parse_unsigned(as_read(*value, blanks), max);
  if (!n) refuse_setting(name, *value, why);
  return n;
}

}  // namespace pondra
