#include "orvane_link/packet_hash.hpp"

namespace orvane_link {

namespace {
constexpr std::uint8_t kTwoAddressBit = 0x40;
constexpr std::size_t kOneAddressHeader = 19;
constexpr std::size_t kTwoAddressHeader = 35;
}  // namespace

orvane_core::Result<PacketHash, LinkError> qvs_packet_hash(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return LinkError::truncated();
  const bool two_address = (packet[0] & kTwoAddressBit) != 0;
  if (packet.size() < (two_address ? kTwoAddressHeader : kOneAddressHeader)) {
    return LinkError::truncated();
  }
  const std::uint8_t low_flags[1] = {static_cast<std::uint8_t>(packet[0] & 0x0f)};
  return orvane_crypto::Sha256().update(low_flags).update(packet.subspan(two_address ? 18 : 2)).finish();
}

}  // namespace orvane_link
