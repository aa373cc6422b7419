// Sends one 50-byte frame at SF7/125 kHz and reports when the chip says it
// went out.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "probe.hpp"

int main(int argc, char** argv) {
  calvor_chip* chip = probe::open(argc, argv);
  constexpr std::uint8_t kLen = 50;
  probe::configure(chip, kLen);
  std::vector<std::uint8_t> write{0x0E, 0x00};
  for (std::uint8_t i = 0; i < kLen; ++i) write.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  probe::cmd(chip, write);
  probe::cmd(chip, {0x83, 0x00, 0x00, 0x00});  // SetTx without timeout

  pollfd p{probe::dio1_pipe(), POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) {
    std::printf("tx no irq\n");
    return 1;
  }
  std::uint16_t irq = probe::irq_status(chip);
  std::printf("tx %s irq=0x%04x\n", (irq & 0x0001) != 0 ? "done" : "failed", irq);
  std::fflush(stdout);
  return (irq & 0x0001) != 0 ? 0 : 1;
}
