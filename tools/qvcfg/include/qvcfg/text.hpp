#pragma once

// Text helpers: what the node sends is shown as UTF-8 with bad sequences
// replaced, and without the controls that would drive the user's terminal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvcfg {

// Each invalid sequence (each maximal invalid subpart) becomes U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Lossy decoding of a stream that arrives in pieces: a sequence cut at the
// end of one piece is completed by the next.
class Utf8Stream {
 public:
  std::string feed(std::span<const std::uint8_t> bytes);
  // What is left of a cut sequence, replaced.
  std::string finish();

 private:
  std::string carry_;
};

// Replaces C0 controls other than LF and TAB, DEL and C1 controls with U+FFFD
// in valid UTF-8 text.
std::string terminal_safe(std::string_view utf8);

// The bytes of a text, as a request carries them.
std::span<const std::uint8_t> bytes_of(std::string_view text);

// Text that another party supplied, made fit to print.
std::string node_text(std::span<const std::uint8_t> bytes);

// The text in double quotes with quotes, backslashes and control characters
// escaped.
std::string debug_quote(std::string_view text);

// The shortest decimal that reads back as the same double, without exponent
// ("30", "1.5", "-120.5").
std::string shortest(double v);

// Without Unicode white space at either end; the text must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// An unsigned 64-bit decimal with one optional leading "+".
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace qvcfg
