/*
 * Turns announce bodies into packets and back, and ties an announce to its key through the
 * destination hash. encode_announce and parse_fields walk the payload in the same field order with
 * a running position, so a change to one needs the same change in the other. signed_data uses a
 * different layout, with the destination first and no signature. Signatures are neither made nor
 * checked here: a sender signs the bytes from signed_data and hands the result to encode_announce.
 * Nothing is kept between calls.
 */
#include "orvane_announce/announce.hpp"

#include <cstring>

#include "orvane_id/hash.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_announce {

namespace {

using Error = AnnounceError;
using Kind = AnnounceError::Kind;

// Does no bounds check: the caller must know that N bytes remain at pos. parse_fields settles that
// with one size check before its first call.
template <std::size_t N>
void take(std::array<std::uint8_t, N>& into, std::span<const std::uint8_t> from, std::size_t& pos) {
  std::memcpy(into.data(), from.data() + pos, N);
  pos += N;
}

// Unchecked like take; signed_data and encode_announce compare the total length with the buffer
// before the first call.
template <std::size_t N>
void put(std::span<std::uint8_t> out, std::size_t& pos, const std::array<std::uint8_t, N>& b) {
  std::memcpy(out.data() + pos, b.data(), N);
  pos += N;
}

}  // namespace

std::string_view debug_name(AnnounceError::Kind kind) {
  switch (kind) {
    case Kind::Short: return "Short";
    case Kind::BufferTooSmall: return "BufferTooSmall";
    case Kind::NotAnnounce: return "NotAnnounce";
    case Kind::DestinationMismatch: return "DestinationMismatch";
    case Kind::AppDataTooLarge: return "AppDataTooLarge";
    case Kind::Sign: return "Sign";
    case Kind::Verify: return "Verify";
  }
  // Reached only by a value outside the enum, such as a cast integer.
  return "?";
}

std::string debug_text(const AnnounceError& e) {
  // Other kinds leave id at its default, so printing it would suggest an identity error that never
  // occurred.
  if (e.kind == Kind::Sign || e.kind == Kind::Verify) {
    return fmt::format("{}({})", debug_name(e.kind), e.id);
  }
  return std::string(debug_name(e.kind));
}

std::uint64_t emission_time(const RandomHash& random_hash) {
  std::uint64_t t = 0;
  // Big-endian over indexes 5 to 9, so the result stays below 2^40.
  for (std::size_t i = 5; i < 10; ++i) t = (t << 8) | random_hash[i];
  return t;
}

std::uint64_t AnnounceFields::emitted_s() const { return emission_time(random_hash); }

RandomHash make_random_hash(std::span<const std::uint8_t, 5> random, std::uint64_t wall_s) {
  RandomHash r{};
  std::memcpy(r.data(), random.data(), 5);
  // Fills from the end: i = 0 puts the lowest byte at index 9, i = 4 puts bits 32 to 39 at index
  // 5. Higher bits are dropped.
  for (std::size_t i = 0; i < 5; ++i) r[9 - i] = static_cast<std::uint8_t>(wall_s >> (8 * i));
  return r;
}

Hash16 compute_destination_hash(const NameHash& name_hash, const PublicKey& public_key) {
  const orvane_id::IdentityHash id = orvane_id::identity_hash(public_key);
  // 10 bytes of name hash and 16 of identity hash; the two copies must fill it exactly, since the
  // whole array is hashed.
  std::array<std::uint8_t, 26> in{};
  std::memcpy(in.data(), name_hash.data(), name_hash.size());
  std::memcpy(in.data() + name_hash.size(), id.data(), id.size());
  const orvane_id::Digest d = orvane_id::sha256_compute(in);
  Hash16 out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

orvane_core::Result<AnnounceFields, AnnounceError> parse_fields(std::span<const std::uint8_t> packet) {
  auto decoded = orvane_packet::Header::decode(packet);
  // Whatever the header decoder's reason, the caller sees Short.
  if (!decoded.ok()) return Error::of(Kind::Short);
  const orvane_packet::Header& h = decoded.value();
  // Tested before the payload size, so a short packet of another type is NotAnnounce, not Short.
  if (h.packet_type != orvane_packet::kPacketAnnounce) return Error::of(Kind::NotAnnounce);

  const std::span<const std::uint8_t> p = h.payload;
  const bool has_ratchet = h.context_flag != 0;
  // Covers every take below: they use exactly 148 bytes, or 180 with a ratchet, so the subspan for
  // the application data is also in range and may be empty.
  if (p.size() < kMinPayload + (has_ratchet ? kRatchetLen : 0)) return Error::of(Kind::Short);

  AnnounceFields f;
  std::size_t pos = 0;
  take(f.public_key, p, pos);
  take(f.name_hash, p, pos);
  take(f.random_hash, p, pos);
  if (has_ratchet) {
    RatchetKey r{};
    take(r, p, pos);
    f.ratchet = r;
  }
  take(f.signature, p, pos);
  // The packet buffer must outlive the returned fields, because this is not a copy.
  f.app_data = p.subspan(pos);

  f.header = h;

  // Catches a changed key, name hash or destination. Changes to the random hash, ratchet or
  // application data pass here and are left to the signature check.
  if (compute_destination_hash(f.name_hash, f.public_key) != h.destination_hash) {
    return Error::of(Kind::DestinationMismatch);
  }
  return f;
}

orvane_core::Result<std::size_t, AnnounceError> signed_data(const AnnounceBody& body,
                                                            std::span<std::uint8_t> out) {
  const std::size_t need = kSignedFixed + (body.ratchet ? kRatchetLen : 0) + body.app_data.size();
  // Checked before the first put, so a refused buffer is left untouched.
  if (out.size() < need) return Error::of(Kind::BufferTooSmall);
  std::size_t pos = 0;
  put(out, pos, body.destination_hash);
  put(out, pos, body.public_key);
  put(out, pos, body.name_hash);
  put(out, pos, body.random_hash);
  if (body.ratchet) put(out, pos, *body.ratchet);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.app_data.empty()) std::memcpy(out.data() + pos, body.app_data.data(), body.app_data.size());
  return need;
}

orvane_core::Result<std::size_t, AnnounceError> encode_announce(const AnnounceBody& body,
                                                                const Signature& signature,
                                                                std::uint8_t context,
                                                                std::span<std::uint8_t> out) {
  const std::size_t payload_len = kMinPayload + (body.ratchet ? kRatchetLen : 0) + body.app_data.size();
  if (out.size() < orvane_packet::kMinLenOneAddr + payload_len) return Error::of(Kind::BufferTooSmall);

  orvane_packet::Header h;
  h.packet_type = orvane_packet::kPacketAnnounce;
  h.destination_type = orvane_packet::kDestSingle;
  // parse_fields finds the signature by this flag, at payload offset 84 without a ratchet and 116
  // with one, so it must match what is written below.
  h.context_flag = body.ratchet ? 1 : 0;
  h.hops = 0;
  h.destination_hash = body.destination_hash;
  h.context = context;

  // The payload goes straight behind the header; encode_packet then writes
  // the header in front of it without moving it.
  std::span<std::uint8_t> payload = out.subspan(orvane_packet::kMinLenOneAddr, payload_len);
  // The destination hash is left out here, as it travels in the header.
  std::size_t pos = 0;
  put(payload, pos, body.public_key);
  put(payload, pos, body.name_hash);
  put(payload, pos, body.random_hash);
  if (body.ratchet) put(payload, pos, *body.ratchet);
  put(payload, pos, signature);
  if (!body.app_data.empty()) std::memcpy(payload.data() + pos, body.app_data.data(), body.app_data.size());

  auto n = orvane_packet::encode_packet(h, payload, out);
  if (!n.ok()) return Error::of(Kind::BufferTooSmall);
  return n.value();
}

}  // namespace orvane_announce
