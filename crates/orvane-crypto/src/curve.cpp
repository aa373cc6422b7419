#include "orvane_crypto/curve.hpp"

#include <sodium.h>

#include "orvane_crypto/init.hpp"

namespace orvane_crypto {

namespace {
// The library is handed a real pointer even for an empty message.
const unsigned char* msg_ptr(std::span<const std::uint8_t> msg) {
  static const unsigned char kEmpty = 0;
  return msg.empty() ? &kEmpty : msg.data();
}
}  // namespace

void x25519_base(std::span<const std::uint8_t, 32> secret, std::span<std::uint8_t, 32> public_key) {
  init();
  // Fails only on an all-zero result, which a clamped scalar times the base point never gives.
  if (crypto_scalarmult_curve25519_base(public_key.data(), secret.data()) != 0) {
    sodium_memzero(public_key.data(), public_key.size());
  }
}

bool x25519(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> peer,
            std::span<std::uint8_t, 32> shared) {
  init();
  // The library refuses small-order peers and an all-zero product; the second
  // check keeps the promise whatever the library version does.
  const bool ok =
      crypto_scalarmult_curve25519(shared.data(), secret.data(), peer.data()) == 0 && !is_zero(shared);
  if (!ok) sodium_memzero(shared.data(), shared.size());
  return ok;
}

void ed25519_seed_keypair(std::span<const std::uint8_t, 32> seed, std::span<std::uint8_t, 32> public_key,
                          std::span<std::uint8_t, 64> signing_key) {
  init();
  crypto_sign_seed_keypair(public_key.data(), signing_key.data(), seed.data());
}

void ed25519_sign(std::span<const std::uint8_t, 64> signing_key, std::span<const std::uint8_t> msg,
                  std::span<std::uint8_t, 64> signature) {
  init();
  crypto_sign_detached(signature.data(), nullptr, msg_ptr(msg), msg.size(), signing_key.data());
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t, 64> signature) {
  init();
  return crypto_sign_verify_detached(signature.data(), msg_ptr(msg), msg.size(), public_key.data()) == 0;
}

}  // namespace orvane_crypto
