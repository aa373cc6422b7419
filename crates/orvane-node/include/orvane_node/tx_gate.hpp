#pragma once

// The one gate every frame the node puts on the air passes: the duty check,
// the echo to the host, the radio, and the two deferral slots for a busy
// channel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "orvane_node/duty.hpp"
#include "orvane_node/radio_phy.hpp"

namespace orvane_node {

class Interface;
class Platform;

enum class TxOutcome : std::uint8_t { Sent = 0, Deferred = 1, Dropped = 2, Refused = 3 };

std::string_view debug_name(TxOutcome o);

// One deferral slot.
struct DeferredTx {
  static constexpr std::size_t kMaxFrame = 1100;
  static constexpr std::uint8_t kFree = 0xFF;

  std::uint64_t deadline = 0;  // node ms after which the frame is given up
  std::array<std::uint8_t, kMaxFrame> frame{};
  std::uint16_t len = 0;
  std::uint8_t iface = 0;
  std::uint8_t kind = kFree;  // its FrameKind
  // A meeting of the radio held plain sending at the last try: the retry
  // window starts again once it is over.
  bool meeting_held = false;

  bool is_free() const { return kind == kFree; }
  std::span<const std::uint8_t> bytes() const { return {frame.data(), len}; }
};

// The two frames held back from a busy channel for a later pass.
class DeferralPair {
 public:
  static constexpr std::size_t kCapacity = 2;

  bool has_room() const;
  // Parks the frame in the first free slot until deadline; false when the
  // frame is too long or both slots are taken.
  bool park(std::span<const std::uint8_t> packet, std::uint8_t iface, FrameKind kind, std::uint64_t deadline,
            bool meeting_held = false);
  // Frees slot i and wipes its frame.
  void release(std::size_t i);
  // A meeting holds slot i back; the deadline waits for its end.
  void hold_for_meeting(std::size_t i);
  // The meeting that held slot i is over: it is retried until `deadline`.
  void meeting_over(std::size_t i, std::uint64_t deadline);

  const DeferredTx& operator[](std::size_t i) const { return slots_[i]; }
  std::span<const DeferredTx, kCapacity> slots() const { return slots_; }

 private:
  std::array<DeferredTx, kCapacity> slots_{};
};

// The counters the gate and the deferral retries keep.
struct TxCounters {
  std::uint32_t tx_deferred = 0;
  std::uint32_t tx_dropped = 0;
  std::uint32_t tx_deferral_expired = 0;
};

// How long a frame the channel kept busy is retried: about the time the
// largest frame takes to clear the channel twice; an announce longer the
// more neighbours may answer it.
std::uint64_t retry_window_ms(RadioPhy& radio, FrameKind kind, std::uint32_t window_cap_ms,
                              std::uint16_t neighbours);

// Told of each frame of the node's own that the gate shows the host, before
// the radio tries it.
class OwnFrames {
 public:
  virtual void sending(std::span<const std::uint8_t> packet) = 0;

 protected:
  ~OwnFrames() = default;
};

// Built per frame over borrowed parts of the node.
class TxGate {
 public:
  TxGate(Platform& platform, OwnFrames& own, Interface& iface, DeferralPair* deferral, TxCounters& counters,
         std::uint32_t window_cap_ms, std::uint16_t neighbours)
      : platform_(platform),
        own_(own),
        iface_(iface),
        deferral_(deferral),
        counters_(counters),
        window_cap_ms_(window_cap_ms),
        neighbours_(neighbours) {}

  // Whether the duty budget would refuse ms of airtime now.
  bool short_of_budget(std::uint64_t now, std::uint32_t ms) const;
  TxOutcome transmit(RadioPhy& radio, std::uint64_t iface, FrameKind kind,
                     std::span<const std::uint8_t> packet, bool from_host);

 private:
  Platform& platform_;
  OwnFrames& own_;
  Interface& iface_;        // its own-channel ledger gates; it counts the bytes sent
  DeferralPair* deferral_;  // none until the host attaches the pair
  TxCounters& counters_;
  std::uint32_t window_cap_ms_;
  std::uint16_t neighbours_;
};

// The echo the host sees for a frame the node sends: the same signal-report
// and data frames the radio interface writes for a received packet.
inline constexpr std::array<std::uint8_t, 4> kEchoRssiFrame = {0xC0, 0x23, 0x9D, 0xC0};
inline constexpr std::array<std::uint8_t, 4> kEchoSnrFrame = {0xC0, 0x24, 0x00, 0xC0};
inline constexpr std::size_t kEchoBufLen = 2204;

}  // namespace orvane_node

template <>
struct fmt::formatter<orvane_node::TxOutcome> : fmt::formatter<std::string_view> {
  auto format(orvane_node::TxOutcome o, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_node::debug_name(o), ctx);
  }
};
