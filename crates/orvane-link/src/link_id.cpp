/*
 * Derives a link id as the first 16 bytes of a SHA-256 over a link request. Both entry points only
 * locate the fields and share hash_request, so a split header and a whole packet give the same id.
 */
#include "orvane_link/link_id.hpp"

#include <algorithm>

#include "orvane_crypto/sha256.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_link {

namespace {

LinkId hash_request(std::uint8_t flags, std::span<const std::uint8_t> dest_and_context,
                    std::span<const std::uint8_t> data) {
  const std::uint8_t low_flags[1] = {orvane_packet::HeaderFlags::hashed_bits(flags)};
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
  // Byte 1 of the header is left out, so the id does not depend on it.
  return hash_request(header[0], std::span<const std::uint8_t>(header).subspan(2, 17), data);
}

orvane_core::Result<LinkId, LinkError> link_id_from_lr_packet(std::span<const std::uint8_t> packet) {
  const auto peek = orvane_packet::peek_header(packet);
  if (!peek) return LinkError::truncated();
  // The flags decide where the destination starts and how long the header is.
  return hash_request(packet[0], packet.subspan(peek->flags.destination_at(), 17),
                      packet.subspan(peek->flags.header_len()));
}

}  // namespace orvane_link
