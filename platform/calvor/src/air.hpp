#pragma once

// A transmission as it flies: what the sender's chip was programmed with.

#include <array>
#include <cstdint>

namespace calvor {

struct Air {
  std::int32_t sender = 0;
  std::uint32_t seq = 0;      // the sender's transmission counter
  std::int64_t start_us = 0;  // on the sender's clock
  std::int64_t cut_us = -1;   // time on air when cut short, else -1
  std::uint32_t freq_hz = 0;
  std::uint8_t bw_code = 0x04;
  std::uint8_t sf = 7;
  std::uint8_t cr = 5;  // denominator of 4/cr
  bool ldro = false;
  std::uint16_t preamble = 12;
  bool implicit_header = false;
  bool crc_on = true;
  bool invert_iq = false;
  std::uint16_t sync_word = 0x1424;
  std::int8_t power_dbm = 14;
  std::uint8_t len = 0;
  std::array<std::uint8_t, 255> payload{};
};

}  // namespace calvor
