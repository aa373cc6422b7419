#pragma once

#include <cstdint>
#include <span>

#include "orvane_node/radio_phy.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node::engine {

// Sorts raw packet bytes into a frame kind; never fails (anything too short
// to hold a header is Data). Inline so the radio interface's receive queue,
// which does not link the engine, sorts frames by the very same rules.
inline FrameKind classify_frame(std::span<const std::uint8_t> bytes) {
  namespace pk = orvane_packet;
  if (bytes.size() < 2) return FrameKind::Data;
  const bool two = (bytes[0] >> 6) & 1;
  const std::size_t min = two ? pk::kMinLenTwoAddr : pk::kMinLenOneAddr;
  if (bytes.size() < min) return FrameKind::Data;
  const std::uint8_t context = bytes[min - 1];
  const std::uint8_t packet_type = bytes[0] & 3;
  const std::uint8_t dest_type = (bytes[0] >> 2) & 3;
  switch (packet_type) {
    case pk::kPacketAnnounce: return FrameKind::Beacon;
    case pk::kPacketLinkRequest: return FrameKind::LinkRequest;
    case pk::kPacketProof: return context == pk::kCtxLinkProof ? FrameKind::LinkProof : FrameKind::LinkData;
    default: break;
  }
  if (dest_type != pk::kDestLink) return FrameKind::Data;
  if (context == pk::kCtxLinkRtt) return FrameKind::LinkRtt;
  if (context == pk::kCtxLinkClose) return FrameKind::LinkClose;
  return FrameKind::LinkData;
}

}  // namespace orvane_node::engine
