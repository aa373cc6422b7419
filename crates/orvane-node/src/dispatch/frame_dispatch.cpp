// The single entry of every packet the node takes in: the heard ring, the
// hop watch, the transport-id, validity and duplicate filters, then the
// transport duties, delivery proofs, path requests and the local dispatch.

#include <algorithm>
#include <cstring>

#include "orvane_core/hex.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_packet/header.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
using orvane_core::hex_prefix;

using transport::unfiltered_context;

void Node::dispatch_radio_frame(Radios radios, const RxFrame& frame) {
  neighbourhood_.begin_frame();
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  const auto decoded = pk::Header::decode(bytes);
  if (!decoded.ok()) {
    dispatch_local(radios, frame);
    return;
  }
  const pk::Header& hdr = *decoded;
  const std::uint8_t h = hdr.hops == 255 ? 255 : static_cast<std::uint8_t>(hdr.hops + 1);
  const std::uint64_t now = platform_->now_ms();

  // The packet hash is needed by up to two steps; it is computed once.
  std::optional<orvane_core::Result<orvane_link::PacketHash, orvane_link::LinkError>> hash;
  auto packet_hash = [&]() -> const orvane_core::Result<orvane_link::PacketHash, orvane_link::LinkError>& {
    if (!hash) hash.emplace(orvane_link::qvs_packet_hash(bytes));
    return *hash;
  };

  if (!frame.from_host) {
    neighbourhood_.hear(frame, hdr.destination_hash, h, hdr.packet_type, now);
    if (transport_.hop_watch().any()) {
      const auto& ph = packet_hash();
      const bool proof = hdr.packet_type == pk::kPacketProof;
      transport_.hop_watch_heard(
          ph.ok() ? std::optional<Hash16>(transport::head16(ph.value())) : std::nullopt,
          proof ? std::optional<Hash16>(hdr.destination_hash) : std::nullopt);
    }
  }

  // Another transport node is meant to carry it.
  if (hdr.transport_id && hdr.packet_type != pk::kPacketAnnounce &&
      *hdr.transport_id != keyring_.identity().hash())
    return;

  const bool announce = hdr.packet_type == pk::kPacketAnnounce;
  if (unfiltered_context(hdr.context)) {
    // Straight on.
  } else if (hdr.destination_type == pk::kDestGroup || hdr.destination_type == pk::kDestPlain) {
    if (announce) {
      orvane_log::info("[qvs] dropped invalid announce (PLAIN, GROUP or link destination)");
      return;
    }
    // These destinations are reached over one hop only.
    if (h >= 2) return;
  } else if (hdr.destination_type == pk::kDestLink && announce) {
    orvane_log::info("[qvs] dropped invalid announce (PLAIN, GROUP or link destination)");
    return;
  } else if (!announce) {
    const auto& ph = packet_hash();
    if (!ph.ok()) return;
    const std::uint64_t key = transport::ring_key(ph.value());
    // Monotonic seconds: a host that sets the clock cannot make fresh
    // packets look old or new.
    const auto now_s = static_cast<std::uint32_t>(now / 1000);
    if (transport_.seen_packet(key, now_s, hdr)) {
      orvane_log::info("[qvs] filtered duplicate packet {}", hex_prefix(ph.value()));
      return;
    }
  }

  if (settings().transport_enabled && transport_.transport_duties(radios, frame, hdr, h)) return;

  if (messaging_.take_delivery_proof(hdr)) return;

  if (hdr.packet_type == pk::kPacketData && hdr.destination_type == pk::kDestPlain &&
      hdr.destination_hash == keyring_.identity().destinations().path_request()) {
    transport_.handle_path_request(radios, frame, hdr);
    return;
  }

  dispatch_local(radios, frame);
}

}  // namespace orvane_node
