#pragma once

#include <cstdint>
#include <span>

#include "orvane_crypto/sha256.hpp"

namespace orvane_crypto {

// SHA-256 over parts laid end to end.
class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;
  virtual Digest sha256_parts(std::span<const std::span<const std::uint8_t>> parts) const = 0;
};

class SoftwareCrypto final : public CryptoProvider {
 public:
  Digest sha256_parts(std::span<const std::span<const std::uint8_t>> parts) const override;
};

}  // namespace orvane_crypto
