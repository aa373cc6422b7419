/*
 * Hashes a packet and checks proofs that sign that hash. A proof is either a bare signature or the
 * hash followed by the signature, and check_packet_proof judges its form before it looks for a
 * key.
 */
#include "orvane_link/packet_hash.hpp"

#include <algorithm>

#include "orvane_id/softcrypto.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_link {

orvane_core::Result<PacketHash, LinkError> qvs_packet_hash(std::span<const std::uint8_t> packet) {
  const auto peek = orvane_packet::peek_header(packet);
  if (!peek) return LinkError::truncated();
  // Whatever lies between the flags byte and the destination stays out of the hash.
  const std::uint8_t low_flags[1] = {orvane_packet::HeaderFlags::hashed_bits(packet[0])};
  return orvane_crypto::Sha256()
      .update(low_flags)
      .update(packet.subspan(peek->flags.destination_at()))
      .finish();
}

ProofCheck check_packet_proof(const PacketHash& packet_hash,
                              std::optional<std::span<const std::uint8_t, 64>> prover,
                              std::span<const std::uint8_t> proof) {
  constexpr std::size_t kSignature = 64;
  const bool short_form = proof.size() == kSignature;
  // The long form is 32 + 64 bytes; one that names another packet's hash counts as NoForm, not as
  // a bad signature.
  const bool long_form = proof.size() == packet_hash.size() + kSignature &&
                         std::equal(packet_hash.begin(), packet_hash.end(), proof.begin());
  if (!short_form && !long_form) return ProofCheck::NoForm;
  if (!prover) return ProofCheck::NoKey;
  // The signature comes last in both forms.
  const auto signature = proof.last<kSignature>();
  return orvane_id::softcrypto::ed25519_verify(prover->last<32>(), packet_hash, signature)
             ? ProofCheck::Holds
             : ProofCheck::BadSignature;
}

}  // namespace orvane_link
