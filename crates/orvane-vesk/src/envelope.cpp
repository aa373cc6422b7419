/*
 * Builds, splits, checks and parses a message envelope laid out as destination hash, source hash,
 * signature and msgpack payload. pack_envelope gets the payload and its hash from encode_hashed,
 * signs both, then moves the payload up to make room for the signature and appends an optional
 * stamp. On the way in, split_envelope cuts the bytes apart, verify_envelope recomputes the hash
 * over what signed_parts returns, and parse_payload decodes the elements without looking at the
 * signature. The stamp stays outside hash and signature, so a message keeps one hash with or
 * without it.
 */
#include "orvane_vesk/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvane_id/softcrypto.hpp"
#include "orvane_msgpack/msgpack.hpp"

namespace orvane_vesk {

namespace {

// The header a signed payload carries whatever its own header said.
constexpr std::uint8_t kFourElements[] = {0x94};
// Replaces the array header once a stamp is added: 0x94 opens an array of four, 0x95 an array of
// five.
constexpr std::uint8_t kFiveElements = 0x95;
constexpr std::uint8_t kBin8 = 0xc4;

// Every msgpack reader failure is a malformed payload to the callers.
constexpr VeskError kMalformed = VeskError::Truncated;

}  // namespace

// The id is the leading bytes of the hash, so it needs no hashing of its own.
MsgId MsgId::of(const MessageHash& hash) {
  MsgId id;
  std::copy_n(hash.begin(), id.bytes.size(), id.bytes.begin());
  return id;
}

// Writes both hashes and the four-element payload into out as one run, the exact bytes the hash
// covers. parts.fields is copied raw, so it must already be one encoded msgpack value; nothing
// here checks that.
Result<VeskHashed> encode_hashed(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source, const PayloadParts& parts,
                                 std::span<std::uint8_t> out) {
  // std::copy checks no bounds, so the room for the two hashes is tested before the encoder takes
  // over the checking.
  if (out.size() < 2 * kHashLen) return VeskError::BufferTooSmall;
  std::copy(destination.begin(), destination.end(), out.begin());
  std::copy(source.begin(), source.end(), out.begin() + kHashLen);
  orvane_msgpack::Encoder enc(out, 2 * kHashLen);
  const bool ok = enc.write_array_header(4).ok() && enc.write_f64(parts.timestamp).ok() &&
                  enc.write_bin(parts.title).ok() && enc.write_bin(parts.content).ok() &&
                  enc.write_raw(parts.fields).ok();
  if (!ok) return VeskError::BufferTooSmall;
  const auto payload = enc.written().subspan(2 * kHashLen);
  return VeskHashed{payload.size(), compute_message_hash(destination, source, payload)};
}

MessageHash compute_message_hash(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source,
                                 std::span<const std::uint8_t> payload) {
  return orvane_crypto::Sha256().update(destination).update(source).update(payload).finish();
}

// Gives the same hash as the overload above would for prefix and body joined, without a buffer to
// join them in.
MessageHash compute_message_hash(std::span<const std::uint8_t, kHashLen> destination,
                                 std::span<const std::uint8_t, kHashLen> source,
                                 const SignedParts& signed_payload) {
  return orvane_crypto::Sha256()
      .update(destination)
      .update(source)
      .update(signed_payload.prefix)
      .update(signed_payload.body)
      .finish();
}

// Finds the payload form that was signed. With five or more elements it skips over the first four
// and pairs their bytes with a fresh 0x94 header, which drops the stamp. The body is a view into
// payload, so the payload has to outlive the result.
Result<SignedParts> signed_parts(std::span<const std::uint8_t> payload) {
  orvane_msgpack::Decoder d(payload);
  const auto n = d.read_array_header();
  if (!n) return kMalformed;
  // Below five elements there is no stamp to drop, so the payload is taken whole with its own
  // header and its elements stay unread.
  if (*n < 5) return SignedParts{{}, payload};
  const std::size_t from = d.pos();
  for (int i = 0; i < 4; ++i) {
    if (!d.skip_value_depth(0)) return kMalformed;
  }
  return SignedParts{kFourElements, payload.subspan(from, d.pos() - from)};
}

// Accepts exactly four or five elements with nothing behind them. Title and content are read
// through read_bytes, fields stay as raw msgpack, and a fifth element must be a byte string of
// kStampLen bytes.
Result<VeskPayload> parse_payload(std::span<const std::uint8_t> payload) {
  orvane_msgpack::Decoder d(payload);
  const auto n = d.read_array_header();
  if (!n || (*n != 4 && *n != 5) || d.at_end()) return kMalformed;
  VeskPayload p;
  const auto time = d.read_f64();
  if (!time) return kMalformed;
  p.timestamp = *time;
  const auto title = d.read_bytes();
  if (!title) return kMalformed;
  p.title = *title;
  const auto content = d.read_bytes();
  if (!content) return kMalformed;
  p.content = *content;
  const auto fields = d.read_raw_value();
  if (!fields) return kMalformed;
  p.fields = *fields;
  if (*n == 5) {
    const auto stamp = d.read_bytes();
    if (!stamp || stamp->size() != kStampLen) return kMalformed;
    p.stamp = stamp->first<kStampLen>();
  }
  if (!d.at_end()) return kMalformed;
  return p;
}

// Reads the second element of an array such as [name, 8] and ignores whatever follows it. A cost
// of 0 is returned as 0, while a missing, non-integer or over-255 cost gives nullopt.
std::optional<std::uint8_t> stamp_cost_from_app_data(std::span<const std::uint8_t> app_data) {
  orvane_msgpack::Decoder d(app_data);
  const auto n = d.read_array_header();
  if (!n || *n < 2) return std::nullopt;
  if (!d.skip_value_depth(0)) return std::nullopt;
  const auto cost = d.read_uint();
  if (!cost || *cost > 0xff) return std::nullopt;
  return static_cast<std::uint8_t>(*cost);
}

std::optional<std::uint64_t> timestamp_seconds(double timestamp) {
  // 2^64 is exact as a double; anything at or past it would not convert.
  constexpr double kLimit = 18446744073709551616.0;
  // Converting a double outside the integer's range is undefined behaviour in C++, so NaN,
  // negatives and values from the limit up are turned away before the cast.
  if (std::isnan(timestamp) || timestamp < 0 || !(timestamp < kLimit)) return std::nullopt;
  return static_cast<std::uint64_t>(timestamp);
}

// Works inside out alone, in a fixed order: encode, append the hash, sign, move the payload, write
// the signature, add the stamp. On success out holds len bytes of envelope; on failure it may hold
// partial data.
Result<PackedEnvelope> pack_envelope(std::span<const std::uint8_t, kHashLen> destination,
                                     std::span<const std::uint8_t, kHashLen> source,
                                     std::span<const std::uint8_t> content, double timestamp,
                                     const std::optional<Stamp>& stamp, const orvane_id::Signer& signer,
                                     std::span<std::uint8_t> out) {
  // The hash sits behind the payload while it is signed; it shares the room
  // the signature takes once the payload has moved up.
  const std::size_t tail = kSignatureLen + (stamp ? kStampElementLen : 0);
  // Without this check the subtraction two lines down would wrap around for a small buffer and
  // claim a huge room.
  if (out.size() < tail) return VeskError::BufferTooSmall;
  const PayloadParts parts = outgoing_parts(content, timestamp);
  const auto hashed = encode_hashed(destination, source, parts, out.first(out.size() - tail));
  if (!hashed) return hashed.error();
  const std::size_t payload_len = hashed->payload_len;
  const std::size_t signed_end = 2 * kHashLen + payload_len;
  std::copy(hashed->hash.begin(), hashed->hash.end(), out.begin() + static_cast<std::ptrdiff_t>(signed_end));
  // The signature covers both hashes, the four-element payload and the payload's hash, which lie
  // next to each other at this point.
  const auto sig = signer.sign(out.first(signed_end + hashed->hash.size()));
  if (!sig) return VeskError::CryptoBackend;
  // Source and target overlap once the payload is longer than the signature, hence memmove. It has
  // to run before the signature is written, because that lands on the payload's old position.
  std::memmove(out.data() + kPayloadOffset, out.data() + 2 * kHashLen, payload_len);
  std::copy(sig->begin(), sig->end(), out.begin() + 2 * kHashLen);
  std::size_t len = kPayloadOffset + payload_len;
  if (stamp) {
    // The header changes only after signing, since hash and signature are made over the
    // four-element form.
    out[kPayloadOffset] = kFiveElements;
    out[len] = kBin8;
    out[len + 1] = static_cast<std::uint8_t>(kStampLen);
    std::copy(stamp->begin(), stamp->end(), out.begin() + static_cast<std::ptrdiff_t>(len + 2));
    len += kStampElementLen;
  }
  return PackedEnvelope{len, hashed->hash};
}

Result<EnvelopeView> split_envelope(std::span<const std::uint8_t> envelope) {
  // An envelope of exactly kPayloadOffset bytes passes with an empty payload, which signed_parts
  // and parse_payload then refuse.
  if (envelope.size() < kPayloadOffset) return VeskError::Truncated;
  return EnvelopeView{envelope.first<kHashLen>(), envelope.subspan<kHashLen, kHashLen>(),
                      envelope.subspan<2 * kHashLen, kSignatureLen>(), envelope.subspan(kPayloadOffset)};
}

// Rebuilds the signed bytes in scratch, because the verifier wants one contiguous message while
// the payload may need its header swapped. The returned hash is the recomputed one.
Result<MessageHash> verify_envelope(const EnvelopeView& envelope,
                                    std::span<const std::uint8_t, 64> public_key,
                                    std::span<std::uint8_t> scratch) {
  const auto parts = signed_parts(envelope.payload);
  if (!parts) return parts.error();
  const MessageHash hash = compute_message_hash(envelope.destination, envelope.source, *parts);
  const std::size_t need = signed_len(*parts);
  if (scratch.size() < need) return VeskError::BufferTooSmall;
  auto at = scratch.begin();
  at = std::copy(envelope.destination.begin(), envelope.destination.end(), at);
  at = std::copy(envelope.source.begin(), envelope.source.end(), at);
  at = std::copy(parts->prefix.begin(), parts->prefix.end(), at);
  at = std::copy(parts->body.begin(), parts->body.end(), at);
  std::copy(hash.begin(), hash.end(), at);
  // The last 32 bytes of the public key are the Ed25519 half; the first 32 play no part here.
  if (!orvane_id::softcrypto::ed25519_verify(public_key.last<32>(), scratch.first(need),
                                             envelope.signature)) {
    return VeskError::SignatureInvalid;
  }
  return hash;
}

}  // namespace orvane_vesk
