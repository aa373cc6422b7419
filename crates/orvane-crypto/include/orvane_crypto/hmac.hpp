#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_crypto/sha256.hpp"

namespace orvane_crypto {

// HMAC-SHA256 (RFC 2104). Keys longer than the 64-byte block are hashed
// first, shorter ones zero-padded. The keyed states are wiped on destruction.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256() = default;  // both Sha256 members wipe themselves

  HmacSha256& update(std::span<const std::uint8_t> data);
  void finish(std::span<std::uint8_t, 32> out);

 private:
  Sha256 inner_;
  Sha256 outer_;
};

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg);

// HKDF-SHA256 (RFC 5869). An empty salt acts as 32 zero bytes.
inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

void hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, 32> prk);
// False (and out left zeroed) when out is longer than kHkdfMaxOutput.
bool hkdf_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace orvane_crypto
