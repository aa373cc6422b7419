#pragma once

// Announces of other nodes, built and signed the way a peer would, for the
// intake, dispatch and path-table tests.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane_announce/announce.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_node/own_destinations.hpp"

namespace orvane_node_testsupport {

// A foreign identity from a one-byte seed pattern.
inline orvane_id::Identity peer_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 64> stored;
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return orvane_id::Identity::from_stored(stored);
}

struct PeerAnnounce {
  std::string_view aspect = "vesk.delivery";
  std::array<std::uint8_t, 5> random{1, 2, 3, 4, 5};
  std::uint64_t emitted_s = 1000;
  std::optional<orvane_announce::RatchetKey> ratchet;
  std::vector<std::uint8_t> app_data;
  std::uint8_t hops = 0;
  std::uint8_t context = 0;
  std::optional<orvane_announce::Hash16> transport_id;
};

inline orvane_announce::Hash16 peer_destination(const orvane_id::Identity& id, std::string_view aspect) {
  return orvane_node::destination_hash(orvane_node::name_hash(aspect), id.hash());
}

// The packet, signed by the identity. With a transport id the packet takes
// the two-address form.
inline std::vector<std::uint8_t> make_announce(const orvane_id::Identity& id, const PeerAnnounce& a) {
  namespace an = orvane_announce;
  an::AnnounceBody body;
  body.public_key = id.public_key();
  body.name_hash = orvane_node::name_hash(a.aspect);
  body.destination_hash = peer_destination(id, a.aspect);
  body.random_hash = an::make_random_hash(a.random, a.emitted_s);
  body.ratchet = a.ratchet;
  body.app_data = a.app_data;
  std::vector<std::uint8_t> signed_buf(400);
  const auto n = an::signed_data(body, signed_buf);
  const auto sig = id.signer().sign(std::span<const std::uint8_t>(signed_buf.data(), n.value()));
  std::vector<std::uint8_t> out(600);
  const auto len = an::encode_announce(body, sig.value(), a.context, out).value();
  out.resize(len);
  out[1] = a.hops;
  if (a.transport_id) {
    out[0] |= 0x40;
    out.insert(out.begin() + 2, a.transport_id->begin(), a.transport_id->end());
  }
  return out;
}

// A delivery announce's app data that asks senders for a stamp of that
// cost: msgpack [name, cost].
inline std::vector<std::uint8_t> cost_app_data(std::uint8_t cost) {
  std::vector<std::uint8_t> d{0x92, 0xC4, 0x04, 'p', 'e', 'e', 'r'};
  if (cost < 128) {
    d.push_back(cost);
  } else {
    d.insert(d.end(), {0xCC, cost});
  }
  return d;
}

}  // namespace orvane_node_testsupport
