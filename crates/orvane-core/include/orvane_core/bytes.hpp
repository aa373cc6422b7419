/*
 * Moves fixed-width integers and raw bytes in and out of byte buffers, independent of the host's
 * byte order and alignment. The free functions check no bounds; Reader and Writer keep a position
 * over a borrowed span and check the space before calling them. They fail differently: a refused
 * read leaves the Reader where it was, and a shorter read may still succeed, while a refused write
 * stops the Writer for good. Writes can therefore be chained and ok() asked once at the end.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace orvane_core {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Big-endian loads and stores. Callers check lengths first.
inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  // Each byte is widened before the shift: a plain uint8_t would become a signed int, and a first
  // byte of 0x80 or more shifted by 24 would run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
  // The first four bytes are the high half, so 00 00 00 01 00 00 00 00 loads as 2^32.
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
  store_be32(p, static_cast<std::uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A bounds-checked big-endian reader: every read answers nothing once the
// input is exhausted, so a short record can never be read past its end.
class Reader {
 public:
  // Keeps a view only, so the input must outlive the reader and any span it hands out.
  explicit Reader(Bytes in) : in_(in) {}

  // Cannot wrap below zero, because pos_ moves only after a check that the bytes are there.
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  bool empty() const { return remaining() == 0; }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return in_[pos_++];
  }
  std::optional<std::int8_t> i8() {
    auto v = u8();
    if (!v) return std::nullopt;
    // Keeps the bit pattern, so 0xFF reads as -1.
    return static_cast<std::int8_t>(*v);
  }
  std::optional<std::uint16_t> be16() {
    if (remaining() < 2) return std::nullopt;
    auto v = load_be16(in_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::optional<std::int16_t> be_i16() {
    auto v = be16();
    if (!v) return std::nullopt;
    return static_cast<std::int16_t>(*v);
  }
  std::optional<std::uint32_t> be32() {
    if (remaining() < 4) return std::nullopt;
    auto v = load_be32(in_.data() + pos_);
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> be64() {
    if (remaining() < 8) return std::nullopt;
    auto v = load_be64(in_.data() + pos_);
    pos_ += 8;
    return v;
  }
  // Returns a view into the input, not a copy. Zero bytes can be taken even at the end, and
  // comparing n with remaining() avoids the overflow that pos_ + n could have.
  std::optional<Bytes> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    Bytes v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  // Copies the bytes, so unlike the span from take the result may outlive the input.
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> array() {
    auto b = take(N);
    if (!b) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b->data(), N);
    return out;
  }
  // Does not advance, so a later read still starts at the same byte.
  Bytes rest() const { return in_.subspan(pos_); }

 private:
  Bytes in_;
  std::size_t pos_ = 0;
};

// A bounds-checked big-endian writer over a caller's buffer. Once a write
// does not fit, the writer is marked failed and writes nothing more.
class Writer {
 public:
  explicit Writer(MutBytes out) : out_(out) {}

  bool ok() const { return ok_; }
  // After a failure this counts only the bytes written before it, so ask ok() before using it as a
  // record's length.
  std::size_t len() const { return pos_; }
  std::size_t remaining() const { return out_.size() - pos_; }

  Writer& u8(std::uint8_t v) {
    if (fits(1)) out_[pos_++] = v;
    return *this;
  }
  Writer& i8(std::int8_t v) { return u8(static_cast<std::uint8_t>(v)); }
  Writer& be16(std::uint16_t v) {
    if (fits(2)) {
      store_be16(out_.data() + pos_, v);
      pos_ += 2;
    }
    return *this;
  }
  // The cast keeps the two's complement bits: -2 is written as FF FE.
  Writer& be_i16(std::int16_t v) { return be16(static_cast<std::uint16_t>(v)); }
  Writer& be32(std::uint32_t v) {
    if (fits(4)) {
      store_be32(out_.data() + pos_, v);
      pos_ += 4;
    }
    return *this;
  }
  Writer& be64(std::uint64_t v) {
    if (fits(8)) {
      store_be64(out_.data() + pos_, v);
      pos_ += 8;
    }
    return *this;
  }
  Writer& bytes(Bytes b) {
    // The empty test keeps a possibly null pointer from memcpy. An empty write succeeds on a full
    // buffer, but does not revive a failed writer.
    if (fits(b.size()) && !b.empty()) {
      std::memcpy(out_.data() + pos_, b.data(), b.size());
      pos_ += b.size();
    }
    return *this;
  }
  Writer& zeros(std::size_t n) {
    if (fits(n) && n) {
      std::memset(out_.data() + pos_, 0, n);
      pos_ += n;
    }
    return *this;
  }

 private:
  // Failure sticks: with one byte left, be16 fails and a following u8 is dropped although it would
  // fit. Otherwise later fields would slide into the place of the missing one.
  bool fits(std::size_t n) {
    if (!ok_ || remaining() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  MutBytes out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace orvane_core
