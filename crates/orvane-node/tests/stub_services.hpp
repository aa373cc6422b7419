#pragma once

// The core's services for a part tested on its own: nothing is sent, the
// clock stands still, and the host's answers are recorded by command byte.

#include <cstdint>
#include <span>
#include <vector>

#include "orvane_node/services.hpp"

namespace orvane_node_tests {

class StubServices final : public orvane_node::NodeServices {
 public:
  bool tx_gated_from(orvane_node::Radios, std::uint64_t, orvane_node::FrameKind,
                     std::span<const std::uint8_t>, bool) override {
    return false;
  }
  std::uint64_t rand_below(std::uint64_t) override { return 0; }
  void host_reply(std::uint8_t cmd, std::span<const std::uint8_t>) override { replies.push_back(cmd); }
  void host_refuse(std::uint8_t code) override { refusals.push_back(code); }
  std::uint64_t unix_now() override { return 1'000; }
  const orvane_node::NodeSettings& settings() const override { return settings_; }

  std::vector<std::uint8_t> replies;
  std::vector<std::uint8_t> refusals;

 private:
  orvane_node::NodeSettings settings_{};
};

}  // namespace orvane_node_tests
