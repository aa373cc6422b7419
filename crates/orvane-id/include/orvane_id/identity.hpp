#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_id/hash.hpp"
#include "orvane_id/softcrypto.hpp"

namespace orvane_id {

// The node identity: its X25519 secret and Ed25519 seed, stored as exactly
// these 64 bytes (no version byte), and what follows from them. Only the two
// secrets are kept; nothing converted between the curves.
class Identity {
 public:
  static constexpr std::size_t kStoredLen = 64;

  // The caller supplies the bytes: loaded from the store, or drawn from the
  // platform's random source for a new identity.
  static Identity from_stored(std::span<const std::uint8_t, kStoredLen> stored);
  Identity(Identity&&) noexcept = default;
  Identity& operator=(Identity&&) noexcept = default;

  void to_stored(std::span<std::uint8_t, kStoredLen> out) const;

  const PublicKey& public_key() const { return public_key_; }
  const IdentityHash& hash() const { return hash_; }
  const softcrypto::SoftwareSigner& signer() const { return signer_; }
  const softcrypto::EphemeralX25519& x25519() const { return x25519_; }

 private:
  Identity(softcrypto::EphemeralX25519 x, softcrypto::SoftwareSigner s)
      : x25519_(std::move(x)), signer_(std::move(s)) {}
  softcrypto::EphemeralX25519 x25519_;
  softcrypto::SoftwareSigner signer_;
  PublicKey public_key_{};
  IdentityHash hash_{};
};

}  // namespace orvane_id
