/*
 * Turns bytes into lower-case hex and back, two digits per byte with the high half first.
 */
#include "orvane_core/hex.hpp"

namespace orvane_core {

namespace {
constexpr char kDigits[] = "0123456789abcdef";

// The -1 for a non-digit lets parse_hex test both halves before it combines them.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t n) {
  return hex(bytes.first(n < bytes.size() ? n : bytes.size()));
}

bool parse_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "aB" gives hi 10 and lo 11, so 10 * 16 + 11 = 171. Bytes before a bad digit stay written
    // when false is returned.
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace orvane_core
