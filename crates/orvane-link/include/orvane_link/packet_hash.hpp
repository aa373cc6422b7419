#pragma once

#include <cstdint>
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

}  // namespace orvane_link
