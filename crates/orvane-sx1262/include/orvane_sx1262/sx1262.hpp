#pragma once

// Driver for one Semtech SX1262 in LoRa mode over the board's SPI bus, pins
// and delay. One function per datasheet command; each frames its command
// under NSS with the BUSY handshake and returns the bus status at once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_hal/hal.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"

namespace orvane_sx1262 {

using Status = orvane_core::Status<orvane_hal::HalError>;
template <class T>
using Result = orvane_core::Result<T, orvane_hal::HalError>;

struct RxBufferStatus {
  std::uint8_t payload_length;
  std::uint8_t start_pointer;
};

struct PacketStatus {
  std::uint8_t rssi_pkt;         // -RSSI × 2
  std::int8_t snr_pkt;           // SNR × 4
  std::uint8_t signal_rssi_pkt;  // -RSSI × 2
};

// The longest LoRa payload the chip holds.
inline constexpr std::size_t kMaxFrame = 255;

// A received frame read from the buffer.
struct ReceivedFrame {
  std::uint8_t length = 0;
  // None when the bytes or the packet status could not be read.
  std::optional<PacketStatus> status;
};

// Pure helpers of the command arguments, shared with the tests.
std::uint8_t bandwidth_code(std::uint32_t bandwidth_hz);
std::uint8_t coding_rate_code(std::uint8_t cr);
std::array<std::uint8_t, 2> image_calibration_for(std::uint32_t frequency_hz);
std::uint32_t rf_frequency_word(std::uint32_t frequency_hz);
std::int8_t clamp_tx_power(int dbm);
// The lowest SF heard when several are heard at once, up to `sf` itself.
std::uint8_t lowest_heard_sf(std::uint8_t sf, std::uint32_t bandwidth_hz);

class Sx1262Radio final {
 public:
  // Answers of rx_lock.
  static constexpr std::uint8_t kRxIdle = 0;      // nothing arriving
  static constexpr std::uint8_t kRxPreamble = 1;  // a preamble was detected
  static constexpr std::uint8_t kRxHeader = 2;    // a valid header was seen: a packet is arriving

  // Answers of transmit.
  static constexpr std::uint8_t kTxSent = 255;
  static constexpr std::uint8_t kTxChipBusy = 0;  // the chip stayed busy
  static constexpr std::uint8_t kTxTimedOut = 1;
  static constexpr std::uint8_t kTxBadLength = 2;  // not 1 to 255 bytes; nothing was sent

  // The flags a valid header comes with, cleared when it is latched.
  static constexpr std::uint16_t kHeaderFlags =
      irq::kPreambleDetected | irq::kSyncWordValid | irq::kHeaderValid;

  // Resets and brings up the chip with the default settings (869.475 MHz,
  // 125 kHz, SF7, CR 4/5, 14 dBm). The driver owns the handles.
  static Result<Sx1262Radio> with_clock(std::unique_ptr<orvane_hal::SpiBus> spi,
                                        std::unique_ptr<orvane_hal::OutputPin> nss,
                                        std::unique_ptr<orvane_hal::OutputPin> nreset,
                                        std::unique_ptr<orvane_hal::InputPin> busy,
                                        std::unique_ptr<orvane_hal::InputPin> dio1,
                                        std::unique_ptr<orvane_hal::DelayNs> delay);

  Sx1262Radio(Sx1262Radio&&) noexcept = default;
  Sx1262Radio& operator=(Sx1262Radio&&) noexcept = default;
  ~Sx1262Radio() = default;

  // Applies new settings and leaves the chip in standby; the caller restarts
  // receive.
  Status configure(const orvane_tarvik_proto::LoRaConfig& settings);
  // One command: NSS-framed after BUSY falls; for the commands that make the
  // chip busy, waits for BUSY to rise so the next command's wait is real.
  Status write_cmd(std::uint8_t opcode, std::span<const std::uint8_t> args);
  // One command with an answer, in the same NSS frame.
  Status read_cmd(std::uint8_t opcode, std::span<const std::uint8_t> args, std::span<std::uint8_t> answer);
  // True when BUSY reads low within 10,000 polls of 10 µs.
  bool wait_busy_now();
  // SetPacketParams for these settings and payload length.
  Status apply_packet_params_for(const orvane_tarvik_proto::LoRaConfig& settings, std::uint8_t payload_len);

  // The transceiver operations the LoRa interface asks of the chip, beyond
  // the command primitives. The driver's record of what the chip is doing
  // (receiving, a packet arriving, a detection running, a noted preamble)
  // changes only through these, configure and clear_irq_status.

  // Programs the packet parameters for full frames, clears every flag and
  // enters continuous receive. False, and not receiving, when the chip failed
  // a step.
  bool start_rx();
  // SetRx again unless the chip still reports receive mode: SetRx would
  // restart the demodulator and cut a frame already on its way in. False,
  // and no longer receiving, when the chip did not take it.
  bool keep_rx();
  // Stops the receiver (standby on the RC oscillator). A frame completed up
  // to now stays in the chip's buffer for the caller to read.
  Status stop_rx();
  std::uint8_t rx_lock();
  // A valid header was read: the packet-arriving latch is set and the
  // header's flags (kHeaderFlags) are cleared. The latch drops at the
  // frame's end.
  Status latch_header();
  // A frame's end was read with these flags. The latch drops; only the flags
  // read are cleared, as one raised since is the next frame's; a
  // PreambleDetected among them is noted, since it may be the next frame's;
  // a CRC error is counted.
  Status end_frame(std::uint16_t flags);
  // The frame a RxDone left in the buffer, read into out. An empty frame is
  // counted as a receive error.
  Result<ReceivedFrame> read_frame(std::span<std::uint8_t, kMaxFrame> out);
  // Clears a PreambleDetected that no header followed (with the other flags
  // in mask) once it is noted, so that DIO1 falls and the next flag raises
  // an edge of its own.
  Status set_aside_preamble(std::uint16_t mask);
  // A noted preamble that no header followed was noise: the note goes.
  void forget_preamble();
  // A header whose frame never completed: the latch drops.
  void forget_arrival();
  // Whether the receiver, as configured, hears frames sent at this SF.
  bool hears_sf(std::uint8_t sf) const;
  // One radio frame; blocks until it is on the air or has failed.
  std::uint8_t transmit(std::span<const std::uint8_t> frame);
  // Starts one channel-activity detection; the caller polls its completion.
  void start_cad();
  // Clears every flag once the detection has ended; it is then over.
  Status end_cad();

  // Datasheet commands.
  Status set_standby(std::uint8_t mode);
  Status set_rx(std::uint32_t timeout);
  Status set_tx(std::uint32_t timeout);
  Status set_cad();
  Status calibrate(std::uint8_t blocks);
  Status calibrate_image(std::array<std::uint8_t, 2> freq);
  Status set_regulator_mode(std::uint8_t mode);
  Status set_dio2_as_rf_switch_ctrl(bool enable);
  Status set_pa_config(std::array<std::uint8_t, 4> config);
  Status set_buffer_base_address(std::uint8_t tx_base, std::uint8_t rx_base);
  Status set_packet_type(std::uint8_t type);
  Status set_dio_irq_params(std::uint16_t irq_mask, std::uint16_t dio1_mask, std::uint16_t dio2_mask,
                            std::uint16_t dio3_mask);
  Status set_modulation_params(std::uint8_t sf, std::uint8_t bw_code, std::uint8_t cr_code, bool ldro);
  Status set_packet_params(std::uint16_t preamble, std::uint8_t payload_len);
  Status set_rf_frequency(std::uint32_t frequency_hz);
  Status set_tx_params(int power_dbm);
  Status set_cad_params(std::uint8_t symbol_num, std::uint8_t det_peak, std::uint8_t det_min,
                        std::uint8_t exit_mode, std::uint32_t timeout);
  Status write_register(std::uint16_t address, std::span<const std::uint8_t> data);
  Status read_register(std::uint16_t address, std::span<std::uint8_t> out);
  Status write_buffer(std::uint8_t offset, std::span<const std::uint8_t> data);
  Status read_buffer(std::uint8_t offset, std::span<std::uint8_t> out);
  Result<std::uint16_t> get_irq_status();
  Status clear_irq_status(std::uint16_t mask);
  Result<RxBufferStatus> get_rx_buffer_status();
  Result<PacketStatus> get_packet_status();
  Result<std::uint8_t> get_rssi_inst();
  Result<std::uint8_t> get_status();
  Result<std::uint16_t> get_device_errors();
  Status clear_device_errors();

  const orvane_tarvik_proto::LoRaConfig& settings() const { return settings_; }
  // Time on air in ms (rounded up) of a frame of len bytes sent now: at the
  // transmit SF, with the preamble the packet parameters carry.
  std::uint32_t flight_ms(std::size_t len) const;

  // The handles, lent to the interface for its own reads and waits.
  orvane_hal::SpiBus& spi() { return *spi_; }
  orvane_hal::OutputPin& nss() { return *nss_; }
  orvane_hal::InputPin& busy() { return *busy_; }
  orvane_hal::InputPin& dio1() { return *dio1_; }
  orvane_hal::DelayNs& delay() { return *delay_; }

  // The preamble sent at these settings: the override, else the automatic rule.
  std::uint16_t preamble_for(const orvane_tarvik_proto::LoRaConfig& settings) const;

  // Settings beyond the chip's LoRa settings. Spreading factor for
  // transmissions instead of the settings' one, until configure.
  void set_tx_sf(std::optional<std::uint8_t> sf) { tx_sf_ = sf; }
  std::optional<std::uint8_t> tx_sf() const { return tx_sf_; }
  // Preamble in symbols instead of the automatic rule.
  void set_preamble_override(std::optional<std::uint16_t> symbols) { preamble_override_ = symbols; }
  std::optional<std::uint16_t> preamble_override() const { return preamble_override_; }
  // The receiver hears several SFs at once.
  void set_multi_sf(bool on) { multi_sf_ = on; }
  bool multi_sf() const { return multi_sf_; }

  bool receiving() const { return receiving_; }      // continuous receive is running
  bool cad_running() const { return cad_running_; }  // a channel-activity detection was started
  bool arriving() const { return arriving_; }        // a valid header was seen: a packet is arriving
  // A PreambleDetected the receive path cleared before a header followed it;
  // rx_lock answers from it as from the flag, and clearing the flag clears it.
  bool preamble_noted() const { return preamble_noted_; }
  // Receive errors: CRC errors and empty frames.
  std::uint32_t rx_errors() const { return rx_errors_; }

 private:
  Sx1262Radio(std::unique_ptr<orvane_hal::SpiBus> spi, std::unique_ptr<orvane_hal::OutputPin> nss,
              std::unique_ptr<orvane_hal::OutputPin> nreset, std::unique_ptr<orvane_hal::InputPin> busy,
              std::unique_ptr<orvane_hal::InputPin> dio1, std::unique_ptr<orvane_hal::DelayNs> delay);

  Status bring_up();
  // The one SPI transaction: BUSY wait, NSS low, opcode, arguments, answer, NSS high.
  Status transfer(std::uint8_t opcode, std::span<const std::uint8_t> args, std::span<std::uint8_t> answer);
  void wait_busy_rise();
  Status set_modulation_for(std::uint8_t sf);
  std::uint8_t send(std::span<const std::uint8_t> frame, std::uint8_t sf);
  std::uint8_t give_up_tx();

  std::unique_ptr<orvane_hal::SpiBus> spi_;
  std::unique_ptr<orvane_hal::OutputPin> nss_;
  std::unique_ptr<orvane_hal::OutputPin> nreset_;
  std::unique_ptr<orvane_hal::InputPin> busy_;
  std::unique_ptr<orvane_hal::InputPin> dio1_;
  std::unique_ptr<orvane_hal::DelayNs> delay_;
  orvane_tarvik_proto::LoRaConfig settings_;
  // CalibrateImage bytes last sent; image calibration is slow, so it is
  // repeated only when the frequency moves to another band.
  std::optional<std::array<std::uint8_t, 2>> image_cal_;
  std::optional<std::uint8_t> tx_sf_;
  std::optional<std::uint16_t> preamble_override_;
  bool multi_sf_ = false;
  bool receiving_ = false;
  bool cad_running_ = false;
  bool arriving_ = false;
  bool preamble_noted_ = false;
  std::uint32_t rx_errors_ = 0;
};

}  // namespace orvane_sx1262
