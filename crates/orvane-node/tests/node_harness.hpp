#pragma once

// One node over the fakes, with its store kept apart so a test can boot a
// second node on what the first one wrote.

#include <array>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_node/node.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_node_testsupport/board.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/relay_policy.hpp"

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
  std::vector<orvane_node::BoardIface> board{orvane_node::kBoardIfaces.begin(), orvane_node::kBoardIfaces.end()};

  orvane_node::Radios radios() { return radio_list; }

  // Boots a node on the store; false when boot failed.
  bool boot(std::uint64_t now = 0, const std::vector<std::uint8_t>& random = {}) {
    node.reset();
    auto p = std::make_unique<FakePlatform>(store, &trace);
    p->now = now;
    p->script_random(random);
    platform = p.get();
    auto r = orvane_node::Node::create(std::move(p), board);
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

// A path learned the way announce intake learns one, from an announce
// heard at hops - 1 (an empty announce is not kept). On an interface of
// mode m it lapses path_lifetime_ms(m) after now.
inline const orvane_node::PathEntry& learn_path(orvane_node::Node& n, const orvane_node::Hash16& destination,
                                                const orvane_node::Hash16& next_hop, std::uint8_t hops,
                                                std::uint8_t iface, std::uint64_t now,
                                                std::span<const std::uint8_t> announce = {},
                                                std::uint8_t iface_mode = 1) {
  orvane_node::PathInput in;
  in.announce = announce;
  in.destination = destination;
  in.next_hop = next_hop;
  in.h = hops;
  in.iface = iface;
  in.iface_mode = iface_mode;
  in.now = now;
  const auto u = n.paths().take_announce(in, {});
  EXPECT_EQ(u.verdict, orvane_node::PathVerdict::Inserted);
  if (const orvane_node::PathEntry* p = n.paths().find(destination)) return *p;
  ADD_FAILURE() << "no path made";
  static const orvane_node::PathEntry none{};
  return none;
}

// Neighbours 1..count, each heard once with a signal.
inline void hear_neighbours(orvane_node::Node& n, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    orvane_node::Hash16 id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    id[15] = 0x4E;
    n.neighbours().note(id, 8, 1 + i);
  }
}

}  // namespace orvane_node_testsupport
