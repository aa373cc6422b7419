#pragma once

// The cryptographic steps of a link's life: the request's signalling, the
// responder's signed proof and the keys the initiator takes from it, the
// round-trip-time plaintext, the identify payload and the close payload.
// Pure functions; random bytes and clocks belong to the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_link/error.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/link_table.hpp"

namespace orvane_link {

inline constexpr std::size_t kLinkRequestKeysLen = 64;  // X25519 32 | Ed25519 32
inline constexpr std::size_t kSignallingLen = 3;
inline constexpr std::size_t kProofLen = 96;  // signature 64 | X25519 32
inline constexpr std::size_t kProofWithSignallingLen = kProofLen + kSignallingLen;
inline constexpr std::size_t kRttPayloadLen = 9;
inline constexpr std::size_t kIdentifyLen = 128;
inline constexpr std::uint32_t kMaxMtu = 500;

// The initiator's ephemeral X25519 secret, then its Ed25519 link-signing
// seed; wiped when dropped.
class InitiatorKeys {
 public:
  InitiatorKeys() = default;
  explicit InitiatorKeys(std::span<const std::uint8_t, 64> bytes) : bytes_(bytes) {}
  InitiatorKeys(InitiatorKeys&&) noexcept = default;
  InitiatorKeys& operator=(InitiatorKeys&&) noexcept = default;

  std::span<const std::uint8_t, 64> bytes() const { return bytes_.span(); }
  std::span<const std::uint8_t, 32> x25519_secret() const { return bytes_.span().first<32>(); }
  std::span<const std::uint8_t, 32> signing_seed() const { return bytes_.span().last<32>(); }
  std::span<std::uint8_t, 64> writable() { return bytes_.span(); }

 private:
  orvane_core::Secret<64> bytes_;
};

// Key material taken from an accepted proof: HMAC half then encryption half.
struct AcceptedProof {
  orvane_core::Secret<64> keys;
  std::optional<std::uint32_t> mtu;  // absent for a proof without signalling
  LinkMode mode = LinkMode::Aes256Cbc;

  std::span<const std::uint8_t, 32> hmac_key() const { return keys.span().first<32>(); }
  std::span<const std::uint8_t, 32> enc_key() const { return keys.span().last<32>(); }
};

// What a link request's data asks for.
struct RequestParams {
  LinkMode mode = LinkMode::Aes256Cbc;
  std::uint32_t mtu = kMaxMtu;
};

// 64 data bytes: AES-256, MTU 500. 67: the mode from the top three bits of
// the first signalling byte (UnknownMode above 1) and the MTU held to 500.
// Any other length is Truncated. A mode-0 request parses; refusing it is
// the caller's.
orvane_core::Result<RequestParams, LinkError> parse_request_signalling(std::span<const std::uint8_t> data);

// Mode AES-256 and the 21-bit MTU.
std::array<std::uint8_t, 3> encode_signalling(std::uint32_t mtu);

// The message a responder signs: link id | its X25519 key | its identity's
// Ed25519 key | the signalling bytes when present. Answers the length (80
// or 83).
std::size_t proof_signed_message(const LinkId& link_id, std::span<const std::uint8_t, 32> responder_x25519,
                                 std::span<const std::uint8_t, 32> responder_ed25519,
                                 std::span<const std::uint8_t> signalling, std::span<std::uint8_t, 83> out);

// The proof's length, mode and signature checked against the responder's
// 64-byte identity key (its Ed25519 half). Truncated, UnknownMode,
// ModeRefused or ProofInvalid. Relays and the initiator check alike.
orvane_core::Status<LinkError> verify_link_proof(const LinkId& link_id,
                                                 std::span<const std::uint8_t, 64> responder_key,
                                                 std::span<const std::uint8_t> proof);

// The checks of verify_link_proof, then the shared secret of the
// initiator's X25519 secret and the proof's key (NonContributory when all
// zero) and 64 bytes of HKDF salted with the link id.
orvane_core::Result<AcceptedProof, LinkError> accept_link_proof(
    const LinkId& link_id, std::span<const std::uint8_t, 64> responder_key, const InitiatorKeys& keys,
    std::span<const std::uint8_t> proof);

// 0xCB then the seconds as a big-endian float64.
std::size_t encode_rtt_payload(double seconds, std::span<std::uint8_t, kRttPayloadLen> out);
// Truncated unless exactly 9 bytes starting 0xCB.
orvane_core::Result<double, LinkError> parse_rtt_payload(std::span<const std::uint8_t> plaintext);
// A peer's seconds as milliseconds: taken to single precision, times 1000,
// saturating; NaN and negative values give 0.
std::uint64_t peer_rtt_ms(double seconds);

// The 64 public-key bytes of an identify plaintext whose signature by that
// identity covers link id | the key bytes. Truncated unless 128 bytes,
// ProofInvalid when the key does not decode or the signature fails.
orvane_core::Result<std::array<std::uint8_t, 64>, LinkError> verify_link_identify(
    std::span<const std::uint8_t> plaintext, const LinkId& link_id);

// A close payload decrypts with the link's keys to its 16-byte id;
// decryption errors pass on, any other plaintext is ProofInvalid.
orvane_core::Status<LinkError> verify_linkclose_payload(const LinkRecord& link,
                                                        std::span<const std::uint8_t> data);

}  // namespace orvane_link
