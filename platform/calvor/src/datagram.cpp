/*
 * Turns an Air record into the big-endian bytes stations exchange, and turns received bytes back
 * into one. Both encoders write the same header through a small writer and then add their own
 * body, so the decoder can read the header before it looks at the type. Decoding has two levels of
 * failure: no result when the header is cut short or names another ether, and a result with
 * body_ok false when only the rest is unusable. Field order is the format, so a change to an
 * encoder needs the same change in the decoder.
 */
#include "datagram.hpp"

#include <cstring>

#include "airtime.hpp"

namespace calvor {

namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'L', 'V', '1'};

// Big-endian writer and reader with bounds checks.
struct Out {
  DatagramOut& d;
  void u8(std::uint8_t v) {
    if (d.n < sizeof d.buf) d.buf[d.n++] = v;
  }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(const std::uint8_t* p, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) u8(p[i]);
  }
};

struct In {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  // Stays false after the first read past the end; such reads return 0, so a caller can do a run
  // of reads and check once afterwards.
  bool ok = true;
  std::uint8_t u8() {
    if (at >= n) {
      ok = false;
      return 0;
    }
    return p[at++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
};

// Takes 22 bytes plus the name. With a 4-byte name, a frame with a 10-byte payload comes to 26 +
// 22 + 10 = 58 bytes.
void header(Out& d, DatagramType type, std::string_view ether, const Air& air) {
  d.bytes(kMagic, sizeof kMagic);
  d.u8(static_cast<std::uint8_t>(type));
  d.u8(static_cast<std::uint8_t>(ether.size()));
  d.bytes(reinterpret_cast<const std::uint8_t*>(ether.data()), ether.size());
  d.u32(static_cast<std::uint32_t>(air.sender));
  d.u32(air.seq);
  d.u64(static_cast<std::uint64_t>(air.start_us));
}

}  // namespace

DatagramOut encode_frame(std::string_view ether, const Air& air) {
  DatagramOut out;
  Out d{out};
  header(d, DatagramType::Frame, ether, air);
  d.u64(static_cast<std::uint64_t>(air.cut_us));
  d.u32(air.freq_hz);
  d.u8(air.bw_code);
  d.u8(air.sf);
  d.u8(air.cr);
  // One bit per switch: ldro and crc_on alone give 1 | 4 = 5. The decoder tests the same bits.
  d.u8(static_cast<std::uint8_t>((air.ldro ? 1 : 0) | (air.implicit_header ? 2 : 0) | (air.crc_on ? 4 : 0) |
                                 (air.invert_iq ? 8 : 0)));
  d.u16(air.preamble);
  d.u16(air.sync_word);
  d.u8(static_cast<std::uint8_t>(air.power_dbm));
  d.u8(air.len);
  d.bytes(air.payload.data(), air.len);
  return out;
}

DatagramOut encode_cut(std::string_view ether, const Air& air, std::int64_t on_air_us) {
  DatagramOut out;
  Out d{out};
  header(d, DatagramType::Cut, ether, air);
  d.u64(static_cast<std::uint64_t>(on_air_us));
  return out;
}

std::optional<Datagram> decode_datagram(std::span<const std::uint8_t> bytes, std::string_view ether) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  In in{p, n};
  for (std::uint8_t m : kMagic) {
    if (in.u8() != m) return std::nullopt;
  }
  Datagram out;
  out.type = in.u8();
  std::uint8_t name_len = in.u8();
  // The ok test matters for an empty ether name, since a missing length byte reads as 0 and would
  // match it. The bounds test must come before memcmp.
  if (!in.ok || name_len != ether.size() || in.at + name_len > n ||
      std::memcmp(p + in.at, ether.data(), name_len) != 0) {
    return std::nullopt;
  }
  in.at += name_len;
  Air& air = out.air;
  air.sender = static_cast<std::int32_t>(in.u32());
  air.seq = in.u32();
  air.start_us = static_cast<std::int64_t>(in.u64());
  if (!in.ok) return std::nullopt;

  // The header fields are already filled in here, but body_ok is still false.
  if (air.start_us < 0 || air.start_us > kMaxStartUs) return out;

  if (out.type == static_cast<std::uint8_t>(DatagramType::Cut)) {
    out.on_air_us = static_cast<std::int64_t>(in.u64());
    out.body_ok = in.ok && out.on_air_us >= 0 && out.on_air_us <= kMaxOnAirUs;
    return out;
  }
  if (out.type != static_cast<std::uint8_t>(DatagramType::Frame)) return out;
  air.cut_us = static_cast<std::int64_t>(in.u64());
  air.freq_hz = in.u32();
  air.bw_code = in.u8();
  air.sf = in.u8();
  air.cr = in.u8();
  std::uint8_t flags = in.u8();
  air.ldro = (flags & 1) != 0;
  air.implicit_header = (flags & 2) != 0;
  air.crc_on = (flags & 4) != 0;
  air.invert_iq = (flags & 8) != 0;
  air.preamble = in.u16();
  air.sync_word = in.u16();
  air.power_dbm = static_cast<std::int8_t>(in.u8());
  air.len = in.u8();
  // The payload must end exactly where the datagram does, which also keeps the memcpy below inside
  // the input.
  if (!in.ok || in.at + air.len != n) return out;
  // For cut_us, -1 is the one negative value accepted.
  if (air.sf < 5 || air.sf > 12 || air.cr < 5 || air.cr > 8 || air.preamble == 0 || air.cut_us < -1 ||
      air.cut_us > kMaxOnAirUs || bandwidth_hz(air.bw_code) == 0) {
    return out;
  }
  std::memcpy(air.payload.data(), p + in.at, air.len);
  out.body_ok = true;
  return out;
}

}  // namespace calvor
