// The transmit path: listen-before-talk, back-off, split frames, frame gap.

#include <algorithm>
#include <array>
#include <utility>

#include "internal.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_sx1262/commands.hpp"

namespace orvane_lora_radio::iface {

namespace irq = orvane_sx1262::irq;
using orvane_node::RadioError;
using orvane_node::RadioStatus;
using orvane_sx1262::Sx1262Radio;

namespace {

constexpr std::uint32_t kAttempts = 5;

RadioError failed_send(std::uint8_t result) {
  return RadioError::backend(result == Sx1262Radio::kTxTimedOut ? kBackendTimeout : kBackendOther);
}

// The time 2L + 12 bytes take on a 57,600-baud host line at 10 bits a byte,
// plus 100 ms: room for a host bridge on the far side to pass the frame on.
std::uint32_t frame_gap_ms(std::size_t frame_len) {
  return static_cast<std::uint32_t>((20'000u * frame_len + 120'000u) / 57'600u) + 100u;
}

}  // namespace

LoRaIface::CadVerdict LoRaIface::run_cad() {
  radio_.start_cad();
  if (!radio_.cad_running()) return CadVerdict::NotStarted;
  for (int i = 0; i < kCadPolls; ++i) {
    const auto flags = radio_.get_irq_status();
    if (flags && (*flags & (irq::kCadDone | irq::kTimeout))) {
      cleared(radio_.end_cad(), irq::kAll);
      return (*flags & irq::kCadDone) && (*flags & irq::kCadDetected) ? CadVerdict::Detected
                                                                      : CadVerdict::Clear;
    }
    wait_ms(1);
  }
  return CadVerdict::Stuck;
}

bool LoRaIface::channel_busy_by_cad() {
  // rx_lock answers "nothing" also for a frame that has just completed; it
  // must be read before the detection clears the interrupt flags.
  leave_rx_keeping_frames();
  switch (run_cad()) {
    case CadVerdict::NotStarted:
    case CadVerdict::Clear: return false;
    case CadVerdict::Detected: return true;
    case CadVerdict::Stuck: break;
  }
  const auto read = radio_.get_status();
  const std::uint8_t status = read ? *read : std::uint8_t{0};
  const auto errors = radio_.get_device_errors();
  orvane_log::warn("[lora] CAD never settled after {} polls — status {:#04x} mode {} errors {:#06x}",
                   kCadPolls, status, orvane_sx1262::chip_mode(status), errors ? *errors : std::uint16_t{0});
  return true;
}

RadioStatus LoRaIface::send_frames(std::span<const std::uint8_t> packet, std::uint8_t header, bool plain) {
  std::array<std::uint8_t, kFullFrame> frame{};
  frame[0] = header;
  std::size_t last_len = 0;
  RadioStatus result;
  for (std::size_t at = 0; at < packet.size(); at += kFramePayload) {
    const std::size_t n = std::min(kFramePayload, packet.size() - at);
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(at), n, frame.begin() + 1);
    const std::uint8_t sent = transmit_frame(std::span<const std::uint8_t>(frame.data(), n + 1));
    if (sent != Sx1262Radio::kTxSent) {
      result = failed_send(sent);
      break;
    }
    last_len = n + 1;
    if (rendezvous_ && rendezvous_->enabled())
      rendezvous_->book_flown(n + 1, !plain || rendezvous_->releasing());
  }
  restart_rx();
  if (!result) return result;

  if (plain && frame_gap_ == 1) {
    const std::uint32_t gap = frame_gap_ms(last_len);
    if (now_ms_) {
      // The driver tick turns this into a clock value and the next plain
      // packet waits out what is left of it.
      tx_gap_ = {TxGap::Kind::After, gap};
    } else {
      wait_sliced(gap);
    }
  }
  if (rendezvous_ && rendezvous_->enabled()) rendezvous_->learn_sent(packet);
  return {};
}

void LoRaIface::wait_out_owed_gap() {
  const TxGap owed = std::exchange(tx_gap_, TxGap{});
  std::uint32_t gap = 0;
  if (owed.kind == TxGap::Kind::After) {
    gap = owed.ms;
  } else if (owed.kind == TxGap::Kind::Until && now_ms_) {
    const auto left = static_cast<std::int32_t>(owed.ms - *now_ms_);
    gap = left > 0 ? static_cast<std::uint32_t>(left) : 0;
  }
  if (frame_gap_ == 1 && gap > 0) wait_sliced(gap);
}

bool LoRaIface::listen_before_talk() {
  // A preamble alone may be noise or a frame of another network: it holds
  // the channel for at most about one preamble and header.
  const std::uint64_t limit_ms = preamble_hold_ms();
  std::uint64_t waited = 0;
  std::uint32_t ends = frame_ends_;
  for (std::uint32_t attempt = 0;; ++attempt) {
    const std::uint8_t lock = listen();
    // Only one preamble's back-offs add up: once a frame has ended, a
    // preamble is the next frame's, and a detection would take the chip
    // away from it.
    if (frame_ends_ != ends) waited = 0;
    ends = frame_ends_;
    bool busy;
    bool preamble_seen = false;
    if (lock == Sx1262Radio::kRxHeader) {
      busy = true;
    } else if (lock == Sx1262Radio::kRxPreamble && waited < limit_ms) {
      busy = true;
      // A preamble noted at a frame's end runs out by itself: only the chip's
      // own flag, which noise can leave set, or the note that stands for it
      // is held to the limit.
      preamble_seen = !radio_.preamble_noted() || noted_lone_;
    } else {
      if (lock == Sx1262Radio::kRxPreamble) {
        clear_flags(irq::kPreambleDetected | irq::kSyncWordValid);
      }
      busy = channel_busy_by_cad();
    }
    if (!busy) return true;

    orvane_core::sat_inc(counters_.tx_backoffs);
    if (attempt == kAttempts) {
      orvane_core::sat_inc(counters_.tx_busy);
      resume_rx_if_left();
      return false;
    }
    const std::uint32_t backoff = next_random() % 40 + 30 * attempt + 10;
    resume_rx_if_left();
    wait_sliced(backoff);
    if (preamble_seen) waited += backoff;
  }
}

orvane_node::TxStatus LoRaIface::transmit(orvane_node::FrameKind kind, std::span<const std::uint8_t> packet) {
  using orvane_node::TxBooking;
  count_tx_call();
  if (packet.empty() || packet.size() > kMaxPacket) return RadioError::payload_too_large();
  const std::uint32_t x = next_random();
  const auto header =
      static_cast<std::uint8_t>((x & kNibbleBits) | (packet.size() > kFramePayload ? kSplitBit : 0));

  if (rendezvous_ && rendezvous_->enabled()) {
    const TxRoute route = rendezvous_->route(kind, packet, header);
    if (route.kind == TxRoute::Kind::Held) return TxBooking::Radio;
    if (route.kind == TxRoute::Kind::Wait) return RadioError::meeting_holds();
    if (route.kind == TxRoute::Kind::Burst) {
      orvane_log::info("supe: burst frame {} away", route.burst_frames);
      const RadioStatus sent = send_frames(packet, header, false);
      if (!sent) return sent.error();
      return TxBooking::Radio;
    }
  }

  // Plain sending.
  if (rendezvous_ && (rendezvous_->retuned() || rendezvous_->meeting_under_way()))
    return RadioError::meeting_holds();

  wait_out_owed_gap();

  if (rendezvous_ && rendezvous_->appointment_reached(airtime_estimate_ms(packet.size()))) {
    return RadioError::meeting_holds();
  }
  // A released packet passed no gate: the radio checks and books it.
  const bool own = rendezvous_ && rendezvous_->enabled() && rendezvous_->releasing();
  if (own && !rendezvous_->airtime_allows(airtime_estimate_ms(packet.size())))
    return RadioError::channel_busy();

  if (!listen_before_talk()) return RadioError::channel_busy();

  const RadioStatus sent = send_frames(packet, header, true);
  if (!sent) return sent.error();
  return own ? TxBooking::Radio : TxBooking::Gate;
}

RadioStatus LoRaIface::exchange_send(std::span<const std::span<const std::uint8_t>> frames) {
  drain_radio();
  RadioStatus result;
  for (const auto& frame : frames) {
    const std::uint8_t sent = transmit_frame(frame);
    if (sent != Sx1262Radio::kTxSent) {
      result = failed_send(sent);
      break;
    }
  }
  restart_rx();
  return result;
}

std::uint8_t LoRaIface::transmit_frame(std::span<const std::uint8_t> frame) {
  const std::uint8_t sent = radio_.transmit(frame);
  orvane_core::sat_inc(sent == Sx1262Radio::kTxSent ? counters_.tx_frames : counters_.tx_failures);
  return sent;
}

void LoRaIface::count_tx_call() { orvane_core::sat_inc(counters_.tx_calls); }

void LoRaIface::count_backoff() { orvane_core::sat_inc(counters_.tx_backoffs); }

void LoRaIface::anchor_tx_gap(std::uint32_t now) {
  if (tx_gap_.kind == TxGap::Kind::After) tx_gap_ = {TxGap::Kind::Until, now + tx_gap_.ms};
}

void LoRaIface::send_as_settings() {
  radio_.set_tx_sf(std::nullopt);
  radio_.set_preamble_override(std::nullopt);
}

bool LoRaIface::write_sync_word(std::uint8_t word) {
  const std::array<std::uint8_t, 2> bytes = {static_cast<std::uint8_t>((word & 0xF0) | 0x04),
                                             static_cast<std::uint8_t>(((word & 0x0F) << 4) | 0x04)};
  if (radio_.write_register(orvane_sx1262::reg::kLoRaSyncWord, bytes)) return true;
  if (tell_fault(DriverFaults::Kind::SyncWord)) {
    orvane_log::warn("[lora] writing sync word {:#04x} failed", word);
  }
  return false;
}

}  // namespace orvane_lora_radio::iface
