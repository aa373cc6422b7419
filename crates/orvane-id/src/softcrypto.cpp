/*
 * Runs the X25519 and Ed25519 operations, offering most of them to the installed table first and
 * falling back to the crypto library when there is none or it declines. Verification differs: an
 * installed table's answer is final. Each call loads the table pointer once and uses that one copy
 * throughout.
 */
#include "orvane_id/softcrypto.hpp"

#include <algorithm>

#include "orvane_crypto/curve.hpp"
#include "orvane_crypto/init.hpp"

namespace orvane_id::softcrypto {

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t, 64> signature) {
  // False here means a bad signature, not a declined operation, so there is no fallback to
  // software.
  if (const auto* ops = accel::installed()) return ops->ed25519_verify(public_key, msg, signature);
  return orvane_crypto::ed25519_verify(public_key, msg, signature);
}

std::array<std::uint8_t, 32> EphemeralX25519::public_key() const {
  std::array<std::uint8_t, 32> pk;
  const auto* ops = accel::installed();
  if (ops == nullptr || !ops->x25519(secret_.span(), std::nullopt, pk)) {
    orvane_crypto::x25519_base(secret_.span(), pk);
  }
  return pk;
}

orvane_core::Result<orvane_core::Secret<32>, IdError> EphemeralX25519::compute_shared(
    std::span<const std::uint8_t, 32> peer) const {
  orvane_core::Secret<32> shared;
  const auto* ops = accel::installed();
  if (ops == nullptr || !ops->x25519(secret_.span(), peer, shared.span())) {
    if (!orvane_crypto::x25519(secret_.span(), peer, shared.span())) return IdError::verify_failed();
  }
  // Whoever computed it, an all-zero secret is never used as key material.
  if (orvane_crypto::is_zero(shared.span())) return IdError::verify_failed();
  return shared;
}

SoftwareSigner SoftwareSigner::from_seed(std::span<const std::uint8_t, 32> seed) {
  SoftwareSigner s;
  // Derives the public key in the library without asking the table, unlike
  // LinkSigningKey::from_seed; fills both the public key and the 64-byte signing key.
  orvane_crypto::ed25519_seed_keypair(seed, s.public_key_, s.signing_key_.span());
  return s;
}

orvane_core::Result<Signature, IdError> SoftwareSigner::sign(std::span<const std::uint8_t> msg) const {
  Signature sig;
  const auto* ops = accel::installed();
  if (ops == nullptr || !ops->ed25519_sign(signing_key_.span(), msg, sig)) {
    orvane_crypto::ed25519_sign(signing_key_.span(), msg, sig);
  }
  return sig;
}

orvane_core::Status<IdError> SoftwareSigner::verify(std::span<const std::uint8_t, 64> public_key,
                                                    std::span<const std::uint8_t> msg,
                                                    std::span<const std::uint8_t, 64> signature) const {
  // Bytes 0..31 of the identity key are the X25519 half and play no part here.
  if (!softcrypto::ed25519_verify(public_key.last<32>(), msg, signature)) return IdError::verify_failed();
  return {};
}

LinkSigningKey LinkSigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  SoftwareSigner s;
  const auto* ops = accel::installed();
  // The table yields only the public key, so the signing key is put together by hand; the library
  // call in the other branch writes both.
  if (ops != nullptr && ops->ed25519_public(seed, s.public_key_)) {
    // The library's working key is the seed followed by its public key.
    auto sk = s.signing_key_.span();
    std::copy(seed.begin(), seed.end(), sk.begin());
    std::copy(s.public_key_.begin(), s.public_key_.end(), sk.begin() + 32);
  } else {
    orvane_crypto::ed25519_seed_keypair(seed, s.public_key_, s.signing_key_.span());
  }
  return LinkSigningKey(std::move(s));
}

}  // namespace orvane_id::softcrypto
