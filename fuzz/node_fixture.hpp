#pragma once

// A node over the test fakes for the fuzz targets: each input boots a fresh
// node on a copy of a store made once, so one input cannot leave state for
// the next and the identity is not worked out again for every input. It is
// finished as pondra's start-up finishes one, on a radio that carries what
// the LoRa interface carries. A transit node carries traffic between two
// peers whose paths it knows.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "announce_maker.hpp"
#include "fuzz_input.hpp"
#include "node_setup.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/split.hpp"
#include "orvane_node/classify.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_fuzz {

// Records are formatted, as they would be, and dropped.
struct QuietLogger final : orvane_log::Logger {
  void log(orvane_log::Level, std::string_view) override {}
};

// A booted node made the node pondra runs: no policy variable is set, so
// every policy is the default. Its radio carries the interface's packets.
inline void as_pondra_runs(orvane_node::Node& node, orvane_node_testsupport::FakeRadio& radio) {
  radio.max_payload_value = orvane_lora_radio::iface::kMaxPacket;
  pondra::finish_node(node, [](const char*) { return std::optional<std::string>(); });
}

// The transit node's two peers: `near` is heard directly, `far` two hops
// away behind `relay`. Each announces its delivery destination.
struct TransitPeers {
  using Bytes = std::vector<std::uint8_t>;

  static const TransitPeers& get() {
    static const TransitPeers peers;
    return peers;
  }

  orvane_id::Identity near = orvane_node_testsupport::peer_identity(0x21);
  orvane_id::Identity far = orvane_node_testsupport::peer_identity(0x47);
  orvane_node::Hash16 relay = [] {
    orvane_node::Hash16 h{};
    h.fill(0x3E);
    return h;
  }();
  orvane_node::Hash16 near_dest = orvane_node_testsupport::peer_destination(near, "vesk.delivery");
  orvane_node::Hash16 far_dest = orvane_node_testsupport::peer_destination(far, "vesk.delivery");
  Bytes near_announce = orvane_node_testsupport::make_announce(near, {});
  Bytes far_announce = [this] {
    orvane_node_testsupport::PeerAnnounce a;
    a.hops = 1;
    a.transport_id = relay;
    return orvane_node_testsupport::make_announce(far, a);
  }();
};

class NodeFixture {
 public:
  enum class Role { Plain, Transit };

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

  explicit NodeFixture(Role role = Role::Plain) {
    store_ = std::make_shared<orvane_node_testsupport::FakeStore>(booted_store());
    auto p = std::make_unique<orvane_node_testsupport::FakePlatform>(store_);
    p->now = 1'000;
    platform_ = p.get();
    auto n = orvane_node::Node::create(std::move(p));
    if (!n.ok()) std::abort();
    node_ = std::move(n).value();
    as_pondra_runs(*node_, radio_);
    if (role == Role::Transit) {
      node_->set_transport_enabled(true);
      const TransitPeers& peers = TransitPeers::get();
      for (const auto* a : {&peers.near_announce, &peers.far_announce})
        radio_.queue_rx(*a, orvane_node::FrameKind::Beacon, -90, 20);
      poll(0);
    }
  }

  orvane_node::Node& node() { return *node_; }
  orvane_node_testsupport::FakePlatform& platform() { return *platform_; }
  // One host command, as a pass hands it.
  void host(std::uint8_t cmd, std::span<const std::uint8_t> payload) {
    node_->host_command(radios_, cmd, payload);
    platform_->host_frames.clear();
  }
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

// A node's receive path, as the radio target drives it. First the radio's
// conditions: the interface mode (bits 0-2), a slow channel (bit 3), every
// transmission refused as the channel busy (bit 4), the first 0-3 of them
// refused so (bits 5-6), so that the deferred frames go later. Then frames,
// each a delay byte and the frame, with the kind the radio's receive queue
// gives it, one pass after another.
inline void feed_air(NodeFixture& f, std::span<const std::uint8_t> data) {
  Input in(data.data(), data.size());
  const std::uint8_t conditions = in.byte();
  // Modes outside 1..6 are refused and leave the interface full.
  const std::uint8_t mode[] = {static_cast<std::uint8_t>(conditions & 7)};
  f.host(orvane_tarvik_proto::CMD_IFACE_MODE, mode);
  if ((conditions & 8) != 0) f.radio().airtime_ms = 400;
  if ((conditions & 16) != 0) f.radio().default_tx = orvane_node::RadioError::channel_busy();
  for (int i = 0; i < (conditions >> 5 & 3); ++i)
    f.radio().tx_script.push_back(orvane_node::RadioError::channel_busy());
  while (!in.empty()) {
    const std::uint8_t ms = in.byte();
    const auto frame = in.chunk();
    f.radio().queue_rx(std::vector<std::uint8_t>(frame.begin(), frame.end()),
                       orvane_node::engine::classify_frame(frame), static_cast<std::int16_t>(-40 - ms % 90),
                       static_cast<std::int16_t>(ms % 40 - 10));
    f.poll(ms * 5u);
  }
  for (int i = 0; i < 4; ++i) f.poll(250);
}

}  // namespace orvane_fuzz
