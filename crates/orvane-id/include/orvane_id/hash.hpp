#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "orvane_crypto/sha256.hpp"

namespace orvane_id {

using Digest = orvane_crypto::Digest;
using PublicKey = std::array<std::uint8_t, 64>;  // X25519 32 then Ed25519 32
using IdentityHash = std::array<std::uint8_t, 16>;
using Signature = std::array<std::uint8_t, 64>;  // R then S

// The hash behind identity, destination and key hashes. Its callers pass at
// most one block (64 bytes); longer input is hashed all the same.
Digest sha256_compute(std::span<const std::uint8_t> data);

// First 16 bytes of SHA-256 over the 64 public-key bytes.
IdentityHash identity_hash(std::span<const std::uint8_t, 64> public_key);

// Shows bytes as lowercase hex, two digits a byte, no separators. Log lines
// pass the first 4 bytes of an id.
struct Hex {
  std::span<const std::uint8_t> bytes;
};

}  // namespace orvane_id

template <>
struct fmt::formatter<orvane_id::Hex> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const orvane_id::Hex& h, fmt::format_context& ctx) const {
    constexpr char kDigits[] = "0123456789abcdef";
    auto out = ctx.out();
    for (std::uint8_t b : h.bytes) {
      *out++ = kDigits[b >> 4];
      *out++ = kDigits[b & 0x0f];
    }
    return out;
  }
};
