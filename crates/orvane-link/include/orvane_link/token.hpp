#pragma once

// Tokens, the form of every encrypted payload: IV 16 | AES-CBC ciphertext of
// the PKCS#7-padded plaintext | HMAC-SHA256 over IV and ciphertext. Pure
// functions over the caller's buffers: no allocation, no state, no random
// numbers (the caller brings the IV).

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_link/error.hpp"

namespace orvane_link {

inline constexpr std::size_t kTokenOverhead = 16 + 32;
inline constexpr std::size_t kMinTokenLen = 64;

// 16 * floor(n / 16) + 64.
constexpr std::size_t token_len(std::size_t plaintext_len) {
  return 16 * (plaintext_len / 16) + kMinTokenLen;
}

// HKDF-SHA256: the 16-byte salt (a link id, or the recipient's identity hash)
// keys the extract over the 32-byte shared secret; empty info. Bytes 0..31 of
// the output are the HMAC key, 32..63 the encryption key.
void hkdf_sha256(std::span<const std::uint8_t, 32> ikm, std::span<const std::uint8_t, 16> salt,
                 std::span<std::uint8_t, 64> out);

// The token's length, or BufferTooSmall (out shorter than the token) or
// CryptoBackend (an encryption key of neither 16 nor 32 bytes). The plaintext
// may lie inside `out`.
orvane_core::Result<std::size_t, LinkError> token_encrypt(std::span<const std::uint8_t> hmac_key,
                                                          std::span<const std::uint8_t> enc_key,
                                                          std::span<const std::uint8_t, 16> iv,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out);

// The plaintext's length. Checks in this order: Truncated (under 64 bytes),
// MacMismatch, CryptoBackend (key length), Truncated (out smaller than the
// ciphertext, or a length that is not a multiple of 16), PaddingInvalid (a
// pad length above 16). `out` must not overlap the token; after a failure it
// holds nothing of the plaintext.
orvane_core::Result<std::size_t, LinkError> token_decrypt(std::span<const std::uint8_t> hmac_key,
                                                          std::span<const std::uint8_t> enc_key,
                                                          std::span<const std::uint8_t> token,
                                                          std::span<std::uint8_t> out);

}  // namespace orvane_link
