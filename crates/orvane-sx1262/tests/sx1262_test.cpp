/*
 * Checks the exact bytes the driver puts on the bus, and the state it keeps afterwards, against
 * the recording chip in fake_hal.hpp. A test scripts the chip's interrupt words or device errors,
 * calls the driver and compares the recorded frames, whose first byte is the opcode. The fixture's
 * radio goes through bring-up before the test body starts, and the record is then cleared, so a
 * test sees only what it caused. Clearing the record does not touch scripted answers or the BUSY
 * and bus-failure switches: a test that sets one and goes on has to undo it itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_hal.hpp"
#include "orvane_log/log.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_sx1262/sx1262.hpp"

using namespace orvane_sx1262;
using fake::Bytes;
using fake::cmd;
using fake::Event;
using orvane_tarvik_proto::LoRaConfig;

namespace {

// Keeps log lines as level name, space, message, so tests can compare them whole.
class CaptureLog final : public orvane_log::Logger {
 public:
  void log(orvane_log::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(orvane_log::level_name(level)) + " " + std::string(message));
  }
  // Returns a copy made under the lock, so the caller holds nothing that a later log call could
  // change.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The HAL parts keep references to chip, so it must outlive the radio. The bring-up's frames are
// left in chip.events for the caller to check or clear.
Sx1262Radio make_radio(fake::Chip& chip) {
  auto r = Sx1262Radio::with_clock(std::make_unique<fake::Spi>(chip), std::make_unique<fake::Nss>(chip),
                                   std::make_unique<fake::Reset>(chip), std::make_unique<fake::Busy>(chip),
                                   std::make_unique<fake::Dio1>(), std::make_unique<fake::Delay>(chip));
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

LoRaConfig settings(std::uint32_t freq, std::uint32_t bw, std::uint8_t sf, std::uint8_t cr = 5,
                    std::int8_t power = 14) {
  LoRaConfig c;
  c.frequency = freq;
  c.bandwidth = bw;
  c.spreading_factor = sf;
  c.coding_rate = cr;
  c.tx_power = power;
  return c;
}

// The tail of every configure at the defaults: SF7, 125 kHz, CR 4/5, LDRO
// off; preamble 24, 255 bytes; 869.475 MHz; 14 dBm.
const std::vector<Bytes> kDefaultModulation = {
    {0x8B, 0x07, 0x04, 0x01, 0x00},
    {0x8C, 0x00, 0x18, 0x00, 0xFF, 0x01, 0x00},
    {0x86, 0x36, 0x57, 0x99, 0x99},
    {0x8E, 0x0E, 0x04},
};

// Takes the first list by value, so a braced list can be passed and extended in place.
std::vector<Bytes> concat(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Sx1262Test : public ::testing::Test {
 protected:
  // Runs after the members are built, so the bring-up has already happened: this drops its frames,
  // and the log captures only what the test itself triggers.
  void SetUp() override {
    orvane_log::set_logger(&log_);
    orvane_log::set_max_level(orvane_log::Level::Info);
    chip_.clear();
  }
  // The logger is global and log_ goes away with the fixture, so it must be detached here or later
  // log calls would reach a dead object.
  void TearDown() override { orvane_log::set_logger(nullptr); }

  // Receiving, with a valid header latched: a packet is arriving.
  void receive_a_header() {
    ASSERT_TRUE(radio_.start_rx());
    // One word for the one status read in rx_lock. The queue is empty again afterwards, and
    // further reads get irq_default, which is 0.
    chip_.irq = {irq::kHeaderValid};
    ASSERT_EQ(radio_.rx_lock(), Sx1262Radio::kRxHeader);
    ASSERT_TRUE(radio_.arriving());
  }

  CaptureLog log_;
  fake::Chip chip_;
  // Must stay below chip_: it is built from it and has to be destroyed before it.
  Sx1262Radio radio_ = make_radio(chip_);
};

}  // namespace

// Compares the whole sequence, reset pulse and waits included. The fake records only delays of 1
// ms or more, so the short BUSY polls do not appear.
TEST(Sx1262BringUp, ResetsCalibratesAndAppliesTheDefaults) {
  fake::Chip chip;
  Sx1262Radio radio = make_radio(chip);
  // The frequency word counts steps of 32 MHz / 2^25: 869,475,000 Hz is 911,710,617.6 steps, cut
  // to 911,710,617 = 0x36579999. In the 0x8C frame, 0x0018 is the 24-symbol preamble and 0xFF the
  // longest payload. The 0x08 frame enables the same ten flags, 0x03FF, in the chip and on DIO1,
  // and none on the other two lines.
  const std::vector<Event> expected = {
      fake::reset_low(),
      fake::delay_ms(1),
      fake::reset_high(),
      fake::delay_ms(6),
      cmd({0x80, 0x00}),
      cmd({0x89, 0x7F}),
      fake::delay_ms(10),
      cmd({0x07, 0x00, 0x00}),
      cmd({0x96, 0x01}),
      cmd({0x9D, 0x01}),
      cmd({0x95, 0x04, 0x07, 0x00, 0x01}),
      cmd({0x8F, 0x00, 0x00}),
      cmd({0x8A, 0x01}),
      cmd({0x0D, 0x07, 0x40, 0x14, 0x24}),
      cmd({0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00}),
      cmd({0x98, 0xD7, 0xDB}),
      cmd({0x8B, 0x07, 0x04, 0x01, 0x00}),
      cmd({0x8C, 0x00, 0x18, 0x00, 0xFF, 0x01, 0x00}),
      cmd({0x86, 0x36, 0x57, 0x99, 0x99}),
      cmd({0x8E, 0x0E, 0x04}),
  };
  EXPECT_EQ(chip.events, expected);

  // The driver's own copy of the settings must match what it sent. An empty tx_sf means that
  // frames go out at the settings' SF.
  const LoRaConfig& s = radio.settings();
  EXPECT_EQ(s.frequency, 869'475'000u);
  EXPECT_EQ(s.bandwidth, 125'000u);
  EXPECT_EQ(s.spreading_factor, 7);
  EXPECT_EQ(s.coding_rate, 5);
  EXPECT_EQ(s.tx_power, 14);
  EXPECT_EQ(s.duty_permille, 0);
  EXPECT_FALSE(radio.tx_sf().has_value());
  EXPECT_FALSE(radio.preamble_override().has_value());
  EXPECT_FALSE(radio.receiving());
  EXPECT_EQ(radio.rx_errors(), 0u);
}

TEST(Sx1262BringUp, BusFailureIsReported) {
  fake::Chip chip;
  // Makes each bus write and read of the fake return false; bring-up has to hand this back as an
  // error and not as a radio.
  chip.fail_spi = true;
  auto r = Sx1262Radio::with_clock(std::make_unique<fake::Spi>(chip), std::make_unique<fake::Nss>(chip),
                                   std::make_unique<fake::Reset>(chip), std::make_unique<fake::Busy>(chip),
                                   std::make_unique<fake::Dio1>(), std::make_unique<fake::Delay>(chip));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), orvane_hal::HalError::Bus);

  auto missing =
      Sx1262Radio::with_clock(std::make_unique<fake::Spi>(chip), nullptr, std::make_unique<fake::Reset>(chip),
                              std::make_unique<fake::Busy>(chip), std::make_unique<fake::Dio1>(),
                              std::make_unique<fake::Delay>(chip));
  EXPECT_FALSE(missing.ok());
}

// Bring-up calibrated the image for 869.475 MHz. 868.1 MHz falls in the same band, so no 0x98
// frame is due and standby can be the crystal one, 0x80 0x01.
TEST_F(Sx1262Test, ConfigureInTheSameCalibrationBandSkipsImageCalibration) {
  // Whatever the chip was doing, configure leaves it in standby.
  struct Case {
    const char* name;
    std::function<void()> reach;
  };
  const Case cases[] = {
      {"receiving", [&] { ASSERT_TRUE(radio_.start_rx()); }},
      {"a packet arriving",
       [&] {
         ASSERT_TRUE(radio_.start_rx());
         chip_.irq = {irq::kHeaderValid};
         ASSERT_EQ(radio_.rx_lock(), Sx1262Radio::kRxHeader);
       }},
      {"a detection running",
       [&] {
         radio_.start_cad();
         ASSERT_TRUE(radio_.cad_running());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each case so that the check below shows configure dropping it.
    radio_.set_tx_sf(9);
    c.reach();
    // Drops the frames used to reach the state, so that only configure's own are compared.
    chip_.clear();
    ASSERT_TRUE(radio_.configure(settings(868'100'000, 125'000, 7)));
    EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{
                                    {0x80, 0x01},
                                    {0x8B, 0x07, 0x04, 0x01, 0x00},
                                    {0x8C, 0x00, 0x18, 0x00, 0xFF, 0x01, 0x00},
                                    {0x86, 0x36, 0x41, 0x99, 0x99},
                                    {0x8E, 0x0E, 0x04},
                                }));
    EXPECT_FALSE(radio_.tx_sf().has_value());
    EXPECT_FALSE(radio_.receiving());
    EXPECT_FALSE(radio_.cad_running());
    EXPECT_FALSE(radio_.arriving());
    EXPECT_EQ(radio_.settings().frequency, 868'100'000u);
  }
}

// A change of band calls for image calibration. It is started from RC standby, 0x80 0x00, and
// comes before the new frequency is set.
TEST_F(Sx1262Test, ConfigureAcrossBandsCalibratesTheImageFromRc) {
  ASSERT_TRUE(radio_.configure(settings(868'000'000, 125'000, 7)));
  chip_.clear();
  ASSERT_TRUE(radio_.configure(settings(915'000'000, 125'000, 7)));
  EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{
                                  {0x80, 0x00},
                                  {0x98, 0xE1, 0xE9},
                                  {0x8B, 0x07, 0x04, 0x01, 0x00},
                                  {0x8C, 0x00, 0x18, 0x00, 0xFF, 0x01, 0x00},
                                  {0x86, 0x39, 0x30, 0x00, 0x00},
                                  {0x8E, 0x0E, 0x04},
                              }));
  // The new band is remembered.
  chip_.clear();
  // 916 MHz lies in the same 902 to 928 MHz band as 915 MHz, so this configure opens with crystal
  // standby again.
  ASSERT_TRUE(radio_.configure(settings(916'000'000, 125'000, 7)));
  EXPECT_EQ(chip_.commands().front(), (Bytes{0x80, 0x01}));
}

TEST(Sx1262Args, ImageCalibrationBands) {
  struct Case {
    std::uint32_t hz;
    std::array<std::uint8_t, 2> bytes;
  };
  // Both ends of a band belong to it: 430,000,000 Hz gets that band's pair, while 1 Hz less gets
  // 0xD7 0xDB. That pair belongs to the 863 to 870 MHz band and also serves frequencies outside
  // the listed bands.
  const Case cases[] = {
      {429'999'999, {0xD7, 0xDB}}, {430'000'000, {0x6B, 0x6F}},   {440'000'000, {0x6B, 0x6F}},
      {440'000'001, {0xD7, 0xDB}}, {470'000'000, {0x75, 0x81}},   {510'000'000, {0x75, 0x81}},
      {779'000'000, {0xC1, 0xC5}}, {787'000'000, {0xC1, 0xC5}},   {863'000'000, {0xD7, 0xDB}},
      {870'000'000, {0xD7, 0xDB}}, {902'000'000, {0xE1, 0xE9}},   {928'000'000, {0xE1, 0xE9}},
      {928'000'001, {0xD7, 0xDB}}, {2'400'000'000, {0xD7, 0xDB}},
  };
  for (const auto& c : cases) EXPECT_EQ(image_calibration_for(c.hz), c.bytes) << c.hz;
}

TEST_F(Sx1262Test, TransmitPowerIsClampedToTheChipsRange) {
  struct Case {
    std::int8_t dbm;
    std::uint8_t sent;
  };
  // The range is -9 to 22 dBm. Negative values go out in two's complement, so -9 is 0xF7, and -20
  // is raised to the same byte.
  const Case cases[] = {{30, 0x16}, {23, 0x16}, {22, 0x16}, {14, 0x0E}, {0, 0x00}, {-9, 0xF7}, {-20, 0xF7}};
  for (const auto& c : cases) {
    chip_.clear();
    ASSERT_TRUE(radio_.configure(settings(869'475'000, 125'000, 7, 5, c.dbm)));
    // The power command is the last one configure sends.
    EXPECT_EQ(chip_.commands().back(), (Bytes{0x8E, c.sent, 0x04})) << int(c.dbm);
  }
}

TEST_F(Sx1262Test, ModulationParameters) {
  struct Case {
    std::uint32_t bw;
    std::uint8_t sf;
    std::uint8_t cr;
    Bytes modulation;  // SF, bandwidth code, CR code, LDRO
  };
  // The LDRO rows turn on the symbol time in whole milliseconds. SF11 at 125 kHz gives 2048 / 125
  // = 16 and leaves it off, as does SF10 at 62.5 kHz with 1024 / 62 = 16. SF7 at 7.81 kHz gives
  // 128 / 7 = 18 and turns it on.
  const Case cases[] = {
      // Low-data-rate optimisation by the coarse kHz rule.
      {125'000, 11, 5, {0x0B, 0x04, 0x01, 0x00}},
      {125'000, 12, 5, {0x0C, 0x04, 0x01, 0x01}},
      {62'500, 11, 5, {0x0B, 0x03, 0x01, 0x01}},
      {62'500, 10, 5, {0x0A, 0x03, 0x01, 0x00}},
      {250'000, 12, 5, {0x0C, 0x05, 0x01, 0x00}},
      // Bandwidth codes, and 125 kHz for what is no LoRa bandwidth.
      {7'810, 7, 5, {0x07, 0x00, 0x01, 0x01}},
      {500'000, 7, 5, {0x07, 0x06, 0x01, 0x00}},
      {125'625, 7, 5, {0x07, 0x04, 0x01, 0x00}},
      {300'000, 7, 5, {0x07, 0x04, 0x01, 0x00}},
      // Coding rate codes, held to 4/5..4/8.
      {125'000, 7, 8, {0x07, 0x04, 0x04, 0x00}},
      {125'000, 7, 4, {0x07, 0x04, 0x01, 0x00}},
      {125'000, 7, 9, {0x07, 0x04, 0x04, 0x00}},
  };
  for (const auto& c : cases) {
    chip_.clear();
    ASSERT_TRUE(radio_.configure(settings(869'475'000, c.bw, c.sf, c.cr)));
    Bytes expected = {0x8B};
    expected.insert(expected.end(), c.modulation.begin(), c.modulation.end());
    // Index 0 is the standby command. The frequency stays in the calibrated band, so no image
    // calibration comes between it and the modulation.
    EXPECT_EQ(chip_.commands().at(1), expected) << c.bw << " Hz SF" << int(c.sf) << " CR" << int(c.cr);
  }
}

// A symbol at SF7 and 500 kHz lasts 0.256 ms, so the 94 symbols of the first frame are the fewest
// that fill 24 ms (24 / 0.256 = 93.75). The override replaces that count whatever the settings,
// high byte first.
TEST_F(Sx1262Test, PacketParametersTakeThePreambleOverride) {
  ASSERT_TRUE(radio_.apply_packet_params_for(settings(869'475'000, 500'000, 7), 10));
  radio_.set_preamble_override(0x0123);
  ASSERT_TRUE(radio_.apply_packet_params_for(settings(869'475'000, 500'000, 7), 255));
  EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{
                                  {0x8C, 0x00, 0x5E, 0x00, 0x0A, 0x01, 0x00},  // 94 symbols by the rule
                                  {0x8C, 0x01, 0x23, 0x00, 0xFF, 0x01, 0x00},
                              }));
}

// After a command that makes the chip busy, the driver polls for BUSY to rise before going on, so
// that it does not take the moment before the rise for readiness. ClearIrqStatus is no such
// command and skips the polling.
TEST_F(Sx1262Test, WriteCmdWaitsForBusyToRiseOnlyAfterBusyCommands) {
  chip_.busy_pulse_on = false;  // BUSY never rises: the full 60 polls
  ASSERT_TRUE(radio_.write_cmd(op::kSetStandby, std::vector<std::uint8_t>{kStdbyRc}));
  // One reading before the frame is sent, then 60 polls spaced 10 µs apart, 600 µs in all.
  EXPECT_EQ(chip_.busy_reads, 1u + 60u);
  EXPECT_EQ(chip_.delay_ns_total, 60u * 10'000u);
  chip_.clear();
  ASSERT_TRUE(radio_.clear_irq_status(irq::kAll));
  EXPECT_EQ(chip_.busy_reads, 1u);
  EXPECT_EQ(chip_.delay_ns_total, 0u);
}

// The wait gives up after 10,000 polls of 10 µs, which is 100 ms. write_cmd sends its frame even
// then, so a stuck line slows the driver down but does not block it.
TEST_F(Sx1262Test, BusyThatNeverFallsDelaysButDoesNotStopACommand) {
  chip_.busy_stuck = true;
  EXPECT_FALSE(radio_.wait_busy_now());
  EXPECT_EQ(chip_.busy_reads, 10'000u);
  EXPECT_EQ(chip_.delay_ns_total, 10'000u * 10'000u);
  chip_.clear();
  ASSERT_TRUE(radio_.clear_irq_status(irq::kAll));
  EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{{0x02, 0x03, 0xFF}}));
}

TEST_F(Sx1262Test, TransmitSendsTheFrameAndWaitsForTxDone) {
  // Starts from a packet arriving, to show that transmit ends reception and drops the latched
  // header.
  receive_a_header();
  chip_.clear();
  // Two polls find nothing and the third finds TxDone, which gives the three status reads below.
  chip_.irq = {0x0000, 0x0000, irq::kTxDone};
  const Bytes frame = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(radio_.transmit(frame), Sx1262Radio::kTxSent);
  Bytes write = {0x0E, 0x00};
  write.insert(write.end(), frame.begin(), frame.end());
  // A millisecond is 64 timeout steps, so 64 * 58 + 128,000 = 131,712 = 0x020280. Flags are
  // cleared before SetTx, so that a stale one cannot end the wait, and again once the frame is
  // done.
  const std::vector<Event> expected = {
      cmd({0x80, 0x01}),
      cmd({0x8C, 0x00, 0x18, 0x00, 0x0A, 0x01, 0x00}),
      cmd(write),
      cmd({0x02, 0x03, 0xFF}),
      cmd({0x83, 0x02, 0x02, 0x80}),  // 64 × 58 ms + 2 s in 15.625 µs steps
      cmd({0x12, 0x00}, 2),
      cmd({0x12, 0x00}, 2),
      cmd({0x12, 0x00}, 2),
      cmd({0x02, 0x03, 0xFF}),
  };
  EXPECT_EQ(chip_.events, expected);
  EXPECT_FALSE(radio_.receiving());
  EXPECT_FALSE(radio_.arriving());
}

// The blocks share one radio and run in order, so each has to leave the fake ready for the next.
TEST_F(Sx1262Test, TransmitOutcomes) {
  const Bytes frame(10, 0xAB);
  {
    SCOPED_TRACE("chip timeout");
    chip_.irq = {irq::kTimeout};
    EXPECT_EQ(radio_.transmit(frame), Sx1262Radio::kTxTimedOut);
    auto c = chip_.commands();
    ASSERT_GE(c.size(), 2u);
    // After a timeout the flags are cleared and the chip is put in RC standby, in that order.
    EXPECT_EQ(c[c.size() - 2], (Bytes{0x02, 0x03, 0xFF}));
    EXPECT_EQ(c.back(), (Bytes{0x80, 0x00}));
  }
  {
    SCOPED_TRACE("BUSY stuck after SetTx");
    chip_.clear();
    // BUSY sticks as the SetTx frame ends. transmit then gives up without reading the interrupt
    // flags, but still sends standby.
    chip_.busy_stuck_after = op::kSetTx;
    EXPECT_EQ(radio_.transmit(frame), Sx1262Radio::kTxChipBusy);
    auto c = chip_.commands();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[c.size() - 2][0], op::kSetTx);
    EXPECT_EQ(c.back(), (Bytes{0x80, 0x00}));
    EXPECT_EQ(chip_.irq_reads, 0u);
    // Both have to be reset: the first would make BUSY stick again at the next SetTx, and the
    // second keeps it stuck now.
    chip_.busy_stuck_after = -1;
    chip_.busy_stuck = false;
  }
  {
    SCOPED_TRACE("neither done nor timed out");
    chip_.clear();
    EXPECT_EQ(radio_.transmit(frame), Sx1262Radio::kTxTimedOut);
    // The polling bound grows with the frame: 100 reads for each of its 58 ms, plus 300,000, makes
    // 305,800. The fake stores just the first 1000 and counts the rest, yet records the closing
    // commands, as they have other opcodes.
    EXPECT_EQ(chip_.irq_reads, 100u * 58u + 300'000u);
    auto c = chip_.commands();
    EXPECT_EQ(c[c.size() - 2], (Bytes{0x02, 0x03, 0xFF}));
    EXPECT_EQ(c.back(), (Bytes{0x80, 0x00}));
  }
  {
    SCOPED_TRACE("bus failure");
    chip_.clear();
    chip_.fail_spi = true;
    // A bus failure gives the same answer as a stuck BUSY, so callers cannot tell the two apart.
    EXPECT_EQ(radio_.transmit(frame), Sx1262Radio::kTxChipBusy);
  }
}

// The length is checked before anything is sent, so a refused frame does not interrupt reception.
// The payload length is a single byte on the bus, hence the limit of 255.
TEST_F(Sx1262Test, TransmitRefusesBadLengthsWithoutTouchingTheChip) {
  ASSERT_TRUE(radio_.start_rx());
  chip_.clear();
  EXPECT_EQ(radio_.transmit({}), Sx1262Radio::kTxBadLength);
  EXPECT_EQ(radio_.transmit(Bytes(256, 0)), Sx1262Radio::kTxBadLength);
  EXPECT_TRUE(chip_.events.empty());
  EXPECT_TRUE(radio_.receiving());
}

// A transmit SF other than the settings' one wraps the frame in two modulation commands, the
// second putting back the SF the receiver listens at.
TEST_F(Sx1262Test, TransmitAtAnotherSfRestoresTheModulation) {
  radio_.set_tx_sf(9);
  chip_.irq = {irq::kTxDone};
  EXPECT_EQ(radio_.transmit(Bytes(10, 0x55)), Sx1262Radio::kTxSent);
  auto c = chip_.commands();
  // Standby, modulation, packet parameters, buffer, flag clear, SetTx, one status read, flag
  // clear, modulation again.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], (Bytes{0x80, 0x01}));
  EXPECT_EQ(c[1], (Bytes{0x8B, 0x09, 0x04, 0x01, 0x00}));
  EXPECT_EQ(c[2], (Bytes{0x8C, 0x00, 0x12, 0x00, 0x0A, 0x01, 0x00}));  // 18 symbols at SF9
  // The timeout follows the transmit SF and not the settings' SF: 64 * 186 + 128,000 = 139,904 =
  // 0x022280.
  EXPECT_EQ(c[5], (Bytes{0x83, 0x02, 0x22, 0x80}));                    // 186 ms at SF9
  EXPECT_EQ(c[7], (Bytes{0x02, 0x03, 0xFF}));
  EXPECT_EQ(c[8], (Bytes{0x8B, 0x07, 0x04, 0x01, 0x00}));
  EXPECT_EQ(radio_.tx_sf(), 9);  // kept for the next frame

  // Restored also when the frame failed.
  chip_.clear();
  // tx_sf is still 9 from the first frame, so this one also needs its modulation put back.
  chip_.irq = {irq::kTimeout};
  EXPECT_EQ(radio_.transmit(Bytes(10, 0x55)), Sx1262Radio::kTxTimedOut);
  EXPECT_EQ(chip_.commands().back(), (Bytes{0x8B, 0x07, 0x04, 0x01, 0x00}));

  // The settings' own SF as transmit SF changes nothing.
  chip_.clear();
  radio_.set_tx_sf(7);
  chip_.irq = {irq::kTxDone};
  EXPECT_EQ(radio_.transmit(Bytes(10, 0x55)), Sx1262Radio::kTxSent);
  for (const auto& b : chip_.commands()) EXPECT_NE(b[0], op::kSetModulationParams);
}

// The chip takes the timeout in three bytes. At 4 kHz it would be 64 * 292,096 + 128,000 =
// 18,822,144 steps, above the limit of 16,777,215; cut to 24 bits it would wrap to a much shorter
// time, so it is held at the top value.
TEST_F(Sx1262Test, TransmitTimeoutIsHeldTo24Bits) {
  struct Case {
    std::uint32_t bw;
    Bytes set_tx;
  };
  const Case cases[] = {
      {4'500, {0x83, 0xFF, 0x82, 0x40}},  // 259,641 ms: 16,617,024 + 128,000 steps
      {4'000, {0x83, 0xFF, 0xFF, 0xFF}},  // 292,096 ms: held
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(radio_.configure(settings(869'475'000, c.bw, 12)));
    chip_.clear();
    chip_.irq = {irq::kTxDone};
    EXPECT_EQ(radio_.transmit(Bytes(255, 0)), Sx1262Radio::kTxSent);
    // SetTx is the fifth command, after standby, packet parameters, buffer and flag clear.
    EXPECT_EQ(chip_.commands().at(4), c.set_tx) << c.bw;
  }
}

TEST_F(Sx1262Test, RxLockLatchesAValidHeader) {
  // Not receiving: nothing is asked.
  EXPECT_EQ(radio_.rx_lock(), Sx1262Radio::kRxIdle);
  EXPECT_TRUE(chip_.events.empty());

  ASSERT_TRUE(radio_.start_rx());
  struct Step {
    std::uint16_t flags;
    std::uint8_t answer;
    std::vector<Bytes> commands;
  };
  const Bytes get = {0x12, 0x00};
  // Each step feeds one status read. A header is cleared together with the preamble and sync-word
  // flags, 0x04 + 0x08 + 0x10 = 0x1C, and remembered in the driver. A lone preamble is reported
  // but not cleared. The end-of-frame flags answer idle without dropping the latch, as the last
  // step shows.
  const Step steps[] = {
      {0x0000, Sx1262Radio::kRxIdle, {get}},
      {irq::kPreambleDetected, Sx1262Radio::kRxPreamble, {get}},
      {irq::kPreambleDetected | irq::kSyncWordValid | irq::kHeaderValid,
       Sx1262Radio::kRxHeader,
       {get, {0x02, 0x00, 0x1C}}},
      // The header flag is gone, the latch holds.
      {0x0000, Sx1262Radio::kRxHeader, {get}},
      // A finished frame is the receive path's.
      {irq::kRxDone, Sx1262Radio::kRxIdle, {get}},
      {irq::kCrcErr, Sx1262Radio::kRxIdle, {get}},
      {irq::kHeaderErr, Sx1262Radio::kRxIdle, {get}},
      {irq::kTimeout, Sx1262Radio::kRxIdle, {get}},
      {0x0000, Sx1262Radio::kRxHeader, {get}},
  };
  int i = 0;
  for (const auto& s : steps) {
    chip_.clear();
    chip_.irq = {s.flags};
    EXPECT_EQ(radio_.rx_lock(), s.answer) << "step " << i;
    EXPECT_EQ(chip_.commands(), s.commands) << "step " << i;
    ++i;
  }
  // The receive path clears the latch at the frame's end.
  ASSERT_TRUE(radio_.end_frame(irq::kRxDone));
  chip_.irq = {0x0000};
  EXPECT_EQ(radio_.rx_lock(), Sx1262Radio::kRxIdle);
}

TEST_F(Sx1262Test, RxLockAnswersANotedPreambleUntilItsFlagWouldHaveGone) {
  // With no flag ever set by default, a preamble answer below can only come from the driver's
  // note.
  chip_.irq_default = 0x0000;
  // Receiving, and a preamble with no header after it cleared and noted.
  const auto noted = [&] {
    ASSERT_TRUE(radio_.start_rx());
    ASSERT_TRUE(radio_.set_aside_preamble(irq::kPreambleDetected));
    ASSERT_TRUE(radio_.preamble_noted());
  };
  noted();
  EXPECT_EQ(radio_.rx_lock(), Sx1262Radio::kRxPreamble);
  // A clear that leaves the flag leaves the note.
  ASSERT_TRUE(radio_.clear_irq_status(irq::kHeaderValid));
  EXPECT_EQ(radio_.rx_lock(), Sx1262Radio::kRxPreamble);
  // A header after it is a packet arriving; its clear takes the note.
  chip_.irq = {irq::kHeaderValid};
  EXPECT_EQ(radio_.rx_lock(), Sx1262Radio::kRxHeader);
  EXPECT_FALSE(radio_.preamble_noted());

  struct Case {
    const char* name;
    std::function<void()> step;
  };
  // Each of these either clears the preamble flag or takes the radio out of reception, so the note
  // has to go with it. 0x000C is the preamble and sync-word bits.
  const Case cases[] = {
      {"the preamble and sync-word clear", [&] { (void)radio_.clear_irq_status(0x000C); }},
      {"a clear of every flag", [&] { (void)radio_.clear_irq_status(irq::kAll); }},
      {"configure", [&] { (void)radio_.configure(settings(869'475'000, 125'000, 7)); }},
      {"a transmission", [&] { (void)radio_.transmit(Bytes(10, 1)); }},
      {"a channel-activity detection", [&] { radio_.start_cad(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    noted();
    // Meant for the transmission. After the two clears the radio still receives, and rx_lock reads
    // this word instead; it carries no preamble or header bit, so the answer is idle.
    chip_.irq = {irq::kTxDone};
    c.step();
    EXPECT_FALSE(radio_.preamble_noted());
    EXPECT_EQ(radio_.rx_lock(), Sx1262Radio::kRxIdle);
  }
}

// end_frame clears just the flags it is given, so one raised since they were read survives for the
// next read. With the CRC error that is 0x02 + 0x40 = 0x42.
TEST_F(Sx1262Test, AFramesEndClearsWhatWasReadNotesAPreambleAndCountsFailures) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    bool noted;
    std::uint32_t errors;
  };
  const Case cases[] = {
      {"a frame", irq::kRxDone, false, 0},
      {"a frame and the next one's preamble", irq::kRxDone | irq::kPreambleDetected, true, 0},
      {"a CRC error", irq::kRxDone | irq::kCrcErr, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receive_a_header();
    // A note from before the frame, which end_frame must replace: it stays set only if the flags
    // handed over show a new preamble.
    ASSERT_TRUE(radio_.set_aside_preamble(irq::kPreambleDetected));
    chip_.clear();
    const std::uint32_t before = radio_.rx_errors();
    ASSERT_TRUE(radio_.end_frame(c.flags));
    EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{{0x02, 0x00, static_cast<std::uint8_t>(c.flags)}}));
    EXPECT_FALSE(radio_.arriving());
    EXPECT_EQ(radio_.preamble_noted(), c.noted);
    // The counter is never reset between cases, so the difference is compared.
    EXPECT_EQ(radio_.rx_errors() - before, c.errors);
  }

  // Flags that could not be cleared are read again: nothing is noted or
  // counted yet.
  receive_a_header();
  ASSERT_TRUE(radio_.set_aside_preamble(irq::kPreambleDetected));
  chip_.fail_spi = true;
  EXPECT_FALSE(radio_.end_frame(irq::kRxDone | irq::kCrcErr));
  chip_.fail_spi = false;
  // The header latch is dropped even though the clear failed, while the note and the count wait
  // for a clear that succeeds. The count of 1 below is from the CRC case above.
  EXPECT_FALSE(radio_.arriving());
  EXPECT_TRUE(radio_.preamble_noted());
  EXPECT_EQ(radio_.rx_errors(), 1u);

  // An empty frame is counted, and there is nothing to read.
  chip_.clear();
  std::array<std::uint8_t, kMaxFrame> bytes{};
  // The fake answers the buffer status with zeros, so the length is 0. The frame counts as an
  // error but the call succeeds, and no buffer read follows.
  const auto empty = radio_.read_frame(bytes);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->length, 0);
  EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{{0x13, 0x00}}));
  EXPECT_EQ(radio_.rx_errors(), 2u);
}

TEST_F(Sx1262Test, HearsSf) {
  struct Case {
    std::uint8_t sf;
    std::uint32_t bw;
    bool multi;
    std::uint8_t lowest;  // lowest SF heard
  };
  // Up to 500 kHz a multi-SF receiver hears down to three SFs below its own, but not below 5: SF12
  // reaches 9, and SF7 stops at 5. It never hears an SF above its own.
  const Case cases[] = {
      {7, 125'000, true, 5},
      {12, 125'000, true, 9},
      {8, 125'000, true, 5},
      {6, 125'000, true, 5},
      {5, 125'000, true, 5},
      {12, 500'000, true, 9},
      {7, 125'000, false, 7},
      {12, 125'000, false, 12},
      // Wider than any LoRa bandwidth here: at most two SFs below, and the
      // demodulator load limits it further.
      {7, 812'500, true, 5},
      {12, 812'500, true, 11},
      {12, 1'625'000, true, 12},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(radio_.configure(settings(869'475'000, c.bw, c.sf)));
    radio_.set_multi_sf(c.multi);
    // Goes past both ends of 5 to 12, so values that are no valid SF are asked too.
    for (std::uint8_t s = 3; s <= 14; ++s) {
      EXPECT_EQ(radio_.hears_sf(s), s >= c.lowest && s <= c.sf)
          << "SF" << int(s) << " at SF" << int(c.sf) << " " << c.bw << " Hz multi " << c.multi;
    }
  }
  // A configured SF outside 5..12 hears only itself.
  ASSERT_TRUE(radio_.configure(settings(869'475'000, 125'000, 4)));
  radio_.set_multi_sf(true);
  EXPECT_TRUE(radio_.hears_sf(4));
  EXPECT_FALSE(radio_.hears_sf(5));
  EXPECT_FALSE(radio_.hears_sf(3));
}

// A detection first asks for device errors, then goes to RC standby, sets its parameters, clears
// old flags so they are not taken for its result, and starts. The peak value follows the SF: 7 +
// 13 = 20 = 0x14.
TEST_F(Sx1262Test, StartCad) {
  const std::vector<Bytes> cad = {
      {0x80, 0x00},
      {0x88, 0x01, 0x14, 0x0A, 0x00, 0x00, 0x00, 0x00},  // 2 symbols, SF7 + 13, 10, CAD only
      {0x02, 0x03, 0xFF},
      {0xC5},
  };
  // Starts from a packet arriving, to show that a detection ends reception and forgets the header.
  receive_a_header();
  chip_.clear();
  radio_.start_cad();
  EXPECT_EQ(chip_.commands(), concat({{0x17, 0x00}}, cad));
  EXPECT_TRUE(radio_.cad_running());
  EXPECT_FALSE(radio_.receiving());
  EXPECT_FALSE(radio_.arriving());
  EXPECT_TRUE(log_.lines().empty());
}

// Error bit 0x0020 is logged and cleared, and the detection goes on as usual. No recalibration
// follows, unlike with 0x0040 in the next test.
TEST_F(Sx1262Test, StartCadClearsLatchedDeviceErrors) {
  chip_.device_errors = {0x0020};
  radio_.start_cad();
  EXPECT_EQ(chip_.commands(), (std::vector<Bytes>{
                                  {0x17, 0x00},
                                  {0x07, 0x00, 0x00},
                                  {0x80, 0x00},
                                  {0x88, 0x01, 0x14, 0x0A, 0x00, 0x00, 0x00, 0x00},
                                  {0x02, 0x03, 0xFF},
                                  {0xC5},
                              }));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"WARN [lora] clearing latched device errors 0x0020 before CAD"}));
  EXPECT_TRUE(radio_.cad_running());
}

TEST_F(Sx1262Test, StartCadRecoversALostPllLock) {
  // Settings other than the defaults, and a different transmit SF, show that recovery restores
  // what was configured and that neither it nor the detection uses the transmit SF.
  ASSERT_TRUE(radio_.configure(settings(868'100'000, 125'000, 9)));
  radio_.set_tx_sf(7);
  chip_.clear();
  chip_.device_errors = {0x0040};
  radio_.start_cad();
  // Recovery recalibrates without pulsing the reset line, and clears the device errors once before
  // and once after. Configuring then runs as for an unchanged band, so no 0x98 frame appears. The
  // detection's peak value is 9 + 13 = 22 = 0x16.
  const std::vector<Event> expected = {
      cmd({0x17, 0x00}, 3),
      cmd({0x07, 0x00, 0x00}),
      // Recalibrate and set everything up again.
      cmd({0x80, 0x00}),
      cmd({0x89, 0x7F}),
      fake::delay_ms(10),
      cmd({0x07, 0x00, 0x00}),
      cmd({0x80, 0x01}),
      cmd({0x8B, 0x09, 0x04, 0x01, 0x00}),
      cmd({0x8C, 0x00, 0x12, 0x00, 0xFF, 0x01, 0x00}),
      cmd({0x86, 0x36, 0x41, 0x99, 0x99}),
      cmd({0x8E, 0x0E, 0x04}),
      // Then the detection at the settings' SF.
      cmd({0x80, 0x00}),
      cmd({0x88, 0x01, 0x16, 0x0A, 0x00, 0x00, 0x00, 0x00}),
      cmd({0x02, 0x03, 0xFF}),
      cmd({0xC5}),
  };
  EXPECT_EQ(chip_.events, expected);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"WARN [lora] clearing latched device errors 0x0040 before CAD"}));
  EXPECT_TRUE(radio_.cad_running());
  EXPECT_EQ(radio_.settings().frequency, 868'100'000u);
  EXPECT_EQ(radio_.settings().spreading_factor, 9);
}

// The second number of a cmd is how many bytes are read after the written ones. The reads send a
// filler byte before the answer, except 0xC0, whose single byte read is the status itself. In
// read_buffer the filler comes after the offset.
TEST_F(Sx1262Test, ReadCommandsFrameTheirAnswers) {
  // Two different bytes, so that an answer put together in the wrong order would show.
  chip_.irq = {0x1234};
  auto flags = radio_.get_irq_status();
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, 0x1234);
  ASSERT_TRUE(radio_.get_rx_buffer_status().ok());
  ASSERT_TRUE(radio_.get_packet_status().ok());
  ASSERT_TRUE(radio_.get_rssi_inst().ok());
  ASSERT_TRUE(radio_.get_status().ok());
  std::uint8_t buf[5];
  ASSERT_TRUE(radio_.read_buffer(0x80, buf));
  ASSERT_TRUE(radio_.set_rx(kRxContinuous));
  const std::vector<Event> expected = {
      cmd({0x12, 0x00}, 2), cmd({0x13, 0x00}, 2),       cmd({0x14, 0x00}, 3),          cmd({0x15, 0x00}, 1),
      cmd({0xC0}, 1),       cmd({0x1E, 0x80, 0x00}, 5), cmd({0x82, 0xFF, 0xFF, 0xFF}),
  };
  EXPECT_EQ(chip_.events, expected);
}
