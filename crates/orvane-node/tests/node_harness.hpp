#pragma once

// One node over the fakes, with its store kept apart so a test can boot a
// second node on what the first one wrote.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_node/node.hpp"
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

  orvane_node::Radios radios() { return radio_list; }

  // Boots a node on the store; false when boot failed.
  bool boot(std::uint64_t now = 0, const std::vector<std::uint8_t>& random = {}) {
    node.reset();
    auto p = std::make_unique<FakePlatform>(store, &trace);
    p->now = now;
    p->script_random(random);
    platform = p.get();
    auto r = orvane_node::Node::create(std::move(p));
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
