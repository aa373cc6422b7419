#pragma once

// Values shared by the chip model and its in-process users: chip modes, IRQ
// bits, options and a read-only view of what the host has programmed.

#include <cstdint>
#include <string_view>

namespace calvor {

enum class Mode : std::uint8_t { Sleep, StandbyRc, StandbyXosc, Fs, Tx, Rx, Cad };
std::string_view mode_name(Mode mode);

namespace irq {
inline constexpr std::uint16_t TxDone = 0x0001;
inline constexpr std::uint16_t RxDone = 0x0002;
inline constexpr std::uint16_t PreambleDetected = 0x0004;
inline constexpr std::uint16_t SyncWordValid = 0x0008;
inline constexpr std::uint16_t HeaderValid = 0x0010;
inline constexpr std::uint16_t HeaderErr = 0x0020;
inline constexpr std::uint16_t CrcErr = 0x0040;
inline constexpr std::uint16_t CadDone = 0x0080;
inline constexpr std::uint16_t CadDetected = 0x0100;
inline constexpr std::uint16_t Timeout = 0x0200;
}  // namespace irq

struct ChipOptions {
  // Also hear SF max(SF - 3, 5) .. SF (PONDRA_MULTI_SF).
  bool multi_sf = false;
  // Keep every transaction the chip receives (tests).
  bool log_commands = false;
  // How long a frame that ends before the host has cleared the last one's
  // RxDone waits for it, instead of being written over it; 0: not at all,
  // as a chip does. A board's interrupt handler reads a frame within
  // microseconds; a host process on a shared machine can be off the
  // processor for tens of milliseconds, and would lose frames no board
  // loses.
  std::int64_t host_grace_us = 0;
};

// What the host has programmed into a chip, and the chip's counters.
struct ChipView {
  Mode mode = Mode::StandbyRc;
  std::uint8_t packet_type = 0;
  std::uint16_t irq = 0;
  std::uint16_t irq_mask = 0;
  std::uint16_t dio1_mask = 0;
  bool dio1 = false;
  std::uint32_t freq_hz = 0;
  std::uint8_t sf = 0;
  std::uint8_t bw_code = 0;
  std::uint32_t bw_hz = 0;
  std::uint8_t cr = 0;  // denominator of 4/cr
  bool ldro = false;
  std::uint16_t preamble = 0;
  bool implicit_header = false;
  std::uint8_t payload_len = 0;
  bool crc_on = false;
  bool invert_iq = false;
  std::uint16_t sync_word = 0;
  std::int8_t power_dbm = 0;
  std::uint8_t ramp = 0;
  std::uint8_t pa_config[4] = {};
  std::uint8_t tx_base = 0;
  std::uint8_t rx_base = 0;
  std::uint8_t calibrated = 0;  // last Calibrate mask
  std::uint8_t image[2] = {};   // last CalibrateImage bytes
  std::uint8_t regulator = 0;
  bool dio2_rf_switch = false;
  std::uint8_t cad_symbols = 0;  // symbols, not the code
  std::uint8_t cad_det_peak = 0;
  std::uint8_t cad_det_min = 0;
  std::uint8_t cad_exit = 0;
  std::uint32_t cad_timeout = 0;
  std::uint64_t transfers = 0;
  std::uint64_t command_errors = 0;
  std::uint8_t last_error_opcode = 0;
  std::uint64_t tx_done = 0;
  std::uint64_t rx_done = 0;
  std::uint64_t crc_errors = 0;
  std::uint64_t header_errors = 0;
  std::uint64_t heard_overflow = 0;  // frames not followed: too many on the air at once
};

}  // namespace calvor
