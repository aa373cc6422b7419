#pragma once

// A node over the test fakes for the fuzz targets: each input boots a fresh
// node on a copy of a store made once, so one input cannot leave state for
// the next and the identity is not worked out again for every input.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"

namespace orvane_fuzz {

// Records are formatted, as they would be, and dropped.
struct QuietLogger final : orvane_log::Logger {
  void log(orvane_log::Level, std::string_view) override {}
};

class NodeFixture {
 public:
  // The store a first boot left, with the node's identity in it.
  static const orvane_node_testsupport::FakeStore& booted_store() {
    static QuietLogger quiet;
    static const std::shared_ptr<orvane_node_testsupport::FakeStore> booted = [] {
      orvane_log::set_logger(&quiet);
      orvane_log::set_max_level(orvane_log::Level::Debug);
      auto store = std::make_shared<orvane_node_testsupport::FakeStore>();
      auto p = std::make_unique<orvane_node_testsupport::FakePlatform>(store);
      p->now = 1'000;
      auto n = orvane_node::Node::create(std::move(p));
      if (!n.ok()) std::abort();
      return store;
    }();
    return *booted;
  }

  NodeFixture() {
    store_ = std::make_shared<orvane_node_testsupport::FakeStore>(booted_store());
    auto p = std::make_unique<orvane_node_testsupport::FakePlatform>(store_);
    p->now = 1'000;
    platform_ = p.get();
    auto n = orvane_node::Node::create(std::move(p));
    if (!n.ok()) std::abort();
    node_ = std::move(n).value();
  }

  orvane_node::Node& node() { return *node_; }
  orvane_node_testsupport::FakePlatform& platform() { return *platform_; }
  orvane_node_testsupport::FakeRadio& radio() { return radio_; }

  // One service pass, `ms` later, with the host bytes given (at most 256).
  void poll(std::uint64_t ms, std::span<const std::uint8_t> host = {}) {
    platform_->now += ms;
    node_->poll(radios_, host);
    // What the node sent is not looked at; the fakes must not grow with it.
    platform_->host_frames.clear();
    radio_.sent.clear();
  }

 private:
  std::shared_ptr<orvane_node_testsupport::FakeStore> store_;
  orvane_node_testsupport::FakeRadio radio_;
  std::array<orvane_node::RadioPhy*, 1> radios_{&radio_};
  orvane_node_testsupport::FakePlatform* platform_ = nullptr;
  std::unique_ptr<orvane_node::Node> node_;
};

}  // namespace orvane_fuzz
