#pragma once

#include <cstdint>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_id/error.hpp"
#include "orvane_id/hash.hpp"

namespace orvane_id {

// Signs with one Ed25519 key and checks signatures of others.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual orvane_core::Result<Signature, IdError> sign(std::span<const std::uint8_t> msg) const = 0;
  // `public_key` is a whole 64-byte identity key; its Ed25519 half (bytes
  // 32..63) checks the signature. VerifyFailed when it does not verify.
  virtual orvane_core::Status<IdError> verify(std::span<const std::uint8_t, 64> public_key,
                                              std::span<const std::uint8_t> msg,
                                              std::span<const std::uint8_t, 64> signature) const = 0;

 protected:
  Signer() = default;
  Signer(const Signer&) = default;
  Signer(Signer&&) = default;
  Signer& operator=(const Signer&) = default;
  Signer& operator=(Signer&&) = default;
};

}  // namespace orvane_id
