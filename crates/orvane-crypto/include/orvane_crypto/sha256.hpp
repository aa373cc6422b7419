#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace orvane_crypto {

using Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256. Copyable: a copy carries the data absorbed so far, so a
// long common prefix is hashed once and finished many times.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();

  Sha256& update(std::span<const std::uint8_t> data);
  // Ends the hash; the state is spent afterwards (reset() starts anew).
  void finish(std::span<std::uint8_t, 32> out);
  Digest finish();
  void reset();

 private:
  crypto_hash_sha256_state st_;
};

Digest sha256(std::span<const std::uint8_t> data);

}  // namespace orvane_crypto
