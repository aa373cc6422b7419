#pragma once

// One node over the fakes, with its store kept apart so a test can boot a
// second node on what the first one wrote.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"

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

}  // namespace orvane_node_testsupport
