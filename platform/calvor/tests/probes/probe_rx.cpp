// Listens continuously and prints every frame it receives; ends when its
// standard input closes.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "probe.hpp"

int main(int argc, char** argv) {
  calvor_chip* chip = probe::open(argc, argv);
  probe::configure(chip, 255);
  probe::cmd(chip, {0x82, 0xFF, 0xFF, 0xFF});  // SetRx continuous
  std::printf("ready\n");
  // Into a pipe stdout is fully buffered, so a parent waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);

  int frames = 0;
  bool stdin_open = true;
  while (stdin_open) {
    pollfd fds[2] = {{0, POLLIN, 0}, {probe::dio1_pipe(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      char b;
      // Takes one byte per pass; if more rises are queued, the next poll returns at once.
      ssize_t r = ::read(probe::dio1_pipe(), &b, 1);
      (void)r;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[64];
      // End of input or a read error ends the loop, but only after this pass has looked at the
      // chip once more.
      if (::read(0, buf, sizeof buf) <= 0) stdin_open = false;
    }
    // Also on the way out: the chip catches up with whatever already flew.
    std::uint16_t irq = probe::irq_status(chip);
    // Without RxDone there is no frame to fetch, as after a wake by the preamble or by input.
    if ((irq & 0x0002) == 0) continue;
    // Clearing the flags lets DIO1 fall, so that the next event makes a new rise.
    probe::cmd(chip, {0x02, 0x03, 0xFF});
    if ((irq & 0x0040) != 0) {
      std::printf("crc error\n");
      continue;
    }
    auto status = probe::cmd(chip, {0x13, 0x00, 0x00, 0x00});
    std::uint8_t len = status[2];
    std::vector<std::uint8_t> read(3 + std::size_t{len}, 0x00);
    read[0] = 0x1E;  // ReadBuffer at the frame's start
    read[1] = status[3];
    auto data = probe::cmd(chip, read);
    auto pkt = probe::cmd(chip, {0x14, 0x00, 0x00, 0x00, 0x00});
    std::string hex;
    char two[3];
    for (std::size_t i = 3; i < data.size(); ++i) {
      std::snprintf(two, sizeof two, "%02x", data[i]);
      hex += two;
    }
    ++frames;
    // RSSI comes as minus half dBm and SNR as signed quarter dB: 159 prints as -79.5, 0xF6 as
    // -2.50.
    std::printf("rx len=%u rssi=%.1f snr=%.2f data=%s\n", unsigned{len}, -pkt[2] / 2.0,
                static_cast<std::int8_t>(pkt[3]) / 4.0, hex.c_str());
    std::fflush(stdout);
  }
  std::printf("bye frames=%d\n", frames);
  std::fflush(stdout);
  return 0;
}
