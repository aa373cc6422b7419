/*
 * Turns transfer messages into bytes and back, and computes the hashes that tie them together. The
 * parsers reject malformed input with an error or nullopt but do not compare hashes, so the caller
 * must check that a message belongs to its transfer. Both ends must feed the hashes their input in
 * the same order, or no part or proof will match.
 */
#include "orvane_resource/wire.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_crypto/sha256.hpp"
#include "orvane_msgpack/msgpack.hpp"

namespace orvane_resource {

using orvane_msgpack::Decoder;
using orvane_msgpack::MsgpackError;

// The nonce goes in after the data. When `out` is shorter than the 32-byte digest, it gets the
// leading bytes.
void hash_with_nonce(Bytes data, const Nonce& nonce, MutBytes out) {
  const auto d = orvane_crypto::Sha256().update(data).update(nonce).finish();
  std::memcpy(out.data(), d.data(), std::min(out.size(), d.size()));
}

MapHash map_hash(Bytes part, const Nonce& nonce) {
  MapHash h;
  hash_with_nonce(part, nonce, h);
  return h;
}

ResourceHash resource_hash(Bytes data, const Nonce& nonce) {
  ResourceHash h;
  hash_with_nonce(data, nonce, h);
  return h;
}

// Needs the plaintext as well as the hash, so knowing the advertised hash is not enough to form
// it.
ResourceHash compute_proof(Bytes data, const ResourceHash& hash) {
  return orvane_crypto::Sha256().update(data).update(hash).finish();
}

namespace {

ResourceError of_msgpack(const MsgpackError& e) {
  return e.kind == MsgpackError::Kind::BufferFull || e.kind == MsgpackError::Kind::TooLong
             ? ResourceError::BufferTooSmall
             : ResourceError::Truncated;
}

// A uint that must fit 32 bits; above that the value is too large.
orvane_core::Result<std::uint64_t, ResourceError> read_u32ish(Decoder& d) {
  auto v = d.read_uint();
  if (!v) return of_msgpack(v.error());
  if (*v > 0xFFFF'FFFFu) return ResourceError::TooLarge;
  return *v;
}

// Here nullopt means success. The exact length is checked before the copy, which reads N bytes.
template <std::size_t N>
std::optional<ResourceError> read_fixed(Decoder& d, std::array<std::uint8_t, N>& out) {
  auto b = d.read_bytes();
  if (!b) return of_msgpack(b.error());
  if (b->size() != N) return ResourceError::Truncated;
  std::memcpy(out.data(), b->data(), N);
  return std::nullopt;
}

}  // namespace

// Entries may come in any order. A repeated key keeps its last value, and a missing one leaves the
// field as it was initialised.
orvane_core::Result<ResourceAdvertisement, ResourceError> parse_advertisement(Bytes payload) {
  if (payload.empty()) return ResourceError::Truncated;
  Decoder d(payload);
  auto count = d.read_map_header();
  if (!count) return ResourceError::Truncated;

  ResourceAdvertisement a;
  // Each entry takes at least two bytes, so a count beyond the input ends
  // at the input's end.
  for (std::uint64_t e = 0; e < *count; ++e) {
    auto key = d.read_bytes();
    if (!key) return ResourceError::Truncated;
    // A key that is not one byte long becomes '\0' and falls to the default case, which skips its
    // value.
    const char k = key->size() == 1 ? static_cast<char>((*key)[0]) : '\0';
    std::optional<ResourceError> err;
    switch (k) {
      case 't':
      case 'd':
      case 'n': {
        auto v = read_u32ish(d);
        if (!v) return v.error();
        (k == 't' ? a.transfer_size : k == 'd' ? a.data_size : a.parts) = *v;
        break;
      }
      case 'i':
      case 'l':
      case 'f': {
        auto v = d.read_uint();
        if (!v) return of_msgpack(v.error());
        if (k == 'i') a.segment_index = static_cast<std::uint32_t>(*v);
        if (k == 'l') a.total_segments = static_cast<std::uint32_t>(*v);
        if (k == 'f') a.flags = static_cast<std::uint8_t>(*v);
        break;
      }
      case 'h': err = read_fixed(d, a.hash); break;
      case 'o': err = read_fixed(d, a.first_segment_hash); break;
      case 'r': err = read_fixed(d, a.nonce); break;
      case 'q': {
        // Nil also clears an id set by an earlier entry with the same key. The break leaves the
        // switch, not the loop.
        if (d.take_nil()) {
          a.request_id.reset();
          break;
        }
        auto b = d.read_bytes();
        if (!b) return of_msgpack(b.error());
        a.request_id = *b;
        break;
      }
      case 'm': {
        auto b = d.read_bytes();
        if (!b) return of_msgpack(b.error());
        if (b->size() % kMapHashLen != 0) return ResourceError::Truncated;
        a.hashmap = *b;
        break;
      }
      default: {
        // The value must be consumed even though it is unused, or the next read would take it for
        // a key.
        auto s = d.skip_value_depth(0);
        if (!s) return of_msgpack(s.error());
        break;
      }
    }
    if (err) return *err;
  }
  // Checked once the entries are all read, so the limits apply to the final values.
  // ResourceSender::create() keeps to the same transfer size and part limits.
  if (a.transfer_size > kMaxAdvTransfer || a.parts > kMaxAdvParts || a.data_size > kMaxAdvDataSize) {
    return ResourceError::TooLarge;
  }
  return a;
}

// The resource hash goes first as raw bytes, then a msgpack array of the segment number and its
// hashes. The returned length counts both.
orvane_core::Result<std::size_t, ResourceError> encode_hmu(const ResourceHash& hash, std::uint32_t segment,
                                                           Bytes hashes,
                                                           std::span<std::uint8_t, kControlLen> out) {
  if (hashes.size() % kMapHashLen != 0) return ResourceError::Truncated;
  std::memcpy(out.data(), hash.data(), kHashLen);
  orvane_msgpack::Encoder e(std::span<std::uint8_t>(out).subspan(kHashLen, kMaxHmuMsgpack));
  for (auto s : {e.write_array_header(2), e.write_uint(segment), e.write_bin(hashes)}) {
    if (!s) return of_msgpack(s.error());
  }
  return kHashLen + e.len();
}

orvane_core::Result<HashmapUpdate, ResourceError> parse_hmu(Bytes payload) {
  if (payload.size() < kHashLen + 1) return ResourceError::Truncated;
  HashmapUpdate u;
  std::memcpy(u.hash.data(), payload.data(), kHashLen);
  Decoder d(payload.subspan(kHashLen));
  auto n = d.read_array_header();
  if (!n || *n != 2) return ResourceError::Truncated;
  auto seg = d.read_uint();
  if (!seg) return ResourceError::Truncated;
  if (*seg > 0xFFFF'FFFFu) return ResourceError::TooLarge;
  u.segment = static_cast<std::uint32_t>(*seg);
  auto b = d.read_bytes();
  if (!b || b->size() % kMapHashLen != 0) return ResourceError::Truncated;
  u.hashes = *b;
  return u;
}

// The layout is a flag byte, the last known map hash if the flag says exhausted, the resource
// hash, then the wanted map hashes, which may be none.
std::optional<PartRequest> parse_part_request(Bytes payload) {
  if (payload.empty()) return std::nullopt;
  PartRequest r;
  r.exhausted = payload[0] == kRequestExhausted;
  const std::size_t h = r.exhausted ? 1 + kMapHashLen : 1;
  // The length must be the flag byte plus a multiple of 4, so 41 passes that test and 42 does not.
  // The minimum keeps the copies below inside the payload.
  if (payload.size() < h + kHashLen || payload.size() % 4 != 1) return std::nullopt;
  if (r.exhausted) std::memcpy(r.last_known.data(), payload.data() + 1, kMapHashLen);
  std::memcpy(r.hash.data(), payload.data() + h, kHashLen);
  r.wanted = payload.subspan(h + kHashLen);
  return r;
}

}  // namespace orvane_resource
