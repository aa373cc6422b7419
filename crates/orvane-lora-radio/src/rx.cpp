// The receive path: frames from the chip into the receive queue.

#include <algorithm>
#include <array>
#include <bit>

#include "internal.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_node/classify.hpp"
#include "orvane_sx1262/commands.hpp"

namespace orvane_lora_radio::iface {

namespace irq = orvane_sx1262::irq;
using orvane_sx1262::Sx1262Radio;

namespace {

constexpr std::uint16_t kFrameOver = irq::kRxDone | irq::kHeaderErr | irq::kCrcErr | irq::kTimeout;
constexpr std::uint16_t kLoneSeen = irq::kPreambleDetected | irq::kSyncWordValid;
// What receive never needs: TxDone, the CAD flags and the bits above Timeout.
// PreambleDetected is left for listen-before-talk to see.
constexpr std::uint16_t kStray = 0xFD81;
// The chip holds one frame at a time; this only bounds a drain against a
// chip that keeps reporting frames.
constexpr int kDrainFramesMax = 16;

}  // namespace

void LoRaIface::drain_radio() {
  const std::uint32_t now = local_ms();
  if (clock_) {
    if (drained_at_) drain_gap_ms_ = now - *drained_at_;
    drained_at_ = now;
  }
  // A noted preamble that no header followed was noise, or a frame for
  // another network.
  if (radio_.preamble_noted() && !noted_lone_ && noted_since_ &&
      static_cast<std::uint32_t>(now - *noted_since_) >= preamble_hold_ms()) {
    radio_.forget_preamble();
    track_preamble_note();
  }
  if (radio_.receiving()) drain_frames(true, now);
}

void LoRaIface::leave_rx_keeping_frames() {
  if (!radio_.receiving()) return;
  // Stop the receiver first: a frame that completed up to this moment is
  // then still in the chip's buffer, and is read before a detection or a
  // reconfiguration clears the flags.
  if (!radio_.stop_rx() && tell_fault(DriverFaults::Kind::Standby)) {
    orvane_log::warn("[lora] the chip did not stop receiving before sensing");
  }
  drain_frames(false, local_ms());
  arriving_since_.reset();
  track_preamble_note();
}

void LoRaIface::drain_frames(bool restart, std::uint32_t looked_at) {
  // Every look of this drain comes no earlier than looked_at.
  for (int n = 0; n < kDrainFramesMax; ++n) {
    const auto read = radio_.get_irq_status();
    if (!read) return;
    const std::uint16_t flags = *read;
    if ((flags & irq::kPreambleDetected) == 0 || (flags & (kFrameOver | irq::kHeaderValid)) != 0) {
      lone_since_.reset();
    }
    if ((flags & kFrameOver) == 0) quiet_look_ms_ = looked_at;
    if (flags == 0) return;
    if ((flags & kFrameOver) == 0) {
      take_pending_flags(flags);
      return;
    }
    std::array<std::uint8_t, kFullFrame> bytes{};
    const auto frame = read_ended_frame(flags, restart, bytes);
    if (!frame) return;
    take_frame(std::span<const std::uint8_t>(bytes.data(), frame->len), frame->rssi, frame->snr);
  }
}

void LoRaIface::take_pending_flags(std::uint16_t flags) {
  if (flags & irq::kHeaderValid) {
    if (!radio_.arriving()) arriving_since_ = local_ms();
    cleared(radio_.latch_header(), Sx1262Radio::kHeaderFlags);
  } else if ((flags & irq::kPreambleDetected) && !(rendezvous_ && rendezvous_->enabled())) {
    // The rendezvous reads the flag as it always has.
    take_lone_preamble(flags);
  }
  if (flags & kStray) clear_flags(flags & kStray);
}

std::optional<LoRaIface::FrameRead> LoRaIface::read_ended_frame(
    std::uint16_t flags, bool restart, std::span<std::uint8_t, orvane_sx1262::kMaxFrame> bytes) {
  const auto receive_on = [&] {
    if (restart && !radio_.keep_rx()) tell_rx_restart_failed();
  };
  arriving_since_.reset();
  ++frame_ends_;
  // Flags left set would hand the same frame over again at every read:
  // it is taken once they can be cleared. Only what was read is cleared,
  // as a flag raised since is the next frame's. A preamble read with this
  // frame's end may be the next frame's too, detected once this one was
  // over: it is noted, so that listen-before-talk still sees it.
  if (!cleared(radio_.end_frame(flags), flags)) return std::nullopt;
  track_preamble_note();
  if (flags & irq::kCrcErr) {
    receive_on();
    return std::nullopt;
  }
  if ((flags & irq::kRxDone) == 0) {
    // A header error leaves the chip receiving; a timeout may not.
    if (flags & irq::kTimeout) receive_on();
    return std::nullopt;
  }
  const auto read = radio_.read_frame(bytes);
  if (!read) return std::nullopt;
  // Receive again before the frame is handled.
  receive_on();
  if (read->length == 0 || !read->status) return std::nullopt;

  orvane_core::sat_inc(counters_.rx_frames);
  const FrameRead frame{read->length, static_cast<std::int16_t>(-int{read->status->rssi_pkt}),
                        static_cast<std::int16_t>(read->status->snr_pkt)};
  last_rssi_ = frame.rssi;
  last_snr_ = frame.snr;
  return frame;
}

void LoRaIface::take_frame(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr) {
  const std::uint8_t first = frame[0];
  if (first & kNotPlainBits) {
    // The state is there whether or not the protocol was turned on; off,
    // a control frame is as foreign as any other.
    if (rendezvous_ && rendezvous_->enabled()) {
      rendezvous_->on_control_frame(frame, rssi, snr);
    } else {
      drop_foreign(first);
    }
    return;
  }
  if (rendezvous_ && rendezvous_->enabled()) rendezvous_->on_plain_frame(frame);

  const auto part = frame.subspan(1);
  if ((first & kSplitBit) == 0) {
    split_.forget();
    if (!part.empty()) deliver(part, rssi, snr);
    return;
  }
  if (part.empty()) return;
  const auto nibble = static_cast<std::uint8_t>(first >> 4);
  const std::uint32_t now = local_ms();
  // A host held off the processor reads late; the halves are judged by
  // when they can have ended, not by when they were read.
  switch (split_.offer(nibble, part, {now, quiet_look_ms_.value_or(now)}, full_frame_wait_ms())) {
    case SplitJoin::Verdict::Waiting: break;
    case SplitJoin::Verdict::Dropped: drop_foreign(first); break;
    case SplitJoin::Verdict::Joined: deliver(split_.packet(), rssi, snr); break;
  }
}

void LoRaIface::take_lone_preamble(std::uint16_t flags) {
  const std::uint32_t now = local_ms();
  if (!lone_since_) {
    lone_since_ = now;
    return;
  }
  if (now - *lone_since_ < header_due_ms()) return;
  // No header came in time: noted, the flag no longer holds DIO1 high, and
  // the next flag raises an edge of its own.
  if (!cleared(radio_.set_aside_preamble(flags & kLoneSeen), flags & kLoneSeen)) return;
  track_preamble_note();
  noted_lone_ = true;
}

void LoRaIface::drop_foreign(std::uint8_t first_byte) {
  orvane_core::sat_inc(counters_.rx_foreign);
  if (std::has_single_bit(counters_.rx_foreign) && orvane_log::enabled(orvane_log::Level::Info)) {
    orvane_log::info("iface: {} frame(s) dropped — first byte {:#04x} is not our framing",
                     counters_.rx_foreign, first_byte);
  }
}

void LoRaIface::deliver(std::span<const std::uint8_t> packet, std::int16_t rssi, std::int16_t snr) {
  if (rx_tap_) rx_tap_(packet, rssi, snr);
  if (rendezvous_ && rendezvous_->enabled()) rendezvous_->learn_received(packet, rssi, snr);
  const auto kind = orvane_node::engine::classify_frame(packet);

  if (rx_full_) {
    // Unread packets are never overwritten.
    orvane_core::sat_inc(counters_.rx_dropped_full);
    return;
  }
  RxSlot& slot = rx_ring_[rx_tail_];
  const std::size_t n = std::min(packet.size(), slot.data.size());
  slot.len = static_cast<std::uint16_t>(n);
  slot.rssi = rssi;
  slot.snr = snr;
  std::copy_n(packet.begin(), n, slot.data.begin());
  std::fill(slot.data.begin() + static_cast<std::ptrdiff_t>(n), slot.data.end(), std::uint8_t{0});
  slot.kind = static_cast<std::uint8_t>(kind);
  slot.spare = 0;
  rx_tail_ = static_cast<std::uint8_t>((rx_tail_ + 1) % kRxSlots);
  rx_full_ = rx_tail_ == rx_head_;
}

orvane_node::RxInfo LoRaIface::poll_recv(std::span<std::uint8_t> buf) {
  drain_radio();
  orvane_node::RxInfo info;
  if (!rx_queued()) return info;
  rx_full_ = false;
  const RxSlot& slot = rx_ring_[rx_head_];
  rx_head_ = static_cast<std::uint8_t>((rx_head_ + 1) % kRxSlots);
  if (slot.kind == kKindEmpty) return info;
  const std::size_t n = std::min<std::size_t>(buf.size(), slot.len);
  std::copy_n(slot.data.begin(), n, buf.begin());
  info.len = n;
  info.kind = slot.kind;
  info.rssi = slot.rssi;
  info.snr = slot.snr;
  return info;
}

bool LoRaIface::expects_frame_soon() {
  if (!radio_.receiving()) return false;
  const std::uint32_t now = local_ms();
  const bool arriving = radio_.arriving() && arriving_since_ &&
                        static_cast<std::uint32_t>(now - *arriving_since_) < full_frame_wait_ms();
  if (!arriving && !split_.waiting(now)) return false;
  // At slower settings even the shortest frame takes longer than a wait's
  // step, and the steps drain the chip in time.
  const auto& s = radio_.settings();
  return orvane_lora_toa::tarvik_frame_ms(kShortestFrame, s.spreading_factor, s.bandwidth, s.coding_rate) <=
         kPromptFrameMs;
}

void LoRaIface::rx_window(std::uint32_t ms) {
  rx_window_ms_ = std::max(rx_window_ms_, ms);
  resume_rx_if_left();
  drain_radio();
}

}  // namespace orvane_lora_radio::iface
