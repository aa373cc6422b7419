#pragma once

// The packets of a resource transfer and the hashes that tie them together.
// Every resource packet goes to a link (its destination hash is the link id)
// with one of the context bytes below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/bytes.hpp"
#include "orvane_core/result.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_resource/error.hpp"

namespace orvane_resource {

using orvane_core::Bytes;
using orvane_core::MutBytes;

// Context bytes, with the side that sends each.
inline constexpr std::uint8_t kCtxPart = 1;            // sender; a stream slice, not encrypted again
inline constexpr std::uint8_t kCtxAdvertisement = 2;   // sender; token-encrypted
inline constexpr std::uint8_t kCtxRequest = 3;         // receiver; token-encrypted
inline constexpr std::uint8_t kCtxHashmapUpdate = 4;   // sender; token-encrypted
inline constexpr std::uint8_t kCtxProof = 5;           // receiver; a proof packet, plain
inline constexpr std::uint8_t kCtxSenderCancel = 6;    // sender; token-encrypted resource hash
inline constexpr std::uint8_t kCtxReceiverCancel = 7;  // receiver; token-encrypted resource hash

// Advertisement flag bits.
inline constexpr std::uint8_t kFlagEncrypted = 0x01;
inline constexpr std::uint8_t kFlagCompressed = 0x02;
inline constexpr std::uint8_t kFlagSplit = 0x04;
inline constexpr std::uint8_t kFlagRequest = 0x08;
inline constexpr std::uint8_t kFlagResponse = 0x10;
inline constexpr std::uint8_t kFlagMetadata = 0x20;

inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kMapHashLen = 4;
// Map hashes per segment of the hash map, and so the most an advertisement carries.
inline constexpr std::size_t kHashesPerSegment = 74;
// Control packets (advertisement, request, hashmap update) are built in this much.
inline constexpr std::size_t kControlLen = 512;
inline constexpr std::size_t kMaxHmuMsgpack = 480;
inline constexpr std::size_t kProofLen = 64;

// What an advertisement may say at all.
inline constexpr std::uint64_t kMaxAdvTransfer = 16'777'215;
inline constexpr std::uint64_t kMaxAdvParts = 16'777'215;
inline constexpr std::uint64_t kMaxAdvDataSize = 4'294'963'200;

// Parts of `part` bytes that hold `len` bytes; 0 parts of no size.
constexpr std::uint64_t parts_for(std::uint64_t len, std::uint64_t part) {
  return part == 0 ? 0 : len / part + (len % part != 0);
}

using ResourceHash = std::array<std::uint8_t, kHashLen>;
using MapHash = std::array<std::uint8_t, kMapHashLen>;
using Nonce = std::array<std::uint8_t, 4>;

// The first out.size() bytes (4 or 32) of SHA-256(data || nonce).
void hash_with_nonce(Bytes data, const Nonce& nonce, MutBytes out);
MapHash map_hash(Bytes part, const Nonce& nonce);
ResourceHash resource_hash(Bytes data, const Nonce& nonce);
// SHA-256(data || resource hash): what the receiver proves it holds.
ResourceHash compute_proof(Bytes data, const ResourceHash& hash);

// The header of every resource packet: one address (the link id), no
// transport id, destination type link; data (flags 0x0C) or proof (0x0F).
using orvane_packet::link_header;

// A read advertisement; its byte fields borrow the payload it was read from.
struct ResourceAdvertisement {
  std::uint64_t transfer_size = 0;    // t: stream length
  std::uint64_t data_size = 0;        // d
  std::uint64_t parts = 0;            // n
  ResourceHash hash{};                // h
  Nonce nonce{};                      // r
  ResourceHash first_segment_hash{};  // o
  std::uint32_t segment_index = 0;    // i, from 1
  std::uint32_t total_segments = 0;   // l
  std::optional<Bytes> request_id;    // q
  std::uint8_t flags = 0;             // f
  Bytes hashmap;                      // m: 4 bytes per part, from part 0
};

orvane_core::Result<ResourceAdvertisement, ResourceError> parse_advertisement(Bytes payload);

// One segment of the hash map: the map hashes of parts 74·segment onwards.
struct HashmapUpdate {
  ResourceHash hash{};
  std::uint32_t segment = 0;
  Bytes hashes;  // borrows the payload
};

orvane_core::Result<std::size_t, ResourceError> encode_hmu(const ResourceHash& hash, std::uint32_t segment,
                                                           Bytes hashes,
                                                           std::span<std::uint8_t, kControlLen> out);
orvane_core::Result<HashmapUpdate, ResourceError> parse_hmu(Bytes payload);

// A part request: 0x00, resource hash, wanted map hashes; or, once the
// receiver has no more map hashes to ask with, 0xFF, the last map hash it
// knows, resource hash, wanted map hashes.
inline constexpr std::uint8_t kRequestPlain = 0x00;
inline constexpr std::uint8_t kRequestExhausted = 0xFF;

struct PartRequest {
  bool exhausted = false;
  MapHash last_known{};
  ResourceHash hash{};
  Bytes wanted;  // 4 bytes each; borrows the payload
};

// None for a request of the wrong length; the caller compares the hash.
std::optional<PartRequest> parse_part_request(Bytes payload);

}  // namespace orvane_resource
