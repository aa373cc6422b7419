/*
 * Turns radio operations into SPI commands for the chip and keeps a small record of what the chip
 * is doing. Commands pass through transfer, which waits for BUSY and frames the bytes under NSS.
 * The bring-up, receive, transmit and channel-detection operations string those commands together
 * and update the record: receiving_, arriving_, preamble_noted_ and cad_running_. clear_irq_status
 * also drops the preamble note, so code that wants to keep one sets it after clearing.
 * Transmitting, detecting and configuring all end receive, and start_rx must be called to resume
 * it.
 */
#include "orvane_sx1262/sx1262.hpp"

#include <algorithm>
#include <utility>

#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"

namespace orvane_sx1262 {

using orvane_hal::HalError;
using orvane_tarvik_proto::LoRaConfig;

namespace {

// Polls of BUSY before a command, 10 µs apart: 100 ms covers the slowest
// calibration.
constexpr int kBusyFallPolls = 10'000;
// Polls for BUSY to rise after a command that makes the chip busy.
constexpr int kBusyRisePolls = 60;
// Shared by both BUSY waits: 10,000 falling polls make 100 ms, 60 rising polls make 600 µs.
constexpr std::uint32_t kPollUs = 10;
// Used for the receive packet parameters and as the upper limit transmit accepts.
constexpr std::uint8_t kFullPayload = kMaxFrame;
// SetTx counts 15.625 µs steps: 64 a millisecond. The timeout is the time on
// air plus 2 s, within 24 bits.
constexpr std::uint64_t kStepsPerMs = 64;
constexpr std::uint64_t kTxMarginSteps = 128'000;
// Capping the airtime part before the margin is added keeps the sum at or below kTimeoutMax.
constexpr std::uint64_t kTxAirtimeStepsMax = kTimeoutMax - kTxMarginSteps;

// The chip takes 16-bit values high byte first, so callers send hi before lo: 0x1234 goes out as
// 0x12, 0x34.
constexpr std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
constexpr std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

// Picks the commands after which write_cmd waits for BUSY to rise. Without that wait the next
// command could sample BUSY before the chip has raised it, take the low level for ready and be
// sent too early.
bool needs_busy_rise(std::uint8_t opcode) {
  switch (opcode) {
    case op::kSetStandby:
    case op::kSetRx:
    case op::kSetTx:
    case op::kSetRfFrequency:
    case op::kCalibrate:
    case op::kSetPacketType:
    case op::kSetRxDutyCycle:
    case op::kSetRegulatorMode:
    case op::kSetDio3AsTcxoCtrl:
    case op::kCalibrateImage: return true;
    default: return false;
  }
}

// In force from construction until the first configure; bring_up programs the chip from these
// values.
LoRaConfig default_settings() {
  LoRaConfig c;
  c.frequency = 869'475'000;
  c.bandwidth = 125'000;
  c.duty_permille = 0;
  c.spreading_factor = 7;
  c.coding_rate = 5;
  c.tx_power = 14;
  c.option = 0;
  c.antenna_gain = 0;
  c.multi_sf = c.rx_boost = c.rx_boost_auto = false;
  return c;
}

}  // namespace

// A bandwidth that lora_bandwidth does not know falls back to the 125 kHz code, so the chip is
// still given a valid setting.
std::uint8_t bandwidth_code(std::uint32_t bandwidth_hz) {
  const auto bw = orvane_tarvik_proto::lora_bandwidth(bandwidth_hz);
  return bw ? bw->code : kLoRaBw125;
}

// Maps the denominator of 4/5 to 4/8 onto chip codes 1 to 4, so 4/7 gives 3. Values outside 5 to 8
// take the nearest end instead of failing.
std::uint8_t coding_rate_code(std::uint8_t cr) {
  if (cr < 5) return 1;
  if (cr > 8) return 4;
  return static_cast<std::uint8_t>(cr - 4);
}

// Both band edges are inclusive and the first matching band wins; a frequency in none of them gets
// the default pair. configure compares the result with image_cal_ to decide whether to calibrate
// again.
std::array<std::uint8_t, 2> image_calibration_for(std::uint32_t frequency_hz) {
  for (const auto& band : kImageCalBands) {
    if (frequency_hz >= band.low_hz && frequency_hz <= band.high_hz) return band.freq;
  }
  return kImageCalDefault;
}

// The shift needs 64 bits, as a frequency in the hundreds of MHz times 2^25 overflows 32. The
// division rounds down: 869,475,000 Hz gives 911,710,617.
std::uint32_t rf_frequency_word(std::uint32_t frequency_hz) {
  // The synthesizer step is 32 MHz / 2^25.
  return static_cast<std::uint32_t>((std::uint64_t{frequency_hz} << 25) / 32'000'000);
}

std::int8_t clamp_tx_power(int dbm) {
  return static_cast<std::int8_t>(std::clamp<int>(dbm, kTxPowerMin, kTxPowerMax));
}

// Tries the widest span first, three SFs below sf but not under SF5, and narrows it until the
// summed load fits the bandwidth. For SF12 at 500 kHz the first try is SF9: 14 + 14 + 16 + 16 =
// 60, times 500,000 is 30,000,000, below the limit, so 9 is returned. An sf outside 5 to 12 is
// returned unchanged, which also keeps the cost index in range.
std::uint8_t lowest_heard_sf(std::uint8_t sf, std::uint32_t bandwidth_hz) {
  if (sf < 5 || sf > 12) return sf;
  // Relative demodulator load of each SF 5..12 when heard alongside others.
  constexpr std::array<std::uint64_t, 8> kCost = {10, 10, 12, 12, 14, 14, 16, 16};
  const auto cost = [&](int s) { return kCost[static_cast<std::size_t>(s - 5)]; };
  for (int low = std::max(sf - 3, 5); low < sf; ++low) {
    // The load counts both ends of the span, sf itself included.
    std::uint64_t sum = 0;
    for (int s = low; s <= sf; ++s) sum += cost(s);
    bool ok = sum * bandwidth_hz < 32'000'000;
    if (bandwidth_hz <= 500'000) {
      ok = ok && !(low >= 10 && sf - low >= 2);
    } else {
      // Above 500 kHz the span is held to two SFs below sf, and SF10 to SF12 together is refused.
      ok = ok && sf - low <= 2 && !(low >= 10 && sf - low == 2);
    }
    if (ok) return static_cast<std::uint8_t>(low);
  }
  // No wider span fits, so the receiver hears its own SF alone.
  return sf;
}

Sx1262Radio::Sx1262Radio(std::unique_ptr<orvane_hal::SpiBus> spi, std::unique_ptr<orvane_hal::OutputPin> nss,
                         std::unique_ptr<orvane_hal::OutputPin> nreset,
                         std::unique_ptr<orvane_hal::InputPin> busy,
                         std::unique_ptr<orvane_hal::InputPin> dio1,
                         std::unique_ptr<orvane_hal::DelayNs> delay)
    : spi_(std::move(spi)),
      nss_(std::move(nss)),
      nreset_(std::move(nreset)),
      busy_(std::move(busy)),
      dio1_(std::move(dio1)),
      delay_(std::move(delay)),
      settings_(default_settings()) {}

// Checks the handles before any is used, since the driver dereferences them without further
// checks. A missing bus is reported as Bus, a missing pin or delay as Pin. If bring_up fails, the
// local radio is destroyed and the handles go with it, so a retry needs new ones.
Result<Sx1262Radio> Sx1262Radio::with_clock(std::unique_ptr<orvane_hal::SpiBus> spi,
                                            std::unique_ptr<orvane_hal::OutputPin> nss,
                                            std::unique_ptr<orvane_hal::OutputPin> nreset,
                                            std::unique_ptr<orvane_hal::InputPin> busy,
                                            std::unique_ptr<orvane_hal::InputPin> dio1,
                                            std::unique_ptr<orvane_hal::DelayNs> delay) {
  if (!spi) return HalError::Bus;
  if (!nss || !nreset || !busy || !dio1 || !delay) return HalError::Pin;
  Sx1262Radio radio(std::move(spi), std::move(nss), std::move(nreset), std::move(busy), std::move(dio1),
                    std::move(delay));
  if (auto s = radio.bring_up(); !s) return s.error();
  return radio;
}

// Runs once from with_clock and stops at the first failed step. The order matters: reset and
// standby come before calibration, and the packet type is chosen before the modulation and packet
// parameters, whose meaning depends on it.
Status Sx1262Radio::bring_up() {
  if (!nreset_->set_low()) return HalError::Pin;
  delay_->delay_ms(1);
  if (!nreset_->set_high()) return HalError::Pin;
  delay_->delay_ms(6);

  if (auto s = set_standby(kStdbyRc); !s) return s;
  if (auto s = calibrate(kCalibrateAllBlocks); !s) return s;
  delay_->delay_ms(10);
  // Errors latched during start-up and calibration are dropped here, so that a later
  // get_device_errors reports new ones.
  if (auto s = clear_device_errors(); !s) return s;

  if (auto s = set_regulator_mode(kRegulatorDcDc); !s) return s;
  if (auto s = set_dio2_as_rf_switch_ctrl(true); !s) return s;
  if (auto s = set_pa_config(kPaConfig22Dbm); !s) return s;
  if (auto s = set_buffer_base_address(0x00, 0x00); !s) return s;
  if (auto s = set_packet_type(kPacketTypeLoRa); !s) return s;
  if (auto s = write_register(reg::kLoRaSyncWord, kSyncWord); !s) return s;
  // Every interrupt, all on DIO1.
  if (auto s = set_dio_irq_params(irq::kAll, irq::kAll, 0x0000, 0x0000); !s) return s;

  const auto band = image_calibration_for(settings_.frequency);
  if (auto s = calibrate_image(band); !s) return s;
  // Recorded after the calibration command succeeded, so configure can skip the slow step while
  // the frequency stays in this band.
  image_cal_ = band;

  if (auto s = set_modulation_for(settings_.spreading_factor); !s) return s;
  if (auto s = apply_packet_params_for(settings_, kFullPayload); !s) return s;
  if (auto s = set_rf_frequency(settings_.frequency); !s) return s;
  return set_tx_params(settings_.tx_power);
}

// Stores the settings and resets the record before the first command, so after a failure
// settings() already returns the new values while the chip may be partly programmed. The transmit
// SF override is dropped; the preamble override and the multi-SF switch survive.
Status Sx1262Radio::configure(const LoRaConfig& settings) {
  settings_ = settings;
  tx_sf_.reset();
  receiving_ = false;
  cad_running_ = false;
  arriving_ = false;
  preamble_noted_ = false;

  const auto band = image_calibration_for(settings_.frequency);
  if (image_cal_ && *image_cal_ == band) {
    if (auto s = set_standby(kStdbyXosc); !s) return s;
  } else {
    // The image must be calibrated from the RC oscillator.
    if (auto s = set_standby(kStdbyRc); !s) return s;
    // If this fails, image_cal_ keeps its former value, so a retry for this band calibrates again.
    if (auto s = calibrate_image(band); !s) return s;
    image_cal_ = band;
  }

  if (auto s = set_modulation_for(settings_.spreading_factor); !s) return s;
  if (auto s = apply_packet_params_for(settings_, kFullPayload); !s) return s;
  if (auto s = set_rf_frequency(settings_.frequency); !s) return s;
  return set_tx_params(settings_.tx_power);
}

Status Sx1262Radio::transfer(std::uint8_t opcode, std::span<const std::uint8_t> args,
                             std::span<std::uint8_t> answer) {
  // A BUSY line that never falls only delays the command; it is sent anyway.
  (void)wait_busy_now();
  if (!nss_->set_low()) return HalError::Pin;
  // Each part is skipped once an earlier one has failed. Empty spans cause no SPI call, which lets
  // one routine serve plain commands and reads.
  const bool sent = spi_->write(std::span<const std::uint8_t>(&opcode, 1)) &&
                    (args.empty() || spi_->write(args)) && (answer.empty() || spi_->read(answer));
  // Deselect even after a failed transfer, so the next command starts clean.
  const bool released = nss_->set_high();
  // A bus failure is reported ahead of a failure to release NSS when both happen.
  if (!sent) return HalError::Bus;
  if (!released) return HalError::Pin;
  return {};
}

// Gives up silently after 600 µs: a BUSY pulse too short to be seen looks the same as none, and
// the command has already been sent.
void Sx1262Radio::wait_busy_rise() {
  for (int i = 0; i < kBusyRisePolls; ++i) {
    if (busy_->is_high()) return;
    delay_->delay_us(kPollUs);
  }
}

Status Sx1262Radio::write_cmd(std::uint8_t opcode, std::span<const std::uint8_t> args) {
  if (auto s = transfer(opcode, args, {}); !s) return s;
  if (needs_busy_rise(opcode)) wait_busy_rise();
  return {};
}

Status Sx1262Radio::read_cmd(std::uint8_t opcode, std::span<const std::uint8_t> args,
                             std::span<std::uint8_t> answer) {
  return transfer(opcode, args, answer);
}

bool Sx1262Radio::wait_busy_now() {
  for (int i = 0; i < kBusyFallPolls; ++i) {
    if (!busy_->is_high()) return true;
    delay_->delay_us(kPollUs);
  }
  return false;
}

// The automatic rule depends on the SF, so callers sending at another SF pass a copy of the
// settings with that SF filled in.
std::uint16_t Sx1262Radio::preamble_for(const LoRaConfig& settings) const {
  return preamble_override_.value_or(
      orvane_lora_toa::preamble_symbols(settings.bandwidth, settings.spreading_factor, settings.coding_rate));
}

Status Sx1262Radio::apply_packet_params_for(const LoRaConfig& settings, std::uint8_t payload_len) {
  return set_packet_params(preamble_for(settings), payload_len);
}

// Uses the same SF and preamble choice as send, so the estimate follows both overrides.
std::uint32_t Sx1262Radio::flight_ms(std::size_t len) const {
  LoRaConfig at = settings_;
  at.spreading_factor = tx_sf_.value_or(settings_.spreading_factor);
  return orvane_lora_toa::frame_ms(len, at.spreading_factor, at.bandwidth, at.coding_rate, preamble_for(at),
                                   true, orvane_lora_toa::ldro_for(at.spreading_factor, at.bandwidth));
}

// Takes the SF separately because a transmission may use another one than the settings. Low data
// rate optimisation is worked out again for that SF, since it depends on SF and bandwidth
// together.
Status Sx1262Radio::set_modulation_for(std::uint8_t sf) {
  return set_modulation_params(sf, bandwidth_code(settings_.bandwidth),
                               coding_rate_code(settings_.coding_rate),
                               orvane_lora_toa::ldro_for(sf, settings_.bandwidth));
}

// ---- Transceiver operations ----

bool Sx1262Radio::start_rx() {
  const bool started = apply_packet_params_for(settings_, kFullPayload) && clear_irq_status(irq::kAll) &&
                       set_rx(kRxContinuous);
  receiving_ = started;
  arriving_ = false;
  cad_running_ = false;
  preamble_noted_ = false;
  return started;
}

// An unreadable status counts as not receiving and leads to SetRx. Success leaves receiving_ as it
// was; start_rx is what sets it.
bool Sx1262Radio::keep_rx() {
  const auto status = get_status();
  if (status && chip_mode(*status) == kChipModeRx) return true;
  if (set_rx(kRxContinuous)) return true;
  receiving_ = false;
  return false;
}

// The interrupt flags are left alone, so a RxDone already raised can still be read. The record
// says stopped even when the standby command fails.
Status Sx1262Radio::stop_rx() {
  receiving_ = false;
  arriving_ = false;
  preamble_noted_ = false;
  return set_standby(kStdbyRc);
}

// Merges the chip's flags with the record, because latch_header and set_aside_preamble clear flags
// that still matter. With HeaderValid set, the first look latches and answers kRxHeader; later
// looks find the flag gone and answer the same from arriving_ until the frame ends. If the flags
// cannot be read, the record alone answers.
std::uint8_t Sx1262Radio::rx_lock() {
  if (!receiving_) return kRxIdle;
  const auto flags = get_irq_status();
  if (!flags) return arriving_ ? kRxHeader : (preamble_noted_ ? kRxPreamble : kRxIdle);
  // A finished or failed frame is the receive path's to handle.
  if (*flags & (irq::kRxDone | irq::kHeaderErr | irq::kCrcErr | irq::kTimeout)) return kRxIdle;
  // A header flag that will not clear is seen again at the next look.
  if (*flags & irq::kHeaderValid) (void)latch_header();
  if (arriving_) return kRxHeader;
  return (*flags & irq::kPreambleDetected) || preamble_noted_ ? kRxPreamble : kRxIdle;
}

// arriving_ is set before the clear, so the latch holds even when the command fails. Clearing
// kHeaderFlags also drops a noted preamble, which by now belongs to this frame.
Status Sx1262Radio::latch_header() {
  arriving_ = true;
  return clear_irq_status(kHeaderFlags);
}

// When the clear fails, the latch has dropped but nothing is counted, so calling again with the
// same flags counts a CRC error once.
Status Sx1262Radio::end_frame(std::uint16_t flags) {
  arriving_ = false;
  auto s = clear_irq_status(flags);
  if (!s) return s;
  // Must follow the clear, which would erase the note. Without the flag, an older note goes too.
  preamble_noted_ = (flags & irq::kPreambleDetected) != 0;
  if (flags & irq::kCrcErr) orvane_core::sat_inc(rx_errors_);
  return s;
}

// Success does not mean the bytes are good: when the buffer or the packet status cannot be read,
// the length is returned with status empty, so callers must check status before using out. A
// one-byte length cannot exceed the 255 bytes of out.
Result<ReceivedFrame> Sx1262Radio::read_frame(std::span<std::uint8_t, kMaxFrame> out) {
  const auto buffer = get_rx_buffer_status();
  if (!buffer) return buffer.error();
  ReceivedFrame frame;
  frame.length = buffer->payload_length;
  if (frame.length == 0) {
    orvane_core::sat_inc(rx_errors_);
    return frame;
  }
  const bool got = static_cast<bool>(read_buffer(buffer->start_pointer, out.first(frame.length)));
  const auto status = get_packet_status();
  if (got && status) frame.status = *status;
  return frame;
}

// The note is made after the clear, as clear_irq_status drops it. On failure the flag is still in
// the chip and no new note is made.
Status Sx1262Radio::set_aside_preamble(std::uint16_t mask) {
  auto s = clear_irq_status(mask);
  if (s) preamble_noted_ = true;
  return s;
}

void Sx1262Radio::forget_preamble() { preamble_noted_ = false; }

void Sx1262Radio::forget_arrival() { arriving_ = false; }

// Consults the switch set by set_multi_sf. With its own SF at 9 and 125 kHz, the lowest heard is
// 6, so SF6 to SF9 are accepted and SF10 is not.
bool Sx1262Radio::hears_sf(std::uint8_t sf) const {
  const std::uint8_t own = settings_.spreading_factor;
  if (sf == own) return true;
  if (!multi_sf_ || own < 5 || own > 12) return false;
  return sf >= lowest_heard_sf(own, settings_.bandwidth) && sf <= own;
}

// Ends receive whatever the outcome, except for a bad length, which returns before anything
// changes. The settings' SF is put back even after a failed send, because send may already have
// switched it.
std::uint8_t Sx1262Radio::transmit(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame.size() > kFullPayload) return kTxBadLength;
  receiving_ = false;
  arriving_ = false;
  preamble_noted_ = false;
  const std::uint8_t sf = tx_sf_.value_or(settings_.spreading_factor);
  std::uint8_t result = send(frame, sf);
  if (sf != settings_.spreading_factor && !set_modulation_for(settings_.spreading_factor)) {
    // Left at the wrong SF the receiver would be deaf: not a success.
    result = kTxChipBusy;
  }
  return result;
}

std::uint8_t Sx1262Radio::give_up_tx() {
  // The send has already failed; a chip that refuses standby too is
  // reported by the next command it is given.
  (void)set_standby(kStdbyRc);
  return kTxChipBusy;
}

// Expects transmit to have checked the length, so the cast to one byte loses nothing. Any failed
// step before the frame starts ends in give_up_tx.
std::uint8_t Sx1262Radio::send(std::span<const std::uint8_t> frame, std::uint8_t sf) {
  const auto n = static_cast<std::uint8_t>(frame.size());
  if (!set_standby(kStdbyXosc)) return give_up_tx();
  if (sf != settings_.spreading_factor && !set_modulation_for(sf)) return give_up_tx();
  // The copy carries the transmit SF so that the automatic preamble matches it; settings_ stays as
  // it is for receive.
  LoRaConfig at = settings_;
  at.spreading_factor = sf;
  if (!apply_packet_params_for(at, n)) return give_up_tx();
  if (!write_buffer(0x00, frame)) return give_up_tx();
  // An old TxDone or Timeout left set would be taken for the result of this frame.
  if (!clear_irq_status(irq::kAll)) return give_up_tx();

  const std::uint32_t airtime_ms =
      orvane_lora_toa::tarvik_frame_ms(n, sf, settings_.bandwidth, settings_.coding_rate);
  // For 100 ms on air this is 6,400 + 128,000 = 134,400 steps, or 2.1 s.
  const std::uint64_t timeout =
      std::min<std::uint64_t>(kStepsPerMs * airtime_ms, kTxAirtimeStepsMax) + kTxMarginSteps;
  if (!set_tx(static_cast<std::uint32_t>(timeout))) return give_up_tx();

  // At 10 µs or more each, this is the airtime plus at least 3 s. For 100 ms it is 310,000 polls,
  // 3.1 s against the chip's 2.1 s, so the chip's own timeout normally shows first and this bound
  // catches a chip that reports neither flag.
  const std::uint64_t polls = 100 * std::uint64_t{airtime_ms} + 300'000;
  for (std::uint64_t i = 0; i < polls; ++i) {
    if (!wait_busy_now()) return give_up_tx();
    const auto flags = get_irq_status();
    if (!flags) return give_up_tx();
    if (*flags & (irq::kTxDone | irq::kTimeout)) {
      const bool cleared = static_cast<bool>(clear_irq_status(irq::kAll));
      // Timeout outranks TxDone if both are set.
      if (*flags & irq::kTimeout) {
        // Timed out either way; a failed standby shows at the next command.
        (void)set_standby(kStdbyRc);
        return kTxTimedOut;
      }
      // The frame is on the air; a flag left set is cleared again when
      // receive restarts.
      (void)cleared;
      return kTxSent;
    }
    delay_->delay_us(kPollUs);
  }
  // The frame never finished: whatever the chip answers now, the send timed
  // out, and receive's restart clears the flags and mode again.
  (void)clear_irq_status(irq::kAll);
  (void)set_standby(kStdbyRc);
  return kTxTimedOut;
}

// Returns nothing; a failed step leaves cad_running_ false, which callers can check through
// cad_running(). Any receive in progress is over either way.
void Sx1262Radio::start_cad() {
  receiving_ = false;
  arriving_ = false;
  preamble_noted_ = false;

  const auto errors = get_device_errors();
  if (!errors) return;
  if (*errors != 0) {
    orvane_log::warn("[lora] clearing latched device errors {:#06x} before CAD", *errors);
    if (!clear_device_errors()) return;
    if (*errors & dev_err::kPllLock) {
      // A lost PLL lock stays lost until the chip is recalibrated and set up again.
      if (!set_standby(kStdbyRc)) return;
      if (!calibrate(kCalibrateAllBlocks)) return;
      delay_->delay_ms(10);
      if (!clear_device_errors()) return;
      // configure takes a reference and assigns it to settings_, so it gets a copy. It also drops
      // the transmit SF override.
      const LoRaConfig current = settings_;
      if (!configure(current)) return;
    }
  }

  if (!set_standby(kStdbyRc)) return;
  // Two symbols; detection peak SF + 13 and minimum 10 as the datasheet's
  // table suggests for a 2-symbol CAD; no timeout.
  const auto peak = static_cast<std::uint8_t>(settings_.spreading_factor + 13);
  if (!set_cad_params(kCadOn2Symb, peak, 10, kCadOnly, 0)) return;
  // Cleared before SetCad so that the flags the caller polls come from this detection.
  if (!clear_irq_status(irq::kAll)) return;
  if (!set_cad()) return;
  cad_running_ = true;
}

// Clears the detection's result with everything else, so read get_irq_status first. cad_running_
// drops even when the clear fails.
Status Sx1262Radio::end_cad() {
  auto s = clear_irq_status(irq::kAll);
  cad_running_ = false;
  return s;
}

// ---- Datasheet commands ----

Status Sx1262Radio::set_standby(std::uint8_t mode) {
  const std::uint8_t args[] = {mode};
  return write_cmd(op::kSetStandby, args);
}

// The timeout is sent as 24 bits, high byte first; anything above that is cut off.
Status Sx1262Radio::set_rx(std::uint32_t timeout) {
  const std::uint8_t args[] = {static_cast<std::uint8_t>(timeout >> 16),
                               static_cast<std::uint8_t>(timeout >> 8), static_cast<std::uint8_t>(timeout)};
  return write_cmd(op::kSetRx, args);
}

// Same 24-bit layout as set_rx: 134,400 goes out as 0x02, 0x0D, 0x00.
Status Sx1262Radio::set_tx(std::uint32_t timeout) {
  const std::uint8_t args[] = {static_cast<std::uint8_t>(timeout >> 16),
                               static_cast<std::uint8_t>(timeout >> 8), static_cast<std::uint8_t>(timeout)};
  return write_cmd(op::kSetTx, args);
}

Status Sx1262Radio::set_cad() {
  // SetCad makes the chip busy too, but is not one of write_cmd's commands.
  if (auto s = transfer(op::kSetCad, {}, {}); !s) return s;
  wait_busy_rise();
  return {};
}

Status Sx1262Radio::calibrate(std::uint8_t blocks) {
  const std::uint8_t args[] = {blocks};
  return write_cmd(op::kCalibrate, args);
}

Status Sx1262Radio::calibrate_image(std::array<std::uint8_t, 2> freq) {
  return write_cmd(op::kCalibrateImage, freq);
}

Status Sx1262Radio::set_regulator_mode(std::uint8_t mode) {
  const std::uint8_t args[] = {mode};
  return write_cmd(op::kSetRegulatorMode, args);
}

Status Sx1262Radio::set_dio2_as_rf_switch_ctrl(bool enable) {
  const std::uint8_t args[] = {static_cast<std::uint8_t>(enable ? 0x01 : 0x00)};
  return write_cmd(op::kSetDio2AsRfSwitchCtrl, args);
}

Status Sx1262Radio::set_pa_config(std::array<std::uint8_t, 4> config) {
  return write_cmd(op::kSetPaConfig, config);
}

Status Sx1262Radio::set_buffer_base_address(std::uint8_t tx_base, std::uint8_t rx_base) {
  const std::uint8_t args[] = {tx_base, rx_base};
  return write_cmd(op::kSetBufferBaseAddress, args);
}

Status Sx1262Radio::set_packet_type(std::uint8_t type) {
  const std::uint8_t args[] = {type};
  return write_cmd(op::kSetPacketType, args);
}

Status Sx1262Radio::set_dio_irq_params(std::uint16_t irq_mask, std::uint16_t dio1_mask,
                                       std::uint16_t dio2_mask, std::uint16_t dio3_mask) {
  const std::uint8_t args[] = {hi(irq_mask),  lo(irq_mask),  hi(dio1_mask), lo(dio1_mask),
                               hi(dio2_mask), lo(dio2_mask), hi(dio3_mask), lo(dio3_mask)};
  return write_cmd(op::kSetDioIrqParams, args);
}

Status Sx1262Radio::set_modulation_params(std::uint8_t sf, std::uint8_t bw_code, std::uint8_t cr_code,
                                          bool ldro) {
  const std::uint8_t args[] = {sf, bw_code, cr_code, static_cast<std::uint8_t>(ldro ? 0x01 : 0x00)};
  return write_cmd(op::kSetModulationParams, args);
}

// Explicit header, CRC on and standard IQ are fixed here for both directions; callers choose the
// preamble and length.
Status Sx1262Radio::set_packet_params(std::uint16_t preamble, std::uint8_t payload_len) {
  const std::uint8_t args[] = {hi(preamble), lo(preamble), kHeaderExplicit, payload_len, kCrcOn, kIqStandard};
  return write_cmd(op::kSetPacketParams, args);
}

Status Sx1262Radio::set_rf_frequency(std::uint32_t frequency_hz) {
  std::uint8_t args[4];
  orvane_core::store_be32(args, rf_frequency_word(frequency_hz));
  return write_cmd(op::kSetRfFrequency, args);
}

// Power outside the chip's range is clamped, not refused. A negative value goes out as two's
// complement, so -3 dBm is 0xFD.
Status Sx1262Radio::set_tx_params(int power_dbm) {
  const std::uint8_t args[] = {static_cast<std::uint8_t>(clamp_tx_power(power_dbm)), kRamp200Us};
  return write_cmd(op::kSetTxParams, args);
}

Status Sx1262Radio::set_cad_params(std::uint8_t symbol_num, std::uint8_t det_peak, std::uint8_t det_min,
                                   std::uint8_t exit_mode, std::uint32_t timeout) {
  const std::uint8_t args[] = {symbol_num,
                               det_peak,
                               det_min,
                               exit_mode,
                               static_cast<std::uint8_t>(timeout >> 16),
                               static_cast<std::uint8_t>(timeout >> 8),
                               static_cast<std::uint8_t>(timeout)};
  return write_cmd(op::kSetCadParams, args);
}

// Address and data share one buffer with room for 16 data bytes. Longer data is refused as a Bus
// error before anything is sent.
Status Sx1262Radio::write_register(std::uint16_t address, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 2 + 16> args{};
  if (data.size() > args.size() - 2) return HalError::Bus;
  args[0] = hi(address);
  args[1] = lo(address);
  std::copy(data.begin(), data.end(), args.begin() + 2);
  return write_cmd(op::kWriteRegister, std::span<const std::uint8_t>(args.data(), 2 + data.size()));
}

// The chip returns a status byte after the address; the trailing NOP clocks it past, so out begins
// with register data. read_buffer does the same after its offset.
Status Sx1262Radio::read_register(std::uint16_t address, std::span<std::uint8_t> out) {
  const std::uint8_t args[] = {hi(address), lo(address), kNop};
  return read_cmd(op::kReadRegister, args, out);
}

// Holds up to 256 data bytes behind the offset; more is refused before any SPI traffic.
Status Sx1262Radio::write_buffer(std::uint8_t offset, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 1 + 256> args{};
  if (data.size() > args.size() - 1) return HalError::Bus;
  args[0] = offset;
  std::copy(data.begin(), data.end(), args.begin() + 1);
  return write_cmd(op::kWriteBuffer, std::span<const std::uint8_t>(args.data(), 1 + data.size()));
}

Status Sx1262Radio::read_buffer(std::uint8_t offset, std::span<std::uint8_t> out) {
  const std::uint8_t args[] = {offset, kNop};
  return read_cmd(op::kReadBuffer, args, out);
}

// The NOP takes up the status byte, so the answer starts at the high byte of the flags.
Result<std::uint16_t> Sx1262Radio::get_irq_status() {
  const std::uint8_t args[] = {kNop};
  std::uint8_t answer[2] = {};
  if (auto s = read_cmd(op::kGetIrqStatus, args, answer); !s) return s.error();
  return orvane_core::load_be16(answer);
}

Status Sx1262Radio::clear_irq_status(std::uint16_t mask) {
  const std::uint8_t args[] = {hi(mask), lo(mask)};
  auto s = write_cmd(op::kClearIrqStatus, args);
  // Keeps the note in step with the flag, and only when the chip took the command. end_frame and
  // set_aside_preamble rely on this running before they set the note.
  if (s && (mask & irq::kPreambleDetected)) preamble_noted_ = false;
  return s;
}

Result<RxBufferStatus> Sx1262Radio::get_rx_buffer_status() {
  const std::uint8_t args[] = {kNop};
  std::uint8_t answer[2] = {};
  if (auto s = read_cmd(op::kGetRxBufferStatus, args, answer); !s) return s.error();
  return RxBufferStatus{answer[0], answer[1]};
}

Result<PacketStatus> Sx1262Radio::get_packet_status() {
  const std::uint8_t args[] = {kNop};
  std::uint8_t answer[3] = {};
  if (auto s = read_cmd(op::kGetPacketStatus, args, answer); !s) return s.error();
  // The SNR byte is signed: 0xEC becomes -20, which is -5 dB.
  return PacketStatus{answer[0], static_cast<std::int8_t>(answer[1]), answer[2]};
}

// Returns the raw byte, -RSSI × 2: 180 means -90 dBm.
Result<std::uint8_t> Sx1262Radio::get_rssi_inst() {
  const std::uint8_t args[] = {kNop};
  std::uint8_t answer[1] = {};
  if (auto s = read_cmd(op::kGetRssiInst, args, answer); !s) return s.error();
  return answer[0];
}

// No NOP is sent first, because here the status byte following the opcode is itself the answer.
// keep_rx takes the chip mode from it.
Result<std::uint8_t> Sx1262Radio::get_status() {
  std::uint8_t answer[1] = {};
  if (auto s = read_cmd(op::kGetStatus, {}, answer); !s) return s.error();
  return answer[0];
}

Result<std::uint16_t> Sx1262Radio::get_device_errors() {
  const std::uint8_t args[] = {kNop};
  std::uint8_t answer[3] = {};
  if (auto s = read_cmd(op::kGetDeviceErrors, args, answer); !s) return s.error();
  return orvane_core::load_be16(answer);
}

Status Sx1262Radio::clear_device_errors() {
  const std::uint8_t args[] = {kNop, kNop};
  return write_cmd(op::kClearDeviceErrors, args);
}

}  // namespace orvane_sx1262
