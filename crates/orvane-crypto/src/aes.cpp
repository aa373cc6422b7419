/*
 * Runs AES-CBC through OpenSSL's EVP interface. Encryption and decryption share one routine that
 * checks the sizes, picks a cipher by key length, and then initialises, updates and finalises a
 * fresh context. Failures come back as an AesStatus, and a library failure may leave output
 * already written.
 */
#include "orvane_crypto/aes.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace orvane_crypto {

std::string_view debug_name(AesError e) {
  switch (e) {
    case AesError::KeyLength: return "KeyLength";
    case AesError::NotBlockAligned: return "NotBlockAligned";
    case AesError::OutputTooSmall: return "OutputTooSmall";
    case AesError::Backend: return "Backend";
  }
  return "Backend";
}

namespace {

// Fetched once: an implicit fetch on every init would cost a lookup per token.
const EVP_CIPHER* cipher_for(std::size_t key_len) {
  // Initialised once, even with concurrent callers. A failed fetch stays null for the life of the
  // process, and run() then reports Backend.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (key_len == 16) return aes128;
  if (key_len == 32) return aes256;
  return nullptr;
}

struct CtxFree {
  // Freeing also cleanses the key schedule.
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The order of the checks decides the error: a 5-byte key with unaligned input reports KeyLength.
AesStatus run(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
              std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (key.size() != 16 && key.size() != 32) return AesError::KeyLength;
  if (in.size() % 16 != 0) return AesError::NotBlockAligned;
  if (out.size() < in.size()) return AesError::OutputTooSmall;
  // EVP_CipherUpdate takes its length as an int, so a larger size would not survive the cast
  // below.
  if (in.size() > static_cast<std::size_t>(INT_MAX)) return AesError::Backend;
  // Empty input succeeds without touching the library, but only after the key length has been
  // checked.
  if (in.empty()) return AesStatus::success();
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (cipher == nullptr) return AesError::Backend;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return AesError::Backend;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return AesError::Backend;
  }
  // Padding is on by default: encryption would add a block, and decryption would check and strip
  // one. Off, 32 bytes in give 32 bytes out.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) {
    return AesError::Backend;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return AesError::Backend;
  // Whole blocks without padding must come out at the input's length, so another total counts as a
  // library failure.
  if (static_cast<std::size_t>(n + tail) != in.size()) return AesError::Backend;
  return AesStatus::success();
}

}  // namespace

AesStatus aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                          std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return run(true, key, iv, in, out);
}

AesStatus aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv,
                          std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return run(false, key, iv, in, out);
}

}  // namespace orvane_crypto
