#pragma once

// The simulated medium's datagrams as one station takes them from another:
// decoded, checked against their own encoding, and heard by a listening
// chip whose received frames are read out as the driver would. The seeds
// program runs its seeds here, to see what the chip received.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "chip.hpp"
#include "chip_spi.hpp"
#include "datagram.hpp"
#include "fuzz_input.hpp"
#include "radio.hpp"

namespace orvane_fuzz::calvor_air {

inline constexpr std::string_view kEther = "fz";

struct StepClock final : calvor::Clock {
  std::int64_t now = 1'000'000;
  std::int64_t now_us() const override { return now; }
};

struct NoAir final : calvor::ChipPort {
  void transmit(const calvor::Air&) override {}
  void cut(const calvor::Air&, std::int64_t) override {}
  void reception(std::int64_t, const calvor::Air&, calvor::Outcome, double, double) override {}
};

inline bool same_air(const calvor::Air& a, const calvor::Air& b) {
  return a.sender == b.sender && a.seq == b.seq && a.start_us == b.start_us && a.cut_us == b.cut_us &&
         a.freq_hz == b.freq_hz && a.bw_code == b.bw_code && a.sf == b.sf && a.cr == b.cr &&
         a.ldro == b.ldro && a.implicit_header == b.implicit_header && a.crc_on == b.crc_on &&
         a.invert_iq == b.invert_iq && a.preamble == b.preamble && a.sync_word == b.sync_word &&
         a.power_dbm == b.power_dbm && a.len == b.len &&
         std::memcmp(a.payload.data(), b.payload.data(), a.len) == 0;
}

// What the driver read: each frame received, and each look that found an
// interrupt raised, with its flags.
struct Heard {
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint16_t> irqs;
};

inline Heard run(Input& in) {
  Heard heard;
  namespace ct = calvor::testing;
  StepClock clock;
  NoAir air;
  const std::uint8_t setup = in.byte();
  calvor::Chip chip(clock, air, 2, calvor::ChipOptions{(setup & 0x80) != 0, false});
  ct::ChipSpi spi{chip};
  ct::LoRa radio;
  radio.sf = static_cast<std::uint8_t>(5 + setup % 8);
  radio.implicit = (setup & 0x40) != 0;
  ct::setup(spi, radio);
  ct::listen(spi);

  while (!in.empty()) {
    // How the datagram came (bit 0: from another host), its signal, the
    // time to the next look at the chip, then the datagram.
    const std::uint8_t how = in.byte();
    const std::uint8_t loss = in.byte();
    const std::uint16_t gap_ms = in.u16();
    const auto bytes = in.chunk(true);
    if (auto d = calvor::decode_datagram(bytes, kEther); d && d->body_ok) {
      calvor::Air& a = d->air;
      if (d->type == static_cast<std::uint8_t>(calvor::DatagramType::Cut)) {
        const auto again = calvor::decode_datagram(
            [&] {
              const auto out = calvor::encode_cut(kEther, a, d->on_air_us);
              return std::vector<std::uint8_t>(out.buf, out.buf + out.n);
            }(),
            kEther);
        if (!again || !again->body_ok || again->on_air_us != d->on_air_us) std::abort();
        chip.cut_heard(a.sender, a.seq, d->on_air_us);
      } else {
        const auto out = calvor::encode_frame(kEther, a);
        const auto again = calvor::decode_datagram(std::span<const std::uint8_t>(out.buf, out.n), kEther);
        if (!again || !again->body_ok || !same_air(again->air, a)) std::abort();
        if ((how & 1) != 0) a.start_us = clock.now;
        chip.hear(a, a.power_dbm - 40.0 - loss, a.start_us);
      }
    }
    clock.now += std::int64_t{gap_ms} * 1000;
    chip.advance(clock.now);
    while (chip.take_pin_change() != -1) {
    }
    const std::uint16_t irq = ct::irq(spi);
    if ((irq & 0x0002) != 0) heard.frames.push_back(ct::read_frame(spi));
    if (irq != 0) heard.irqs.push_back(irq);
    if (irq != 0) {
      ct::clear(spi);
      ct::listen(spi);
    }
  }
  return heard;
}

}  // namespace orvane_fuzz::calvor_air
