// The driver against the simulated chip, two chips on one in-process medium
// whose clock moves only with the driver's delays, so every run is the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calvor/sim.hpp"
#include "calvor/sim_hal.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_sx1262/sx1262.hpp"

using namespace orvane_sx1262;
using orvane_tarvik_proto::LoRaConfig;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The HAL parts inside radio share state, which holds plain pointers to the ether and its chip, so
// a SimRadio must not outlive the ether it was attached to.
struct SimRadio {
  std::shared_ptr<calvor::sim_hal::State> state;
  calvor::SimChip* chip;
  Sx1262Radio radio;
};

// Puts a chip on the medium and runs the driver's bring-up on it. The answer is null when the
// ether gives no chip for the node or when bring-up fails, so callers check it before use.
std::unique_ptr<SimRadio> attach(calvor::VirtualEther& ether, std::int32_t node,
                                 calvor::ChipOptions options = {}) {
  using calvor::sim_hal::Pin;
  using calvor::sim_hal::PinKind;
  calvor::SimChip* chip = ether.add(node, options);
  if (chip == nullptr) return nullptr;
  // One State is handed to the bus, the pins and the delay, so that chip select, BUSY and elapsed
  // time concern the same chip.
  auto s = std::make_shared<calvor::sim_hal::State>();
  s->ether = &ether;
  s->chip = chip;
  auto radio = Sx1262Radio::with_clock(
      std::make_unique<calvor::sim_hal::Spi>(s), std::make_unique<Pin>(s, PinKind::Nss),
      std::make_unique<Pin>(s, PinKind::Nreset), std::make_unique<Pin>(s, PinKind::Busy),
      std::make_unique<Pin>(s, PinKind::Dio1), std::make_unique<calvor::sim_hal::Delay>(s));
  if (!radio.ok()) return nullptr;
  return std::unique_ptr<SimRadio>(new SimRadio{s, chip, std::move(radio).value()});
}

// The frequency differs from the driver's default of 869.475 MHz, so two radios that are to hear
// each other must both be configured with this or both be left at their defaults.
LoRaConfig settings(std::uint8_t sf, std::uint32_t bw, std::uint8_t cr = 5) {
  LoRaConfig c;
  c.frequency = 869'525'000;
  c.bandwidth = bw;
  c.spreading_factor = sf;
  c.coding_rate = cr;
  c.tx_power = 14;
  return c;
}

// Looks once and does not wait: transmit returns only after the frame is over, so the receiver's
// RxDone is expected to be there already. A frame with a CRC error counts as none.
std::optional<Bytes> take_frame(Sx1262Radio& r) {
  auto flags = r.get_irq_status();
  if (!flags || !(*flags & irq::kRxDone) || (*flags & irq::kCrcErr)) return std::nullopt;
  auto status = r.get_rx_buffer_status();
  if (!status) return std::nullopt;
  Bytes frame(status->payload_length);
  if (!r.read_buffer(status->start_pointer, frame)) return std::nullopt;
  return frame;
}

// The factor 37 is odd, so no byte value repeats within 256 bytes and a shifted or swapped byte
// shows. Byte 7 is 7 * 37 + 11 = 270, kept as 14.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

// The last transmission on the medium: (start, airtime) in µs.
std::pair<std::int64_t, std::int64_t> last_tx(const calvor::VirtualEther& ether) {
  // Stays at -1 when nothing was sent, which the caller's check for a positive airtime catches.
  std::pair<std::int64_t, std::int64_t> r{-1, -1};
  for (const auto& line : ether.trace()) {
    // With exceptions off, a line that does not parse becomes a discarded value, which is no
    // object and is skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "tx") continue;
    // No break here: later lines overwrite earlier ones, so the last transmission wins.
    r = {j.value("time_us", std::int64_t{-1}), j.value("airtime_us", std::int64_t{-1})};
  }
  return r;
}

// Two radios at the driver's defaults on one medium. ether_ is declared before them and so
// destroyed after them, as their states point into it.
class SimChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = attach(ether_, 1);
    b_ = attach(ether_, 2);
    ASSERT_TRUE(a_ && b_);
  }
  void TearDown() override {
    for (const auto* r : {a_.get(), b_.get()}) {
      // TearDown also runs after a failed SetUp, when either radio may be null.
      if (r != nullptr) {
        EXPECT_EQ(r->chip->view().command_errors, 0u);
      }
    }
  }

  calvor::VirtualEther ether_;
  std::unique_ptr<SimRadio> a_, b_;
};

}  // namespace

// Nothing is configured here, so these are the values bring-up leaves in the chip, read from the
// chip's side and not from the driver's settings.
TEST_F(SimChipTest, BringUpProgramsTheChip) {
  const calvor::ChipView v = a_->chip->view();
  EXPECT_EQ(v.packet_type, kPacketTypeLoRa);
  EXPECT_EQ(v.sync_word, 0x1424);
  EXPECT_EQ(v.freq_hz, 869'475'000u);
  EXPECT_EQ(v.sf, 7);
  EXPECT_EQ(v.bw_hz, 125'000u);
  EXPECT_EQ(v.cr, 5);
  EXPECT_FALSE(v.ldro);
  EXPECT_EQ(v.preamble, 24);
  EXPECT_TRUE(v.crc_on);
  EXPECT_FALSE(v.implicit_header);
  EXPECT_EQ(v.power_dbm, 14);
  EXPECT_EQ(v.image[0], 0xD7);
  EXPECT_EQ(v.image[1], 0xDB);
  EXPECT_EQ(v.irq_mask, irq::kAll);
  EXPECT_EQ(v.dio1_mask, irq::kAll);
  EXPECT_TRUE(v.dio2_rf_switch);
}

TEST_F(SimChipTest, TransmittedFramesArriveIntact) {
  // 1 and 255 are the shortest and longest frames transmit accepts.
  for (std::size_t len : {1u, 50u, 255u}) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(b_->radio.start_rx());
    const Bytes frame = pattern(len);
    EXPECT_EQ(a_->radio.transmit(frame), Sx1262Radio::kTxSent);
    EXPECT_EQ(take_frame(b_->radio), frame);
  }
}

// Compares the airtime formula with what the simulated chip records and, where a row gives one,
// with a fixed figure.
TEST_F(SimChipTest, TimeOnAirAgreesWithTheChipsTxDone) {
  struct Case {
    std::uint8_t len;
    std::uint8_t sf;
    std::uint32_t bw;
    std::uint8_t cr;
    std::uint32_t ms;
  };
  // The last column is the expected time in ms; 0 means no fixed figure, and the row compares only
  // formula and chip. For the first row the chip's 57,600 µs become (57,600 + 999) / 1000 = 58.
  const Case cases[] = {
      {11, 7, 125'000, 5, 58},     {255, 7, 125'000, 5, 416}, {11, 9, 125'000, 5, 186},
      {11, 12, 125'000, 5, 1'483}, {11, 7, 500'000, 5, 33},   {11, 11, 125'000, 5, 660},
      {10, 12, 125'000, 5, 1'319}, {255, 5, 500'000, 5, 40},  {1, 5, 500'000, 8, 8},
      {10, 6, 125'000, 5, 42},     {100, 5, 500'000, 5, 21},  {100, 8, 250'000, 7, 0},
      {200, 10, 62'500, 6, 0},     {255, 12, 125'000, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.len) << " bytes SF" << int(c.sf) << " " << c.bw << " Hz CR4/"
                                    << int(c.cr));
    ASSERT_TRUE(a_->radio.configure(settings(c.sf, c.bw, c.cr)));
    const std::uint32_t ms = orvane_lora_toa::tarvik_frame_ms(c.len, c.sf, c.bw, c.cr);
    if (c.ms != 0) {
      EXPECT_EQ(ms, c.ms);
    }
    // Without this, a transmission that left no trace would be judged by the previous row's line.
    ether_.clear_trace();
    EXPECT_EQ(a_->radio.transmit(pattern(c.len)), Sx1262Radio::kTxSent);
    const auto [start_us, airtime_us] = last_tx(ether_);
    ASSERT_GT(airtime_us, 0);
    // Whole milliseconds, rounded up, of what the chip keeps on the air.
    EXPECT_EQ(static_cast<std::uint32_t>((airtime_us + 999) / 1000), ms);
    // transmit answers only once the frame is over.
    EXPECT_GE(ether_.now_us(), start_us + airtime_us);
  }
}

TEST_F(SimChipTest, CadDetectsAFrameOnTheAir) {
  // Runs one detection and returns the flags it ended with, or 0 if they could not be read or no
  // end came within 1000 polls. The delay in the loop is what moves the medium's clock; without it
  // the detection would not progress.
  auto cad_result = [&]() -> std::uint16_t {
    b_->radio.start_cad();
    EXPECT_TRUE(b_->radio.cad_running());
    for (int i = 0; i < 1000; ++i) {
      auto flags = b_->radio.get_irq_status();
      if (!flags) return 0;
      if (*flags & (irq::kCadDone | irq::kTimeout)) {
        EXPECT_TRUE(b_->radio.end_cad());
        return *flags;
      }
      b_->radio.delay().delay_ms(1);
    }
    return 0;
  };

  // Quiet channel: done, nothing detected.
  EXPECT_EQ(cad_result() & (irq::kCadDone | irq::kCadDetected), irq::kCadDone);

  // A frame going out from the other chip (started by hand, since transmit
  // waits for its end).
  Sx1262Radio& a = a_->radio;
  // At the default settings 200 bytes stay on the air for hundreds of milliseconds, far longer
  // than the detection needs.
  const Bytes frame = pattern(200);
  ASSERT_TRUE(a.set_standby(kStdbyXosc));
  ASSERT_TRUE(a.apply_packet_params_for(a.settings(), static_cast<std::uint8_t>(frame.size())));
  ASSERT_TRUE(a.write_buffer(0, frame));
  ASSERT_TRUE(a.clear_irq_status(irq::kAll));
  // A timeout of 0 sets no limit, and the call returns while the frame is still going out.
  ASSERT_TRUE(a.set_tx(0));
  // Moves the clock 2 ms into the frame. The preamble is 24 symbols of 1.024 ms, so the detection
  // starts inside it.
  ether_.advance_us(2'000);
  EXPECT_EQ(cad_result() & (irq::kCadDone | irq::kCadDetected), irq::kCadDone | irq::kCadDetected);
}

TEST(SimChip, MultiSfReceiverHearsAFrameSentAtALowerSf) {
  calvor::VirtualEther ether;
  auto a = attach(ether, 1);
  calvor::ChipOptions multi;
  multi.multi_sf = true;
  auto b = attach(ether, 2, multi);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->radio.configure(settings(9, 125'000)));
  ASSERT_TRUE(b->radio.configure(settings(9, 125'000)));
  // The chip's option and the driver's switch are separate, and the test sets both.
  b->radio.set_multi_sf(true);
  ASSERT_TRUE(b->radio.hears_sf(7));

  ASSERT_TRUE(b->radio.start_rx());
  // Set after configure, because configure drops a transmit SF.
  a->radio.set_tx_sf(7);
  const Bytes frame = pattern(40);
  EXPECT_EQ(a->radio.transmit(frame), Sx1262Radio::kTxSent);
  EXPECT_EQ(take_frame(b->radio), frame);
  // The sender is back at its settings' SF.
  EXPECT_EQ(a->chip->view().sf, 9);
  // This test does not use the fixture, so it makes the fixture's closing check itself.
  EXPECT_EQ(a->chip->view().command_errors, 0u);
  EXPECT_EQ(b->chip->view().command_errors, 0u);
}
