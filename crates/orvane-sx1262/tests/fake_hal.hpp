#pragma once

// A HAL that records what the driver does: every NSS frame as the bytes sent
// in it, the reset line and the longer delays, in order. Reads answer from
// scripted interrupt words and device errors.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "orvane_hal/hal.hpp"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

struct Event {
  enum Kind { Command, ResetLow, ResetHigh, DelayMs } kind;
  Bytes bytes;           // Command: opcode and everything written in the frame
  std::size_t read = 0;  // Command: bytes read back in the frame
  std::uint32_t ms = 0;  // DelayMs

  friend bool operator==(const Event&, const Event&) = default;
};

struct Chip {
  // Scripted answers. An empty queue answers the default.
  std::deque<std::uint16_t> irq;
  std::uint16_t irq_default = 0;
  std::deque<std::uint16_t> device_errors;
  // BUSY stays high once a frame with this opcode was sent (-1: never).
  int busy_stuck_after = -1;
  // Like the simulator's HAL: the first BUSY reading after a command that
  // makes the chip busy reads high.
  bool busy_pulse_on = true;
  bool fail_spi = false;

  // Recorded.
  std::vector<Event> events;
  std::uint64_t delay_ns_total = 0;
  std::uint64_t busy_reads = 0;
  std::uint64_t irq_reads = 0;  // GetIrqStatus frames, also when not recorded
  // GetIrqStatus frames beyond this many in a row are counted, not recorded,
  // so a transmission that polls 300,000 times stays cheap to check.
  std::size_t irq_record_limit = 1000;

  // Frame in progress.
  bool selected = false;
  Bytes out;
  std::size_t read = 0;
  bool busy_stuck = false;
  bool busy_pulse = false;
  std::size_t irq_run = 0;

  void clear() {
    events.clear();
    delay_ns_total = 0;
    busy_reads = 0;
    irq_reads = 0;
    irq_run = 0;
  }

  // Only the commands, as bytes sent.
  std::vector<Bytes> commands() const {
    std::vector<Bytes> r;
    for (const auto& e : events) {
      if (e.kind == Event::Command) r.push_back(e.bytes);
    }
    return r;
  }

  void answer(std::uint8_t* out_bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_bytes[i] = 0;
    if (out.empty()) return;
    const std::uint8_t opcode = out[0];
    std::uint16_t word = 0;
    if (opcode == 0x12) {
      word = irq.empty() ? irq_default : irq.front();
      if (!irq.empty()) irq.pop_front();
    } else if (opcode == 0x17) {
      word = device_errors.empty() ? 0 : device_errors.front();
      if (!device_errors.empty()) device_errors.pop_front();
    } else {
      return;
    }
    if (n >= 1) out_bytes[0] = static_cast<std::uint8_t>(word >> 8);
    if (n >= 2) out_bytes[1] = static_cast<std::uint8_t>(word);
  }

  void end_frame() {
    if (out.empty()) return;
    const std::uint8_t opcode = out[0];
    if (busy_stuck_after >= 0 && opcode == busy_stuck_after) busy_stuck = true;
    switch (opcode) {
      case 0x80:
      case 0x82:
      case 0x83:
      case 0x86:
      case 0x89:
      case 0x8A:
      case 0x94:
      case 0x96:
      case 0x97:
      case 0x98:
      case 0xC5: busy_pulse = busy_pulse_on; break;
      default: break;
    }
    if (opcode == 0x12) {
      ++irq_reads;
      if (++irq_run > irq_record_limit) return;
    } else {
      irq_run = 0;
    }
    events.push_back(Event{Event::Command, out, read, 0});
  }
};

class Spi final : public orvane_hal::SpiBus {
 public:
  explicit Spi(Chip& c) : c_(c) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    if (c_.fail_spi) return false;
    c_.out.insert(c_.out.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool read(std::span<std::uint8_t> out) override {
    if (c_.fail_spi) return false;
    c_.answer(out.data(), out.size());
    c_.read += out.size();
    return true;
  }

 private:
  Chip& c_;
};

class Nss final : public orvane_hal::OutputPin {
 public:
  explicit Nss(Chip& c) : c_(c) {}
  bool set_low() override {
    c_.selected = true;
    c_.out.clear();
    c_.read = 0;
    return true;
  }
  bool set_high() override {
    if (c_.selected) c_.end_frame();
    c_.selected = false;
    return true;
  }

 private:
  Chip& c_;
};

class Reset final : public orvane_hal::OutputPin {
 public:
  explicit Reset(Chip& c) : c_(c) {}
  bool set_low() override {
    c_.events.push_back(Event{Event::ResetLow, {}, 0, 0});
    return true;
  }
  bool set_high() override {
    c_.events.push_back(Event{Event::ResetHigh, {}, 0, 0});
    return true;
  }

 private:
  Chip& c_;
};

class Busy final : public orvane_hal::InputPin {
 public:
  explicit Busy(Chip& c) : c_(c) {}
  bool is_high() override {
    ++c_.busy_reads;
    if (c_.busy_stuck) return true;
    if (c_.busy_pulse) {
      c_.busy_pulse = false;
      return true;
    }
    return false;
  }

 private:
  Chip& c_;
};

class Dio1 final : public orvane_hal::InputPin {
 public:
  bool is_high() override { return false; }
};

class Delay final : public orvane_hal::DelayNs {
 public:
  explicit Delay(Chip& c) : c_(c) {}
  void delay_ns(std::uint32_t ns) override {
    c_.delay_ns_total += ns;
    if (ns >= 1'000'000) c_.events.push_back(Event{Event::DelayMs, {}, 0, ns / 1'000'000});
  }

 private:
  Chip& c_;
};

inline void PrintTo(const Event& e, std::ostream* os) {
  static const char* const kNames[] = {"cmd", "reset low", "reset high", "delay ms"};
  *os << kNames[e.kind];
  if (e.kind == Event::DelayMs) *os << " " << e.ms;
  if (e.kind != Event::Command) return;
  char hex[4];
  for (auto b : e.bytes) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    *os << hex;
  }
  if (e.read) *os << " +read " << e.read;
}

inline Event cmd(Bytes b, std::size_t read = 0) { return Event{Event::Command, std::move(b), read, 0}; }
inline Event delay_ms(std::uint32_t ms) { return Event{Event::DelayMs, {}, 0, ms}; }
inline Event reset_low() { return Event{Event::ResetLow, {}, 0, 0}; }
inline Event reset_high() { return Event{Event::ResetHigh, {}, 0, 0}; }

}  // namespace fake
