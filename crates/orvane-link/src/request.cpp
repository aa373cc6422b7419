/*
 * Parses a request's plaintext, a MessagePack array of a float64 time, a 16-byte path hash and an
 * optional data value. parse_request moves one offset through the bytes, with the helpers reading
 * the array and byte-string headers. Malformed input at any step gives no result.
 */
#include "orvane_link/request.hpp"

#include <algorithm>
#include <bit>

#include "orvane_core/bytes.hpp"
#include "orvane_msgpack/msgpack.hpp"

namespace orvane_link::request {

namespace {

constexpr std::size_t kPathHashLen = 16;

// The element count and the header's length, or none.
std::optional<std::pair<std::uint64_t, std::size_t>> array_header(std::span<const std::uint8_t> p) {
  // Needs at least one byte, which parse_request makes sure of.
  const std::uint8_t m = p[0];
  // A short array keeps its count in the low four bits: 0x93 is three elements.
  if (m >= 0x90 && m <= 0x9F) return std::pair<std::uint64_t, std::size_t>{m & 0x0F, 1};
  if (m == 0xDC && p.size() >= 3)
    return std::pair<std::uint64_t, std::size_t>{orvane_core::load_be16(&p[1]), 3};
  if (m == 0xDD && p.size() >= 5)
    return std::pair<std::uint64_t, std::size_t>{orvane_core::load_be32(&p[1]), 5};
  return std::nullopt;
}

// The length of a str or bin and its header's length, or none.
std::optional<std::pair<std::uint64_t, std::size_t>> bytes_header(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const std::uint8_t m = p[0];
  if (m >= 0xA0 && m <= 0xBF) return std::pair<std::uint64_t, std::size_t>{m & 0x1F, 1};
  std::size_t width = 0;
  // Binary and string types are taken alike, so the path hash may arrive as either.
  if (m == 0xC4 || m == 0xD9) width = 1;
  if (m == 0xC5 || m == 0xDA) width = 2;
  if (m == 0xC6 || m == 0xDB) width = 4;
  if (width == 0 || p.size() < 1 + width) return std::nullopt;
  std::uint64_t n = 0;
  // Lengths are big-endian: C5 01 00 gives 256.
  for (std::size_t i = 0; i < width; ++i) n = n << 8 | p[1 + i];
  return std::pair<std::uint64_t, std::size_t>{n, 1 + width};
}

}  // namespace

std::optional<ParsedRequest> parse_request(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return std::nullopt;
  const auto arr = array_header(plaintext);
  // The size test guarantees a byte at `at` for the marker check below.
  if (!arr || arr->first < 2 || plaintext.size() <= arr->second) return std::nullopt;
  std::size_t at = arr->second;

  // The float64 and at least one byte after it.
  if (plaintext[at] != 0xCB || plaintext.size() - at < 10) return std::nullopt;
  ParsedRequest r;
  r.requested_at = std::bit_cast<double>(orvane_core::load_be64(&plaintext[at + 1]));
  // The marker and eight bytes of float64.
  at += 9;

  const auto hash = bytes_header(plaintext.subspan(at));
  if (!hash || hash->first != kPathHashLen || plaintext.size() - at - hash->second < kPathHashLen)
    return std::nullopt;
  at += hash->second;
  std::copy_n(plaintext.begin() + static_cast<std::ptrdiff_t>(at), kPathHashLen, r.path_hash.begin());
  at += kPathHashLen;

  // Two elements, or nil as the third, leave `data` unset. Elements after the third are not looked
  // at.
  if (arr->first == 2 || (at < plaintext.size() && plaintext[at] == 0xC0)) return r;
  orvane_msgpack::Decoder d(plaintext.subspan(at));
  const auto raw = d.read_raw_value();
  if (!raw.ok()) return std::nullopt;
  r.data = *raw;
  return r;
}

}  // namespace orvane_link::request
