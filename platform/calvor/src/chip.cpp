/*
 * Simulates a LoRa radio chip that is driven by SPI commands, a clock and frames heard from other
 * nodes. transfer first lets advance play the events that are due, through step, and then has
 * execute decode the command. hear stores a frame; step takes it through lock, sync word, header
 * and end, and finalize reports its outcome to the port. Commands and events share the
 * configuration, mode, flags and buffer, and set_irq turns flag changes into queued DIO1 edges.
 * Entry points such as transfer, dio1, hear and view catch up with the clock first, or they would
 * act on a stale mode.
 */
#include "chip.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "judge.hpp"

namespace calvor {

namespace {

// Command status field of the status byte (bits 3..1).
constexpr std::uint8_t kDataAvailable = 0x2;
constexpr std::uint8_t kProcessingError = 0x4;
constexpr std::uint8_t kExecFailure = 0x5;
constexpr std::uint8_t kTxDone = 0x6;

constexpr std::uint8_t kPacketLora = 0x01;
constexpr std::uint32_t kRxContinuous = 0xFFFFFF;
constexpr std::uint16_t kSyncRegister = 0x0740;
// Once the log holds this many transfers, later ones are still counted but not recorded until
// take_command_log empties it.
constexpr std::size_t kCommandLogCap = 100'000;

// Timeouts count steps of 15.625 us.
std::int64_t steps_us(std::uint32_t steps) { return std::int64_t{steps} * 125 / 8; }

std::uint32_t be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Encodes a level as minus half decibels: -85.5 dBm becomes 171. Levels above 0 dBm read as 0 and
// levels below -127.5 dBm as 255.
std::uint8_t half_db_byte(double dbm) {
  double v = std::lround(-2.0 * dbm);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

}  // namespace

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Sleep: return "sleep";
    case Mode::StandbyRc: return "standby_rc";
    case Mode::StandbyXosc: return "standby_xosc";
    case Mode::Fs: return "fs";
    case Mode::Tx: return "tx";
    case Mode::Rx: return "rx";
    case Mode::Cad: return "cad";
  }
  return "?";
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Pending: return "pending";
    case Outcome::Decoded: return "decoded";
    case Outcome::CrcError: return "crc_error";
    case Outcome::Cut: return "cut";
    case Outcome::HeaderError: return "header_error";
    case Outcome::Collision: return "collision";
    case Outcome::BelowFloor: return "below_floor";
    case Outcome::NotTuned: return "not_tuned";
    case Outcome::ForeignSync: return "foreign_sync";
    case Outcome::NotListening: return "not_listening";
    case Outcome::Dropped: return "dropped";
  }
  return "?";
}

Chip::Chip(const Clock& clock, ChipPort& port, std::int32_t node_id, ChipOptions options)
    : clock_(clock), port_(port), node_id_(node_id), options_(options) {
  now_ = clock_.now_us();
  power_on();
}

// Restores settings, registers, buffer and flags, but leaves the frames in heard_ and the
// transmission counter alone. The air does not stop for a reset, and a sequence number that
// started over could make cut_heard match an older frame.
void Chip::power_on() {
  cfg_ = Config{};
  regs_.fill(0);
  regs_[kSyncRegister] = 0x14;
  regs_[kSyncRegister + 1] = 0x24;
  buffer_.fill(0);
  mode_ = Mode::StandbyRc;
  last_verdict_ = 0;
  device_errors_ = 0;
  tx_deadline_ = kNever;
  rx_deadline_ = kNever;
  cad_end_ = kNever;
  rx_len_ = 0;
  held_ = Held{};
  frame_unread_ = false;
  rx_start_ = 0;
  packet_status_.fill(0);
  // Going through set_irq rather than assigning irq_ queues a falling edge if DIO1 was high before
  // the reset.
  set_irq(0);
}

// ---------------------------------------------------------------------------
// SPI

std::uint8_t Chip::status_byte(Mode mode, std::uint8_t verdict) const {
  std::uint8_t m = 0;
  switch (mode) {
    case Mode::Sleep: m = 0; break;
    case Mode::StandbyRc: m = 2; break;
    case Mode::StandbyXosc: m = 3; break;
    case Mode::Fs: m = 4; break;
    case Mode::Rx:
    case Mode::Cad: m = 5; break;
    case Mode::Tx: m = 6; break;
  }
  // The mode sits in bits 6..4 and the verdict in bits 3..1: StandbyRc with data available is (2
  // << 4) | (2 << 1) = 0x24.
  return static_cast<std::uint8_t>((m << 4) | (verdict << 1));
}

void Chip::transfer(const std::uint8_t* out, std::uint8_t* in, std::size_t n) {
  // Events due up to this moment run before the command, so a transmission that has just ended is
  // not cut by the command that follows it. An empty transfer still moves the chip's time on.
  advance(clock_.now_us());
  if (n == 0 || out == nullptr) return;
  ++counters_.transfers;
  if (options_.log_commands && log_.size() < kCommandLogCap) log_.emplace_back(out, out + n);
  // Chip select wakes a sleeping chip; its settings were kept.
  if (mode_ == Mode::Sleep) mode_ = Mode::StandbyRc;
  // Taken after the wake and before the command runs: the status byte shows the mode the command
  // found, not the one it leads to, and a woken chip reports standby.
  Mode before = mode_;
  std::array<std::uint8_t, 4> small{};
  std::vector<std::uint8_t> big;
  std::uint8_t* answer = small.data();
  // The answer buffer must hold n bytes, because the command handlers index it up to n. Four bytes
  // or fewer fit in the array without an allocation.
  if (n > small.size()) {
    big.assign(n, 0);
    answer = big.data();
  }
  Done done = execute(out, n, answer);
  // A host reads a frame after clearing its flags: the buffer is its own
  // until it turns to anything but reading it.
  const bool reads_frame = out[0] == 0x02 || out[0] == 0x13 || out[0] == 0x1E || out[0] == 0x14;
  if (frame_unread_ && !reads_frame && (irq_ & irq::RxDone) == 0) {
    // The mark is dropped before the release because release_held sets it again for the frame it
    // writes. In the other order the new frame would count as read.
    frame_unread_ = false;
    release_held();
  }
  bool is_get_status = out[0] == 0xC0;
  // GetStatus reports the verdict of what came before it, which may be the kTxDone left by step,
  // and leaves that verdict in place, so repeated queries agree. Another command replaces it with
  // its own verdict.
  std::uint8_t verdict = is_get_status ? last_verdict_ : done.verdict;
  if (!is_get_status) last_verdict_ = done.verdict;
  std::uint8_t status = status_byte(before, verdict);
  if (in != nullptr) {
    // Bytes before data_start carry the status. A failed command sets data_start to the largest
    // size_t, so its whole answer is status bytes, whatever a handler wrote.
    for (std::size_t i = 0; i < n; ++i) in[i] = i < done.data_start ? status : answer[i];
  }
}

// For a command that is well formed but cannot run in the present packet type; bad is for a wrong
// length, a wrong value or an unknown opcode. Both count as command errors and differ in the
// verdict the host reads.
Chip::Done Chip::refused(std::uint8_t op) {
  ++counters_.command_errors;
  counters_.last_error_opcode = op;
  return {kExecFailure, ~std::size_t{0}};
}

Chip::Done Chip::bad(std::uint8_t op) {
  ++counters_.command_errors;
  counters_.last_error_opcode = op;
  return {kProcessingError, ~std::size_t{0}};
}

// One SPI command: its opcode, arguments, length and the answer bytes.
struct Chip::Command {
  std::uint8_t op;
  const std::uint8_t* a;  // the arguments
  std::size_t args;
  std::size_t n;  // opcode and arguments (and NOPs and answer, for reads)
  std::uint8_t* in;

  // Answer bytes of a read command start after its opcode, arguments and NOP.
  Done answer(std::size_t start, std::initializer_list<std::uint8_t> bytes) const {
    // The index moves on even past n, but nothing is written there: a host that clocks too few
    // bytes gets the first part of the answer.
    std::size_t i = start;
    for (std::uint8_t b : bytes) {
      if (i < n) in[i] = b;
      ++i;
    }
    return {kDataAvailable, start};
  }
};

Chip::Done Chip::execute(const std::uint8_t* out, std::size_t n, std::uint8_t* in) {
  // The argument count includes the NOPs and the answer bytes of a read, so read commands check
  // for a minimum length and write commands mostly for an exact one.
  const Command c{out[0], out + 1, n - 1, n, in};
  // A group returns nullopt just for opcodes it does not know. A malformed command it does know
  // comes back as an error and is not offered to the groups after it.
  if (const auto d = mode_command(c)) return *d;
  if (const auto d = memory_command(c)) return *d;
  if (const auto d = irq_command(c)) return *d;
  if (const auto d = radio_command(c)) return *d;
  if (const auto d = status_command(c)) return *d;
  return bad(c.op);
}

std::optional<Chip::Done> Chip::mode_command(const Command& c) {
  const std::uint8_t op = c.op;
  const std::uint8_t* a = c.a;
  const std::size_t args = c.args;
  const bool lora = cfg_.packet_type == kPacketLora;
  switch (op) {
    case 0x84:  // SetSleep
      if (args != 1) return bad(op);
      // enter goes through leave_mode, so sleep, standby and Fs alike cut a transmission in
      // progress and drop the lock on a frame.
      enter(Mode::Sleep);
      return kOk;
    case 0x80:  // SetStandby
      if (args != 1 || a[0] > 1) return bad(op);
      enter(a[0] == 0 ? Mode::StandbyRc : Mode::StandbyXosc);
      return kOk;
    case 0xC1:  // SetFs
      if (args != 0) return bad(op);
      enter(Mode::Fs);
      return kOk;
    case 0x83:  // SetTx
      if (args != 3) return bad(op);
      if (!lora) return refused(op);
      start_tx(be24(a));
      return kOk;
    case 0x82:  // SetRx
      if (args != 3) return bad(op);
      if (!lora) return refused(op);
      start_rx(be24(a));
      return kOk;
    case 0x9F:  // StopTimerOnPreamble
      if (args != 1 || a[0] > 1) return bad(op);
      // With this set, the receive timer stops when step locks onto a preamble; without it, the
      // timer runs until on_locked_milestone has accepted the sync word.
      cfg_.stop_timer_on_preamble = a[0] == 1;
      return kOk;
    case 0xC5:  // SetCad
      if (args != 0) return bad(op);
      if (!lora) return refused(op);
      start_cad();
      return kOk;
    case 0x96:  // SetRegulatorMode
      if (args != 1 || a[0] > 1) return bad(op);
      cfg_.regulator = a[0];
      return kOk;
    case 0x89:  // Calibrate
      if (args != 1) return bad(op);
      cfg_.calibrated = a[0];
      return kOk;
    case 0x98:  // CalibrateImage
      if (args != 2) return bad(op);
      cfg_.image = {a[0], a[1]};
      return kOk;
    case 0x95:  // SetPaConfig
      if (args != 4) return bad(op);
      cfg_.pa_config = {a[0], a[1], a[2], a[3]};
      return kOk;
    case 0x93:  // SetRxTxFallbackMode
      if (args != 1) return bad(op);
      // The mode chosen here is taken after a transmission, a receive timeout or a single
      // reception. A CAD does not use it.
      if (a[0] == 0x40)
        cfg_.fallback = Mode::StandbyRc;
      else if (a[0] == 0x30)
        cfg_.fallback = Mode::StandbyXosc;
      else if (a[0] == 0x20)
        cfg_.fallback = Mode::Fs;
      else
        return bad(op);
      return kOk;
    default: return std::nullopt;
  }
}

std::optional<Chip::Done> Chip::memory_command(const Command& c) {
  const std::uint8_t op = c.op;
  const std::uint8_t* a = c.a;
  const std::size_t args = c.args;
  switch (op) {
    case 0x0D: {  // WriteRegister
      if (args < 3) return bad(op);
      std::size_t addr = be16(a);
      std::size_t count = args - 2;
      // The range is checked before the copy, so a write that would run past the registers changes
      // none of them.
      if (addr + count > regs_.size()) return bad(op);
      std::copy(a + 2, a + 2 + count, regs_.begin() + static_cast<std::ptrdiff_t>(addr));
      return kOk;
    }
    case 0x1D: {  // ReadRegister: opcode, address, NOP, data
      if (args < 3) return bad(op);
      std::size_t addr = be16(a);
      // Four bytes come before the data: the opcode, two of address and a NOP. A transfer of 6
      // bytes thus reads 2 registers.
      std::size_t count = c.n - 4;
      if (addr + count > regs_.size()) return bad(op);
      for (std::size_t i = 0; i < count; ++i) c.in[4 + i] = regs_[addr + i];
      return Done{kDataAvailable, 4};
    }
    case 0x0E: {  // WriteBuffer: the buffer wraps at 256 bytes
      if (args < 2) return bad(op);
      std::uint8_t at = a[0];
      // The cast to 8 bits does the wrapping: ten bytes written at offset 250 fill 250 to 255 and
      // then 0 to 3.
      for (std::size_t i = 1; i < args; ++i) buffer_[static_cast<std::uint8_t>(at + i - 1)] = a[i];
      return kOk;
    }
    case 0x1E: {  // ReadBuffer: opcode, offset, NOP, data
      if (args < 2) return bad(op);
      std::uint8_t at = a[0];
      for (std::size_t i = 3; i < c.n; ++i) c.in[i] = buffer_[static_cast<std::uint8_t>(at + i - 3)];
      return Done{kDataAvailable, 3};
    }
    default: return std::nullopt;
  }
}

std::optional<Chip::Done> Chip::irq_command(const Command& c) {
  const std::uint8_t op = c.op;
  const std::uint8_t* a = c.a;
  const std::size_t args = c.args;
  switch (op) {
    case 0x08:  // SetDioIrqParams
      if (args != 8) return bad(op);
      cfg_.irq_mask = be16(a);
      cfg_.dio1_mask = be16(a + 2);
      cfg_.dio2_mask = be16(a + 4);
      cfg_.dio3_mask = be16(a + 6);
      // The flags stay as they are, but the new DIO1 mask can raise or lower the line at once, so
      // the level is worked out again.
      set_irq(irq_);
      return kOk;
    case 0x12:  // GetIrqStatus
      if (args < 1) return bad(op);
      // The host has read the last frame (cleared, then asks again): the
      // held one ends now. Not at the clear itself: the host reads the
      // buffer after clearing.
      if (held_.used && (irq_ & irq::RxDone) == 0) release_held();
      return c.answer(2, {static_cast<std::uint8_t>(irq_ >> 8), static_cast<std::uint8_t>(irq_)});
    case 0x02:  // ClearIrqStatus
      if (args != 2) return bad(op);
      // Bits set in the argument are cleared and the others stay; DIO1 falls once no flag routed
      // to it is left.
      set_irq(static_cast<std::uint16_t>(irq_ & ~be16(a)));
      return kOk;
    case 0x9D:  // SetDIO2AsRfSwitchCtrl
      if (args != 1 || a[0] > 1) return bad(op);
      cfg_.dio2_rf_switch = a[0] == 1;
      return kOk;
    case 0x97:  // SetDIO3AsTcxoCtrl
      if (args != 4 || a[0] > 7) return bad(op);
      return kOk;
    default: return std::nullopt;
  }
}

std::optional<Chip::Done> Chip::radio_command(const Command& c) {
  const std::uint8_t op = c.op;
  const std::uint8_t* a = c.a;
  const std::size_t args = c.args;
  switch (op) {
    case 0x86: {  // SetRfFrequency: steps of 32 MHz / 2^25, rounded up to the Hz meant
      if (args != 4) return bad(op);
      std::uint64_t rf =
          (std::uint64_t{a[0]} << 24) | (std::uint64_t{a[1]} << 16) | (std::uint64_t{a[2]} << 8) | a[3];
      // A driver that cuts off the fraction sends 910268825 steps for 868.1 MHz, which is
      // 868099999.43 Hz; rounding up gives back 868100000. The product stays below 2^57 and fits
      // 64 bits.
      cfg_.freq_hz = static_cast<std::uint32_t>((rf * 32'000'000 + (1u << 25) - 1) >> 25);
      return kOk;
    }
    case 0x8A:  // SetPacketType
      if (args != 1 || a[0] > 1) return bad(op);
      cfg_.packet_type = a[0];
      return kOk;
    case 0x11:  // GetPacketType
      if (args < 1) return bad(op);
      return c.answer(2, {cfg_.packet_type});
    case 0x8E:  // SetTxParams
      if (args != 2 || a[1] > 7) return bad(op);
      {
        // The byte is signed: 0xF7 means -9 dBm. The range is checked before power or ramp is
        // stored, so a refused command changes neither.
        auto power = static_cast<std::int8_t>(a[0]);
        if (power < -17 || power > 22) return bad(op);
        cfg_.power_dbm = power;
        cfg_.ramp = a[1];
      }
      return kOk;
    case 0x8B: return set_modulation_params(c);
    case 0x8C: return set_packet_params(c);
    case 0x88:  // SetCadParams
      if (args != 7 || a[0] > 4 || a[3] > 1) return bad(op);
      // The code is an exponent: 0 to 4 stand for 1, 2, 4, 8 and 16 symbols.
      cfg_.cad_symbols = static_cast<std::uint8_t>(1u << a[0]);
      cfg_.cad_det_peak = a[1];
      cfg_.cad_det_min = a[2];
      cfg_.cad_exit = a[3];
      cfg_.cad_timeout = be24(a + 4);
      return kOk;
    case 0x8F:  // SetBufferBaseAddress
      if (args != 2) return bad(op);
      cfg_.tx_base = a[0];
      cfg_.rx_base = a[1];
      return kOk;
    case 0xA0:  // SetLoRaSymbNumTimeout
      if (args != 1) return bad(op);
      return kOk;
    default: return std::nullopt;
  }
}

Chip::Done Chip::set_modulation_params(const Command& c) {
  const std::uint8_t* a = c.a;
  // For the other packet type just the length is checked and the LoRa settings stay untouched. The
  // meaning of the arguments depends on the packet type, so SetPacketType has to come first.
  if (cfg_.packet_type != kPacketLora) return c.args == 8 ? kOk : bad(c.op);
  if (c.args < 4 || c.args > 8) return bad(c.op);
  // Checked as a whole before anything is stored. The timing code relies on this: a bandwidth code
  // unknown to bandwidth_mhz would make airtimes zero.
  if (a[0] < 5 || a[0] > 12 || !bandwidth_mhz(a[1]) || a[2] < 1 || a[2] > 4 || a[3] > 1) return bad(c.op);
  cfg_.sf = a[0];
  cfg_.bw_code = a[1];
  // The command's 1 to 4 is kept as the denominator of the coding rate, 5 to 8, which is the form
  // frame_quarters multiplies by.
  cfg_.cr = static_cast<std::uint8_t>(a[2] + 4);
  cfg_.ldro = a[3] == 1;
  return kOk;
}

Chip::Done Chip::set_packet_params(const Command& c) {
  const std::uint8_t* a = c.a;
  if (cfg_.packet_type != kPacketLora) return c.args == 9 ? kOk : bad(c.op);
  if (c.args < 6 || c.args > 9) return bad(c.op);
  // A preamble of zero symbols is refused, so detection has at least one symbol to work with.
  if (be16(a) == 0 || a[2] > 1 || a[4] > 1 || a[5] > 1) return bad(c.op);
  cfg_.preamble = be16(a);
  cfg_.implicit_header = a[2] == 1;
  cfg_.payload_len = a[3];
  cfg_.crc_on = a[4] == 1;
  cfg_.invert_iq = a[5] == 1;
  return kOk;
}

std::optional<Chip::Done> Chip::status_command(const Command& c) {
  const std::uint8_t op = c.op;
  const std::size_t args = c.args;
  switch (op) {
    case 0xC0:  // GetStatus
      return Done{kDataAvailable, kAllStatus};
    case 0x13:  // GetRxBufferStatus
      if (args < 1) return bad(op);
      return c.answer(2, {rx_len_, rx_start_});
    case 0x14:  // GetPacketStatus
      if (args < 1) return bad(op);
      return c.answer(2, {packet_status_[0], packet_status_[1], packet_status_[2]});
    case 0x15:  // GetRssiInst
      if (args < 1) return bad(op);
      return c.answer(2, {half_db_byte(rssi_inst_dbm())});
    case 0x10:  // GetStats
      if (args < 1) return bad(op);
      return c.answer(2, {static_cast<std::uint8_t>(stat_rx_ >> 8), static_cast<std::uint8_t>(stat_rx_),
                          static_cast<std::uint8_t>(stat_crc_ >> 8), static_cast<std::uint8_t>(stat_crc_),
                          static_cast<std::uint8_t>(stat_hdr_ >> 8), static_cast<std::uint8_t>(stat_hdr_)});
    case 0x00:  // ResetStats
      if (args != 6) return bad(op);
      stat_rx_ = stat_crc_ = stat_hdr_ = 0;
      return kOk;
    case 0x17:  // GetDeviceErrors
      if (args < 1) return bad(op);
      return c.answer(
          2, {static_cast<std::uint8_t>(device_errors_ >> 8), static_cast<std::uint8_t>(device_errors_)});
    case 0x07:  // ClearDeviceErrors
      if (args != 2) return bad(op);
      device_errors_ = 0;
      return kOk;
    default: return std::nullopt;
  }
}

bool Chip::dio1() {
  advance(clock_.now_us());
  return dio1_;
}

// leave_mode has to run first: it needs the old mode and deadline to tell the port that a
// transmission was cut, and power_on wipes both.
void Chip::reset() {
  advance(clock_.now_us());
  leave_mode();
  power_on();
}

// Microseconds until a running transmission or CAD ends. Reception gives 0, since a frame may
// bring news at a time the mode alone does not tell.
std::int64_t Chip::quiet_for_us() {
  advance(clock_.now_us());
  if (mode_ == Mode::Tx && tx_deadline_ != kNever) return std::max<std::int64_t>(0, tx_deadline_ - now_);
  if (mode_ == Mode::Cad && cad_end_ != kNever) return std::max<std::int64_t>(0, cad_end_ - now_);
  return 0;
}

// ---------------------------------------------------------------------------
// IRQs and DIO1

void Chip::raise(std::uint16_t bits) { set_irq(static_cast<std::uint16_t>(irq_ | (bits & cfg_.irq_mask))); }

// Edges are queued just when the level changes: a second flag on a high line adds none. The levels
// in the queue therefore alternate, which push_pin depends on.
void Chip::set_irq(std::uint16_t value) {
  irq_ = value;
  bool level = (irq_ & cfg_.dio1_mask) != 0;
  if (level != dio1_) {
    dio1_ = level;
    if (level) rose_at_ = now_;
    push_pin(level);
  }
}

// Appends to a ring of levels. When it is full, the new level and the newest queued one, its
// opposite, both go: with 0, 1 at the tail and 0 arriving, the 1 is removed and the tail is 0
// again.
void Chip::push_pin(bool level) {
  if (pin_count_ == pins_.size()) {
    // Nobody has taken the edges for a long time: fold the newest pair so the
    // last queued level is still the current one.
    --pin_count_;
    return;
  }
  pins_[(pin_head_ + pin_count_) % pins_.size()] = level ? 1 : 0;
  ++pin_count_;
}

// Hands out the oldest queued level as 0 or 1, or -1 when there is none, so a host can replay
// edges that came and went between two looks.
int Chip::take_pin_change() {
  if (pin_count_ == 0) return -1;
  int level = pins_[pin_head_];
  pin_head_ = (pin_head_ + 1) % pins_.size();
  --pin_count_;
  return level;
}

// ---------------------------------------------------------------------------
// Modes

void Chip::leave_mode() {
  // Ends what the present mode was doing without choosing the next one; callers set mode_
  // themselves. Both deadlines and the CAD end are cleared, so an old one cannot fire in the new
  // mode.
  if (mode_ == Mode::Tx && tx_deadline_ != kNever) {
    std::int64_t on_air = now_ - tx_air_.start_us;
    // The port hears of a cut just when the frame would really have stayed on air longer, past
    // neither its airtime nor the timeout it was sent with.
    if (on_air < airtime_us(tx_air_) && (tx_air_.cut_us < 0 || on_air < tx_air_.cut_us)) {
      port_.cut(tx_air_, on_air);
    }
  }
  if (mode_ == Mode::Rx && locked_ >= 0) {
    Heard& h = heard_[static_cast<std::size_t>(locked_)];
    if (h.stage == 1) {
      // Only preamble symbols were taken: the frame is still to be found by
      // a receiver back in time for enough of what is left of them.
      h.stage = 0;
    } else {
      // Past the sync word the frame cannot be taken up again, so its outcome is settled here.
      finalize(h, Outcome::NotListening);
    }
    locked_ = -1;
  }
  tx_deadline_ = kNever;
  rx_deadline_ = kNever;
  cad_end_ = kNever;
}

void Chip::enter(Mode mode) {
  leave_mode();
  mode_ = mode;
}

// Copies the settings and payload into an Air, so commands sent while the frame flies do not alter
// it. A transmission still running is cut by leave_mode first.
void Chip::start_tx(std::uint32_t steps) {
  leave_mode();
  Air air;
  air.sender = node_id_;
  air.seq = ++tx_seq_;
  air.start_us = now_;
  air.freq_hz = cfg_.freq_hz;
  air.bw_code = cfg_.bw_code;
  air.sf = cfg_.sf;
  air.cr = cfg_.cr;
  air.ldro = cfg_.ldro;
  air.preamble = cfg_.preamble;
  air.implicit_header = cfg_.implicit_header;
  air.crc_on = cfg_.crc_on;
  air.invert_iq = cfg_.invert_iq;
  air.sync_word = sync_word();
  // SetTxParams accepts down to -17 dBm, but the frame flies with at least -9; view still shows
  // the programmed value.
  air.power_dbm = std::clamp<std::int8_t>(cfg_.power_dbm, -9, 22);
  air.len = cfg_.payload_len;
  for (std::size_t i = 0; i < air.len; ++i) {
    // The read wraps at 256 as WriteBuffer does: with tx_base 250 the seventh byte comes from
    // offset 0.
    air.payload[i] = buffer_[static_cast<std::uint8_t>(cfg_.tx_base + i)];
  }
  std::int64_t airtime = airtime_us(air);
  // Zero steps mean no timeout, and a timeout equal to the airtime counts as done. A frame of
  // 41216 us sent with 640 steps stops at 10000 us, and cut_us tells receivers so from the start.
  tx_times_out_ = steps != 0 && steps_us(steps) < airtime;
  if (tx_times_out_) air.cut_us = steps_us(steps);
  tx_deadline_ = now_ + (tx_times_out_ ? steps_us(steps) : airtime);
  tx_air_ = air;
  mode_ = Mode::Tx;
  port_.transmit(air);
}

void Chip::start_rx(std::uint32_t steps) {
  leave_mode();
  mode_ = Mode::Rx;
  search_since_ = now_;
  // Zero steps wait without limit for one frame, 0xFFFFFF waits without limit and stays in Rx
  // after frames, and other values are a single reception with a deadline.
  rx_single_ = steps != kRxContinuous;
  rx_deadline_ = (steps == 0 || steps == kRxContinuous) ? kNever : now_ + steps_us(steps);
}

void Chip::start_cad() {
  leave_mode();
  mode_ = Mode::Cad;
  cad_start_ = now_;
  // A symbol is four quarters: 2 symbols at SF7 and 125 kHz last 8 * 256 = 2048 us.
  cad_end_ = now_ + quarters_us(4ull * cfg_.cad_symbols, cfg_.sf, cfg_.bw_code);
}

// ---------------------------------------------------------------------------
// Time

std::int64_t Chip::locked_milestone() const {
  if (locked_ < 0) return kNever;
  const Heard& h = heard_[static_cast<std::size_t>(locked_)];
  // The stage names what has been taken so far: 1 the preamble, 2 the sync word, 3 the header. The
  // result is the moment the next part is complete.
  switch (h.stage) {
    case 1: return h.start + h.m.sync;
    case 2: return h.start + h.m.header;
    case 3: return h.end();
    default: return kNever;
  }
}

// Leaves time and mode aside: it asks whether the tuning fits and the signal is strong enough.
// can_lock adds the mode, the stage and the present lock.
bool Chip::eligible(const Heard& h) const {
  if (cfg_.packet_type != kPacketLora) return false;
  judge::Tuning rx{cfg_.freq_hz, cfg_.bw_code, cfg_.sf, cfg_.invert_iq, options_.multi_sf};
  judge::Frame tx{h.air.freq_hz, h.air.bw_code, h.air.sf, h.air.invert_iq};
  return judge::tuned(rx, tx) && judge::demodulates(snr_of(h), h.air.sf);
}

bool Chip::can_lock(const Heard& h) const {
  if (mode_ != Mode::Rx || h.outcome != Outcome::Pending || h.stage != 0) return false;
  if (locked_ >= 0) {
    // A much stronger preamble takes the demodulator over while the weaker
    // frame's sync word has not been read yet.
    const Heard& cur = heard_[static_cast<std::size_t>(locked_)];
    if (cur.stage != 1 || h.dbm < cur.dbm + judge::kCaptureDb) return false;
  }
  return eligible(h);
}

std::int64_t Chip::detect_time(const Heard& h) const {
  // Preamble sent before the search began does not count. At SF7, 125 kHz and 12 preamble symbols,
  // detection takes 4096 us of a 12288 us preamble, so a receiver opened up to 8192 us late still
  // locks.
  std::int64_t from = std::max(h.start, search_since_);
  std::int64_t t = from + h.m.detect;
  return t <= h.start + h.m.preamble && t <= h.cut_at ? t : kNever;
}

// due_us may lie in the past when a frame arrived late; a caller that wants to sleep until the
// next event gets the present instead.
std::int64_t Chip::next_event_us() const { return std::max(due_us(), now_); }

// Gives the earliest thing step would act on, in the past or not. What is listed here and what
// step handles must match: an event missing here is late, and one step ignores ends the loop in
// advance.
std::int64_t Chip::due_us() const {
  std::int64_t t = kNever;
  switch (mode_) {
    case Mode::Tx: t = std::min(t, tx_deadline_); break;
    case Mode::Cad: t = std::min(t, cad_end_); break;
    case Mode::Rx: t = std::min(t, rx_deadline_); break;
    default: break;
  }
  t = std::min(t, locked_milestone());
  if (held_.used) t = std::min(t, held_.until);
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    if (h.outcome != Outcome::Pending || static_cast<int>(i) == locked_) continue;
    // When its preamble is over, a frame nobody locked onto is settled as missed, so this moment
    // counts even in standby.
    t = std::min(t, h.start + h.m.preamble);
    if (can_lock(h)) t = std::min(t, detect_time(h));
  }
  return t;
}

// Gives the next moment DIO1 may change, for a host that wants to wake no more often than needed.
// It may name a moment at which nothing changes, but passes over events that cannot reach the pin.
std::int64_t Chip::next_pin_event_us() const {
  const std::uint16_t pin = cfg_.irq_mask & cfg_.dio1_mask;
  if (pin == 0) return kNever;
  // Raised bits only add to a high line; only the host lowers it. A host
  // that lowers it while a frame is being read (its header taken) wants the
  // frame's end next: that moment is given already, so the host's clear
  // needs no wake of its own.
  if (dio1_) {
    if (locked_ < 0 || (pin & (irq::RxDone | irq::CrcErr)) == 0) return kNever;
    const std::int64_t end = heard_[static_cast<std::size_t>(locked_)].end();
    return end > now_ ? end : kNever;
  }
  // Everything due up to now has run: a moment not after now is stale.
  std::int64_t t = kNever;
  auto consider = [&](std::int64_t at) {
    if (at > now_ && at < t) t = at;
  };
  // The end of a mode is rare and may lead anywhere: always a candidate.
  switch (mode_) {
    case Mode::Tx: consider(tx_deadline_); break;
    case Mode::Cad: consider(cad_end_); break;
    case Mode::Rx: consider(rx_deadline_); break;
    default: break;
  }
  if (held_.used) consider(held_.until);
  const bool detect_pin = (pin & irq::PreambleDetected) != 0;
  // With implicit headers the receiver goes from the sync word straight to the payload, so no
  // header flag can come.
  const bool header_pin = !cfg_.implicit_header && (pin & (irq::HeaderValid | irq::HeaderErr)) != 0;
  const bool end_pin = (pin & (irq::RxDone | irq::CrcErr)) != 0;
  bool others = false;
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    if (h.outcome != Outcome::Pending || static_cast<int>(i) == locked_) continue;
    // A frame that cannot lock now can only lock once the locked one lets
    // go, at one of that frame's milestones.
    if (!can_lock(h)) {
      others = others || eligible(h);
      continue;
    }
    if (detect_pin) consider(detect_time(h));
    // The header and end of a frame are candidates before it is locked. If detection is not routed
    // to the pin, the lock needs no wake, since advance takes it in passing.
    if (header_pin) consider(h.start + h.m.header);
    if (end_pin) consider(h.end());
  }
  if (locked_ >= 0) {
    const Heard& h = heard_[static_cast<std::size_t>(locked_)];
    // Each of these milestones can be the one that ends the lock and lets another frame in, so
    // with rivals waiting the nearest one counts.
    if (others) consider(locked_milestone());
    if (header_pin && h.stage <= 2) consider(h.start + h.m.header);
    if (end_pin) consider(h.end());
  }
  return t;
}

// For a rise caused by a preamble, gives the moment that frame's header will be complete. It needs
// both kinds of flag routed to DIO1, else kNever.
std::int64_t Chip::header_of_rise_us(std::int64_t at_us) const {
  const std::uint16_t pin = cfg_.irq_mask & cfg_.dio1_mask;
  if ((pin & irq::PreambleDetected) == 0 || (pin & (irq::HeaderValid | irq::HeaderErr)) == 0 ||
      cfg_.implicit_header) {
    return kNever;
  }
  if (dio1_) {
    constexpr std::uint16_t kPreambleOnly = irq::PreambleDetected | irq::SyncWordValid;
    // If a flag beyond these two is holding the line high, the rise was not about a preamble alone
    // and there is no header to wait for.
    if (locked_ < 0 || (irq_ & cfg_.dio1_mask & static_cast<std::uint16_t>(~kPreambleOnly)) != 0)
      return kNever;
    const Heard& h = heard_[static_cast<std::size_t>(locked_)];
    return h.stage <= 2 ? h.start + h.m.header : kNever;
  }
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    // While the line is low, the frame is found by its detection time, which must equal the rise
    // exactly; next_pin_event_us gives that same value.
    if (h.outcome == Outcome::Pending && can_lock(h) && detect_time(h) == at_us) {
      return h.start + h.m.header;
    }
  }
  return kNever;
}

void Chip::advance(std::int64_t now_us) {
  // Bounded so that a model fault cannot hang the caller.
  for (int guard = 0; guard < 100'000; ++guard) {
    // A frame whose datagram came late has moments already past: they are
    // taken at their own time, so that a frame right behind it can still be
    // found, as it would have been had the station not been held up.
    std::int64_t t = due_us();
    if (t == kNever || t > now_us) break;
    // The event runs with its own time t, but the chip's clock does not go back for a late one.
    now_ = std::max(now_, t);
    if (!step(t)) break;
  }
  now_ = std::max(now_, now_us);
  prune();
}

// Handles what is due at t and tells whether anything was. The order decides ties: a receive
// timeout comes before a detection at the same microsecond, so the chip has left Rx and the frame
// is not locked.
bool Chip::step(std::int64_t t) {
  bool did = false;
  if (held_.used && held_.until <= t) {
    // The host never came for it: written over the unread frame after all.
    release_held();
    did = true;
  }
  if (mode_ == Mode::Tx && tx_deadline_ <= t) {
    raise(tx_times_out_ ? irq::Timeout : irq::TxDone);
    if (!tx_times_out_) {
      last_verdict_ = kTxDone;
      ++counters_.tx_done;
    }
    tx_deadline_ = kNever;
    // Set directly, without leave_mode, since the transmission ran to its end or to the timeout
    // receivers already know of, and the port must not be told of a cut.
    mode_ = cfg_.fallback;
    did = true;
  }
  if (mode_ == Mode::Cad && cad_end_ <= t) {
    // Must come before cad_end_ is cleared, because the check uses it as the end of its window.
    bool detected = cad_detects();
    raise(static_cast<std::uint16_t>(irq::CadDone | (detected ? irq::CadDetected : 0)));
    cad_end_ = kNever;
    if (cfg_.cad_exit == 1 && detected) {
      // A hit with exit mode 1 opens a single reception from this moment, and the preamble heard
      // during the CAD does not count towards detection. Otherwise the chip goes to StandbyRc,
      // whatever the fallback mode.
      mode_ = Mode::Rx;
      search_since_ = t;
      rx_single_ = true;
      rx_deadline_ = cfg_.cad_timeout == 0 ? kNever : t + steps_us(cfg_.cad_timeout);
    } else {
      mode_ = Mode::StandbyRc;
    }
    did = true;
  }
  if (mode_ == Mode::Rx && rx_deadline_ <= t) {
    raise(irq::Timeout);
    leave_mode();
    mode_ = cfg_.fallback;
    did = true;
  }
  if (locked_ >= 0 && locked_milestone() <= t) {
    on_locked_milestone(t);
    did = true;
  }
  for (const std::size_t i : heard_.used()) {
    Heard& h = heard_[i];
    if (h.outcome != Outcome::Pending || static_cast<int>(i) == locked_) continue;
    if (can_lock(h) && detect_time(h) <= t) {
      // can_lock lets a second frame through just when it is strong enough to take over, so the
      // frame held until now is lost to it.
      if (locked_ >= 0) finalize(heard_[static_cast<std::size_t>(locked_)], Outcome::Collision);
      locked_ = static_cast<int>(i);
      h.stage = 1;
      raise(irq::PreambleDetected);
      if (cfg_.stop_timer_on_preamble) rx_deadline_ = kNever;
      did = true;
    } else if (h.start + h.m.preamble <= t) {
      // The reason is judged with the settings and mode at the end of the preamble, not those at
      // its start.
      finalize(h, miss_reason(h));
      did = true;
    }
  }
  return did;
}

// Writes at the present rx_base, so a held frame follows a base the host has changed meanwhile.
// The flags come last: when DIO1 rises, the data, length and packet status are already in place.
void Chip::end_frame_in_buffer(const Held& end) {
  for (std::size_t i = 0; i < end.len; ++i)
    buffer_[static_cast<std::uint8_t>(cfg_.rx_base + i)] = end.bytes[i];
  rx_len_ = end.len;
  rx_start_ = cfg_.rx_base;
  frame_unread_ = true;
  packet_status_ = end.status;
  raise(end.bits);
}

// Three things lead here: a GetIrqStatus after RxDone was cleared, a command that is not part of
// reading a frame, and the end of the host's grace. With nothing held it does nothing.
void Chip::release_held() {
  if (!held_.used) return;
  held_.used = false;
  end_frame_in_buffer(held_);
}

Outcome Chip::miss_reason(const Heard& h) const {
  judge::Tuning rx{cfg_.freq_hz, cfg_.bw_code, cfg_.sf, cfg_.invert_iq, options_.multi_sf};
  judge::Frame tx{h.air.freq_hz, h.air.bw_code, h.air.sf, h.air.invert_iq};
  // The first reason that applies wins: a frame on another channel is NotTuned even if the chip
  // was asleep, and Collision is left for frames that could have been received had the demodulator
  // been free.
  if (cfg_.packet_type != kPacketLora || !judge::tuned(rx, tx)) return Outcome::NotTuned;
  if (!judge::demodulates(snr_of(h), h.air.sf)) return Outcome::BelowFloor;
  if (h.cut_at < h.start + h.m.preamble) return Outcome::Cut;
  if (mode_ == Mode::Rx && locked_ >= 0) return Outcome::Collision;
  return Outcome::NotListening;
}

void Chip::release_lock(std::int64_t t) {
  locked_ = -1;
  // Uses the milestone's own time, not now_: when events are caught up late, a frame that began
  // right after this one can still collect enough preamble.
  search_since_ = t;
}

// Reads the next part of the locked frame. A failure settles the frame and frees the demodulator,
// while the chip stays in Rx and searches on; a success just raises the stage, which moves
// locked_milestone to the next moment.
void Chip::on_locked_milestone(std::int64_t t) {
  Heard& h = heard_[static_cast<std::size_t>(locked_)];
  if (h.stage == 1) {
    if (h.cut_at < h.start + h.m.sync) {
      // The sender stopped inside its preamble; there is nothing to read.
      finalize(h, Outcome::Cut);
      release_lock(t);
      return;
    }
    if (h.air.sync_word != sync_word()) {
      // Another network's frame: the preamble was seen, nothing more.
      finalize(h, Outcome::ForeignSync);
      release_lock(t);
      return;
    }
    rx_deadline_ = kNever;  // the timer stops once a frame is being read
    h.stage = cfg_.implicit_header ? 3 : 2;
    return;
  }
  if (h.stage == 2) {
    Outcome bad_header = Outcome::Pending;
    if (h.cut_at < h.start + h.m.header) {
      bad_header = Outcome::Cut;
    } else if (h.air.implicit_header) {
      // The receiver expects an explicit header and the sender sent none, so there is nothing
      // valid to read.
      bad_header = Outcome::HeaderError;
    } else if (!survives(h, h.start + h.critical, h.start + h.m.header)) {
      bad_header = Outcome::Collision;
    }
    if (bad_header != Outcome::Pending) {
      raise(irq::HeaderErr);
      ++counters_.header_errors;
      ++stat_hdr_;
      finalize(h, bad_header);
      release_lock(t);
      return;
    }
    raise(irq::HeaderValid);
    h.stage = 3;
    return;
  }
  finish_frame(t, h);
}

void Chip::finish_frame(std::int64_t t, Heard& h) {
  Outcome o = Outcome::Decoded;
  // An explicit header has already been checked for interference at its own milestone, so just the
  // rest is looked at. Without one this is the first check, and it reaches back into the last
  // preamble symbols.
  std::int64_t from = h.start + (cfg_.implicit_header ? h.critical : h.m.header);
  if (h.cut_at < h.end()) {
    o = Outcome::Cut;
  } else if (!survives(h, from, h.end())) {
    o = Outcome::Collision;
  } else if (cfg_.implicit_header && (!h.air.implicit_header || h.air.len != cfg_.payload_len ||
                                      h.air.cr != cfg_.cr || h.air.crc_on != cfg_.crc_on)) {
    // With no header to tell them, length, coding rate and CRC must agree on both sides, or the
    // receiver reads the wrong bytes.
    o = Outcome::CrcError;
  } else if (h.air.sf == cfg_.sf && h.air.ldro != cfg_.ldro) {
    // The symbols were mapped with the wrong low-data-rate setting.
    o = Outcome::CrcError;
  }
  // An explicit header carries the sender's CRC setting and length; with an implicit one the
  // receiver has just its own.
  bool crc_checked = cfg_.implicit_header ? cfg_.crc_on : h.air.crc_on;
  Held end;
  end.len = cfg_.implicit_header ? cfg_.payload_len : h.air.len;
  for (std::size_t i = 0; i < end.len; ++i) {
    std::uint8_t b = h.air.payload[i];
    // Damage is the same in each run: the bytes at 3, 10, 17 and so on are flipped, so a shorter
    // payload arrives unchanged whatever the outcome says.
    if (o != Outcome::Decoded && i % 7 == 3) b ^= 0x5A;
    end.bytes[i] = b;
  }
  double snr = judge::reported_snr_db(snr_of(h));
  double noise = judge::noise_floor_dbm(bandwidth_hz(h.air.bw_code));
  // The first byte is the level with noise added, the second the SNR in signed quarter decibels
  // (-5.5 dB becomes -22, or 0xEA), the third the frame's own level.
  end.status[0] = half_db_byte(judge::add_dbm(h.dbm, noise));
  end.status[1] = static_cast<std::uint8_t>(
      static_cast<std::int8_t>(std::clamp<double>(std::lround(4.0 * snr), -128.0, 127.0)));
  end.status[2] = half_db_byte(h.dbm);
  ++stat_rx_;
  // Without a CRC the chip cannot tell that a frame was damaged: it reports plain RxDone and hands
  // over the altered bytes, while finalize still gives the port the true outcome.
  if (o == Outcome::Decoded || !crc_checked) {
    end.bits = irq::RxDone;
    ++counters_.rx_done;
  } else {
    // As the chip does: RxDone comes with CrcErr.
    end.bits = irq::RxDone | irq::CrcErr;
    ++counters_.crc_errors;
    ++stat_crc_;
  }
  // A grace of zero turns holding off, and a new frame overwrites the buffer at once.
  if (options_.host_grace_us > 0 && ((irq_ & irq::RxDone) != 0 || frame_unread_)) {
    // The last frame is still unread, its flags cleared or not: this one
    // waits for the host, and a later one takes its place, as it would have
    // taken the buffer.
    end.used = true;
    // The host's grace runs from when it could know, not from a past end.
    end.until = now_ + options_.host_grace_us;
    held_ = end;
  } else {
    end_frame_in_buffer(end);
  }
  finalize(h, o);
  release_lock(t);
  if (rx_single_) {
    rx_deadline_ = kNever;
    // The lock is already gone and the timer cleared, so the mode can be set without leave_mode.
    mode_ = cfg_.fallback;
  }
}

// Gathers the frames that overlap from..to in time and the receiver's channel in frequency, then
// lets judge decide. Frames already settled count too, because a frame that was missed still
// disturbs others.
bool Chip::survives(const Heard& h, std::int64_t from, std::int64_t to) const {
  std::array<judge::Interferer, 32> others{};
  std::size_t count = 0;
  // Interference is what falls inside the receiver's own channel.
  std::uint32_t bw = bw_hz();
  for (const std::size_t i : heard_.used()) {
    const Heard& o = heard_[i];
    if (&o == &h) continue;
    // The interval is half open: a frame that ends exactly at from or begins exactly at to does no
    // harm.
    if (o.start >= to || o.on_air_until() <= from) continue;
    std::uint32_t o_bw = bandwidth_hz(o.air.bw_code);
    if (!judge::bands_overlap(cfg_.freq_hz, bw, o.air.freq_hz, o_bw)) continue;
    others[count++] = {o.dbm + judge::overlap_db(cfg_.freq_hz, bw, o.air.freq_hz, o_bw), o.air.sf};
  }
  return judge::survives(h.dbm, h.air.sf, {others.data(), count});
}

// The first outcome stands, so the port gets one report per frame even if several paths reach it.
void Chip::finalize(Heard& h, Outcome outcome) {
  if (h.outcome != Outcome::Pending) return;
  h.outcome = outcome;
  port_.reception(now_, h.air, outcome, h.dbm, snr_of(h));
}

double Chip::snr_of(const Heard& h) const { return h.snr; }

// Starts from the noise floor and adds the frames on air at now_ that overlap the channel. The
// modulation does not matter here, as energy counts even when it cannot be decoded.
double Chip::rssi_inst_dbm() const {
  std::uint32_t bw = bw_hz();
  double level = judge::noise_floor_dbm(bw);
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    if (h.start > now_ || h.on_air_until() <= now_) continue;
    std::uint32_t h_bw = bandwidth_hz(h.air.bw_code);
    if (!judge::bands_overlap(cfg_.freq_hz, bw, h.air.freq_hz, h_bw)) continue;
    level = judge::add_dbm(level, h.dbm + judge::overlap_db(cfg_.freq_hz, bw, h.air.freq_hz, h_bw));
  }
  return level;
}

bool Chip::cad_detects() const {
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    // Being on air for part of the window is enough, in the payload as well as the preamble.
    // Spreading factor and bandwidth must equal the chip's own, even with the multi_sf option.
    if (h.start >= cad_end_ || h.on_air_until() <= cad_start_) continue;
    if (h.air.sf != cfg_.sf || h.air.bw_code != cfg_.bw_code) continue;
    if (!judge::on_channel(cfg_.freq_hz, h.air.freq_hz, bw_hz())) continue;
    if (judge::demodulates(snr_of(h), h.air.sf)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The air

void Chip::hear(const Air& air, double rx_dbm, std::int64_t start_us) {
  // Events up to now run before the frame is stored; start_us may still lie in the past if it
  // arrived late.
  advance(clock_.now_us());
  prune();
  Heard* slot = heard_.take();
  if (slot == nullptr) {
    // Without a free slot the frame is left out: it is not received, disturbs nothing and gets no
    // report to the port, just this count.
    ++heard_overflow_;
    return;
  }
  // Outcome and stage are not set in this method, so take has to hand out a slot that starts as
  // pending and unlocked.
  slot->air = air;
  slot->dbm = rx_dbm;
  // Fixed by the frame alone; the chip asks for it at every look at the air.
  slot->snr = rx_dbm - judge::noise_floor_dbm(bandwidth_hz(air.bw_code));
  slot->start = start_us;
  slot->m = milestones(air);
  // Only the last five preamble symbols onwards are hurt by an overlap.
  std::int64_t five = quarters_us(20, air.sf, air.bw_code);
  // With 12 preamble symbols at SF7 and 125 kHz this is 12288 - 5120 = 7168 us; with five or fewer
  // it is 0 and the whole frame counts.
  slot->critical = std::max<std::int64_t>(0, slot->m.preamble - five);
  // A timeout is known when the frame starts; a stop decided later arrives through cut_heard.
  if (air.cut_us >= 0) slot->cut_at = start_us + air.cut_us;
  // Runs again with the frame in place, so that moments of it which are already past take effect
  // now.
  advance(clock_.now_us());
}

void Chip::cut_heard(std::int32_t sender, std::uint32_t seq, std::int64_t on_air_us) {
  // What the frame had reached by now is settled before the cut is entered, so a cut that arrives
  // late does not undo a finished reception.
  advance(clock_.now_us());
  for (const std::size_t i : heard_.used()) {
    Heard& h = heard_[i];
    if (h.air.sender == sender && h.air.seq == seq) {
      // The earlier cut wins, so a late notice cannot lengthen a frame that was to stop at its
      // timeout.
      h.cut_at = std::min(h.cut_at, h.start + on_air_us);
    }
  }
}

// A settled frame is kept while it may still have disturbed one that is pending or locked. If the
// oldest such frame began at 5000, one that ended at 6000 stays and one that ended at 5000 goes.
void Chip::prune() {
  std::int64_t horizon = now_;
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    if (h.outcome == Outcome::Pending || static_cast<int>(i) == locked_) {
      horizon = std::min(horizon, h.start);
    }
  }
  // cad_detects looks back to the start of its window, so frames that ended during it must still
  // be there.
  if (mode_ == Mode::Cad) horizon = std::min(horizon, cad_start_);
  for (const std::size_t i : heard_.used()) {
    const Heard& h = heard_[i];
    if (h.outcome != Outcome::Pending && static_cast<int>(i) != locked_ && h.on_air_until() <= horizon) {
      heard_.release(i);
    }
  }
}

// ---------------------------------------------------------------------------

std::uint16_t Chip::sync_word() const {
  // Read from the registers at each use: a WriteRegister to 0x0740 changes both what is sent next
  // and which frames pass as the chip's own. After power-on it is 0x1424.
  return static_cast<std::uint16_t>((regs_[kSyncRegister] << 8) | regs_[kSyncRegister + 1]);
}

std::uint32_t Chip::bw_hz() const { return bandwidth_hz(cfg_.bw_code); }

// A snapshot as of the present moment. It catches up with the clock, so due events happen and the
// port may be called, but it clears no flags.
ChipView Chip::view() {
  advance(clock_.now_us());
  ChipView v = counters_;
  v.mode = mode_;
  v.packet_type = cfg_.packet_type;
  v.irq = irq_;
  v.irq_mask = cfg_.irq_mask;
  v.dio1_mask = cfg_.dio1_mask;
  v.dio1 = dio1_;
  v.freq_hz = cfg_.freq_hz;
  v.sf = cfg_.sf;
  v.bw_code = cfg_.bw_code;
  v.bw_hz = bw_hz();
  v.cr = cfg_.cr;
  v.ldro = cfg_.ldro;
  v.preamble = cfg_.preamble;
  v.implicit_header = cfg_.implicit_header;
  v.payload_len = cfg_.payload_len;
  v.crc_on = cfg_.crc_on;
  v.invert_iq = cfg_.invert_iq;
  v.sync_word = sync_word();
  v.power_dbm = cfg_.power_dbm;
  v.ramp = cfg_.ramp;
  std::copy(cfg_.pa_config.begin(), cfg_.pa_config.end(), v.pa_config);
  v.tx_base = cfg_.tx_base;
  v.rx_base = cfg_.rx_base;
  v.calibrated = cfg_.calibrated;
  v.image[0] = cfg_.image[0];
  v.image[1] = cfg_.image[1];
  v.regulator = cfg_.regulator;
  v.dio2_rf_switch = cfg_.dio2_rf_switch;
  v.cad_symbols = cfg_.cad_symbols;
  v.cad_det_peak = cfg_.cad_det_peak;
  v.cad_det_min = cfg_.cad_det_min;
  v.cad_exit = cfg_.cad_exit;
  v.cad_timeout = cfg_.cad_timeout;
  v.heard_overflow = heard_overflow_;
  return v;
}

std::vector<std::vector<std::uint8_t>> Chip::take_command_log() {
  std::vector<std::vector<std::uint8_t>> out;
  // The swap empties the log as it is handed over, which also makes room under the cap for new
  // entries.
  out.swap(log_);
  return out;
}

}  // namespace calvor
