/*
 * Rebuilds an identity from its 64 stored bytes, X25519 secret first and Ed25519 seed second, and
 * writes them back in that order. Public key and hash are derived again on each load.
 */
#include "orvane_id/identity.hpp"

#include <algorithm>

namespace orvane_id {

Identity Identity::from_stored(std::span<const std::uint8_t, kStoredLen> stored) {
  Identity id(softcrypto::EphemeralX25519(stored.first<32>()),
              softcrypto::SoftwareSigner::from_seed(stored.last<32>()));
  const auto x_pub = id.x25519_.public_key();
  std::copy(x_pub.begin(), x_pub.end(), id.public_key_.begin());
  std::copy(id.signer_.public_key().begin(), id.signer_.public_key().end(), id.public_key_.begin() + 32);
  // Must come after both halves are copied in, since the hash covers all 64 bytes.
  id.hash_ = identity_hash(id.public_key_);
  return id;
}

void Identity::to_stored(std::span<std::uint8_t, kStoredLen> out) const {
  std::copy(x25519_.secret().begin(), x25519_.secret().end(), out.begin());
  std::copy(signer_.seed().begin(), signer_.seed().end(), out.begin() + 32);
}

}  // namespace orvane_id
