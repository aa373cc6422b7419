// The HAL adapters over a virtual chip, driven the way the SX1262 driver
// drives a chip: commands framed under NSS, the BUSY handshake, short delays.

#include "calvor/sim_hal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames commands by hand over the board's pins and SPI, waiting for BUSY to be low before each
// one.
struct Driver {
  calvor::sim_hal::Board& b;

  void wait_busy_low() {
    // Gives up after 10000 delays of 10 us, so a chip stuck busy fails the test's checks instead
    // of hanging it.
    for (int i = 0; i < 10'000 && b.busy.is_high(); ++i) b.delay.delay_us(10);
  }
  void write_cmd(const Bytes& bytes) {
    wait_busy_low();
    b.nss.set_low();
    b.spi.write(bytes);
    b.nss.set_high();
    if (calvor::sim_hal::makes_busy(bytes[0])) {
      // Waits for BUSY to rise, up to 60 delays, so that the next wait_busy_low() does not take
      // the low level before the rise for the end of the command.
      for (int i = 0; i < 60 && !b.busy.is_high(); ++i) b.delay.delay_us(10);
    }
  }
  // Write and read share one NSS window. Only the bytes clocked after the command land in out, so
  // the answer starts at index 0.
  Bytes read_cmd(const Bytes& bytes, std::size_t n) {
    wait_busy_low();
    Bytes out(n);
    b.nss.set_low();
    b.spi.write(bytes);
    b.spi.read(out);
    b.nss.set_high();
    return out;
  }
  std::uint16_t irq() {
    auto a = read_cmd({0x12, 0x00}, 2);
    return static_cast<std::uint16_t>((a[0] << 8) | a[1]);
  }
  void lora() {
    write_cmd({0x80, 0x00});
    write_cmd({0x8A, 0x01});
    write_cmd({0x86, 0x36, 0x57, 0x99, 0x99});
    write_cmd({0x8B, 0x07, 0x04, 0x01, 0x00});
    write_cmd({0x8C, 0x00, 0x18, 0x00, 0x0A, 0x01, 0x00});
    write_cmd({0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00});
  }
};

TEST(SimHal, TransmitWithTheDriversHandshake) {
  calvor::VirtualEther ether;
  auto* tx_chip = ether.add(1);
  auto* rx_chip = ether.add(2);
  calvor::sim_hal::Board tx(ether, *tx_chip);
  calvor::sim_hal::Board rx(ether, *rx_chip);
  Driver t{tx};
  Driver r{rx};
  t.lora();
  r.lora();
  // The receiver has to be listening before the transmission starts.
  r.write_cmd({0x82, 0xFF, 0xFF, 0xFF});
  t.write_cmd({0x0E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  std::int64_t start = ether.now_us();
  t.write_cmd({0x83, 0x00, 0x00, 0x00});
  // One poll delay stretches to the end of the frame.
  int polls = 0;
  while ((t.irq() & calvor::irq::TxDone) == 0 && polls < 100'000) {
    tx.delay.delay_us(10);
    ++polls;
  }
  EXPECT_EQ(polls, 1);
  // 24 + 4.25 preamble symbols and 28 for header, payload and CRC make 56.25 symbols of 1024 us.
  EXPECT_EQ(ether.now_us() - start, 57'600);
  EXPECT_EQ(tx_chip->view().command_errors, 0u);
  EXPECT_TRUE(rx.dio1.is_high());
  EXPECT_EQ(r.irq() & calvor::irq::RxDone, calvor::irq::RxDone);
  auto status = r.read_cmd({0x13, 0x00}, 2);
  EXPECT_EQ(status[0], 10);
  // status[1] is where the frame starts in the buffer, and the 0x00 is the filler byte before the
  // data.
  EXPECT_EQ(r.read_cmd({0x1E, status[1], 0x00}, 3), (Bytes{1, 2, 3}));
}

TEST(SimHal, FramingLikeTheSimulator) {
  calvor::VirtualEther ether;
  calvor::ChipOptions options;
  options.log_commands = true;
  auto* chip = ether.add(1, options);
  calvor::sim_hal::Board b(ether, *chip);
  Driver d{b};
  EXPECT_EQ(d.read_cmd({0x1D, 0x07, 0x40, 0x00}, 2), (Bytes{0x14, 0x24}));
  d.write_cmd({0x80, 0x00});
  b.nss.set_low();
  b.nss.set_high();     // empty frame: nothing
  b.nreset.set_high();  // never held low: no reset
  auto log = chip->take_command_log();
  ASSERT_EQ(log.size(), 2u);
  // One NSS window is one logged command: the four bytes written, then two zeros clocked out by
  // the read.
  EXPECT_EQ(log[0], (Bytes{0x1D, 0x07, 0x40, 0x00, 0x00, 0x00}));
  EXPECT_EQ(log[1], (Bytes{0x80, 0x00}));
  EXPECT_FALSE(b.busy.is_high());  // the armed reading was taken by the wait
  d.write_cmd({0x0D, 0x07, 0x40, 0x34, 0x44});
  b.nreset.set_low();
  b.nreset.set_high();
  // The low and high pulse on NRESET undid the 0x3444 written just before.
  EXPECT_EQ(chip->view().sync_word, 0x1424);
}

}  // namespace
