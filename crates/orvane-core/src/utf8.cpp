/*
 * Decodes and validates UTF-8. The lead byte fixes the length and the range of the second byte, a
 * loop adds six bits per further byte, and validation steps through a text by the decoded lengths
 * until one is not Ok.
 */
#include "orvane_core/utf8.hpp"

namespace orvane_core {

Utf8Char decode_utf8(std::span<const std::uint8_t> s) {
  const std::uint8_t b = s[0];
  if (b < 0x80) return {Utf8Char::Kind::Ok, b, 1};
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;  // no overlong forms
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {Utf8Char::Kind::Invalid, 0, 1};
  }
  // The shift keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. E2
  // 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t cp = b & (0x7F >> len);
  std::size_t j = 1;
  for (; j < len && j < s.size(); ++j) {
    const std::uint8_t c = s[j];
    // j leaves out the offending byte, which may itself start a character: E2 82 5A reports 2, and
    // decoding resumes at 5A.
    if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return {Utf8Char::Kind::Invalid, 0, j};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (j < len) return {Utf8Char::Kind::Incomplete, 0, j};
  return {Utf8Char::Kind::Ok, cp, len};
}

Utf8Char decode_utf8(std::string_view text) {
  return decode_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes.subspan(i));
    if (!c.ok()) return false;
    i += c.len;
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  return valid_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace orvane_core
