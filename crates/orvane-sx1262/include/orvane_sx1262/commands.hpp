#pragma once

// SX1262 opcodes, registers, interrupt bits and argument values, as the
// datasheet names them, in one place so each command can be checked against
// the datasheet byte by byte.

#include <array>
#include <cstdint>

namespace orvane_sx1262 {

namespace op {
// Operational modes
inline constexpr std::uint8_t kSetSleep = 0x84;
inline constexpr std::uint8_t kSetStandby = 0x80;
inline constexpr std::uint8_t kSetFs = 0xC1;
inline constexpr std::uint8_t kSetTx = 0x83;
inline constexpr std::uint8_t kSetRx = 0x82;
inline constexpr std::uint8_t kSetRxDutyCycle = 0x94;
inline constexpr std::uint8_t kSetCad = 0xC5;
inline constexpr std::uint8_t kSetRegulatorMode = 0x96;
inline constexpr std::uint8_t kCalibrate = 0x89;
inline constexpr std::uint8_t kCalibrateImage = 0x98;
inline constexpr std::uint8_t kSetPaConfig = 0x95;
// Registers and buffer
inline constexpr std::uint8_t kWriteRegister = 0x0D;
inline constexpr std::uint8_t kReadRegister = 0x1D;
inline constexpr std::uint8_t kWriteBuffer = 0x0E;
inline constexpr std::uint8_t kReadBuffer = 0x1E;
// DIO and IRQ control
inline constexpr std::uint8_t kSetDioIrqParams = 0x08;
inline constexpr std::uint8_t kGetIrqStatus = 0x12;
inline constexpr std::uint8_t kClearIrqStatus = 0x02;
inline constexpr std::uint8_t kSetDio2AsRfSwitchCtrl = 0x9D;
inline constexpr std::uint8_t kSetDio3AsTcxoCtrl = 0x97;
// RF, modulation and packet
inline constexpr std::uint8_t kSetRfFrequency = 0x86;
inline constexpr std::uint8_t kSetPacketType = 0x8A;
inline constexpr std::uint8_t kSetTxParams = 0x8E;
inline constexpr std::uint8_t kSetModulationParams = 0x8B;
inline constexpr std::uint8_t kSetPacketParams = 0x8C;
inline constexpr std::uint8_t kSetCadParams = 0x88;
inline constexpr std::uint8_t kSetBufferBaseAddress = 0x8F;
// Status
inline constexpr std::uint8_t kGetStatus = 0xC0;
inline constexpr std::uint8_t kGetRssiInst = 0x15;
inline constexpr std::uint8_t kGetRxBufferStatus = 0x13;
inline constexpr std::uint8_t kGetPacketStatus = 0x14;
inline constexpr std::uint8_t kGetDeviceErrors = 0x17;
inline constexpr std::uint8_t kClearDeviceErrors = 0x07;
}  // namespace op

namespace reg {
inline constexpr std::uint16_t kLoRaSyncWord = 0x0740;  // two bytes, MSB first
}  // namespace reg

// Interrupt flags of GetIrqStatus / ClearIrqStatus / SetDioIrqParams.
namespace irq {
inline constexpr std::uint16_t kTxDone = 0x0001;
inline constexpr std::uint16_t kRxDone = 0x0002;
inline constexpr std::uint16_t kPreambleDetected = 0x0004;
inline constexpr std::uint16_t kSyncWordValid = 0x0008;
inline constexpr std::uint16_t kHeaderValid = 0x0010;
inline constexpr std::uint16_t kHeaderErr = 0x0020;
inline constexpr std::uint16_t kCrcErr = 0x0040;
inline constexpr std::uint16_t kCadDone = 0x0080;
inline constexpr std::uint16_t kCadDetected = 0x0100;
inline constexpr std::uint16_t kTimeout = 0x0200;
inline constexpr std::uint16_t kAll = 0x03FF;
}  // namespace irq

// GetStatus: the chip mode is in bits 6..4.
inline constexpr std::uint8_t kChipModeRx = 5;
constexpr std::uint8_t chip_mode(std::uint8_t status) { return static_cast<std::uint8_t>((status >> 4) & 7); }

// OpError bits of GetDeviceErrors.
namespace dev_err {
inline constexpr std::uint16_t kPllLock = 0x0040;
}  // namespace dev_err

// Argument values.
inline constexpr std::uint8_t kStdbyRc = 0x00;
inline constexpr std::uint8_t kStdbyXosc = 0x01;
inline constexpr std::uint8_t kCalibrateAllBlocks = 0x7F;
inline constexpr std::uint8_t kRegulatorDcDc = 0x01;
inline constexpr std::uint8_t kPacketTypeLoRa = 0x01;
inline constexpr std::uint8_t kHeaderExplicit = 0x00;
inline constexpr std::uint8_t kCrcOn = 0x01;
inline constexpr std::uint8_t kIqStandard = 0x00;
inline constexpr std::uint8_t kRamp200Us = 0x04;
inline constexpr std::uint8_t kCadOn2Symb = 0x01;
inline constexpr std::uint8_t kCadOnly = 0x00;
inline constexpr std::uint8_t kNop = 0x00;
// SetPaConfig for the SX1262 at up to +22 dBm: paDutyCycle, hpMax, deviceSel, paLut.
inline constexpr std::array<std::uint8_t, 4> kPaConfig22Dbm = {0x04, 0x07, 0x00, 0x01};
// The private-network LoRa sync word this system calls on.
inline constexpr std::array<std::uint8_t, 2> kSyncWord = {0x14, 0x24};
// SetRx: no timeout, stay in receive.
inline constexpr std::uint32_t kRxContinuous = 0xFFFFFF;
// SetTx/SetRx timeouts are 24-bit counts of 15.625 µs.
inline constexpr std::uint32_t kTimeoutMax = 0xFFFFFF;
inline constexpr std::int8_t kTxPowerMin = -9;
inline constexpr std::int8_t kTxPowerMax = 22;
// SetModulationParams bandwidth code when the bandwidth is no LoRa bandwidth.
inline constexpr std::uint8_t kLoRaBw125 = 0x04;

// Image calibration: frequency bands (inclusive, Hz) and their CalibrateImage bytes.
struct ImageCalBand {
  std::uint32_t low_hz;
  std::uint32_t high_hz;
  std::array<std::uint8_t, 2> freq;
};
inline constexpr std::array<ImageCalBand, 5> kImageCalBands = {{
    {430'000'000, 440'000'000, {0x6B, 0x6F}},
    {470'000'000, 510'000'000, {0x75, 0x81}},
    {779'000'000, 787'000'000, {0xC1, 0xC5}},
    {863'000'000, 870'000'000, {0xD7, 0xDB}},
    {902'000'000, 928'000'000, {0xE1, 0xE9}},
}};
inline constexpr std::array<std::uint8_t, 2> kImageCalDefault = {0xD7, 0xDB};

}  // namespace orvane_sx1262
