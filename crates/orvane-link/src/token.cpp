/*
 * Builds and opens tokens in the caller's buffers. token_encrypt pads, encrypts in place and then
 * signs IV and ciphertext; token_decrypt goes the other way and checks the HMAC before it
 * decrypts. Both take the two halves of the hkdf_sha256 output as separate keys.
 */
#include "orvane_link/token.hpp"

#include <cstring>

#include "orvane_core/wipe.hpp"
#include "orvane_crypto/aes.hpp"
#include "orvane_crypto/hmac.hpp"
#include "orvane_crypto/init.hpp"
#include "orvane_crypto/pkcs7.hpp"

namespace orvane_link {

namespace {
constexpr std::size_t kIvLen = 16;
constexpr std::size_t kTagLen = 32;

bool usable_key(std::span<const std::uint8_t> k) { return k.size() == 16 || k.size() == 32; }
}  // namespace

void hkdf_sha256(std::span<const std::uint8_t, 32> ikm, std::span<const std::uint8_t, 16> salt,
                 std::span<std::uint8_t, 64> out) {
  // 64 bytes are well within what HKDF can give, so this cannot fail.
  orvane_crypto::hkdf_sha256(ikm, salt, {}, out);
}

orvane_core::Result<std::size_t, LinkError> token_encrypt(std::span<const std::uint8_t> hmac_key,
                                                          std::span<const std::uint8_t> enc_key,
                                                          std::span<const std::uint8_t, 16> iv,
                                                          std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out) {
  // Padding always adds 1 to 16 bytes: 9 bytes of plaintext make a 64-byte token, while 16 fill a
  // block, need another and make 80.
  const std::size_t total = token_len(plaintext.size());
  if (out.size() < total) return LinkError::buffer_too_small();
  if (!usable_key(enc_key)) return LinkError::crypto_backend();

  const std::size_t ct_len = total - kIvLen - kTagLen;
  // The plaintext moves first: it may sit where the IV goes.
  if (!plaintext.empty()) std::memmove(out.data() + kIvLen, plaintext.data(), plaintext.size());
  std::memcpy(out.data(), iv.data(), kIvLen);
  auto body = out.subspan(kIvLen, ct_len);
  orvane_crypto::pkcs7_pad(body, plaintext.size());
  if (!orvane_crypto::aes_cbc_encrypt(enc_key, iv, body, body).ok()) {
    // At this point `out` may still hold the plaintext.
    orvane_core::secure_wipe(out.data(), total);
    return LinkError::crypto_backend();
  }
  // The HMAC has to come last, as it covers the finished ciphertext.
  orvane_crypto::HmacSha256(hmac_key)
      .update(out.first(kIvLen + ct_len))
      .finish(out.subspan(kIvLen + ct_len).first<kTagLen>());
  return total;
}

orvane_core::Result<std::size_t, LinkError> token_decrypt(std::span<const std::uint8_t> hmac_key,
                                                          std::span<const std::uint8_t> enc_key,
                                                          std::span<const std::uint8_t> token,
                                                          std::span<std::uint8_t> out) {
  // The smallest token is an IV, one ciphertext block and a tag: 16 + 16 + 32.
  if (token.size() < kMinTokenLen) return LinkError::truncated();

  const auto signed_part = token.first(token.size() - kTagLen);
  orvane_crypto::Digest tag;
  orvane_crypto::HmacSha256(hmac_key).update(signed_part).finish(tag);
  // Compared in constant time and before decryption, so a forged token does not reach the padding
  // check.
  if (!orvane_crypto::ct_equal(tag, token.last(kTagLen))) return LinkError::mac_mismatch();

  if (!usable_key(enc_key)) return LinkError::crypto_backend();
  const std::size_t ct_len = token.size() - kIvLen - kTagLen;
  // `out` needs room for the padding as well as the plaintext. IV and tag together are 48 bytes,
  // so testing the whole token for a multiple of 16 tests the ciphertext.
  if (out.size() < ct_len || token.size() % 16 != 0) return LinkError::truncated();

  const auto iv = token.first<kIvLen>();
  if (!orvane_crypto::aes_cbc_decrypt(enc_key, iv, token.subspan(kIvLen, ct_len), out).ok()) {
    orvane_core::secure_wipe(out.data(), ct_len);
    return LinkError::crypto_backend();
  }
  const auto pad = orvane_crypto::pkcs7_pad_len(out.first(ct_len));
  if (!pad) {
    orvane_core::secure_wipe(out.data(), ct_len);
    return LinkError::padding_invalid();
  }
  // The padding stays in `out` past this length; callers must use only the returned count.
  return ct_len - *pad;
}

}  // namespace orvane_link
