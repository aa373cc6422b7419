#pragma once

// A MessagePack subset over caller-owned buffers. Nothing is allocated: the
// encoder appends into a fixed buffer, the decoder hands out views of its
// input. Values outside the subset are refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace orvane_msgpack {

struct MsgpackError {
  enum class Kind : std::uint8_t {
    BufferFull,
    UnexpectedEnd,
    UnsupportedMarker,
    TypeMismatch,
    TooLong,
    DepthExceeded,
  };
  Kind kind = Kind::UnexpectedEnd;
  std::size_t needed = 0;     // UnexpectedEnd: width of the missing field or payload
  std::uint8_t marker = 0;    // UnsupportedMarker, TypeMismatch
  std::string_view expected;  // TypeMismatch: "uint", "str|bin", "array", ...

  static constexpr MsgpackError buffer_full() { return {Kind::BufferFull}; }
  static constexpr MsgpackError unexpected_end(std::size_t n) { return {Kind::UnexpectedEnd, n}; }
  static constexpr MsgpackError unsupported_marker(std::uint8_t m) { return {Kind::UnsupportedMarker, 0, m}; }
  static constexpr MsgpackError type_mismatch(std::uint8_t m, std::string_view expected) {
    return {Kind::TypeMismatch, 0, m, expected};
  }
  static constexpr MsgpackError too_long() { return {Kind::TooLong}; }
  static constexpr MsgpackError depth_exceeded() { return {Kind::DepthExceeded}; }

  friend bool operator==(const MsgpackError&, const MsgpackError&) = default;
};

std::string_view debug_name(MsgpackError::Kind kind);
// "BufferFull", "UnexpectedEnd(3)", "UnsupportedMarker(0xca)", "TypeMismatch(0xd0, uint)".
std::string debug_text(const MsgpackError& e);

template <class T>
using Result = orvane_core::Result<T, MsgpackError>;
using Status = orvane_core::Status<MsgpackError>;

// A value enclosed in this many containers is refused by skip_value_depth.
inline constexpr unsigned kMaxDepth = 32;

// The marker of a float64, the one float form in the subset; callers that
// take a number in either form tell them apart by it.
inline constexpr std::uint8_t kFloat64Marker = 0xcb;

class Encoder {
 public:
  // `len` leaves room for a prefix the caller has written by hand.
  explicit Encoder(std::span<std::uint8_t> buf, std::size_t len = 0)
      : buf_(buf), len_(len < buf.size() ? len : buf.size()) {}

  std::size_t len() const { return len_; }
  std::size_t capacity() const { return buf_.size(); }
  std::size_t remaining() const { return buf_.size() - len_; }
  std::span<const std::uint8_t> written() const { return buf_.first(len_); }

  // Every write checks that its whole form fits before it writes a byte, so
  // a BufferFull leaves the buffer as it was.
  Status write_uint(std::uint64_t v);                 // smallest unsigned form
  Status write_bin(std::span<const std::uint8_t> b);  // bin8/16/32; TooLong from 2^32 bytes
  Status write_str(std::string_view s);               // fixstr/str8/16/32
  Status write_array_header(std::uint32_t n);         // fixarray/array16/array32
  Status write_map_header(std::uint32_t n);           // fixmap/map16/map32
  Status write_nil();
  Status write_bool(bool v);
  Status write_f64(double v);
  // Bytes that already are msgpack (a value taken whole from elsewhere).
  Status write_raw(std::span<const std::uint8_t> b);

 private:
  Status put_header(std::uint8_t marker, std::uint64_t value, unsigned width, std::size_t body);
  void put_be(std::uint64_t v, unsigned width);

  std::span<std::uint8_t> buf_;
  std::size_t len_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  std::span<const std::uint8_t> input() const { return in_; }
  std::optional<std::uint8_t> peek() const;

  Result<std::uint64_t> read_uint();                   // positive fixint, uint8..uint64
  Result<std::span<const std::uint8_t>> read_bytes();  // str or bin, alike
  Result<std::uint32_t> read_array_header();           // nil is not an empty array
  // Advances past one whole value; `depth` counts the containers around it.
  Status skip_value_depth(unsigned depth);

  // Forms some callers read themselves.
  Result<std::uint32_t> read_map_header();
  Result<double> read_f64();  // float64 only
  // Takes a nil if one comes next.
  bool take_nil();
  // One whole value as its encoded bytes.
  Result<std::span<const std::uint8_t>> read_raw_value();

 private:
  Result<std::uint64_t> read_be(unsigned width);
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::uint8_t> take_marker();

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace orvane_msgpack

template <>
struct fmt::formatter<orvane_msgpack::MsgpackError> : fmt::formatter<std::string_view> {
  auto format(const orvane_msgpack::MsgpackError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_msgpack::debug_text(e), ctx);
  }
};
