/*
 * Encodes, parses and checks the payloads two peers exchange to set up, identify and close a link.
 * An initiator calls accept_link_proof, which verifies the responder's signature, then runs the
 * X25519 exchange and derives the 64 key bytes that tokens use. The link id goes into the signed
 * messages and the key derivation, which ties both to one link. Nothing here keeps state between
 * calls.
 */
#include "orvane_link/handshake.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvane_core/bytes.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/token.hpp"

namespace orvane_link {

namespace sc = orvane_id::softcrypto;

namespace {

constexpr std::uint8_t kFloat64Marker = 0xCB;
// Mode bits 2..7 are not modes; a first signalling byte above this holds one.
constexpr std::uint8_t kHighestKnownModeByte = 0x3F;

// The mode is the top three bits: 0x20 gives 1, 0x41 gives 2.
std::uint8_t mode_bits(std::uint8_t first) { return static_cast<std::uint8_t>(first >> 5); }

}  // namespace

orvane_core::Result<RequestParams, LinkError> parse_request_signalling(std::span<const std::uint8_t> data) {
  // A request without signalling bytes is valid and takes the default mode and MTU.
  if (data.size() == kLinkRequestKeysLen) return RequestParams{};
  if (data.size() != kLinkRequestKeysLen + kSignallingLen) return LinkError::truncated();
  const std::uint8_t b0 = data[64];
  // Past this check the mode bits can only be 0 or 1, so the two-way choice below covers every
  // case.
  if (b0 > kHighestKnownModeByte) return LinkError::unknown_mode(mode_bits(b0));
  RequestParams p;
  p.mode = mode_bits(b0) == 0 ? LinkMode::Aes128Cbc : LinkMode::Aes256Cbc;
  // The MTU has 21 bits, the top five from the first byte: 20 01 F4 gives 0x0001F4, which is 500.
  const std::uint32_t mtu = (std::uint32_t{b0} & 0x1F) << 16 | std::uint32_t{data[65]} << 8 | data[66];
  p.mtu = std::min(mtu, kMaxMtu);
  return p;
}

std::array<std::uint8_t, 3> encode_signalling(std::uint32_t mtu) {
  // 0x20 sets mode 1. MTU bits above the 21st are dropped.
  return {static_cast<std::uint8_t>(0x20 | ((mtu >> 16) & 0x1F)), static_cast<std::uint8_t>(mtu >> 8),
          static_cast<std::uint8_t>(mtu)};
}

// Lays out link id at 0, X25519 key at 16, Ed25519 key at 48 and signalling at 80. Signer and
// verifier must use only the returned length, 80 or 83 for the two proof forms, since the rest of
// `out` is not written.
std::size_t proof_signed_message(const LinkId& link_id, std::span<const std::uint8_t, 32> responder_x25519,
                                 std::span<const std::uint8_t, 32> responder_ed25519,
                                 std::span<const std::uint8_t> signalling, std::span<std::uint8_t, 83> out) {
  std::copy(link_id.begin(), link_id.end(), out.begin());
  std::copy(responder_x25519.begin(), responder_x25519.end(), out.begin() + 16);
  std::copy(responder_ed25519.begin(), responder_ed25519.end(), out.begin() + 48);
  const std::size_t n = std::min(signalling.size(), kSignallingLen);
  std::copy_n(signalling.begin(), n, out.begin() + 80);
  return 80 + n;
}

// A proof is the signature (0..63), the responder's X25519 key (64..95) and, in the longer form,
// three signalling bytes (96..98).
orvane_core::Status<LinkError> verify_link_proof(const LinkId& link_id,
                                                 std::span<const std::uint8_t, 64> responder_key,
                                                 std::span<const std::uint8_t> proof) {
  std::span<const std::uint8_t> signalling;
  if (proof.size() == kProofWithSignallingLen) {
    const std::uint8_t b0 = proof[kProofLen];
    if (b0 > kHighestKnownModeByte) return LinkError::unknown_mode(mode_bits(b0));
    // Mode 0 is refused here although parse_request_signalling accepts it in a request.
    if (mode_bits(b0) == 0) return LinkError::mode_refused(LinkMode::Aes128Cbc);
    signalling = proof.subspan(kProofLen, kSignallingLen);
  } else if (proof.size() != kProofLen) {
    return LinkError::truncated();
  }
  std::array<std::uint8_t, 83> msg{};
  const std::size_t len =
      proof_signed_message(link_id, proof.subspan(64).first<32>(), responder_key.last<32>(), signalling, msg);
  // The Ed25519 key comes from the caller, not from the proof, so a valid signature ties the
  // X25519 key to an identity the caller already holds.
  if (!sc::ed25519_verify(responder_key.last<32>(), std::span<const std::uint8_t>(msg.data(), len),
                          proof.first<64>())) {
    return LinkError::proof_invalid();
  }
  return {};
}

orvane_core::Result<AcceptedProof, LinkError> accept_link_proof(
    const LinkId& link_id, std::span<const std::uint8_t, 64> responder_key, const InitiatorKeys& keys,
    std::span<const std::uint8_t> proof) {
  // This must precede the exchange: until the signature holds, the X25519 key in the proof could
  // be anyone's.
  if (auto v = verify_link_proof(link_id, responder_key, proof); !v.ok()) return v.error();
  const sc::EphemeralX25519 eph(keys.x25519_secret());
  auto shared = eph.compute_shared(proof.subspan(64).first<32>());
  if (!shared.ok()) return LinkError::non_contributory();
  AcceptedProof a;
  hkdf_sha256(shared->span(), link_id, a.keys.span());
  if (proof.size() == kProofWithSignallingLen) {
    a.mtu = (std::uint32_t{proof[96]} & 0x1F) << 16 | std::uint32_t{proof[97]} << 8 | proof[98];
  }
  return a;
}

std::size_t encode_rtt_payload(double seconds, std::span<std::uint8_t, kRttPayloadLen> out) {
  out[0] = kFloat64Marker;
  orvane_core::store_be64(out.data() + 1, std::bit_cast<std::uint64_t>(seconds));
  return kRttPayloadLen;
}

orvane_core::Result<double, LinkError> parse_rtt_payload(std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() != kRttPayloadLen || plaintext[0] != kFloat64Marker) return LinkError::truncated();
  return std::bit_cast<double>(orvane_core::load_be64(plaintext.data() + 1));
}

std::uint64_t peer_rtt_ms(double seconds) {
  const float s = static_cast<float>(seconds);
  // Checked before any conversion: a peer may send anything.
  if (std::isnan(s) || !(s > 0.0f)) return 0;
  const double ms = static_cast<double>(s) * 1000.0;
  // As a double this literal rounds to 2^64, so every value that passes it fits the integer cast
  // below.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

orvane_core::Result<std::array<std::uint8_t, 64>, LinkError> verify_link_identify(
    std::span<const std::uint8_t> plaintext, const LinkId& link_id) {
  if (plaintext.size() != kIdentifyLen) return LinkError::truncated();
  std::array<std::uint8_t, 16 + 64> msg{};
  std::copy(link_id.begin(), link_id.end(), msg.begin());
  std::copy_n(plaintext.begin(), 64, msg.begin() + 16);
  // The verifying key is bytes 32..63 of the payload itself. Success shows that the sender holds
  // that key for this link, not that the caller knows the identity.
  if (!sc::ed25519_verify(plaintext.subspan(32).first<32>(), msg, plaintext.subspan(64).first<64>())) {
    return LinkError::proof_invalid();
  }
  std::array<std::uint8_t, 64> key{};
  std::copy_n(plaintext.begin(), 64, key.begin());
  return key;
}

orvane_core::Status<LinkError> verify_linkclose_payload(const LinkRecord& link,
                                                        std::span<const std::uint8_t> data) {
  // Room for exactly the two ciphertext blocks of a padded 16-byte id; a token with more
  // ciphertext fails as Truncated.
  std::array<std::uint8_t, 32> plain{};
  const auto n = token_decrypt(link.hmac(), link.enc(), data, plain);
  if (!n.ok()) return n.error();
  const bool same =
      *n == link.link_id.size() && std::equal(link.link_id.begin(), link.link_id.end(), plain.begin());
  orvane_core::secure_wipe(plain.data(), plain.size());
  if (!same) return LinkError::proof_invalid();
  return {};
}

}  // namespace orvane_link
