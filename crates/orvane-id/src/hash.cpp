/*
 * Hashes through the crypto library and shortens a public key's digest to its leading bytes for
 * the identity hash.
 */
#include "orvane_id/hash.hpp"

#include <algorithm>

namespace orvane_id {

Digest sha256_compute(std::span<const std::uint8_t> data) { return orvane_crypto::sha256(data); }

IdentityHash identity_hash(std::span<const std::uint8_t, 64> public_key) {
  const Digest d = sha256_compute(public_key);
  IdentityHash h;
  std::copy_n(d.begin(), h.size(), h.begin());
  return h;
}

}  // namespace orvane_id
