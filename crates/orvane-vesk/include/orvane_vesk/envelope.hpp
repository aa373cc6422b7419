#pragma once

// The vesk envelope: destination 16 | source 16 | Ed25519 signature 64 |
// msgpack payload [float64 time, title, content, fields, optional stamp].
// Nothing here knows the node; the tool prints stored mail with the same
// reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "orvane_core/result.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_id/signer.hpp"
#include "orvane_vesk/error.hpp"

namespace orvane_vesk {

template <class T>
using Result = orvane_core::Result<T, VeskError>;

using DestHash = std::array<std::uint8_t, 16>;
using MessageHash = orvane_crypto::Digest;
using Stamp = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kHashLen = 16;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kStampLen = 32;
// Where the payload starts in an envelope.
inline constexpr std::size_t kPayloadOffset = 2 * kHashLen + kSignatureLen;
// The stamp element as the node appends it: bin8 header and 32 bytes.
inline constexpr std::size_t kStampElementLen = 2 + kStampLen;

// A message's name: the first 16 bytes of its message hash.
struct MsgId {
  std::array<std::uint8_t, 16> bytes{};

  static MsgId of(const MessageHash& hash);
  friend bool operator==(const MsgId&, const MsgId&) = default;
};

// Slices into the caller's buffer.
struct VeskPayload {
  std::span<const std::uint8_t> title;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> fields;  // one msgpack value, as it stands
  double timestamp = 0;
  std::optional<std::span<const std::uint8_t, kStampLen>> stamp;
};

struct VeskHashed {
  std::size_t payload_len = 0;
  MessageHash hash{};
};

// The payload without its stamp is prefix followed by body; the prefix is
// empty, or the one byte 0x94 standing in for a header of 5 or more.
struct SignedParts {
  std::span<const std::uint8_t> prefix;
  std::span<const std::uint8_t> body;

  std::size_t size() const { return prefix.size() + body.size(); }
};

struct PayloadParts {
  std::span<const std::uint8_t> title;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> fields;  // copied unchanged; the node sends 0x80
  double timestamp = 0;
};

// The node's own messages: no title and an empty map for fields, so the
// message packed after a stamp search hashes as it did before it.
inline constexpr std::uint8_t kEmptyFields[] = {0x80};
inline PayloadParts outgoing_parts(std::span<const std::uint8_t> content, double timestamp) {
  return PayloadParts{{}, content, kEmptyFields, timestamp};
}

// Writes destination, source and the 4-element payload from out[32].
// BufferTooSmall when any of it does not fit.
Result<VeskHashed> encode_hashed(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source, const PayloadParts& parts,
                                 std::span<std::uint8_t> out);

MessageHash compute_message_hash(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source,
                                 std::span<const std::uint8_t> payload);
MessageHash compute_message_hash(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source,
                                 const SignedParts& signed_payload);

// Truncated for an empty payload, a first byte that is no array header, or
// an element of the first four that cannot be skipped.
Result<SignedParts> signed_parts(std::span<const std::uint8_t> payload);

// Every check of a received payload; Truncated for anything malformed.
Result<VeskPayload> parse_payload(std::span<const std::uint8_t> payload);

// The cost a vesk.delivery destination announces in its app data [name,
// cost]; none for any other form or a cost of 256 or more.
std::optional<std::uint8_t> stamp_cost_from_app_data(std::span<const std::uint8_t> app_data);

// A message time, a float from outside, as whole seconds (the fraction
// dropped): none for NaN, a negative time or one past the 64-bit range.
std::optional<std::uint64_t> timestamp_seconds(double timestamp);

struct PackedEnvelope {
  std::size_t len = 0;
  MessageHash hash{};
};

// Builds and signs an outgoing envelope in out: title empty, fields an empty
// map, the stamp (when given) as a fifth element. BufferTooSmall when it
// does not fit, CryptoBackend when the signer fails.
Result<PackedEnvelope> pack_envelope(std::span<const std::uint8_t, kHashLen> destination,
                                     std::span<const std::uint8_t, kHashLen> source,
                                     std::span<const std::uint8_t> content, double timestamp,
                                     const std::optional<Stamp>& stamp, const orvane_id::Signer& signer,
                                     std::span<std::uint8_t> out);

struct EnvelopeView {
  std::span<const std::uint8_t, kHashLen> destination;
  std::span<const std::uint8_t, kHashLen> source;
  std::span<const std::uint8_t, kSignatureLen> signature;
  std::span<const std::uint8_t> payload;
};

// Truncated when shorter than the fixed part.
Result<EnvelopeView> split_envelope(std::span<const std::uint8_t> envelope);

// Bytes the signature covers: destination, source, signed payload, hash.
inline std::size_t signed_len(const SignedParts& parts) { return 2 * kHashLen + parts.size() + 32; }

// Checks the signature with the Ed25519 half of the sender's 64-byte public
// key; the signed bytes are laid out in scratch. The message hash, or
// Truncated (unreadable payload), BufferTooSmall (scratch shorter than
// signed_len) or SignatureInvalid.
Result<MessageHash> verify_envelope(const EnvelopeView& envelope,
                                    std::span<const std::uint8_t, 64> public_key,
                                    std::span<std::uint8_t> scratch);

}  // namespace orvane_vesk

// 32 lowercase hex digits.
template <>
struct fmt::formatter<orvane_vesk::MsgId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const orvane_vesk::MsgId& id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", orvane_id::Hex{id.bytes});
  }
};
