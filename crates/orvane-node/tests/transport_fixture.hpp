#pragma once

// A node with transport on, and the packets and table rows the relay,
// forwarding and path-request tests hand it.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "announce_maker.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_node/node.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node_testsupport {

inline orvane_node::Hash16 fill16(std::uint8_t b) {
  orvane_node::Hash16 h{};
  h.fill(b);
  return h;
}

inline std::string fp(const orvane_node::Hash16& h) { return orvane_core::hex_prefix(h); }

// A packet laid out field by field; the transport id switches it to the
// two-address form.
struct Packet {
  std::uint8_t flags = 0x00;  // data to a single destination
  std::uint8_t hops = 0;
  std::optional<orvane_node::Hash16> transport_id;
  orvane_node::Hash16 dest = fill16(0xD0);
  std::uint8_t context = 0;
  Bytes payload = Bytes(20, 0x33);

  Bytes bytes() const {
    Bytes b = {static_cast<std::uint8_t>(flags | (transport_id ? 0x40 : 0)), hops};
    if (transport_id) b.insert(b.end(), transport_id->begin(), transport_id->end());
    b.insert(b.end(), dest.begin(), dest.end());
    b.push_back(context);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

inline orvane_link::PacketHash packet_hash(const Bytes& b) { return orvane_link::qvs_packet_hash(b).value(); }

// The first 16 bytes of a packet hash: how proofs and the tables name a packet.
inline orvane_node::Hash16 head16(const orvane_link::PacketHash& h) {
  orvane_node::Hash16 out{};
  std::copy(h.begin(), h.begin() + 16, out.begin());
  return out;
}

class TransportNode : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Boots the node on its store, on h's board or on a board of these
  // interfaces.
  void start(std::vector<orvane_node::BoardIface> board) {
    h.board = std::move(board);
    start();
  }
  void start() {
    ASSERT_TRUE(h.boot(1000));
    ASSERT_TRUE(node().set_transport_enabled(true));
    // The first pass sends the node's first interval announce; the tests
    // start after it.
    h.poll();
    h.radio.sent.clear();
    h.logs.clear();
  }

  orvane_node::Node& node() { return *h.node; }
  std::uint64_t now() const { return h.platform->now; }
  void at(std::uint64_t t) { h.platform->now = t; }

  orvane_node::RxFrame frame_of(const Bytes& b, std::uint64_t iface = 0, std::int16_t snr = 20,
                                orvane_node::FrameKind kind = orvane_node::FrameKind::Data) {
    orvane_node::RxFrame f;
    f.bytes = b;
    f.len = b.size();
    f.iface = iface;
    f.rssi = -180;
    f.snr = snr;
    f.kind = kind;
    return f;
  }
  void dispatch(const Bytes& b, std::uint64_t iface = 0,
                orvane_node::FrameKind kind = orvane_node::FrameKind::Data) {
    node().dispatch_radio_frame(h.radios(), frame_of(b, iface, 20, kind));
  }
  void dispatch_from_host(const Bytes& b, orvane_node::FrameKind kind = orvane_node::FrameKind::Data) {
    orvane_node::RxFrame f = frame_of(b, 0, 0, kind);
    f.rssi = orvane_node::RxFrame::kNoRssi;
    f.from_host = true;
    node().dispatch_radio_frame(h.radios(), f);
  }

  // A path to the peer's destination, learned now from its announce heard
  // at hops - 1, through `via` when given. Heard as the answer to a path
  // request, it is never queued for rebroadcast, so the tests' queues hold
  // only what they put there.
  const orvane_node::PathEntry& add_path(const orvane_id::Identity& peer, std::uint8_t hops,
                                         std::optional<orvane_node::Hash16> via = {}, std::uint8_t iface = 0,
                                         PeerAnnounce a = {}) {
    a.context = orvane_packet::kCtxPathResponse;
    return orvane_node_testsupport::learn_path(h, peer, hops, iface, now(), via, a);
  }
  const orvane_node::PathEntry& add_path(std::uint8_t peer_seed, std::uint8_t hops,
                                         std::optional<orvane_node::Hash16> via = {},
                                         std::uint8_t iface = 0) {
    return add_path(peer_identity(peer_seed), hops, via, iface);
  }
  // An announce too long for the path table to keep: the path is learned,
  // its announce is not.
  static PeerAnnounce uncached() {
    PeerAnnounce a;
    a.app_data.assign(100, 0x55);
    return a;
  }

  // A queued rebroadcast of a real announce, due at once.
  orvane_transport::AnnounceEntry queued(const Bytes& announce, std::uint8_t hops) {
    orvane_transport::AnnounceEntry e;
    std::memcpy(e.frame.data(), announce.data(), announce.size());
    e.len = static_cast<std::uint16_t>(announce.size());
    std::memcpy(e.dest.data(), announce.data() + ((announce[0] & 0x40) ? 18 : 2), 16);
    e.received_from = e.dest;
    e.queued_at = now();
    e.due = now();
    e.hops = hops;
    e.unknown = 0;
    return e;
  }

  // The responder's proof of a link: signature | its link key.
  static Bytes link_proof(const orvane_id::Identity& responder, const orvane_node::Hash16& link) {
    constexpr std::uint8_t kKeyByte = 0x42;
    const Bytes key(32, kKeyByte);
    Bytes msg(link.begin(), link.end());
    msg.insert(msg.end(), key.begin(), key.end());
    msg.insert(msg.end(), responder.public_key().begin() + 32, responder.public_key().end());
    const auto sig = responder.signer().sign(msg).value();
    Packet p;
    p.flags = 0x0F;
    p.dest = link;
    p.context = 255;
    // Grown in place: GCC 12 takes an insert of the key after the signature
    // for a copy out of bounds.
    p.payload.assign(sig.begin(), sig.end());
    p.payload.resize(sig.size() + key.size(), kKeyByte);
    return p.bytes();
  }

  // The host drops a path, or every path the table holds.
  void drop_path(const orvane_node::Hash16& d) { host_drops_path(h, d); }
  void drop_paths() {
    std::vector<orvane_node::Hash16> known;
    for (const orvane_node::PathEntry& p : node().paths().slots()) {
      if (!p.is_free()) known.push_back(p.destination_hash);
    }
    for (const orvane_node::Hash16& d : known) drop_path(d);
    ASSERT_EQ(node().paths().count(), 0u);
  }

  // Frames the radio sent to a destination.
  std::vector<Bytes> sent_to(const orvane_node::Hash16& dest) const {
    std::vector<Bytes> out;
    for (const SentFrame& f : h.radio.sent) {
      if (f.bytes.size() < 19) continue;
      const std::size_t at = (f.bytes[0] & 0x40) ? 18 : 2;
      if (f.bytes.size() >= at + 16 && std::equal(dest.begin(), dest.end(), f.bytes.begin() + at))
        out.push_back(f.bytes);
    }
    return out;
  }
  std::size_t path_requests_sent() const { return sent_to(h.node->destinations().path_request()).size(); }

  NodeHarness h;
};

}  // namespace orvane_node_testsupport
