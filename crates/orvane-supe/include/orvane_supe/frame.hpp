#pragma once

// Rendezvous control frames: seven kinds of short frames, each one radio frame
// on its own. The kind byte always has one of bits 1 to 3 set, which a plain
// frame's header byte never has.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "orvane_core/result.hpp"
#include "orvane_supe/tag.hpp"

namespace orvane_supe::frame {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kHail = 0xC2;
inline constexpr std::uint8_t kAnnounce = 0xC3;
inline constexpr std::uint8_t kGot = 0xC4;
inline constexpr std::uint8_t kReady = 0xC5;
inline constexpr std::uint8_t kEnd = 0xC6;
inline constexpr std::uint8_t kBye = 0xC7;
inline constexpr std::uint8_t kResend = 0xC8;

inline constexpr std::size_t kBufLen = 64;
// Frames in one burst at the most, and so ids in an END.
inline constexpr std::size_t kMaxEndIds = 12;
// Entries an ANNOUNCE writer sends at the most.
inline constexpr std::size_t kMaxAnnounceEntries = 8;

struct Hail {
  std::uint8_t version = 0;   // high nibble of byte 1
  std::uint8_t reserved = 0;  // low nibble of byte 1
  Tag to{};
  std::int16_t power = 0;
  std::uint8_t nonce = 0;
  std::uint8_t step = 0;
  std::uint8_t frames = 0;
  std::uint8_t units = 0;   // burst length, 5 ms each
  std::optional<Tag> from;  // none: an anonymous hail
};

struct Announce {
  std::uint8_t version = 0;
  std::uint8_t reserved = 0;
  std::uint8_t family = 0;
  std::uint8_t top = 0;
  std::int16_t power = 0;
  std::int16_t power_again = 0;
  Bytes entries;  // 4 bytes each
};

struct Ready {
  Tag hail_id{};
  std::int16_t power = 0;
  std::uint8_t step = 0;
  std::uint8_t frames = 0;
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
};

struct Got {
  Tag hail_id{};
  std::int16_t power = 0;
  std::uint8_t step = 0;
  std::uint8_t frames = 0;
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
  std::uint8_t own_frames = 0;  // frames of the GOT sender's own burst
  std::uint8_t units = 0;
  Bytes mask;  // bit i set: frame i was not received
};

struct End {
  std::int16_t power = 0;
  std::uint8_t nonce = 0;
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
  Bytes ids;  // CRC-8 of each frame of the burst, in sending order
};

struct Bye {};

struct Resend {
  Bytes mask;
};

enum class EncodeError : std::uint8_t { TooLong, DoesNotFit };

struct DecodeError {
  enum class Kind : std::uint8_t { BadKind, BadLength, NoMaskExpected };
  Kind kind = Kind::BadKind;
  std::uint8_t byte = 0;  // the kind byte
  std::size_t len = 0;    // BadLength: the frame's length

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// What the current meeting lets a frame carry: a GOT's mask and a RESEND,
// each over so many frames. Outside a meeting neither is expected.
struct Expect {
  std::optional<std::uint8_t> got_mask_over;
  std::optional<std::uint8_t> resend_over;
};

struct Frame {
  std::variant<Hail, Announce, Ready, Got, End, Bye, Resend> v;

  // Writes the frame into `out`; its length in bytes.
  orvane_core::Result<std::size_t, EncodeError> encode(std::span<std::uint8_t, kBufLen> out) const;
  // The fields are borrowed from `in`, which must outlive the frame.
  static orvane_core::Result<Frame, DecodeError> decode(Bytes in, const Expect& expect);

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
};

// One-byte field codings. Power and RSSI in dBm are sent as (v + 64) read as
// a signed byte, v held to -192..63; SNR as a signed byte.
std::uint8_t encode_power(std::int32_t dbm);
std::int16_t decode_power(std::uint8_t b);
std::uint8_t encode_snr(std::int32_t v);
std::int16_t decode_snr(std::uint8_t b);

// CRC-8, polynomial 0x07, initial 0, no reflection, no final XOR: the id of a
// burst frame.
std::uint8_t crc8(Bytes data);

// Bytes a mask over n frames takes.
constexpr std::size_t mask_len(std::size_t n) { return (n + 7) / 8; }

}  // namespace orvane_supe::frame
