#pragma once

// What any part of the node may ask of the core that composes it: the gated
// transmit every frame passes, random numbers, the host's replies, the wall
// clock and the settings as they stand. A part is handed this, never the
// node, so its header says what it may reach.

#include <cstdint>
#include <span>

#include "orvane_node/interfaces.hpp"
#include "orvane_node/node_settings.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"

namespace orvane_node {

class NodeServices {
 public:
  virtual bool tx_gated_from(Radios radios, std::uint64_t iface, FrameKind kind,
                             std::span<const std::uint8_t> packet, bool from_host) = 0;
  // A random number below n; 0 for n = 0 or when the random source fails.
  virtual std::uint64_t rand_below(std::uint64_t n) = 0;
  virtual void host_reply(std::uint8_t cmd, std::span<const std::uint8_t> payload) = 0;
  virtual void host_refuse(std::uint8_t code) = 0;
  virtual std::uint64_t unix_now() = 0;
  virtual const NodeSettings& settings() const = 0;

 protected:
  ~NodeServices() = default;
};

// What every part of the node holds: the platform, the core's services and
// its own port. Nothing is asked of them while the node is being built.
template <class Port>
class NodePart {
 public:
  NodePart(Platform& platform, NodeServices& services, Port& port)
      : platform_(platform), services_(services), port_(port) {}
  NodePart(const NodePart&) = delete;
  NodePart& operator=(const NodePart&) = delete;

 protected:
  ~NodePart() = default;

  Platform& platform_;
  NodeServices& services_;
  Port& port_;
};

}  // namespace orvane_node
