/*
 * Turns a typed destination hash, with or without a leading 0x, into bytes; the length is checked
 * after the prefix is dropped and before the digits are parsed.
 */
#include "qvcfg/dest_hash.hpp"

#include "orvane_core/hex.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

Res<DestHash> parse_dest_hash(std::string_view word) {
  std::string_view digits = word;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.size() != 32) {
    return fail("send: {} is not a destination hash — that is 32 hex digits, and this has {}",
                debug_quote(digits), digits.size());
  }
  DestHash h{};
  if (!orvane_core::parse_hex(digits, h)) return fail("send: {} is not hex", debug_quote(digits));
  return h;
}

}  // namespace qvcfg
