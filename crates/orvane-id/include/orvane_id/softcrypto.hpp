#pragma once

// The software backends of the identity code, over the platform's curve
// primitives, and the hook through which a host charges their cost.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_id/error.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_id/signer.hpp"

namespace orvane_id::softcrypto {

namespace accel {

// Four curve operations a host may take over, in this order. The first three
// either compute the result into `out` and answer true, or decline (false),
// and the software then computes it as if no table were installed. The
// verify entry gives the verdict of strict verification.
class CurveOps {
 public:
  virtual ~CurveOps() = default;
  // `peer` absent: the public key of `secret`; present: the shared secret.
  virtual bool x25519(std::span<const std::uint8_t, 32> secret,
                      std::optional<std::span<const std::uint8_t, 32>> peer,
                      std::span<std::uint8_t, 32> out) const = 0;
  virtual bool ed25519_public(std::span<const std::uint8_t, 32> seed,
                              std::span<std::uint8_t, 32> out) const = 0;
  // `signing_key`: seed then public key.
  virtual bool ed25519_sign(std::span<const std::uint8_t, 64> signing_key, std::span<const std::uint8_t> msg,
                            std::span<std::uint8_t, 64> out) const = 0;
  virtual bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                              std::span<const std::uint8_t, 64> signature) const = 0;
};

// None by default. A host installs its table once at start-up, before the
// engine runs; the table must outlive every use.
inline std::atomic<const CurveOps*> INSTALLED{nullptr};

inline const CurveOps* installed() { return INSTALLED.load(std::memory_order_acquire); }

}  // namespace accel

// Strict Ed25519 verification of a 32-byte key, through the installed table
// when there is one. Every signature check of the node goes through here.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> msg,
                    std::span<const std::uint8_t, 64> signature);

// An X25519 secret, wiped when dropped.
class EphemeralX25519 {
 public:
  explicit EphemeralX25519(std::span<const std::uint8_t, 32> secret) : secret_(secret) {}
  EphemeralX25519(EphemeralX25519&&) noexcept = default;
  EphemeralX25519& operator=(EphemeralX25519&&) noexcept = default;

  std::array<std::uint8_t, 32> public_key() const;
  // VerifyFailed when the shared secret is all zero.
  orvane_core::Result<orvane_core::Secret<32>, IdError> compute_shared(
      std::span<const std::uint8_t, 32> peer) const;

  std::span<const std::uint8_t, 32> secret() const { return secret_.span(); }

 private:
  orvane_core::Secret<32> secret_;
};

// An Ed25519 key pair: the seed's standard expansion, held as the library's
// working form (seed then public key) and wiped when dropped.
class SoftwareSigner final : public Signer {
 public:
  static SoftwareSigner from_seed(std::span<const std::uint8_t, 32> seed);
  SoftwareSigner(SoftwareSigner&&) noexcept = default;
  SoftwareSigner& operator=(SoftwareSigner&&) noexcept = default;

  // Never fails.
  orvane_core::Result<Signature, IdError> sign(std::span<const std::uint8_t> msg) const override;
  orvane_core::Status<IdError> verify(std::span<const std::uint8_t, 64> public_key,
                                      std::span<const std::uint8_t> msg,
                                      std::span<const std::uint8_t, 64> signature) const override;

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  std::span<const std::uint8_t, 32> seed() const { return signing_key_.span().first<32>(); }

 private:
  friend class LinkSigningKey;
  SoftwareSigner() = default;
  orvane_core::Secret<64> signing_key_;
  std::array<std::uint8_t, 32> public_key_{};
};

// The per-link Ed25519 key of a link the node opens. Unlike the identity's
// signer, deriving its public key is offered to the cost hook.
class LinkSigningKey final : public Signer {
 public:
  static LinkSigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  LinkSigningKey(LinkSigningKey&&) noexcept = default;
  LinkSigningKey& operator=(LinkSigningKey&&) noexcept = default;

  orvane_core::Result<Signature, IdError> sign(std::span<const std::uint8_t> msg) const override {
    return pair_.sign(msg);
  }
  orvane_core::Status<IdError> verify(std::span<const std::uint8_t, 64> public_key,
                                      std::span<const std::uint8_t> msg,
                                      std::span<const std::uint8_t, 64> signature) const override {
    return pair_.verify(public_key, msg, signature);
  }

  const std::array<std::uint8_t, 32>& public_key() const { return pair_.public_key(); }

 private:
  explicit LinkSigningKey(SoftwareSigner pair) : pair_(std::move(pair)) {}
  SoftwareSigner pair_;
};

}  // namespace orvane_id::softcrypto
