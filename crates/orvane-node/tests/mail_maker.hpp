#pragma once

// Senders of vesk messages for the mailbox tests: an identity, the delivery
// destination it writes from, and envelopes it signs.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_node/node.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_vesk/envelope.hpp"

namespace orvane_node_testsupport {

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct MailSender {
  orvane_id::Identity id;
  orvane_node::Hash16 source{};

  static MailSender make(std::uint8_t seed) {
    std::array<std::uint8_t, 64> stored{};
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(seed * 7 + i);
    MailSender s{orvane_id::Identity::from_stored(stored), {}};
    s.source = peer_destination(s.id, "vesk.delivery");
    return s;
  }

  orvane_node::Hash16 identity_hash() const { return orvane_id::identity_hash(id.public_key()); }

  // The node learns the key from an announce of the source destination,
  // heard as a path response so that a transport node queues nothing.
  template <typename Harness>
  void introduce(Harness& h) const {
    PeerAnnounce a;
    a.context = orvane_packet::kCtxPathResponse;
    hear_announce(h, id, 1, 0, {}, 20, a);
  }

  // A signed envelope: title and content as given, an empty map for fields.
  std::vector<std::uint8_t> envelope(const orvane_node::Hash16& to, std::string_view content,
                                     std::string_view title = {}, double time = 1'700'000'000.0) const {
    std::array<std::uint8_t, 1200> buf{};
    const std::uint8_t fields[] = {0x80};
    const orvane_vesk::PayloadParts parts{text_bytes(title), text_bytes(content), fields, time};
    const auto hashed = orvane_vesk::encode_hashed(to, source, parts, buf);
    if (!hashed.ok()) return {};
    const std::size_t signed_end = 32 + hashed->payload_len;
    std::copy(hashed->hash.begin(), hashed->hash.end(),
              buf.begin() + static_cast<std::ptrdiff_t>(signed_end));
    const auto sig = id.signer().sign(std::span<const std::uint8_t>(buf.data(), signed_end + 32));
    std::vector<std::uint8_t> out(buf.begin(), buf.begin() + 32);
    out.insert(out.end(), sig->begin(), sig->end());
    out.insert(out.end(), buf.begin() + 32, buf.begin() + static_cast<std::ptrdiff_t>(signed_end));
    return out;
  }
};

inline orvane_node::Hash16 delivery_of(const orvane_node::Node& n) { return n.destinations().delivery(); }

// The source as the node's log lines print it.
inline std::string src(const MailSender& s) { return orvane_core::hex_prefix(s.source); }

}  // namespace orvane_node_testsupport
