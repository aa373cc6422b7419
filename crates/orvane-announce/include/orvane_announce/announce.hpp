#pragma once

// The announce packet: how a destination makes its keys and name known.
// Parsing, the destination hash and the signed bytes live here; the node
// decides what it announces and when, and checks what it hears.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"
#include "orvane_id/error.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_announce {

using Hash16 = std::array<std::uint8_t, 16>;
using PublicKey = std::array<std::uint8_t, 64>;  // X25519 32 then Ed25519 32
using NameHash = std::array<std::uint8_t, 10>;
using RandomHash = std::array<std::uint8_t, 10>;
using RatchetKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Payload, after the context byte: public key, name hash, random hash, the
// ratchet when carried, signature, then application data to the end.
inline constexpr std::size_t kMinPayload = 64 + 10 + 10 + 64;  // 148
inline constexpr std::size_t kRatchetLen = 32;
// Flags bit 5 on an announce: a ratchet key is carried.
inline constexpr std::uint8_t kRatchetFlag = 0x20;

// Limits of the announces this system builds and accepts.
inline constexpr std::size_t kMaxAppData = 128;
inline constexpr std::size_t kMaxPacket = 320;
inline constexpr std::size_t kMaxSignedData = 256;
// Signed data without application data or ratchet: destination, key, name
// and random hash.
inline constexpr std::size_t kSignedFixed = 16 + 64 + 10 + 10;  // 100

struct AnnounceError {
  enum class Kind : std::uint32_t {
    Short = 0,
    BufferTooSmall = 1,
    NotAnnounce = 2,
    DestinationMismatch = 3,
    AppDataTooLarge = 4,
    Sign = 5,
    Verify = 6,
  };
  Kind kind = Kind::Short;
  orvane_id::IdError id{};  // Sign and Verify only

  static constexpr AnnounceError of(Kind k) { return {k, {}}; }
  static constexpr AnnounceError sign(orvane_id::IdError e) { return {Kind::Sign, e}; }
  static constexpr AnnounceError verify(orvane_id::IdError e) { return {Kind::Verify, e}; }

  friend bool operator==(const AnnounceError&, const AnnounceError&) = default;
};

std::string_view debug_name(AnnounceError::Kind kind);
// "Short", "Verify(VerifyFailed)".
std::string debug_text(const AnnounceError& e);

struct AnnounceFields {
  PublicKey public_key{};
  Signature signature{};
  std::span<const std::uint8_t> app_data;  // a view into the parsed packet
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<RatchetKey> ratchet;
  // As the packet layer decoded it; its payload is the whole announce body.
  orvane_packet::Header header;

  // Bytes 5..9 of the random hash: when the announce was made, in seconds.
  std::uint64_t emitted_s() const;
};

// Splits an announce; checks its layout and that its destination hash
// follows from its name hash and key. The signature is not checked here.
orvane_core::Result<AnnounceFields, AnnounceError> parse_fields(std::span<const std::uint8_t> packet);

// First 16 bytes of SHA-256 of name hash ‖ identity hash of the key.
Hash16 compute_destination_hash(const NameHash& name_hash, const PublicKey& public_key);

// 5 random bytes, then the low 5 bytes of the wall-clock second, big-endian.
RandomHash make_random_hash(std::span<const std::uint8_t, 5> random, std::uint64_t wall_s);
std::uint64_t emission_time(const RandomHash& random_hash);

// What an announce says, apart from its signature.
struct AnnounceBody {
  Hash16 destination_hash{};
  PublicKey public_key{};
  NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<RatchetKey> ratchet;
  std::span<const std::uint8_t> app_data;
};

// The bytes the signature covers: destination ‖ key ‖ name hash ‖ random
// hash ‖ ratchet (when carried) ‖ application data. BufferTooSmall when
// they do not fit `out`.
orvane_core::Result<std::size_t, AnnounceError> signed_data(const AnnounceBody& body,
                                                            std::span<std::uint8_t> out);

// The packet as this node sends it: one-address form, hops 0, the ratchet
// flag when a ratchet is carried. BufferTooSmall when it does not fit.
orvane_core::Result<std::size_t, AnnounceError> encode_announce(const AnnounceBody& body,
                                                                const Signature& signature,
                                                                std::uint8_t context,
                                                                std::span<std::uint8_t> out);

}  // namespace orvane_announce

template <>
struct fmt::formatter<orvane_announce::AnnounceError> : fmt::formatter<std::string_view> {
  auto format(const orvane_announce::AnnounceError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_announce::debug_text(e), ctx);
  }
};
