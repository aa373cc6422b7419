#pragma once

// Whether an interface may be sent on, and a few small helpers the relay,
// forwarding and path-request files share.

#include <cstdint>
#include <span>

#include "orvane_link/packet_hash.hpp"
#include "orvane_node/transport.hpp"

namespace orvane_node::transport {

// Frames are rebuilt for the next hop in a buffer of this size.
inline constexpr std::size_t kForwardBuf = 512;

// Whether the node may send on the interface at all: in use, enabled, active.
inline bool iface_usable(const Interfaces& ifaces, const NodeSettings& settings, std::uint64_t iface) {
  const Interface* f = ifaces.find(iface);
  return f != nullptr && settings.iface_enabled[f->index()] == 1 && f->active();
}

// Airtime of len bytes on radio 0; 0 without a radio.
inline std::uint32_t airtime0(const TransportPort& n, Radios radios, std::size_t len) {
  RadioPhy* r = n.radio_of(radios);
  return r ? r->airtime_estimate_ms(len) : 0;
}

inline bool is_zero(const Hash16& h) {
  for (const std::uint8_t b : h) {
    if (b != 0) return false;
  }
  return true;
}

// The duplicate ring's key: the first 8 bytes of the packet hash, little-endian.
inline std::uint64_t ring_key(const orvane_link::PacketHash& h) {
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < 8; ++i) k |= std::uint64_t{h[i]} << (8 * i);
  return k;
}

inline Hash16 head16(const orvane_link::PacketHash& h) {
  Hash16 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = h[i];
  return out;
}

// Header length a stored frame declares: 19, or 35 in the two-address form.
inline std::size_t declared_header_len(std::span<const std::uint8_t> frame) {
  return frame.empty() ? orvane_packet::kMinLenOneAddr
                       : orvane_packet::HeaderFlags::of(frame[0]).header_len();
}

// Whether an announce frame is one of a vesk.delivery destination, by the
// name hash that follows the public key.
inline bool is_delivery_announce(const OwnDestinations& destinations, std::span<const std::uint8_t> frame) {
  if (frame.size() < 2) return false;
  const std::size_t at = declared_header_len(frame) + 64;
  if (frame.size() < at + 10) return false;
  const NameHash& want = destinations.name_of(DestKind::Delivery);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (frame[at + i] != want[i]) return false;
  }
  return true;
}

// Contexts that are never duplicate-filtered: among them resource packets
// and the link keep-alive, which may legitimately repeat.
inline bool unfiltered_context(std::uint8_t c) {
  return c == 1 || c == 3 || c == 5 || c == 8 || c == 14 || c == 250;
}

inline bool link_proof(const orvane_packet::Header& hdr) {
  return hdr.packet_type == orvane_packet::kPacketProof && hdr.context == orvane_packet::kCtxLinkProof;
}

}  // namespace orvane_node::transport
