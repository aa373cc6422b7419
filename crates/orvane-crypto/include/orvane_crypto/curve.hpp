#pragma once

#include <cstdint>
#include <span>

namespace orvane_crypto {

// X25519 (RFC 7748); the secret is clamped as the RFC prescribes.
void x25519_base(std::span<const std::uint8_t, 32> secret, std::span<std::uint8_t, 32> public_key);
// False, with `shared` zeroed, when the result is all zero (a small-order or
// otherwise non-contributory peer key).
bool x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer,
            std::span<std::uint8_t, 32> shared);

// Ed25519 (RFC 8032). The 64-byte signing key is the library's working form
// (seed then public key); it is kept in memory only, never stored.
void ed25519_seed_keypair(std::span<const std::uint8_t, 32> seed, std::span<std::uint8_t, 32> public_key,
                          std::span<std::uint8_t, 64> signing_key);
void ed25519_sign(std::span<const std::uint8_t, 64> signing_key, std::span<const std::uint8_t> msg,
                  std::span<std::uint8_t, 64> signature);
// Strict verification: refuses S >= L, non-canonical or small-order keys and
// R, and keys that do not decode as a curve point.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace orvane_crypto
