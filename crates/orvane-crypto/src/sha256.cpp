/*
 * Wraps libsodium's streaming SHA-256; the one-shot form runs a temporary through update and
 * finish.
 */
#include "orvane_crypto/sha256.hpp"

#include "orvane_crypto/init.hpp"

namespace orvane_crypto {

Sha256::Sha256() { reset(); }

Sha256::~Sha256() { sodium_memzero(&st_, sizeof st_); }

void Sha256::reset() {
  init();
  crypto_hash_sha256_init(&st_);
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer, so it is not passed on.
  if (!data.empty()) crypto_hash_sha256_update(&st_, data.data(), data.size());
  return *this;
}

// Call reset before hashing anything else with this object.
void Sha256::finish(std::span<std::uint8_t, 32> out) { crypto_hash_sha256_final(&st_, out.data()); }

Digest Sha256::finish() {
  Digest d;
  finish(d);
  return d;
}

Digest sha256(std::span<const std::uint8_t> data) { return Sha256().update(data).finish(); }

}  // namespace orvane_crypto
