#pragma once

// The node's radio interface over one SX1262: a receive queue drained from
// the chip, listen-before-talk on the way out, channel sensing, statistics,
// and the seam where the rendezvous state joins in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "orvane_lora_radio/driver_faults.hpp"
#include "orvane_lora_radio/rendezvous.hpp"
#include "orvane_lora_radio/split.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_sx1262/sx1262.hpp"

namespace orvane_lora_radio::iface {

// Called with every complete received plain packet, RSSI in half-dB steps
// and SNR in quarter-dB steps; the host copies it to its door.
using RxTap = std::function<void(std::span<const std::uint8_t> packet, std::int16_t rssi, std::int16_t snr)>;
// Wrapping millisecond clock.
using Clock = std::function<std::uint32_t()>;
// Blocks until the chip's DIO1 is high or ms have passed, and answers the ms
// it waited; answers none at once when DIO1 is high already.
using IrqWait = std::function<std::optional<std::uint32_t>(std::uint32_t ms)>;

inline constexpr std::size_t kRxSlots = 8;
inline constexpr std::size_t kNoiseSamples = 32;
inline constexpr std::uint8_t kKindEmpty = orvane_node::kNoFrame;

// One received packet waiting for poll_recv.
struct RxSlot {
  std::uint16_t len = 0;
  std::int16_t rssi = 0;  // half-dB
  std::int16_t snr = 0;   // quarter-dB
  std::array<std::uint8_t, kSlotBytes> data{};
  std::uint8_t kind = kKindEmpty;
  std::uint8_t spare = 0;
};

// The wait owed before the next plain packet when the frame gap is on.
struct TxGap {
  enum class Kind : std::uint8_t { None, After, Until };
  Kind kind = Kind::None;
  std::uint32_t ms = 0;  // After: relative ms; Until: a clock value
};

struct Counters {
  std::uint32_t rx_dropped_full = 0;  // packets lost to a full receive queue
  std::uint32_t rx_foreign = 0;       // frames not in this system's framing
  std::uint32_t tx_calls = 0;
  std::uint32_t tx_busy = 0;  // packets given up on a busy channel
  std::uint32_t rx_frames = 0;
  std::uint32_t tx_frames = 0;
  std::uint32_t tx_failures = 0;
  std::uint32_t tx_backoffs = 0;
};

class LoRaIface final : public orvane_node::RadioPhy {
 public:
  // Takes the brought-up driver; does not touch the chip. A seed of 0 is
  // taken as 1 (xorshift would stay at 0).
  LoRaIface(orvane_sx1262::Sx1262Radio radio, std::uint32_t seed);

  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_rx_tap(RxTap tap) { rx_tap_ = std::move(tap); }
  // Lets the interface's waits sleep while DIO1 is low instead of waking at
  // every slice.
  void set_irq_wait(IrqWait wait) { irq_wait_ = std::move(wait); }
  void prepare_rendezvous(std::unique_ptr<Rendezvous> rendezvous) {
    rendezvous_ = std::move(rendezvous);
    if (rendezvous_) rendezvous_->attach(*this);
  }
  Rendezvous* rendezvous() { return rendezvous_.get(); }

  // Periodic upkeep: drain, and every fourth call a noise and occupancy
  // sample. The driver tick calls it between the engine loop's waits.
  void service_once();
  // Moves every frame the chip has completed into the receive queue; never blocks.
  void drain_radio();
  // Restarts continuous receive when the radio has left it.
  void resume_rx_if_left();
  // Sends prepared frames back to back, without listening or frame gap.
  orvane_node::RadioStatus exchange_send(std::span<const std::span<const std::uint8_t>> frames);

  // The sensing operations with any amount of room.
  orvane_node::SenseResult census(std::uint8_t tries, std::span<orvane_node::CadPair> out);
  orvane_node::SenseResult sweep(const orvane_node::SweepSpec& request,
                                 std::span<orvane_node::SweepPoint> out);

  // A frame is on its way in, or a first half waits for its second, at
  // settings where the next frame can end within milliseconds of this one:
  // the chip holds one frame, so it must be drained without delay.
  bool expects_frame_soon();
  // The first half of a split packet waits for its second: a repair round
  // that sends both is not over yet.
  bool half_waiting() { return split_.waiting(local_ms()); }
  // A preamble flag with no header after it holds DIO1 high, so no later
  // flag raises an edge. From now, in ms: when the drain takes it as lone
  // and notes it instead (0 when due), and the latest look that still reads
  // a frame that ended meanwhile before the shortest frame after it could
  // end. None when no such flag was seen.
  struct LoneLook {
    std::uint32_t due_in_ms = 0;
    std::uint32_t latest_in_ms = 0;
  };
  std::optional<LoneLook> lone_preamble_look();

  // The interface may record airtime of its own sending (the rendezvous
  // protocol's, between the node's passes), which the node's next pass
  // charges to its duty ledger.
  bool may_record_airtime() { return rendezvous_ && rendezvous_->enabled(); }

  // For the engine loop and the rendezvous driver tick.
  std::uint32_t take_rx_window_ms();
  bool rx_queued() const { return rx_head_ != rx_tail_ || rx_full_; }
  void set_tick_now(std::optional<std::uint32_t> now) { now_ms_ = now; }
  std::optional<std::uint32_t> tick_now() const { return now_ms_; }
  // The installed clock, else the milliseconds the interface has waited.
  std::uint32_t clock_now() { return local_ms(); }
  // Programs the packet parameters, clears every flag and enters continuous
  // receive; settings the chip has not yet taken are given again first.
  // False, and not receiving, when the chip failed a step: the next restart
  // tries again.
  bool restart_rx();
  // New settings for the chip, which is left in standby. A chip that did not
  // take them is given them again at every receive restart until it does.
  bool configure_radio(const orvane_tarvik_proto::LoRaConfig& settings);
  // ClearIrqStatus, its failure logged.
  bool clear_flags(std::uint16_t mask);
  // Whether a failed chip command of this kind is to be logged now.
  bool tell_fault(DriverFaults::Kind kind) { return faults_.tell(kind, local_ms()); }
  // The driver tick saw the gap owed after the last plain packet: it runs
  // out at a clock value, counted from now.
  void anchor_tx_gap(std::uint32_t now);
  std::optional<std::uint32_t> drain_gap_ms() const { return drain_gap_ms_; }
  std::uint32_t next_random();
  const Counters& counters() const { return counters_; }
  const orvane_sx1262::Sx1262Radio& radio() const { return radio_; }
  std::int8_t antenna_gain() const { return antenna_gain_; }

  // What the rendezvous asks of the chip for its own frames, which pass
  // neither listen-before-talk nor the frame gap, and counts as the
  // interface's own sending.

  // A send was asked of the interface, whether it goes or not.
  void count_tx_call();
  // A send was held back by a busy channel.
  void count_backoff();
  // One prepared frame to the chip as it is, counted as sent or failed; the
  // chip's answer. Receive is the caller's to restart.
  std::uint8_t transmit_frame(std::span<const std::uint8_t> frame);
  // What the chip's receiver holds now: nothing, a preamble, or a header.
  std::uint8_t read_rx_lock() { return radio_.rx_lock(); }
  // The louder of two instantaneous RSSI readings apart_us apart, in
  // deci-dBm; a reading that failed counts as the quietest.
  std::int32_t channel_level_ddbm(std::uint32_t apart_us);
  // Writes the one-byte sync word into the chip's two-byte register (0x12
  // reads 0x1424); a failure is logged.
  bool write_sync_word(std::uint8_t word);
  // Frames go out at this SF while the receiver stays at the settings'.
  void send_at_sf(std::uint8_t sf) { radio_.set_tx_sf(sf); }
  // Frames go out with this preamble, whatever SF they are sent at.
  void send_preamble(std::uint16_t symbols) { radio_.set_preamble_override(symbols); }
  // Frames go out as the settings say again: their SF, their preamble.
  void send_as_settings();

  // RadioPhy
  std::uint8_t kind() override;
  bool is_active() override { return true; }
  std::size_t max_payload() override { return kMaxPacket; }
  std::uint32_t airtime_estimate_ms(std::size_t len) override;
  std::optional<orvane_node::OwnAirtime> take_own_airtime() override;
  void set_airtime_left(std::span<const std::uint32_t, orvane_node::kPlanSlices> left_ms) override;
  void seed_airtime_spent(std::span<const std::uint32_t, orvane_node::kPlanSlices> spent_ms) override;
  std::optional<orvane_node::PoliteCaps> polite_caps() override;
  void service() override { service_once(); }
  std::optional<orvane_node::Carrier> carrier() override { return std::nullopt; }
  orvane_node::TxStatus transmit(orvane_node::FrameKind kind, std::span<const std::uint8_t> packet) override;
  orvane_node::RxInfo poll_recv(std::span<std::uint8_t> buf) override;
  void rx_window(std::uint32_t ms) override;
  orvane_node::RadioStatus set_param(const orvane_node::RadioParam& param) override;
  orvane_node::RadioParam get_param(std::uint8_t id) override;
  orvane_tarvik_proto::RadioStats radio_stats() override;
  orvane_node::SenseResult cad_census(std::uint8_t tries,
                                      std::span<orvane_node::CadPair, orvane_node::kCadPairs> out) override;
  std::optional<std::uint16_t> occupancy_permille() override;
  orvane_node::SenseResult survey(const orvane_node::SweepSpec& request,
                                  std::span<orvane_node::SweepPoint, orvane_node::kSweepPoints> out) override;

 private:
  // Time for the interface's own timers: the clock when installed, else the
  // milliseconds the interface has waited itself.
  std::uint32_t local_ms();
  void wait_ms(std::uint32_t ms);
  void wait_sliced(std::uint32_t ms);
  void tell_rx_restart_failed();
  // The answer of a ClearIrqStatus, its failure logged.
  bool cleared(const orvane_sx1262::Status& status, std::uint16_t mask);
  void drain_frames(bool restart, std::uint32_t looked_at);
  // Flags of a frame not yet over: a header latched, a lone preamble
  // watched, strays cleared.
  void take_pending_flags(std::uint16_t flags);
  // A frame read from the chip, in quarter-dB steps of SNR and half-dB of RSSI.
  struct FrameRead {
    std::uint8_t len = 0;
    std::int16_t rssi = 0;
    std::int16_t snr = 0;
  };
  // A frame's end, read with these flags: the flags cleared and the frame
  // read into bytes, receive kept up when restart is set. None when there is
  // no frame to hand on.
  std::optional<FrameRead> read_ended_frame(std::uint16_t flags, bool restart,
                                            std::span<std::uint8_t, orvane_sx1262::kMaxFrame> bytes);
  // A frame read: to the rendezvous, the split-packet join or the queue.
  void take_frame(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr);
  // Leaves continuous receive after reading any frame the chip completed.
  void leave_rx_keeping_frames();
  // Asks the driver whether a packet is arriving; its latch expires first
  // when it has been set too long.
  std::uint8_t arriving_state();
  // Drain, then arriving_state.
  std::uint8_t listen();
  // How long a preamble with no header after it may hold the channel: about
  // one preamble and header, and a margin.
  std::uint32_t preamble_hold_ms();
  // The driver's note of a cleared preamble was just set or cleared: its age
  // starts again, and it stands for no lone flag yet.
  void track_preamble_note();
  // How long after a preamble flag was first seen its header must have come.
  std::uint32_t header_due_ms();
  // A lone preamble flag whose header is overdue is cleared and noted.
  void take_lone_preamble(std::uint16_t flags);
  std::uint32_t full_frame_wait_ms();
  void drop_foreign(std::uint8_t first_byte);
  void deliver(std::span<const std::uint8_t> packet, std::int16_t rssi, std::int16_t snr);
  // One channel-activity detection, its completion polled every millisecond.
  enum class CadVerdict : std::uint8_t { NotStarted, Clear, Detected, Stuck };
  CadVerdict run_cad();
  bool channel_busy_by_cad();
  // The gap owed since the last plain packet, waited out when the frame gap
  // is on.
  void wait_out_owed_gap();
  // Listens, backing off while the channel is busy; false when it stayed
  // busy through every attempt.
  bool listen_before_talk();
  orvane_node::RadioStatus send_frames(std::span<const std::uint8_t> packet, std::uint8_t header, bool plain);
  std::optional<std::int16_t> noise_floor_ddbm() const;
  bool sensing_may_start();

  orvane_sx1262::Sx1262Radio radio_;
  std::unique_ptr<Rendezvous> rendezvous_;
  std::array<RxSlot, kRxSlots> rx_ring_{};
  std::uint8_t rx_head_ = 0;
  std::uint8_t rx_tail_ = 0;
  bool rx_full_ = false;
  SplitJoin split_;
  RxTap rx_tap_;
  Clock clock_;
  IrqWait irq_wait_;
  std::optional<std::int16_t> last_rssi_;
  std::optional<std::int16_t> last_snr_;
  std::uint32_t rng_;
  std::uint32_t rx_window_ms_ = 0;
  std::optional<std::uint32_t> now_ms_;
  std::optional<std::uint32_t> drained_at_;
  // When the chip last showed no finished frame: a frame read later ended
  // after it, however late the read came.
  std::optional<std::uint32_t> quiet_look_ms_;
  std::optional<std::uint32_t> drain_gap_ms_;
  TxGap tx_gap_;
  std::array<std::int16_t, kNoiseSamples> noise_{};
  std::uint8_t noise_len_ = 0;
  std::uint8_t noise_head_ = 0;
  std::uint8_t sample_tick_ = 0;
  std::uint16_t occ_busy_ = 0;
  std::uint16_t occ_samples_ = 0;
  std::optional<std::uint16_t> occ_last_;
  std::int8_t antenna_gain_ = 0;
  std::uint8_t frame_gap_ = 0;
  Counters counters_;
  // When the driver's packet-arriving latch was first seen set.
  std::optional<std::uint32_t> arriving_since_;
  // When the driver's preamble note was set.
  std::optional<std::uint32_t> noted_since_;
  // The note stands for a cleared lone flag: it lasts as the flag would
  // have, until a clear, a transmit, a detection or a restart.
  bool noted_lone_ = false;
  // When a preamble flag with no header was first seen, while it stays so.
  std::optional<std::uint32_t> lone_since_;
  // Frames the drain saw end, whether read or failed; wraps.
  std::uint32_t frame_ends_ = 0;
  std::uint32_t waited_ms_ = 0;
  // The chip has not taken the driver's settings.
  bool settings_due_ = false;
  DriverFaults faults_;
};

}  // namespace orvane_lora_radio::iface

namespace orvane_lora_radio {
using iface::LoRaIface;
}  // namespace orvane_lora_radio
