/*
 * Turns modulation settings into durations in whole microseconds. Lengths are counted in quarter
 * symbols, because the sync part ends on a quarter, and stay integers until quarters_us makes a
 * single division by the bandwidth. airtime_us sends a frame's fields through frame_quarters and
 * then quarters_us; milestones ends in the same division, so its offsets and the airtime agree. An
 * unknown bandwidth code or a spreading factor above 12 gives a duration of zero.
 */
#include "airtime.hpp"

#include <algorithm>

namespace calvor {

std::optional<std::uint64_t> bandwidth_mhz(std::uint8_t code) {
  switch (code) {
    case 0x00: return 7'812'500;
    case 0x08: return 10'416'667;
    case 0x01: return 15'625'000;
    case 0x09: return 20'833'333;
    case 0x02: return 31'250'000;
    case 0x0A: return 41'666'667;
    case 0x03: return 62'500'000;
    case 0x04: return 125'000'000;
    case 0x05: return 250'000'000;
    case 0x06: return 500'000'000;
    default: return std::nullopt;
  }
}

std::uint32_t bandwidth_hz(std::uint8_t code) {
  switch (code) {
    case 0x00: return 7'810;
    case 0x08: return 10'420;
    case 0x01: return 15'630;
    case 0x09: return 20'830;
    case 0x02: return 31'250;
    case 0x0A: return 41'670;
    case 0x03: return 62'500;
    case 0x04: return 125'000;
    case 0x05: return 250'000;
    case 0x06: return 500'000;
    default: return 0;
  }
}

// At SF7 and 125 kHz one quarter is 128 * 1e9 / (4 * 125'000'000) = 256 us; a fraction of a
// microsecond is cut off.
std::int64_t quarters_us(std::uint64_t q, std::uint8_t sf, std::uint8_t bw_code) {
  auto bw = bandwidth_mhz(bw_code);
  if (!bw || sf > 12) return 0;
  // q stays below 2^19 and 2^SF * 1e9 below 2^42, so the product fits 64 bits.
  return static_cast<std::int64_t>(q * (std::uint64_t{1} << sf) * 1'000'000'000ull / (4 * *bw));
}

std::uint64_t sync_quarters(std::uint16_t preamble, std::uint8_t sf) {
  // SF5 and SF6 carry two more preamble symbols: 6.25 instead of 4.25.
  return 4ull * preamble + (sf < 7 ? 25 : 17);
}

std::uint64_t frame_quarters(std::uint8_t len, std::uint8_t sf, std::uint8_t cr, bool ldro,
                             std::uint16_t preamble, bool implicit_header, bool crc_on) {
  // Ten bytes at SF7, cr 5, explicit header and CRC give n = 96 bits and per = 28, so 4 blocks of
  // 5 symbols; with 8 preamble symbols the frame is 49 + 4 * 28 = 161 quarters.
  std::int64_t n = 8 * std::int64_t{len} + (crc_on ? 16 : 0) - 4 * std::int64_t{sf} + (sf >= 7 ? 8 : 0) +
                   (implicit_header ? 0 : 20);
  std::int64_t per = 4 * (std::int64_t{sf} - (ldro ? 2 : 0));
  std::uint64_t payload = 0;
  if (n > 0 && per > 0) payload = static_cast<std::uint64_t>((n + per - 1) / per) * cr;
  return sync_quarters(preamble, sf) + 4 * (8 + payload);
}

std::int64_t airtime_us(const Air& air) {
  return quarters_us(
      frame_quarters(air.len, air.sf, air.cr, air.ldro, air.preamble, air.implicit_header, air.crc_on),
      air.sf, air.bw_code);
}

Milestones milestones(const Air& air) {
  Milestones m{};
  // A preamble shorter than kDetectSymbols is detected at its own end, not after it.
  std::uint64_t detect = 4ull * std::min(air.preamble, kDetectSymbols);
  std::uint64_t sync = sync_quarters(air.preamble, air.sf);
  m.detect = quarters_us(detect, air.sf, air.bw_code);
  m.preamble = quarters_us(4ull * air.preamble, air.sf, air.bw_code);
  m.sync = quarters_us(sync, air.sf, air.bw_code);
  // The explicit header travels in the first eight symbols after the delimiter.
  m.header = quarters_us(sync + 32, air.sf, air.bw_code);
  m.end = airtime_us(air);
  return m;
}

}  // namespace calvor
