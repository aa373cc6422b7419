/*
 * Writes and reads the MessagePack subset one value at a time. On the encoding side the typed
 * writers pick a marker and pass it to put_header, which checks the room for header and body
 * together before len_ moves; str and bin then copy their body behind it. On the decoding side
 * each read takes a marker, then a big-endian field or a view of the input, moving pos_ as it
 * goes. Skipping a value recurses through containers, and read_raw_value builds on it to cut out a
 * whole value.
 */
#include "orvane_msgpack/msgpack.hpp"

#include <bit>
#include <cstring>

namespace orvane_msgpack {

std::string_view debug_name(MsgpackError::Kind kind) {
  switch (kind) {
    case MsgpackError::Kind::BufferFull: return "BufferFull";
    case MsgpackError::Kind::UnexpectedEnd: return "UnexpectedEnd";
    case MsgpackError::Kind::UnsupportedMarker: return "UnsupportedMarker";
    case MsgpackError::Kind::TypeMismatch: return "TypeMismatch";
    case MsgpackError::Kind::TooLong: return "TooLong";
    case MsgpackError::Kind::DepthExceeded: return "DepthExceeded";
  }
  return "UnexpectedEnd";
}

std::string debug_text(const MsgpackError& e) {
  switch (e.kind) {
    case MsgpackError::Kind::UnexpectedEnd: return fmt::format("UnexpectedEnd({})", e.needed);
    case MsgpackError::Kind::UnsupportedMarker: return fmt::format("UnsupportedMarker(0x{:02x})", e.marker);
    case MsgpackError::Kind::TypeMismatch:
      return fmt::format("TypeMismatch(0x{:02x}, {})", e.marker, e.expected);
    default: return std::string(debug_name(e.kind));
  }
}

// ---- Encoder

void Encoder::put_be(std::uint64_t v, unsigned width) {
  // Most significant byte first, so 300 in two bytes is 01 2c. The test comes before the
  // decrement, which lets a width of 0 write nothing.
  for (unsigned i = width; i-- > 0;) buf_[len_++] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `body` is the number of bytes the caller will copy after the header. It is counted here so that
// a header is not left behind without its payload.
Status Encoder::put_header(std::uint8_t marker, std::uint64_t value, unsigned width, std::size_t body) {
  const std::size_t head = 1 + width;
  // Subtracting instead of adding head and body keeps a huge body from wrapping the sum. With 3
  // bytes left, a 3-byte bin has head 2, and 1 < 3 refuses it.
  if (remaining() < head || remaining() - head < body) return MsgpackError::buffer_full();
  buf_[len_++] = marker;
  put_be(value, width);
  return {};
}

Status Encoder::write_uint(std::uint64_t v) {
  // Up to 127 the value is its own marker, so no field follows it.
  if (v <= 0x7f) return put_header(static_cast<std::uint8_t>(v), 0, 0, 0);
  if (v <= 0xff) return put_header(0xcc, v, 1, 0);
  if (v <= 0xffff) return put_header(0xcd, v, 2, 0);
  if (v <= 0xffffffffu) return put_header(0xce, v, 4, 0);
  return put_header(0xcf, v, 8, 0);
}

Status Encoder::write_bin(std::span<const std::uint8_t> b) {
  const std::uint64_t n = b.size();
  Status s;
  // Bin has no form with the length inside the marker: even an empty one takes two bytes, c4 00.
  if (n < 0x100) {
    s = put_header(0xc4, n, 1, b.size());
  } else if (n < 0x10000) {
    s = put_header(0xc5, n, 2, b.size());
  } else if (n <= 0xffffffffu) {
    s = put_header(0xc6, n, 4, b.size());
  } else {
    return MsgpackError::too_long();
  }
  if (!s.ok()) return s;
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(buf_.data() + len_, b.data(), b.size());
  len_ += b.size();
  return {};
}

Status Encoder::write_str(std::string_view text) {
  const std::uint64_t n = text.size();
  Status s;
  // The low five bits of the marker hold the length, so a one-byte string starts with a1.
  if (n < 32) {
    s = put_header(static_cast<std::uint8_t>(0xa0 | n), 0, 0, text.size());
  } else if (n < 0x100) {
    s = put_header(0xd9, n, 1, text.size());
  } else if (n < 0x10000) {
    s = put_header(0xda, n, 2, text.size());
  } else if (n <= 0xffffffffu) {
    s = put_header(0xdb, n, 4, text.size());
  } else {
    return MsgpackError::too_long();
  }
  if (!s.ok()) return s;
  if (!text.empty()) std::memcpy(buf_.data() + len_, text.data(), text.size());
  len_ += text.size();
  return {};
}

Status Encoder::write_array_header(std::uint32_t n) {
  if (n < 16) return put_header(static_cast<std::uint8_t>(0x90 | n), 0, 0, 0);
  if (n < 0x10000) return put_header(0xdc, n, 2, 0);
  return put_header(0xdd, n, 4, 0);
}

Status Encoder::write_map_header(std::uint32_t n) {
  if (n < 16) return put_header(static_cast<std::uint8_t>(0x80 | n), 0, 0, 0);
  if (n < 0x10000) return put_header(0xde, n, 2, 0);
  return put_header(0xdf, n, 4, 0);
}

Status Encoder::write_nil() { return put_header(0xc0, 0, 0, 0); }

Status Encoder::write_bool(bool v) { return put_header(v ? 0xc3 : 0xc2, 0, 0, 0); }

Status Encoder::write_f64(double v) {
  return put_header(kFloat64Marker, std::bit_cast<std::uint64_t>(v), 8, 0);
}

// The bytes are copied without a look at their content; the caller answers for them being whole
// values.
Status Encoder::write_raw(std::span<const std::uint8_t> b) {
  if (remaining() < b.size()) return MsgpackError::buffer_full();
  if (!b.empty()) std::memcpy(buf_.data() + len_, b.data(), b.size());
  len_ += b.size();
  return {};
}

// ---- Decoder

std::optional<std::uint8_t> Decoder::peek() const {
  if (at_end()) return std::nullopt;
  return in_[pos_];
}

// The marker is consumed before its type is judged. A read that then fails with TypeMismatch
// leaves pos_ one byte further on, so a caller that wants to choose by type should peek first.
Result<std::uint8_t> Decoder::take_marker() {
  if (at_end()) return MsgpackError::unexpected_end(1);
  return in_[pos_++];
}

Result<std::uint64_t> Decoder::read_be(unsigned width) {
  // The error names the full width of the field, not how many bytes of it are lacking.
  if (remaining() < width) return MsgpackError::unexpected_end(width);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | in_[pos_++];
  return v;
}

// The view points into the input and is valid only as long as that buffer is.
Result<std::span<const std::uint8_t>> Decoder::take(std::size_t n) {
  if (remaining() < n) return MsgpackError::unexpected_end(n);
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

namespace {

// Width of the value that follows a uint marker; 0 for anything else.
unsigned uint_width(std::uint8_t m) {
  switch (m) {
    case 0xcc: return 1;
    case 0xcd: return 2;
    case 0xce: return 4;
    case 0xcf: return 8;
    default: return 0;
  }
}

// Width of the length field after a str or bin marker; 0 for fixstr and for
// anything that is not a str or bin.
unsigned bytes_len_width(std::uint8_t m) {
  switch (m) {
    case 0xd9:
    case 0xc4: return 1;
    case 0xda:
    case 0xc5: return 2;
    case 0xdb:
    case 0xc6: return 4;
    default: return 0;
  }
}

bool is_fixstr(std::uint8_t m) { return (m & 0xe0) == 0xa0; }

}  // namespace

Result<std::uint64_t> Decoder::read_uint() {
  auto m = take_marker();
  if (!m) return m.error();
  if (*m <= 0x7f) return std::uint64_t{*m};
  const unsigned w = uint_width(*m);
  if (w == 0) return MsgpackError::type_mismatch(*m, "uint");
  return read_be(w);
}

Result<std::span<const std::uint8_t>> Decoder::read_bytes() {
  auto m = take_marker();
  if (!m) return m.error();
  std::uint64_t n;
  if (is_fixstr(*m)) {
    n = *m & 0x1f;
  } else if (const unsigned w = bytes_len_width(*m); w != 0) {
    auto len = read_be(w);
    if (!len) return len.error();
    n = *len;
  } else {
    return MsgpackError::type_mismatch(*m, "str|bin");
  }
  // The claimed length is only compared with what remains, so a huge one costs nothing and ends as
  // UnexpectedEnd.
  return take(static_cast<std::size_t>(n));
}

Result<std::uint32_t> Decoder::read_array_header() {
  auto m = take_marker();
  if (!m) return m.error();
  if ((*m & 0xf0) == 0x90) return std::uint32_t{*m & 0x0fu};
  // Zero stands for a marker that is no array, nil and maps included.
  unsigned w = *m == 0xdc ? 2 : *m == 0xdd ? 4 : 0;
  if (w == 0) return MsgpackError::type_mismatch(*m, "array");
  auto n = read_be(w);
  if (!n) return n.error();
  return static_cast<std::uint32_t>(*n);
}

Result<std::uint32_t> Decoder::read_map_header() {
  auto m = take_marker();
  if (!m) return m.error();
  if ((*m & 0xf0) == 0x80) return std::uint32_t{*m & 0x0fu};
  unsigned w = *m == 0xde ? 2 : *m == 0xdf ? 4 : 0;
  if (w == 0) return MsgpackError::type_mismatch(*m, "map");
  auto n = read_be(w);
  if (!n) return n.error();
  return static_cast<std::uint32_t>(*n);
}

Result<double> Decoder::read_f64() {
  auto m = take_marker();
  if (!m) return m.error();
  if (*m != kFloat64Marker) return MsgpackError::type_mismatch(*m, "float64");
  auto bits = read_be(8);
  if (!bits) return bits.error();
  return std::bit_cast<double>(*bits);
}

bool Decoder::take_nil() {
  // At the end of input peek is empty and compares unequal, so this returns false and nothing is
  // consumed.
  if (peek() != std::uint8_t{0xc0}) return false;
  ++pos_;
  return true;
}

Status Decoder::skip_value_depth(unsigned depth) {
  // Tested before the marker is read, so it stops plain values as well as containers: an integer
  // inside 31 arrays passes, inside 32 it does not. This also bounds the recursion.
  if (depth >= kMaxDepth) return MsgpackError::depth_exceeded();
  auto m = take_marker();
  if (!m) return m.error();
  const std::uint8_t b = *m;

  if (b <= 0x7f || b == 0xc0 || b == 0xc2 || b == 0xc3) return {};
  if (const unsigned w = uint_width(b); w != 0) {
    auto v = take(w);
    if (!v) return v.error();
    return {};
  }
  if (b == kFloat64Marker) {
    auto v = take(8);
    if (!v) return v.error();
    return {};
  }
  if (is_fixstr(b) || bytes_len_width(b) != 0) {
    // Steps back onto the marker because read_bytes takes it again itself.
    --pos_;
    auto v = read_bytes();
    if (!v) return v.error();
    return {};
  }

  std::uint64_t count;
  bool map;
  if ((b & 0xf0) == 0x90 || (b & 0xf0) == 0x80) {
    count = b & 0x0f;
    map = (b & 0xf0) == 0x80;
  } else if (b == 0xdc || b == 0xdd || b == 0xde || b == 0xdf) {
    auto n = read_be(b == 0xdc || b == 0xde ? 2 : 4);
    if (!n) return n.error();
    count = *n;
    map = b == 0xde || b == 0xdf;
  } else {
    // 0xc1, ext, float32, signed ints, fixext and negative fixint.
    return MsgpackError::unsupported_marker(b);
  }
  // Every element takes at least one byte, so a huge count ends at the input's end.
  const std::uint64_t values = map ? 2 * count : count;
  // The doubled map count fits, since a count has at most 32 bits and the sum is done in 64. The
  // first element that fails ends the walk, with pos_ left where it stopped.
  for (std::uint64_t i = 0; i < values; ++i) {
    auto s = skip_value_depth(depth + 1);
    if (!s) return s;
  }
  return {};
}

Result<std::span<const std::uint8_t>> Decoder::read_raw_value() {
  // Remembered so that the marker is part of the returned view.
  const std::size_t from = pos_;
  auto s = skip_value_depth(0);
  if (!s) return s.error();
  return in_.subspan(from, pos_ - from);
}

}  // namespace orvane_msgpack
