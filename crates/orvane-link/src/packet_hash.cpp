#include "orvane_link/packet_hash.hpp"

#include "orvane_packet/header.hpp"

namespace orvane_link {

orvane_core::Result<PacketHash, LinkError> qvs_packet_hash(std::span<const std::uint8_t> packet) {
  const auto peek = orvane_packet::peek_header(packet);
  if (!peek) return LinkError::truncated();
  const std::uint8_t low_flags[1] = {orvane_packet::HeaderFlags::hashed_bits(packet[0])};
  return orvane_crypto::Sha256()
      .update(low_flags)
      .update(packet.subspan(peek->flags.destination_at()))
      .finish();
}

}  // namespace orvane_link
