#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_link/error.hpp"

namespace orvane_link {

using PacketHash = orvane_crypto::Digest;

// SHA-256 over the flags byte's low four bits and every byte after the hop
// count (after the transport id in the two-address form). Relays rewrite the
// high flag bits, the hop count and the transport id, so the hash names a
// packet at every hop. Truncated for a packet shorter than its header.
orvane_core::Result<PacketHash, LinkError> qvs_packet_hash(std::span<const std::uint8_t> packet);

// A delivery proof of a packet is the prover's signature over the packet
// hash (64 bytes), or the hash followed by that signature (96), which then
// must name this packet.
enum class ProofCheck : std::uint8_t { Holds, NoForm, NoKey, BadSignature };

// The proof's form first, then the signature against the prover's public
// key (X25519 | Ed25519); NoKey when the prover is not known.
ProofCheck check_packet_proof(const PacketHash& packet_hash,
                              std::optional<std::span<const std::uint8_t, 64>> prover,
                              std::span<const std::uint8_t> proof);

}  // namespace orvane_link
