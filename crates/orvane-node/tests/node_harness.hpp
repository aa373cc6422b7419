#pragma once

// One node over the fakes, with its store kept apart so a test can boot a
// second node on what the first one wrote.

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "announce_maker.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/board.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/relay_policy.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"

namespace orvane_node_testsupport {

struct NodeHarness {
  Trace trace;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  LogCapture logs{&trace};
  FakeRadio radio{&trace};
  std::array<orvane_node::RadioPhy*, 1> radio_list{&radio};
  FakePlatform* platform = nullptr;
  std::unique_ptr<orvane_node::Node> node;
  std::uint64_t boot_time = 0;
  // The interfaces the board offers at every boot.
  std::vector<orvane_node::BoardIface> board{orvane_node::kBoardIfaces.begin(),
                                             orvane_node::kBoardIfaces.end()};

  // False: the store refuses the settings while the node boots, as on a
  // platform without persistence, so the passes of that boot save nothing.
  bool persist_at_boot = true;

  orvane_node::Radios radios() { return radio_list; }

  // Boots a node on the store; false when boot failed.
  bool boot(std::uint64_t now = 0, const std::vector<std::uint8_t>& random = {}) {
    node.reset();
    auto p = std::make_unique<FakePlatform>(store, &trace);
    p->now = now;
    p->script_random(random);
    platform = p.get();
    auto r = create_node(*store, std::move(p), board, persist_at_boot);
    if (!r.ok()) {
      platform = nullptr;
      return false;
    }
    node = std::move(r).value();
    boot_time = now;
    return true;
  }

  void boot_ok(std::uint64_t now = 0) { ASSERT_TRUE(boot(now)); }

  void poll(std::span<const std::uint8_t> host = {}) { node->poll(radios(), host); }
  void poll_at(std::uint64_t now, std::span<const std::uint8_t> host = {}) {
    platform->now = now;
    poll(host);
  }
  // One pass that takes the airtime the radio spent on its own; what the
  // node sends in that pass costs no airtime.
  void spend_airtime(std::initializer_list<orvane_node::OwnAirtime> spent) {
    const std::uint32_t cost = radio.airtime_ms;
    radio.airtime_ms = 0;
    radio.own_airtime.insert(radio.own_airtime.end(), spent.begin(), spent.end());
    poll();
    radio.airtime_ms = cost;
  }
  // Interface 0's LoRa record in the store, as a saved one is kept.
  void store_lora(const orvane_tarvik_proto::LoRaConfig& cfg) {
    Bytes rec(orvane_tarvik_proto::LoRaConfig::kStoredLen);
    cfg.encode(std::span<std::uint8_t, orvane_tarvik_proto::LoRaConfig::kStoredLen>(rec.data(), rec.size()));
    store->put(orvane_node::KvKey{orvane_node::KvKind::LoRaConfig, 0}, rec);
  }
  // One host command, handed over as a pass hands it.
  void host(std::uint8_t cmd, std::initializer_list<std::uint8_t> payload = {}) {
    node->host_command(radios(), cmd, std::span<const std::uint8_t>(payload.begin(), payload.size()));
  }
  // The interface's mode, set as the host sets it.
  void set_mode(std::uint8_t mode, std::uint8_t iface = 0) {
    if (iface == 0) {
      host(orvane_tarvik_proto::CMD_IFACE_MODE, {mode});
    } else {
      host(orvane_tarvik_proto::CMD_IFACE_WRAP, {iface, orvane_tarvik_proto::CMD_IFACE_MODE, mode});
    }
    EXPECT_EQ(node->ifaces().slot(iface)->mode(), mode);
  }
  // Interface 0's own-channel budget in per mille, as the host sets it.
  void set_duty_budget(std::uint16_t permille) {
    host(orvane_tarvik_proto::CMD_LORA_DUTY,
         {static_cast<std::uint8_t>(permille >> 8), static_cast<std::uint8_t>(permille & 0xFF)});
    EXPECT_EQ(node->ifaces().first().duty().own_ledger().budget_permille, permille);
  }
  // The duty gate lifted until the next boot, as the host lifts it.
  void suspend_duty_gate() { host(orvane_tarvik_proto::CMD_DUTY_GATE, {2}); }
};

inline orvane_node::Radios radios_of(NodeHarness& h) { return h.radios(); }
inline orvane_node::Radios radios_of(Station& s) { return s.radios; }

// The node hears the peer's announce (of a's aspect, ratchet and app data)
// on an interface, at hops - 1 on the air, through `via` when it came by a
// transport node. Each call is a fresh announce (its own random hash), so it
// is never a replay.
template <typename Harness>
void hear_announce(Harness& h, const orvane_id::Identity& peer, std::uint8_t hops = 1, std::uint8_t iface = 0,
                   std::optional<orvane_node::Hash16> via = {}, std::int16_t snr = 20, PeerAnnounce a = {}) {
  static std::uint32_t fresh = 0;
  ++fresh;
  a.random = {0xA5, static_cast<std::uint8_t>(fresh >> 24), static_cast<std::uint8_t>(fresh >> 16),
              static_cast<std::uint8_t>(fresh >> 8), static_cast<std::uint8_t>(fresh)};
  a.hops = static_cast<std::uint8_t>(hops - 1);
  a.transport_id = via;
  const std::vector<std::uint8_t> bytes = make_announce(peer, a);
  orvane_node::RxFrame f;
  f.bytes = bytes;
  f.len = bytes.size();
  f.iface = iface;
  // No signal reading: the signal rows stay the tests' own.
  f.rssi = orvane_node::RxFrame::kNoRssi;
  f.snr = snr;
  f.kind = orvane_node::FrameKind::Beacon;
  h.node->dispatch_radio_frame(radios_of(h), f);
}

// A path to the peer's destination, learned from its announce heard at
// hops - 1 at node time now; through `via` when given, else straight from
// the peer. It lapses as the interface's mode says.
template <typename Harness>
const orvane_node::PathEntry& learn_path(Harness& h, const orvane_id::Identity& peer, std::uint8_t hops,
                                         std::uint8_t iface, std::uint64_t now,
                                         std::optional<orvane_node::Hash16> via = {},
                                         const PeerAnnounce& a = {}) {
  h.platform->now = now;
  hear_announce(h, peer, hops, iface, via, 20, a);
  if (const orvane_node::PathEntry* p = h.node->paths().find(peer_destination(peer, a.aspect))) return *p;
  ADD_FAILURE() << "no path made";
  static const orvane_node::PathEntry none{};
  return none;
}

// The host drops the path to a destination.
template <typename Harness>
void host_drops_path(Harness& h, const orvane_node::Hash16& destination) {
  std::vector<std::uint8_t> cmd = {orvane_tarvik_proto::PATHS_DROP};
  cmd.insert(cmd.end(), destination.begin(), destination.end());
  h.node->host_command(radios_of(h), orvane_tarvik_proto::CMD_PATHS, cmd);
  EXPECT_EQ(h.node->paths().find(destination), nullptr);
}

// Neighbours 1..count, each heard once with a signal.
template <typename Harness>
void hear_neighbours(Harness& h, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    hear_announce(h, peer_identity(static_cast<std::uint8_t>(0x11 + i)), 1, 0, {}, 8);
  }
}

}  // namespace orvane_node_testsupport
