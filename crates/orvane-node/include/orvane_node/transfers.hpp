#pragma once

// Work held on the heap only while it runs: a stamp search and the two
// resource transfers. The pass and the engine loop read whether each is
// present; the messaging and transfer code owns what they hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orvane_core/sat.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/sender.hpp"
#include "orvane_vesk/stamps.hpp"

namespace orvane_node {

using StampWork = orvane_vesk::stamps::StampWork;

// One transfer slot: the engine's box, the link it runs on and the
// interface. The box is taken out while the engine works on it, so a
// nested call never sees a half-updated transfer; putting it back drops
// whatever was placed there meanwhile.
template <typename Engine>
class TransferSlot {
 public:
  struct Taken {
    std::unique_ptr<Engine> engine;
    std::array<std::uint8_t, 16> link_id{};
    std::uint8_t iface = 0;
  };

  bool busy() const { return engine_ != nullptr; }
  bool busy_on(const std::array<std::uint8_t, 16>& link_id) const { return busy() && link_id_ == link_id; }
  const std::array<std::uint8_t, 16>& link_id() const { return link_id_; }
  std::uint8_t iface() const { return iface_; }
  const Engine* get() const { return engine_.get(); }

  // A new transfer replaces any previous one.
  void fill(std::unique_ptr<Engine> engine, const std::array<std::uint8_t, 16>& link_id, std::uint8_t iface) {
    engine_ = std::move(engine);
    link_id_ = link_id;
    iface_ = iface;
  }
  Taken take() { return {std::move(engine_), link_id_, iface_}; }
  void put_back(Taken t) { fill(std::move(t.engine), t.link_id, t.iface); }
  void reset() {
    engine_.reset();
    link_id_ = {};
    iface_ = 0;
  }

 private:
  std::unique_ptr<Engine> engine_;
  std::array<std::uint8_t, 16> link_id_{};
  std::uint8_t iface_ = 0;
};

using OutboundTransfer = TransferSlot<orvane_resource::ResourceSender>;
using InboundTransfer = TransferSlot<orvane_resource::SegmentedReceiver>;

// Counters of the inbound side, saturating.
struct TransferCounters {
  std::uint32_t refused = 0;
  std::uint32_t delivered = 0;
};

// The node's two transfer slots, the inbound size ceiling and what the
// outbound one carries.
class Transfers {
 public:
  OutboundTransfer& outbound() { return outbound_; }
  const OutboundTransfer& outbound() const { return outbound_; }
  InboundTransfer& inbound() { return inbound_; }
  const InboundTransfer& inbound() const { return inbound_; }
  bool busy() const { return outbound_.busy() || inbound_.busy(); }

  // The outbound transfer carries the direct delivery's message, until
  // that delivery ends.
  void carry_direct() { carries_direct_ = true; }
  void direct_ended() { carries_direct_ = false; }
  bool carries_direct() const { return carries_direct_; }
  // A direct delivery given up takes its transfer with it.
  void drop_direct_sender() {
    if (carries_direct_) outbound_.reset();
  }

  // The largest resource the board takes in, in bytes; 0 takes none.
  std::uint32_t limit() const { return limit_; }
  void set_limit(std::uint32_t bytes) { limit_ = bytes; }

  const TransferCounters& counters() const { return counters_; }
  void count_refused() { orvane_core::sat_inc(counters_.refused); }
  void count_delivered() { orvane_core::sat_inc(counters_.delivered); }

 private:
  OutboundTransfer outbound_;
  InboundTransfer inbound_;
  TransferCounters counters_{};
  bool carries_direct_ = false;
  std::uint32_t limit_ = 0;
};

// How starting an outbound transfer went; callers word it.
struct ResourceStart {
  enum class Failure : std::uint8_t { None, NoLink, Random, Encrypt, Sender, Advertise };
  Failure failure = Failure::None;
  orvane_resource::SenderError sender_error{};
  std::size_t parts = 0;
  bool ok() const { return failure == Failure::None; }
  explicit operator bool() const { return ok(); }
};

}  // namespace orvane_node
