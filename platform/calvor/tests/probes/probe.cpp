/*
 * Drives one chip through the C calls and hands its DIO1 rises to the caller as bytes on a pipe.
 * open() has to come first: it creates the pipe, opens the station and registers on_pin as the
 * chip's callback. configure() and irq_status() go through cmd(), whose reply is as long as the
 * bytes sent.
 */
#include "probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace probe {

namespace {

int g_pipe[2] = {-1, -1};

void on_pin(void*, int32_t pin, int32_t level) {
  if (pin == 1 && level != 0) {
    char b = 1;
    ssize_t r = ::write(g_pipe[1], &b, 1);
    (void)r;
  }
}

}  // namespace

std::vector<std::uint8_t> cmd(calvor_chip* chip, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> in(bytes.size());
  calvor_transfer(chip, bytes.data(), bytes.size(), in.data());
  return in;
}

std::vector<std::uint8_t> cmd(calvor_chip* chip, std::initializer_list<std::uint8_t> bytes) {
  return cmd(chip, std::vector<std::uint8_t>(bytes));
}

std::uint16_t irq_status(calvor_chip* chip) {
  auto a = cmd(chip, {0x12, 0x00, 0x00, 0x00});
  // Two bytes come in before the flags, then the high byte: 0x02 and 0x01 give 0x0201.
  return static_cast<std::uint16_t>((a[2] << 8) | a[3]);
}

void configure(calvor_chip* chip, std::uint8_t payload_len) {
  cmd(chip, {0x80, 0x00});                    // SetStandby RC
  cmd(chip, {0x8A, 0x01});                    // SetPacketType LoRa
  // 869475000 * 2^25 / 32000000, cut to a whole number, is 0x36579999.
  cmd(chip, {0x86, 0x36, 0x57, 0x99, 0x99});  // SetRfFrequency 869.475 MHz
  cmd(chip, {0x8B, 0x07, 0x04, 0x01, 0x00});  // SF7, 125 kHz, 4/5, no LDRO
  cmd(chip, {0x8C, 0x00, 0x18, 0x00, payload_len, 0x01, 0x00});
  cmd(chip, {0x8E, 0x0E, 0x04});  // 14 dBm
  cmd(chip, {0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00});
  cmd(chip, {0x8F, 0x00, 0x00});
  cmd(chip, {0x02, 0x03, 0xFF});
}

calvor_chip* open(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s NODE_ID ETHER\n", argv[0]);
    std::exit(2);
  }
  // Must precede calvor_open: a rise reported earlier would be written to descriptor -1 and lost.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) std::exit(2);
  int32_t r = calvor_station_open(std::atoi(argv[1]), "127.0.0.1", argv[2]);
  if (r < 0) {
    std::printf("station failed %d\n", r);
    std::exit(2);
  }
  calvor_chip* chip = calvor_open(0, on_pin, nullptr);
  if (chip == nullptr) {
    std::printf("no chip\n");
    std::exit(2);
  }
  return chip;
}

int dio1_pipe() { return g_pipe[0]; }

}  // namespace probe
