#pragma once

// The one UTF-8 decoder of the system: strict (no overlong forms, no
// surrogates, nothing past U+10FFFF), one code point at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane_core {

struct Utf8Char {
  enum class Kind : std::uint8_t {
    Ok,          // cp holds the code point, len its bytes
    Invalid,     // len bytes (at least 1) form no character
    Incomplete,  // the len bytes left begin a character the text cuts off
  };
  Kind kind = Kind::Invalid;
  char32_t cp = 0;
  std::size_t len = 0;

  bool ok() const { return kind == Kind::Ok; }
};

// The character at the start of text, which must not be empty. An invalid
// sequence takes the longest prefix that could have begun a character, so a
// reader that replaces it goes on at the next possible start.
Utf8Char decode_utf8(std::string_view text);
Utf8Char decode_utf8(std::span<const std::uint8_t> bytes);

bool valid_utf8(std::string_view text);
bool valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace orvane_core
