#include "orvane_link/link_id.hpp"

#include <algorithm>

#include "orvane_crypto/sha256.hpp"

namespace orvane_link {

namespace {

LinkId hash_request(std::uint8_t flags, std::span<const std::uint8_t> dest_and_context,
                    std::span<const std::uint8_t> data) {
  const std::uint8_t low_flags[1] = {static_cast<std::uint8_t>(flags & 0x0f)};
  const auto d = orvane_crypto::Sha256()
                     .update(low_flags)
                     .update(dest_and_context)
                     .update(data.first(std::min(data.size(), kLinkIdDataLen)))
                     .finish();
  LinkId id;
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

}  // namespace

LinkId link_id_from_lr_wire(std::span<const std::uint8_t, 19> header, std::span<const std::uint8_t> data) {
  return hash_request(header[0], std::span<const std::uint8_t>(header).subspan(2, 17), data);
}

orvane_core::Result<LinkId, LinkError> link_id_from_lr_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return LinkError::truncated();
  const bool two_address = (packet[0] & 0x40) != 0;
  const std::size_t header_len = two_address ? 35 : 19;
  if (packet.size() < header_len) return LinkError::truncated();
  const std::size_t dest_at = two_address ? 18 : 2;
  return hash_request(packet[0], packet.subspan(dest_at, 17), packet.subspan(header_len));
}

}  // namespace orvane_link
