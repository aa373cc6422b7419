/*
 * Hashes the parts in order through one stream, as if joined beforehand.
 */
#include "orvane_crypto/provider.hpp"

namespace orvane_crypto {

Digest SoftwareCrypto::sha256_parts(std::span<const std::span<const std::uint8_t>> parts) const {
  Sha256 h;
  for (auto part : parts) h.update(part);
  return h.finish();
}

}  // namespace orvane_crypto
