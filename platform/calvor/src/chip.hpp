#pragma once

// The chip model: an SX1262 as its host sees it over SPI. It knows commands,
// registers, the buffer, IRQs and its operating mode; time comes from an
// injected clock and the air from its port. Which frames survive is the
// judge's call.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "air.hpp"
#include "airtime.hpp"
#include "calvor/model.hpp"

namespace calvor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_us() const = 0;
};

// How a frame ended at one receiver.
enum class Outcome : std::uint8_t {
  Pending,
  Decoded,
  CrcError,
  Cut,  // the sender stopped before the frame was over
  HeaderError,
  Collision,
  BelowFloor,
  NotTuned,
  ForeignSync,
  NotListening,
  Dropped,
};
std::string_view outcome_name(Outcome outcome);

// The chip's side of the medium.
class ChipPort {
 public:
  virtual ~ChipPort() = default;
  virtual void transmit(const Air& air) = 0;
  // The transmission stopped after on_air_us.
  virtual void cut(const Air& air, std::int64_t on_air_us) = 0;
  // at_us is the moment the outcome was settled on the chip's clock.
  virtual void reception(std::int64_t at_us, const Air& air, Outcome outcome, double rssi_dbm,
                         double snr_db) = 0;
};

inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

class Chip {
 public:
  Chip(const Clock& clock, ChipPort& port, std::int32_t node_id, ChipOptions options);

  void transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t n);
  bool dio1();
  void reset();
  std::int64_t quiet_for_us();

  // A frame reaches this chip with rx_dbm, starting at start_us on our clock.
  void hear(const Air& air, double rx_dbm, std::int64_t start_us);
  void cut_heard(std::int32_t sender, std::uint32_t seq, std::int64_t on_air_us);

  // The next moment something happens by itself; kNever when idle.
  std::int64_t next_event_us() const;
  // The earliest moment DIO1 may change by itself; while it is high, the end
  // of the frame being read (it may rise again there once the host lowered
  // it); kNever when only the host can change it. Never later than the real
  // change, maybe earlier.
  std::int64_t next_pin_event_us() const;
  // Runs every event due at or before now_us, in order.
  void advance(std::int64_t now_us);
  // When DIO1 last rose.
  std::int64_t rose_at_us() const { return rose_at_; }
  // The header of the frame whose preamble raises DIO1: the one that rose
  // and holds it high alone, or, while it is low, the one detected at the
  // pin event at_us. kNever when the rise is no preamble's, or no header
  // flag follows it on DIO1.
  std::int64_t header_of_rise_us(std::int64_t at_us) const;

  // DIO1 levels in the order they changed since the last call; -1 when none.
  int take_pin_change();
  bool has_pin_changes() const { return pin_count_ > 0; }

  ChipView view();
  std::int32_t node_id() const { return node_id_; }
  std::vector<std::vector<std::uint8_t>> take_command_log();

 private:
  struct Heard {
    Air air;
    double dbm = 0.0;
    double snr = 0.0;
    std::int64_t start = 0;
    Milestones m{};
    std::int64_t critical = 0;  // the part of the preamble a collision hurts
    std::int64_t cut_at = kNever;
    Outcome outcome = Outcome::Pending;
    std::uint8_t stage = 0;  // 0 not locked, 1 preamble, 2 header, 3 payload
    std::int64_t end() const { return start + m.end; }
    std::int64_t on_air_until() const { return cut_at < end() ? cut_at : end(); }
  };

  // The frames on the air at this chip. Which slots hold one is kept apart
  // from the slots themselves, so that a look at the air, made at every
  // call into the chip, touches only the frames there are.
  class HeardSlots {
   public:
    static constexpr std::size_t kSlots = 32;

    // The slots in use, by ascending index.
    class Used {
     public:
      class It {
       public:
        explicit It(std::uint32_t bits) : bits_(bits) {}
        std::size_t operator*() const { return static_cast<std::size_t>(std::countr_zero(bits_)); }
        It& operator++() {
          bits_ &= bits_ - 1;
          return *this;
        }
        bool operator!=(const It& o) const { return bits_ != o.bits_; }

       private:
        std::uint32_t bits_;
      };
      explicit Used(std::uint32_t bits) : bits_(bits) {}
      It begin() const { return It(bits_); }
      It end() const { return It(0); }

     private:
      std::uint32_t bits_;
    };

    Used used() const { return Used(mask_); }
    Heard& operator[](std::size_t i) { return slots_[i]; }
    const Heard& operator[](std::size_t i) const { return slots_[i]; }
    // A cleared slot, now in use; none when every slot is.
    Heard* take() {
      if (mask_ == ~std::uint32_t{0}) return nullptr;
      const auto i = static_cast<std::size_t>(std::countr_one(mask_));
      mask_ |= std::uint32_t{1} << i;
      slots_[i] = Heard{};
      return &slots_[i];
    }
    void release(std::size_t i) { mask_ &= ~(std::uint32_t{1} << i); }

   private:
    std::array<Heard, kSlots> slots_{};
    std::uint32_t mask_ = 0;
  };

  struct Config {
    std::uint8_t packet_type = 0;
    std::uint32_t freq_hz = 0;
    std::uint8_t sf = 7;
    std::uint8_t bw_code = 0x04;
    std::uint8_t cr = 5;
    bool ldro = false;
    std::uint16_t preamble = 8;
    bool implicit_header = false;
    std::uint8_t payload_len = 255;
    bool crc_on = true;
    bool invert_iq = false;
    std::int8_t power_dbm = 0;
    std::uint8_t ramp = 0;
    std::array<std::uint8_t, 4> pa_config{};
    std::uint8_t tx_base = 0;
    std::uint8_t rx_base = 0;
    std::uint16_t irq_mask = 0;
    std::uint16_t dio1_mask = 0;
    std::uint16_t dio2_mask = 0;
    std::uint16_t dio3_mask = 0;
    Mode fallback = Mode::StandbyRc;
    std::uint8_t cad_symbols = 2;
    std::uint8_t cad_det_peak = 22;
    std::uint8_t cad_det_min = 10;
    std::uint8_t cad_exit = 0;
    std::uint32_t cad_timeout = 0;
    bool stop_timer_on_preamble = false;
    std::uint8_t calibrated = 0;
    std::array<std::uint8_t, 2> image{};
    std::uint8_t regulator = 0;
    bool dio2_rf_switch = false;
  };

  struct Done {
    std::uint8_t verdict;
    std::size_t data_start;  // answer positions before this carry the status
  };
  static constexpr std::size_t kAllStatus = ~std::size_t{0};
  static constexpr Done kOk{0, kAllStatus};

  struct Command;
  Done execute(const std::uint8_t* out, std::size_t n, std::uint8_t* in);
  // The command groups of the datasheet; none when the opcode is not the group's.
  std::optional<Done> mode_command(const Command& c);
  std::optional<Done> memory_command(const Command& c);  // registers and buffer
  std::optional<Done> irq_command(const Command& c);     // DIO and IRQ
  std::optional<Done> radio_command(const Command& c);   // RF, modulation and packet
  std::optional<Done> status_command(const Command& c);
  Done set_modulation_params(const Command& c);
  Done set_packet_params(const Command& c);
  Done bad(std::uint8_t op);      // processing error: unknown, wrong length or value
  Done refused(std::uint8_t op);  // valid, but cannot run in this state
  std::uint8_t status_byte(Mode mode, std::uint8_t verdict) const;

  void power_on();
  void leave_mode();
  void enter(Mode mode);
  void start_tx(std::uint32_t steps);
  void start_rx(std::uint32_t steps);
  void start_cad();

  void raise(std::uint16_t bits);
  void set_irq(std::uint16_t value);
  void push_pin(bool level);

  // A frame's end held back for the host (ChipOptions::host_grace_us).
  struct Held {
    bool used = false;
    std::int64_t until = 0;
    std::uint8_t len = 0;
    std::array<std::uint8_t, 255> bytes{};
    std::array<std::uint8_t, 3> status{};
    std::uint16_t bits = 0;
  };
  void end_frame_in_buffer(const Held& end);
  void release_held();

  // The next moment something happens by itself, which may be past.
  std::int64_t due_us() const;
  bool step(std::int64_t t);
  std::int64_t locked_milestone() const;
  std::int64_t detect_time(const Heard& h) const;
  bool eligible(const Heard& h) const;
  bool can_lock(const Heard& h) const;
  Outcome miss_reason(const Heard& h) const;
  void on_locked_milestone(std::int64_t t);
  void finish_frame(std::int64_t t, Heard& h);
  bool survives(const Heard& h, std::int64_t from, std::int64_t to) const;
  void finalize(Heard& h, Outcome outcome);
  void release_lock(std::int64_t t);
  double snr_of(const Heard& h) const;
  double rssi_inst_dbm() const;
  bool cad_detects() const;
  void prune();
  std::uint16_t sync_word() const;
  std::uint32_t bw_hz() const;

  const Clock& clock_;
  ChipPort& port_;
  std::int32_t node_id_;
  ChipOptions options_;

  Config cfg_{};
  std::array<std::uint8_t, 0x1000> regs_{};
  std::array<std::uint8_t, 256> buffer_{};
  Mode mode_ = Mode::StandbyRc;
  std::uint8_t last_verdict_ = 0;
  std::uint16_t irq_ = 0;
  bool dio1_ = false;
  std::int64_t rose_at_ = kNever;
  std::uint16_t device_errors_ = 0;
  std::int64_t now_ = 0;

  // Transmission in flight.
  Air tx_air_{};
  std::uint32_t tx_seq_ = 0;
  std::int64_t tx_deadline_ = kNever;
  bool tx_times_out_ = false;

  // Reception.
  bool rx_single_ = false;
  std::int64_t rx_deadline_ = kNever;
  std::int64_t search_since_ = 0;
  int locked_ = -1;
  HeardSlots heard_;
  std::uint8_t rx_len_ = 0;
  std::uint8_t rx_start_ = 0;
  std::array<std::uint8_t, 3> packet_status_{};
  std::uint16_t stat_rx_ = 0;
  std::uint16_t stat_crc_ = 0;
  std::uint16_t stat_hdr_ = 0;
  Held held_{};
  // A frame is in the buffer that the host has not come back for since it
  // cleared the flags: it reads the buffer after clearing them.
  bool frame_unread_ = false;

  // Channel-activity detection in flight.
  std::int64_t cad_start_ = 0;
  std::int64_t cad_end_ = kNever;

  // DIO1 changes not yet reported.
  std::array<std::int8_t, 64> pins_{};
  std::size_t pin_head_ = 0;
  std::size_t pin_count_ = 0;

  ChipView counters_{};
  std::uint64_t heard_overflow_ = 0;
  std::vector<std::vector<std::uint8_t>> log_;
};

}  // namespace calvor
