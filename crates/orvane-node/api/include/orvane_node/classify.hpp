#pragma once

#include <cstdint>
#include <span>

#include "orvane_node/radio_phy.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node::engine {

// Sorts raw packet bytes into a frame kind; never fails (anything too short
// for the header it declares is Data). Inline, and by a peek that copies
// nothing, so the radio interface's receive queue, which does not link the
// engine, sorts every frame by the very same rules at little cost.
inline FrameKind classify_frame(std::span<const std::uint8_t> bytes) {
  namespace pk = orvane_packet;
  const auto hdr = pk::peek_header(bytes);
  if (!hdr) return FrameKind::Data;
  switch (hdr->flags.packet_type) {
    case pk::kPacketAnnounce: return FrameKind::Beacon;
    case pk::kPacketLinkRequest: return FrameKind::LinkRequest;
    case pk::kPacketProof:
      return hdr->context == pk::kCtxLinkProof ? FrameKind::LinkProof : FrameKind::LinkData;
    default: break;
  }
  if (hdr->flags.destination_type != pk::kDestLink) return FrameKind::Data;
  if (hdr->context == pk::kCtxLinkRtt) return FrameKind::LinkRtt;
  if (hdr->context == pk::kCtxLinkClose) return FrameKind::LinkClose;
  return FrameKind::LinkData;
}

}  // namespace orvane_node::engine
