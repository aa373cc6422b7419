#pragma once

// One node on a fake clock with its own store, platform and radio, for the
// tests and benchmarks that run nodes side by side and carry their frames.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "orvane_id/softcrypto.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/board.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node_testsupport {

// A link request to dest from nobody the node knows, its keys drawn from the
// seed (a real X25519 key, so the exchange is not all zero); with
// `signalled` it also carries the 3 signalling bytes of an MTU of 500.
inline Bytes forged_link_request(const orvane_node::Hash16& dest, std::uint8_t seed, bool signalled = false) {
  Bytes keys(64);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(seed + 3 * i);
  const orvane_id::softcrypto::EphemeralX25519 e(std::span<const std::uint8_t, 32>(keys.data(), 32));
  const auto pub = e.public_key();
  std::copy(pub.begin(), pub.end(), keys.begin());
  if (signalled) keys.insert(keys.end(), {0x20, 0x01, 0xF4});
  orvane_packet::Header h;
  h.packet_type = orvane_packet::kPacketLinkRequest;
  h.destination_hash = dest;
  Bytes out(200);
  out.resize(orvane_packet::encode_packet(h, keys, out).value());
  return out;
}

// Node::create over the fake platform; unless persist_at_boot, the store
// refuses the settings while the node boots.
inline orvane_core::Result<std::unique_ptr<orvane_node::Node>, orvane_node::NodeError> create_node(
    FakeStore& store, std::unique_ptr<FakePlatform> platform, std::span<const orvane_node::BoardIface> board,
    bool persist_at_boot) {
  const bool refused = !persist_at_boot && store.fail_save.insert(orvane_node::KvKind::NodeConfig).second;
  auto r = orvane_node::Node::create(std::move(platform), board);
  if (refused) store.fail_save.erase(orvane_node::KvKind::NodeConfig);
  return r;
}

struct Station {
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  FakeRadio radio;
  std::array<orvane_node::RadioPhy*, 1> radios{&radio};
  FakePlatform* platform = nullptr;
  std::unique_ptr<orvane_node::Node> node;
  std::size_t carried = 0;  // frames of this radio handed on so far
  // The interfaces the board offers at boot.
  std::vector<orvane_node::BoardIface> board{orvane_node::kBoardIfaces.begin(),
                                             orvane_node::kBoardIfaces.end()};

  // False: the store refuses the settings while the node boots, as on a
  // platform without persistence, so the passes of that boot save nothing.
  bool persist_at_boot = true;

  // A node whose identity is drawn from the seed; false when it did not boot.
  [[nodiscard]] bool boot(std::uint8_t seed) {
    auto p = std::make_unique<FakePlatform>(store);
    std::array<std::uint8_t, 64> identity{};
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(seed + 5 * i);
    p->script_random(identity);
    platform = p.get();
    auto r = create_node(*store, std::move(p), board, persist_at_boot);
    if (!r.ok()) return false;
    node = std::move(r).value();
    return true;
  }

  // Hands what this radio sent since the last call to another radio, heard
  // at the given signal; a frame lost answers true for is not heard.
  void carry_to(Station& to, std::int16_t rssi = -100, std::int16_t snr = 20,
                const std::function<bool(const SentFrame&)>& lost = {}) {
    for (; carried < radio.sent.size(); ++carried) {
      const SentFrame& f = radio.sent[carried];
      if (lost && lost(f)) continue;
      to.radio.queue_rx(f.bytes, f.kind, rssi, snr);
    }
  }

  void poll_at(std::uint64_t t) {
    platform->now = t;
    node->poll(radios, {});
  }

  orvane_node::Hash16 destination(orvane_node::DestKind kind) const { return node->destinations().of(kind); }
};

// Neighbours booted from the seeds first_seed on, each announcing its node
// once to `to`, which takes each announce in a pass at now; false when one
// did not boot.
template <std::size_t N>
[[nodiscard]] bool announce_neighbours(std::array<Station, N>& neighbours, std::uint8_t first_seed,
                                       Station& to, std::uint64_t now) {
  for (std::size_t i = 0; i < N; ++i) {
    Station& s = neighbours[i];
    if (!s.boot(static_cast<std::uint8_t>(first_seed + i))) return false;
    s.node->send_announce(s.radios, static_cast<std::uint8_t>(orvane_node::DestKind::Node), std::nullopt, 0);
    s.carry_to(to);
    to.poll_at(now);
  }
  return true;
}

}  // namespace orvane_node_testsupport
