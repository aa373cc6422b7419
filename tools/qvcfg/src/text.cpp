/*
 * Converts between raw bytes, UTF-8 and numbers for what the tool reads and prints. decode is the
 * shared core: lossy_utf8 runs it over a complete text, while Utf8Stream keeps an unfinished tail
 * between calls. The functions that look at single characters go through code_point, and node_text
 * chains repair and control-character filtering for text from a node.
 */
#include "qvcfg/text.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "orvane_core/utf8.hpp"

namespace qvcfg {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes s into out and answers the bytes consumed. Unless final, a valid
// but unfinished sequence at the very end is left unconsumed.
std::size_t decode(std::string_view s, bool final, std::string& out) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const orvane_core::Utf8Char c = orvane_core::decode_utf8(s.substr(i));
    if (c.ok()) {
      out.append(s.substr(i, c.len));
    } else if (c.kind == orvane_core::Utf8Char::Kind::Incomplete && !final) {
      return i;
    } else {
      out += kReplacement;
    }
    i += c.len;
  }
  return n;
}

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The code point starting at s[i] and its length; text that went through
// lossy_utf8 is valid, anything else reads as U+FFFD a byte at a time.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const orvane_core::Utf8Char c = orvane_core::decode_utf8(s.substr(i));
  if (!c.ok()) return {U'\uFFFD', 1};
  return {c.cp, c.len};
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode(bytes, true, out);
  return out;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) { return lossy_utf8(as_chars(bytes)); }

bool valid_utf8(std::string_view bytes) { return orvane_core::valid_utf8(bytes); }

// A character split over two reads survives: E2 82 stays in carry_, and when AC arrives the three
// bytes come out together. Call finish after the last piece, or an unfinished tail is never shown.
std::string Utf8Stream::feed(std::span<const std::uint8_t> bytes) {
  carry_.append(as_chars(bytes));
  std::string out;
  const std::size_t used = decode(carry_, false, out);
  carry_.erase(0, used);
  return out;
}

std::string Utf8Stream::finish() {
  std::string out;
  decode(carry_, true, out);
  carry_.clear();
  return out;
}

// Replaces control characters other than newline and tab, so ESC [ 2 J reaches the terminal as
// visible text and a carriage return cannot overwrite a line. It expects valid UTF-8, because a
// byte that does not decode is copied as it stands; node_text therefore runs lossy_utf8 first.
std::string terminal_safe(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto [cp, len] = code_point(utf8, i);
    if (is_control(cp) && cp != '\n' && cp != '\t') {
      out += kReplacement;
    } else {
      out.append(utf8.substr(i, len));
    }
    i += len;
  }
  return out;
}

// A view without a copy, valid for as long as the text it was made from.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string node_text(std::span<const std::uint8_t> bytes) { return terminal_safe(lossy_utf8(bytes)); }

std::string debug_quote(std::string_view text) {
  const std::string s = lossy_utf8(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto [cp, len] = code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Fewest digits that read back as the same double, without an exponent: -90.5 stays -90.5 and
// -90.0 becomes -90. The buffer has room for the longest fixed form of a double, over 300 digits,
// and to_chars adds no terminator, hence r.ptr as the end.
std::string shortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    const auto [cp, len] = code_point(text, b);
    if (!is_white(cp)) break;
    b += len;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character, so that a
    // wide space of three bytes such as U+3000 is tested and removed whole.
    std::size_t s = e - 1;
    while (s > b && (static_cast<std::uint8_t>(text[s]) & 0xC0) == 0x80) --s;
    if (!is_white(code_point(text, s).first)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here; a second one still fails.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // The end pointer catches trailing text, as in 12x, and the error code catches values above 64
  // bits.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace qvcfg
