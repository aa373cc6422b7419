/*
 * Turns frames into radio bytes and back. Encoding works out the full length from a fixed head and
 * a variable tail and checks it before writing; decoding picks the layout by the first byte and
 * checks the length before reading fields. The masks in got and resend frames carry no length of
 * their own, so the caller of decode() must say through Expect how many frames they cover. Powers
 * and signal ratios travel as single signed bytes, clamped on the way out.
 */
#include "orvane_supe/frame.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "orvane_core/bytes.hpp"

namespace orvane_supe::frame {

namespace {

// A LoRa packet has a one-byte length, so this is the most it can carry.
constexpr std::size_t kMaxRadioFrame = 255;

// Each value is cut to four bits: 2 and 5 give 0x25, and 17 as the high part would go out as 1.
std::uint8_t nibbles(std::uint8_t high, std::uint8_t low) {
  return static_cast<std::uint8_t>(((high & 0x0F) << 4) | (low & 0x0F));
}

// The byte runs a frame carries past its fixed head.
std::size_t tail_len(const Frame& f) {
  // Ready and bye have no tail. A hail's optional sender tag adds three bytes, which is how
  // decode() tells the two hail lengths apart.
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Hail>) return x.from ? 3 : 0;
        if constexpr (std::is_same_v<T, Announce>) return x.entries.size();
        if constexpr (std::is_same_v<T, Got>) return x.mask.size();
        if constexpr (std::is_same_v<T, End>) return x.ids.size();
        if constexpr (std::is_same_v<T, Resend>) return x.mask.size();
        return 0;
      },
      f.v);
}

std::size_t head_len(const Frame& f) {
  // Indexed by the position of the type in the variant, so these entries must keep the order of
  // its alternatives.
  static constexpr std::size_t kHead[] = {10, 5, 9, 11, 5, 1, 1};
  return kHead[f.v.index()];
}

DecodeError bad_length(std::uint8_t kind, std::size_t len) {
  return {DecodeError::Kind::BadLength, kind, len};
}
DecodeError no_mask(std::uint8_t kind, std::size_t len) {
  return {DecodeError::Kind::NoMaskExpected, kind, len};
}

// Callers check the length first; three bytes from at on must exist.
Tag tag_at(Bytes in, std::size_t at) { return Tag{in[at], in[at + 1], in[at + 2]}; }

}  // namespace

// The shift by 64 fits -192 to 63 dBm into a signed byte: -70 becomes -6, sent as 0xFA, and
// anything above 63 is sent as 127.
std::uint8_t encode_power(std::int32_t dbm) {
  const std::int32_t v = std::clamp<std::int32_t>(dbm, -192, 63) + 64;
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
}

std::int16_t decode_power(std::uint8_t b) {
  return static_cast<std::int16_t>(static_cast<std::int8_t>(b) - 64);
}

// Has no shift, unlike power; values outside a signed byte stick at its ends instead of wrapping
// to the other sign.
std::uint8_t encode_snr(std::int32_t v) {
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp<std::int32_t>(v, -128, 127)));
}

std::int16_t decode_snr(std::uint8_t b) { return static_cast<std::int8_t>(b); }

// CRC-8 with polynomial 0x07, highest bit first, starting from zero. The single byte 0x01 gives
// 0x07, and empty input gives 0.
std::uint8_t crc8(Bytes data) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

orvane_core::Result<std::size_t, EncodeError> Frame::encode(std::span<std::uint8_t, kBufLen> out) const {
  // Entries are groups of four bytes, and decode() refuses any other length, so a broken group is
  // stopped before it is sent.
  if (const auto* a = get<Announce>(); a && a->entries.size() % 4 != 0) return EncodeError::TooLong;
  const std::size_t len = head_len(*this) + tail_len(*this);
  if (len > kMaxRadioFrame) return EncodeError::TooLong;
  if (len > kBufLen) return EncodeError::DoesNotFit;

  orvane_core::Writer w(out);
  // The writes below must add up to the length checked above: a ready is 1 + 3 + 5 = 9 bytes, and
  // a got adds two counts for 11 before its mask. A field added here needs head_len() and decode()
  // changed too.
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Hail>) {
          w.u8(kHail).u8(nibbles(x.version, x.reserved)).bytes(x.to).u8(encode_power(x.power));
          w.u8(x.nonce).u8(x.step).u8(x.frames).u8(x.units);
          if (x.from) w.bytes(*x.from);
        } else if constexpr (std::is_same_v<T, Announce>) {
          w.u8(kAnnounce).u8(nibbles(x.version, x.reserved)).u8(nibbles(x.family, x.top));
          w.u8(encode_power(x.power)).u8(encode_power(x.power_again)).bytes(x.entries);
        } else if constexpr (std::is_same_v<T, Ready>) {
          w.u8(kReady).bytes(x.hail_id).u8(encode_power(x.power)).u8(x.step).u8(x.frames);
          w.u8(encode_power(x.rssi)).u8(encode_snr(x.snr));
        } else if constexpr (std::is_same_v<T, Got>) {
          w.u8(kGot).bytes(x.hail_id).u8(encode_power(x.power)).u8(x.step).u8(x.frames);
          w.u8(encode_power(x.rssi)).u8(encode_snr(x.snr)).u8(x.own_frames).u8(x.units).bytes(x.mask);
        } else if constexpr (std::is_same_v<T, End>) {
          w.u8(kEnd).u8(encode_power(x.power)).u8(x.nonce).u8(encode_power(x.rssi)).u8(encode_snr(x.snr));
          w.bytes(x.ids);
        } else if constexpr (std::is_same_v<T, Bye>) {
          w.u8(kBye);
        } else {
          w.u8(kResend).bytes(x.mask);
        }
      },
      v);
  return w.len();
}

orvane_core::Result<Frame, DecodeError> Frame::decode(Bytes in, const Expect& expect) {
  // Must come before the kind is read, as there is no first byte to look at.
  if (in.empty()) return DecodeError{DecodeError::Kind::BadKind, 0, 0};
  const std::uint8_t kind = in[0];
  const std::size_t n = in.size();
  switch (kind) {
    case kHail: {
      if (n != 10 && n != 13) return bad_length(kind, n);
      Hail h;
      h.version = in[1] >> 4;
      h.reserved = in[1] & 0x0F;
      h.to = tag_at(in, 2);
      h.power = decode_power(in[5]);
      h.nonce = in[6];
      h.step = in[7];
      h.frames = in[8];
      h.units = in[9];
      if (n == 13) h.from = tag_at(in, 10);
      return Frame{h};
    }
    case kAnnounce: {
      // Whole entries only: 13 bytes are a head and two entries, and 5 bytes are an announce with
      // none.
      if (n < 5 || (n - 5) % 4 != 0) return bad_length(kind, n);
      Announce a;
      a.version = in[1] >> 4;
      a.reserved = in[1] & 0x0F;
      a.family = in[2] >> 4;
      a.top = in[2] & 0x0F;
      a.power = decode_power(in[3]);
      a.power_again = decode_power(in[4]);
      a.entries = in.subspan(5);
      return Frame{a};
    }
    case kGot: {
      // A got of 11 bytes is taken without a mask even when one was expected. A longer one needs
      // an expectation and must match its mask length exactly, since the frame itself cannot show
      // where a mask ends.
      if (n != 11) {
        if (n > 11 && !expect.got_mask_over) return no_mask(kind, n);
        if (!expect.got_mask_over || n != 11 + mask_len(*expect.got_mask_over)) return bad_length(kind, n);
      }
      Got g;
      g.hail_id = tag_at(in, 1);
      g.power = decode_power(in[4]);
      g.step = in[5];
      g.frames = in[6];
      g.rssi = decode_power(in[7]);
      g.snr = decode_snr(in[8]);
      g.own_frames = in[9];
      g.units = in[10];
      g.mask = in.subspan(11);
      return Frame{g};
    }
    case kReady: {
      if (n != 9) return bad_length(kind, n);
      Ready r;
      r.hail_id = tag_at(in, 1);
      r.power = decode_power(in[4]);
      r.step = in[5];
      r.frames = in[6];
      r.rssi = decode_power(in[7]);
      r.snr = decode_snr(in[8]);
      return Frame{r};
    }
    case kEnd: {
      // Everything past the head is ids, so there is no upper check and an end without ids is
      // accepted.
      if (n < 5) return bad_length(kind, n);
      End e;
      e.power = decode_power(in[1]);
      e.nonce = in[2];
      e.rssi = decode_power(in[3]);
      e.snr = decode_snr(in[4]);
      e.ids = in.subspan(5);
      return Frame{e};
    }
    case kBye:
      if (n != 1) return bad_length(kind, n);
      return Frame{Bye{}};
    case kResend:
      // Unlike a got, a resend is refused outright without an expectation, whatever its length.
      if (!expect.resend_over) return no_mask(kind, n);
      if (n != 1 + mask_len(*expect.resend_over)) return bad_length(kind, n);
      return Frame{Resend{in.subspan(1)}};
    default: return DecodeError{DecodeError::Kind::BadKind, kind, n};
  }
}

}  // namespace orvane_supe::frame
