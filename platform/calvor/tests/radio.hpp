/*
 * Builds SX1262 command bytes from a LoRa description and decodes the replies, for any Chip type
 * whose command() returns as many bytes as it was given. A test calls setup() on each chip,
 * listen() on the receiver and send() on the sender, then looks at irq() and read_frame(). The
 * helpers keep no state of their own; settings live in the chip and in the LoRa value passed
 * along. The trace functions at the end work on recorded JSON lines instead of a chip.
 */
#pragma once

// Raw SX1262 commands for tests, the way a driver sends them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calvor/sim.hpp"

namespace calvor::testing {

// Defaults match on both sides, so two chips set up from an unchanged LoRa can hear each other. cr
// holds the denominator of the coding rate, 5 for 4/5, and modulation() subtracts 4 to get the
// code the chip takes.
struct LoRa {
  std::uint32_t freq_hz = 869'475'000;
  std::uint8_t sf = 7;
  std::uint8_t bw = 0x04;  // 125 kHz
  std::uint8_t cr = 5;
  bool ldro = false;
  std::uint16_t preamble = 24;
  bool implicit = false;
  bool crc = true;
  bool invert_iq = false;
  std::int8_t power = 14;
  std::uint8_t len = 255;
};

// The chip counts frequency in steps of 32 MHz / 2^25. The shift needs 64 bits; the division then
// cuts the fraction, so 869475000 Hz becomes 911710617, or 0x36579999.
inline std::uint32_t rf_steps(std::uint32_t hz) {
  return static_cast<std::uint32_t>((std::uint64_t{hz} << 25) / 32'000'000);
}

template <class Chip>
void modulation(Chip& c, const LoRa& l) {
  c.command(
      {0x8B, l.sf, l.bw, static_cast<std::uint8_t>(l.cr - 4), static_cast<std::uint8_t>(l.ldro ? 1 : 0)});
}

// The length is a parameter of its own, so send() can set the size of its payload while setup()
// uses l.len.
template <class Chip>
void packet_params(Chip& c, const LoRa& l, std::uint8_t len) {
  c.command({0x8C, static_cast<std::uint8_t>(l.preamble >> 8), static_cast<std::uint8_t>(l.preamble),
             static_cast<std::uint8_t>(l.implicit ? 1 : 0), len, static_cast<std::uint8_t>(l.crc ? 1 : 0),
             static_cast<std::uint8_t>(l.invert_iq ? 1 : 0)});
}

template <class Chip>
void frequency(Chip& c, std::uint32_t hz) {
  std::uint32_t s = rf_steps(hz);
  c.command({0x86, static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
             static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
}

template <class Chip>
void sync_word(Chip& c, std::uint16_t word) {
  c.command({0x0D, 0x07, 0x40, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
}

// The packet type goes first because the chip reads modulation and packet parameters according to
// it. All ten IRQ bits are enabled and routed to DIO1, and old flags are cleared last.
template <class Chip>
void setup(Chip& c, const LoRa& l = {}) {
  c.command({0x80, 0x00});
  c.command({0x8A, 0x01});
  frequency(c, l.freq_hz);
  modulation(c, l);
  packet_params(c, l, l.len);
  c.command({0x8E, static_cast<std::uint8_t>(l.power), 0x04});
  c.command({0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00});
  c.command({0x8F, 0x00, 0x00});
  c.command({0x02, 0x03, 0xFF});
}

template <class Chip>
std::uint16_t irq(Chip& c) {
  auto a = c.command({0x12, 0x00, 0x00, 0x00});
  return static_cast<std::uint16_t>((a[2] << 8) | a[3]);
}

template <class Chip>
void clear(Chip& c, std::uint16_t mask = 0x03FF) {
  c.command({0x02, static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)});
}

// The time goes out as 24 bits, high byte first, so bits above 0xFFFFFF are dropped.
template <class Chip>
void timed(Chip& c, std::uint8_t op, std::uint32_t steps) {
  c.command({op, static_cast<std::uint8_t>(steps >> 16), static_cast<std::uint8_t>(steps >> 8),
             static_cast<std::uint8_t>(steps)});
}

// The default 0xFFFFFF keeps the receiver on after each frame instead of setting a timeout.
template <class Chip>
void listen(Chip& c, std::uint32_t steps = 0xFFFFFF) {
  timed(c, 0x82, steps);
}

// Each byte is 13 above the last, modulo 256: seed 1 gives 1, 14, 27, and index 20 wraps to 5. As
// 13 is odd, no value repeats within 256 bytes, so shifted data shows up in a comparison.
inline std::vector<std::uint8_t> payload(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 13);
  return p;
}

// Packet parameters for the payload, the payload at offset 0, SetTx.
template <class Chip>
void send(Chip& c, const LoRa& l, const std::vector<std::uint8_t>& data, std::uint32_t steps = 0) {
  // The length field is one byte, so data may hold at most 255 bytes.
  packet_params(c, l, static_cast<std::uint8_t>(data.size()));
  std::vector<std::uint8_t> w{0x0E, 0x00};
  w.insert(w.end(), data.begin(), data.end());
  c.command(w);
  // A TxDone left from an earlier frame would otherwise pass for this one's.
  clear(c);
  timed(c, 0x83, steps);
}

template <class Chip>
std::vector<std::uint8_t> read_frame(Chip& c) {
  auto st = c.command({0x13, 0x00, 0x00, 0x00});
  // Opcode, offset and one filler byte come before the data: a 10-byte frame takes a 13-byte
  // transfer, and the first 3 reply bytes are cut off below.
  std::vector<std::uint8_t> r(3 + std::size_t{st[2]}, 0x00);
  r[0] = 0x1E;
  r[1] = st[3];
  auto a = c.command(r);
  return {a.begin() + 3, a.end()};
}

// Raw units: rssi and signal are minus half dBm, so 159 means -79.5 dBm, and snr is signed quarter
// dB.
struct PacketStatus {
  std::uint8_t rssi;
  std::int8_t snr;
  std::uint8_t signal;
};
template <class Chip>
PacketStatus packet_status(Chip& c) {
  auto a = c.command({0x14, 0x00, 0x00, 0x00, 0x00});
  return {a[2], static_cast<std::int8_t>(a[3]), a[4]};
}

template <class Chip>
std::uint8_t rssi_inst(Chip& c) {
  return c.command({0x15, 0x00, 0x00})[2];
}

// Trace lines as JSON; a line that is not JSON is a discarded value.
inline std::vector<nlohmann::json> parse_trace(const std::vector<std::string>& trace) {
  std::vector<nlohmann::json> out;
  out.reserve(trace.size());
  for (const auto& line : trace) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// Trace lines holding every field of want, each with the same value.
inline std::size_t count_events(const std::vector<std::string>& trace, const nlohmann::json& want) {
  std::size_t n = 0;
  for (const auto& j : parse_trace(trace)) {
    if (!j.is_object()) continue;
    bool all = true;
    for (const auto& [key, value] : want.items()) {
      // contains() has to come first, since [] on a const object must not be given a missing key.
      if (!j.contains(key) || j[key] != value) {
        all = false;
        break;
      }
    }
    if (all) ++n;
  }
  return n;
}

// Outcome of sender's seq-th frame at receiver, from the trace; "" when absent.
inline std::string outcome(const std::vector<std::string>& trace, std::int32_t receiver, std::int32_t sender,
                           std::uint32_t seq = 1) {
  for (const auto& j : parse_trace(trace)) {
    if (!j.is_object() || j.value("event", "") != "rx") continue;
    if (j.value("node", -1) != receiver || j.value("sender", -1) != sender || j.value("seq", 0u) != seq)
      continue;
    // "?" marks a matching line without an outcome, which "" could not tell from no line at all.
    return j.value("outcome", "?");
  }
  return "";
}

}  // namespace calvor::testing
