// Each command's answer bytes and effect on a freshly powered chip.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calvor/sim.hpp"
#include "radio.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using calvor::ChipView;
using calvor::Mode;

// Status bytes: chip mode in bits 6..4, command status in bits 3..1.
constexpr std::uint8_t kRc = 0x20;         // STDBY_RC, nothing to report
// Mode 2 in bits 6..4 gives 0x20, and command status 2 in bits 3..1 adds 0x04.
constexpr std::uint8_t kRcData = 0x24;     // STDBY_RC, data available
// Status 4 shifted left by one is 0x08. The cases below expect it for an unknown opcode, a wrong
// length and an argument out of range.
constexpr std::uint8_t kRcError = 0x28;    // STDBY_RC, processing error
// Status 5 shifted left by one is 0x0A. It marks a well-formed command the chip can't carry out in
// its present state, and it counts as an error just as 0x28 does.
constexpr std::uint8_t kRcRefused = 0x2A;  // STDBY_RC, failure to execute
// Mode 3 in bits 6..4, with status 0.
constexpr std::uint8_t kXosc = 0x30;

// One transaction and the bytes it must clock out. SPI shifts a byte in for each byte out, so the
// answer is as long as the command.
struct AnswerCase {
  std::string name;
  std::vector<Bytes> before;
  Bytes command;
  Bytes answer;
  // The total since power-on, so errors made by the commands in before count too:
  // GetStatusAfterError expects 1, which comes from its 0x55 and not from the GetStatus.
  std::uint64_t errors;
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

// Each case powers up its own chip on its own ether, so no mode, register or error count carries
// over from one case to the next.
TEST_P(Answers, BytesClockedOut) {
  const auto& c = GetParam();
  calvor::VirtualEther ether;
  auto* chip = ether.add(1);
  // These answers are thrown away; the commands only bring the chip to the state the case needs.
  for (const auto& b : c.before) chip->command(b);
  EXPECT_EQ(chip->command(c.command), c.answer);
  EXPECT_EQ(chip->view().command_errors, c.errors);
}

// A read answers with status bytes until the data begins. For the sync word these are the opcode,
// two address bytes and a NOP, so four times 0x24 and then the two register bytes. A refused
// command answers its verdict in each byte, the opcode's included, so a length or argument error
// found at the end of a transaction still shows in its first byte. The register read at 0x0FFF
// fails because its second byte would lie at 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Chip, Answers,
    ::testing::Values(
        AnswerCase{"GetStatusAtPowerOn", {}, {0xC0, 0x00}, {kRc, kRc}, 0},
        AnswerCase{"GetStatusInXosc", {{0x80, 0x01}}, {0xC0, 0x00}, {kXosc, kXosc}, 0},
        AnswerCase{"SyncWordAtPowerOn",
                   {},
                   {0x1D, 0x07, 0x40, 0x00, 0x00, 0x00},
                   {kRcData, kRcData, kRcData, kRcData, 0x14, 0x24},
                   0},
        AnswerCase{"RegisterWrittenReadsBack",
                   {{0x0D, 0x07, 0x40, 0x34, 0x44}},
                   {0x1D, 0x07, 0x40, 0x00, 0x00, 0x00},
                   {kRcData, kRcData, kRcData, kRcData, 0x34, 0x44},
                   0},
        AnswerCase{"IrqStatusAtPowerOn", {}, {0x12, 0x00, 0x00, 0x00}, {kRcData, kRcData, 0x00, 0x00}, 0},
        AnswerCase{"PacketTypeAfterSet", {{0x8A, 0x01}}, {0x11, 0x00, 0x00}, {kRcData, kRcData, 0x01}, 0},
        AnswerCase{"BufferWrapsAt256",
                   {{0x0E, 0xFE, 0x01, 0x02, 0x03}},
                   {0x1E, 0xFE, 0x00, 0x00, 0x00, 0x00},
                   {kRcData, kRcData, kRcData, 0x01, 0x02, 0x03},
                   0},
        // The driver reads three bytes; the error word is the first two.
        AnswerCase{
            "DeviceErrorsNone", {}, {0x17, 0x00, 0x00, 0x00, 0x00}, {kRcData, kRcData, 0x00, 0x00, 0x00}, 0},
        AnswerCase{"RxBufferStatusEmpty", {}, {0x13, 0x00, 0x00, 0x00}, {kRcData, kRcData, 0x00, 0x00}, 0},
        // Noise floor of 125 kHz: -117 dBm, in half-dB steps below 0.
        AnswerCase{"RssiInstIsNoiseFloor", {{0x8A, 0x01}}, {0x15, 0x00, 0x00}, {kRcData, kRcData, 234}, 0},
        AnswerCase{"UnknownOpcode", {}, {0x55, 0x01, 0x02}, {kRcError, kRcError, kRcError}, 1},
        AnswerCase{"SetStandbyWithoutArgument", {}, {0x80}, {kRcError}, 1},
        AnswerCase{"SetStandbyBadMode", {}, {0x80, 0x02}, {kRcError, kRcError}, 1},
        AnswerCase{
            "SetRfFrequencyShort", {}, {0x86, 0x36, 0x57, 0x99}, {kRcError, kRcError, kRcError, kRcError}, 1},
        AnswerCase{"SetDioIrqParamsLong", {}, {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes(10, kRcError), 1},
        AnswerCase{"GetIrqStatusWithoutNop", {}, {0x12}, {kRcError}, 1},
        AnswerCase{"ReadRegisterPastTheEnd", {}, {0x1D, 0x0F, 0xFF, 0x00, 0x00, 0x00}, Bytes(6, kRcError), 1},
        AnswerCase{"ModulationSf4", {{0x8A, 0x01}}, {0x8B, 0x04, 0x04, 0x01, 0x00}, Bytes(5, kRcError), 1},
        AnswerCase{"ModulationUnknownBandwidth",
                   {{0x8A, 0x01}},
                   {0x8B, 0x07, 0x07, 0x01, 0x00},
                   Bytes(5, kRcError),
                   1},
        AnswerCase{"TxPowerAbove22", {}, {0x8E, 23, 0x04}, {kRcError, kRcError, kRcError}, 1},
        // Power-on packet type is GFSK, which this model does not fly.
        AnswerCase{"SetTxBeforeLora", {}, {0x83, 0x00, 0x00, 0x00}, Bytes(4, kRcRefused), 1},
        // GetStatus reports the previous command's verdict without replacing it.
        AnswerCase{"GetStatusAfterError", {{0x55}}, {0xC0, 0x00}, {kRcError, kRcError}, 1},
        AnswerCase{"VerdictClearsOnGoodCommand", {{0x55}, {0x80, 0x00}}, {0xC0, 0x00}, {kRc, kRc}, 1}),
    [](const auto& info) { return info.param.name; });

// Commands for a chip already set to LoRa, and a check run once on the view after the last of
// them.
struct EffectCase {
  std::string name;
  std::vector<Bytes> commands;
  std::function<void(const ChipView&)> check;
};

class Effects : public ::testing::TestWithParam<EffectCase> {};

// Commands that answer with nothing but status are judged here by the state they leave, read
// through the view and not over SPI.
TEST_P(Effects, ViewShowsIt) {
  const auto& c = GetParam();
  calvor::VirtualEther ether;
  auto* chip = ether.add(1);
  // Packet type 1 is LoRa. It must come first, because the packet type decides what the parameter
  // bytes of 0x8B and 0x8C mean.
  chip->command({0x8A, 0x01});
  for (const auto& b : c.commands) chip->command(b);
  ChipView v = chip->view();
  // Tells a command that was refused from one that was accepted but stored wrongly; both would
  // leave a field with an unexpected value.
  EXPECT_EQ(v.command_errors, 0u);
  c.check(v);
}

// The frequency word counts steps of 32 MHz / 2^25, about 0.95 Hz. 0x36579999 is 911,710,617 steps
// or 869,474,999.4 Hz, so the expected 869,475,000 needs rounding; cutting off the fraction would
// give 1 Hz less. 0x39300000 comes to 915 MHz exactly.
INSTANTIATE_TEST_SUITE_P(
    Chip, Effects,
    ::testing::Values(EffectCase{"Frequency",
                                 {{0x86, 0x36, 0x57, 0x99, 0x99}},
                                 [](const ChipView& v) { EXPECT_EQ(v.freq_hz, 869'475'000u); }},
                      EffectCase{"Frequency915",
                                 {{0x86, 0x39, 0x30, 0x00, 0x00}},
                                 [](const ChipView& v) { EXPECT_EQ(v.freq_hz, 915'000'000u); }},
                      EffectCase{"Modulation",
                                 {{0x8B, 0x0C, 0x04, 0x04, 0x01}},
                                 [](const ChipView& v) {
                                   EXPECT_EQ(v.sf, 12);
                                   // Bandwidth travels as a code and the view gives hertz: code
                                   // 0x04 is 125 kHz.
                                   EXPECT_EQ(v.bw_hz, 125'000u);
                                   // The view holds the denominator of the coding rate: code 4
                                   // means 4/8, so 4 + 4 = 8.
                                   EXPECT_EQ(v.cr, 8);
                                   EXPECT_TRUE(v.ldro);
                                 }},
                      EffectCase{"PacketParams",
                                 {{0x8C, 0x00, 0x18, 0x01, 0x20, 0x00, 0x01}},
                                 [](const ChipView& v) {
                                   // Two bytes, high byte first: 0x0018 is 24 symbols.
                                   EXPECT_EQ(v.preamble, 24);
                                   EXPECT_TRUE(v.implicit_header);
                                   EXPECT_EQ(v.payload_len, 0x20);
                                   EXPECT_FALSE(v.crc_on);
                                   EXPECT_TRUE(v.invert_iq);
                                 }},
                      EffectCase{"TxParamsNegativePower",
                                 {{0x8E, 0xF7, 0x04}},
                                 [](const ChipView& v) {
                                   // The power byte is signed: 0xF7 is 247, and 247 - 256 = -9
                                   // dBm.
                                   EXPECT_EQ(v.power_dbm, -9);
                                   EXPECT_EQ(v.ramp, 4);
                                 }},
                      EffectCase{"DioIrqParams",
                                 {{0x08, 0x02, 0x41, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
                                 [](const ChipView& v) {
                                   EXPECT_EQ(v.irq_mask, 0x0241);
                                   // Bit 1 is set here but not in the IRQ mask 0x0241, so the view
                                   // must show both masks as they were sent and not what they have
                                   // in common. The last four bytes are the masks of DIO2 and
                                   // DIO3.
                                   EXPECT_EQ(v.dio1_mask, 0x0002);
                                 }},
                      EffectCase{"Calibration",
                                 {{0x89, 0x7F}, {0x98, 0xE1, 0xE9}},
                                 [](const ChipView& v) {
                                   EXPECT_EQ(v.calibrated, 0x7F);
                                   EXPECT_EQ(v.image[0], 0xE1);
                                   EXPECT_EQ(v.image[1], 0xE9);
                                 }},
                      EffectCase{"PowerPath",
                                 {{0x96, 0x01}, {0x9D, 0x01}, {0x95, 0x04, 0x07, 0x00, 0x01}},
                                 [](const ChipView& v) {
                                   EXPECT_EQ(v.regulator, 1);
                                   EXPECT_TRUE(v.dio2_rf_switch);
                                   EXPECT_EQ(v.pa_config[0], 0x04);
                                   EXPECT_EQ(v.pa_config[1], 0x07);
                                   // The fourth byte after the opcode; indexes follow the order in
                                   // which the bytes are sent.
                                   EXPECT_EQ(v.pa_config[3], 0x01);
                                 }},
                      EffectCase{"BufferBase",
                                 {{0x8F, 0x80, 0x10}},
                                 [](const ChipView& v) {
                                   EXPECT_EQ(v.tx_base, 0x80);
                                   EXPECT_EQ(v.rx_base, 0x10);
                                 }},
                      EffectCase{"CadParams",
                                 {{0x88, 0x01, 20, 10, 0x00, 0x00, 0x00, 0x00}},
                                 [](const ChipView& v) {
                                   // The byte is an exponent: code 1 stands for 2^1 = 2 symbols.
                                   EXPECT_EQ(v.cad_symbols, 2);
                                   EXPECT_EQ(v.cad_det_peak, 20);
                                   EXPECT_EQ(v.cad_exit, 0);
                                 }},
                      EffectCase{"StandbyXosc",
                                 {{0x80, 0x01}},
                                 [](const ChipView& v) { EXPECT_EQ(v.mode, Mode::StandbyXosc); }},
                      EffectCase{"ClearIrqOfNothing",
                                 {{0x02, 0x03, 0xFF}},
                                 [](const ChipView& v) { EXPECT_EQ(v.irq, 0); }}),
    [](const auto& info) { return info.param.name; });

// Single commands pass above; this shows that the whole chain is accepted in order and that later
// commands leave earlier settings alone.
TEST(Chip, DriverBringUpIsAccepted) {
  // The bring-up sequence the SX1262 driver sends, byte for byte.
  calvor::VirtualEther ether;
  auto* chip = ether.add(1);
  const std::vector<Bytes> sequence = {
      {0x80, 0x00},
      {0x89, 0x7F},
      {0x07, 0x00, 0x00},
      {0x96, 0x01},
      {0x9D, 0x01},
      {0x95, 0x04, 0x07, 0x00, 0x01},
      {0x8F, 0x00, 0x00},
      {0x8A, 0x01},
      {0x0D, 0x07, 0x40, 0x14, 0x24},
      {0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00},
      {0x98, 0xD7, 0xDB},
      {0x8B, 0x07, 0x04, 0x01, 0x00},
      {0x8C, 0x00, 0x18, 0x00, 0xFF, 0x01, 0x00},
      {0x86, 0x36, 0x57, 0x99, 0x99},
      {0x8E, 0x0E, 0x04},
      {0x88, 0x01, 20, 10, 0x00, 0x00, 0x00, 0x00},
  };
  for (const auto& b : sequence) chip->command(b);
  ChipView v = chip->view();
  EXPECT_EQ(v.command_errors, 0u);
  // Sixteen commands make sixteen transfers: each command is one transaction, and taking a view
  // adds none.
  EXPECT_EQ(v.transfers, sequence.size());
  EXPECT_EQ(v.mode, Mode::StandbyRc);
  EXPECT_EQ(v.packet_type, 1);
  EXPECT_EQ(v.sync_word, 0x1424);
  EXPECT_EQ(v.irq_mask, 0x03FF);
  EXPECT_EQ(v.freq_hz, 869'475'000u);
  EXPECT_EQ(v.sf, 7);
  EXPECT_EQ(v.preamble, 24);
  // 0x0E is 14 dBm.
  EXPECT_EQ(v.power_dbm, 14);
}

// The opcode is that of the latest error, while the count adds up over both.
TEST(Chip, ErrorsNameTheOpcode) {
  calvor::VirtualEther ether;
  auto* chip = ether.add(1);
  // A known opcode with too few bytes; 0xEE below is an unknown one. Both must be recorded.
  chip->command({0x8C, 0x00});
  EXPECT_EQ(chip->view().last_error_opcode, 0x8C);
  chip->command({0xEE});
  EXPECT_EQ(chip->view().last_error_opcode, 0xEE);
  EXPECT_EQ(chip->view().command_errors, 2u);
}

TEST(Chip, ResetRestoresPowerOn) {
  calvor::VirtualEther ether;
  auto* chip = ether.add(1);
  std::vector<int> edges;
  // Notes levels only, whichever pin they belong to, so the list holds the order of rises and
  // falls.
  chip->on_pin([&](int, int level) { edges.push_back(level); });
  calvor::testing::setup(*chip);
  // Differs from the power-on 0x1424, so that the check after the reset can see it go back.
  calvor::testing::sync_word(*chip, 0x3444);
  // The timeout counts steps of 15.625 us: 0x40 is 64 steps, 1,000 us.
  calvor::testing::listen(*chip, 0x000040);  // 1 ms, then Timeout
  ether.advance_us(2'000);
  // The interrupt must be pending before the reset, or the cleared flag and the falling edge below
  // would prove nothing.
  ASSERT_EQ(calvor::testing::irq(*chip), calvor::irq::Timeout);
  chip->reset();
  ChipView v = chip->view();
  EXPECT_EQ(v.mode, Mode::StandbyRc);
  EXPECT_EQ(v.sync_word, 0x1424);
  EXPECT_EQ(v.packet_type, 0);
  EXPECT_EQ(v.irq, 0);
  EXPECT_EQ(v.irq_mask, 0);
  // The rise comes from the timeout. Nothing clears the interrupt before the reset, so the fall is
  // the reset's own doing.
  EXPECT_EQ(edges, (std::vector<int>{1, 0}));
}

// Taking a view leaves a sleeping chip asleep; the next SPI transaction is what wakes it, into
// STDBY_RC.
TEST(Chip, SleepKeepsSettingsAndWakesOnSelect) {
  calvor::VirtualEther ether;
  auto* chip = ether.add(1);
  calvor::testing::setup(*chip);
  // Bit 2 of the argument asks for a warm start, which keeps the configuration through sleep. The
  // frequency check at the end relies on it.
  chip->command({0x84, 0x04});
  EXPECT_EQ(chip->view().mode, Mode::Sleep);
  auto a = chip->command({0xC0, 0x00});
  EXPECT_EQ(a[1], kRc);
  EXPECT_EQ(chip->view().freq_hz, 869'475'000u);
}

}  // namespace
