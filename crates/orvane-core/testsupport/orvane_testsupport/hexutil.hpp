/*
 * Converts between hex literals, plain text and byte containers, using the library's own hex
 * routines.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/hex.hpp"

// Hex text (blanks allowed) to bytes; a malformed literal fails loudly.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  // Sized beforehand because parse_hex takes its expected length from the output: "12 34" becomes
  // four digits and two bytes.
  std::vector<std::uint8_t> out(clean.size() / 2);
  if (clean.size() % 2 != 0 || !orvane_core::parse_hex(clean, out)) {
    throw std::invalid_argument("bad hex literal");
  }
  return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// C needs contiguous std::uint8_t storage behind data() and size().
template <class C>
std::string hexof(const C& c) {
  return orvane_core::hex(std::span<const std::uint8_t>(c.data(), c.size()));
}
