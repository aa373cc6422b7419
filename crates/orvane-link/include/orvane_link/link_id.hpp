#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_link/error.hpp"

namespace orvane_link {

using LinkId = std::array<std::uint8_t, 16>;

// Bytes of a request's data that the id covers: the two public keys, never
// the signalling bytes after them.
inline constexpr std::size_t kLinkIdDataLen = 64;

// First 16 bytes of SHA-256 over: flags AND 0x0F | destination | context |
// the first min(64, length) data bytes. `header` is the one-address layout
// (flags at 0, hops at 1, destination at 2, context at 18); the hop count is
// not hashed, so the id is the same at both ends and at every hop.
LinkId link_id_from_lr_wire(std::span<const std::uint8_t, 19> header, std::span<const std::uint8_t> data);

// The same from a whole request packet in either address form; the transport
// id is skipped. Truncated when the packet is shorter than its header.
orvane_core::Result<LinkId, LinkError> link_id_from_lr_packet(std::span<const std::uint8_t> packet);

}  // namespace orvane_link
