#pragma once

// The HAL interfaces over a chip on a VirtualEther, framed the way the
// simulator's own HAL frames them over the shared library: bytes written
// under NSS wait for a read or for NSS to rise and then reach the chip as one
// transaction; the NSS rise after a command that makes a real chip busy arms
// one high BUSY reading; delays move the ether's clock, stretched below 1 ms
// to the chip's quiet time (at most 1 s). A driver under test sees what it
// would see in pondra, minus real time.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "calvor/sim.hpp"
#include "orvane_hal/hal.hpp"

namespace calvor::sim_hal {

struct State {
  VirtualEther* ether = nullptr;
  SimChip* chip = nullptr;
  std::vector<std::uint8_t> buf;
  bool selected = false;
  bool read = false;
  bool reset_held = false;
  bool busy_pulse = false;
  std::uint64_t ns_carry = 0;
  std::uint64_t transactions = 0;
  std::uint64_t delayed_ns = 0;
};

inline bool makes_busy(std::uint8_t op) {
  switch (op) {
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
    case 0xC5: return true;
    default: return false;
  }
}

class Spi final : public orvane_hal::SpiBus {
 public:
  explicit Spi(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    if (s_->read) {
      s_->buf.clear();
      s_->read = false;
    }
    s_->buf.insert(s_->buf.end(), bytes.begin(), bytes.end());
    return true;
  }
  bool read(std::span<std::uint8_t> out) override {
    std::size_t start = s_->buf.size();
    if (s_->read) {
      s_->buf.clear();
      start = 0;
    }
    s_->buf.insert(s_->buf.end(), out.size(), 0x00);
    std::vector<std::uint8_t> answer(s_->buf.size());
    s_->chip->transfer(s_->buf, answer);
    ++s_->transactions;
    std::copy(answer.begin() + static_cast<std::ptrdiff_t>(start), answer.end(), out.begin());
    s_->read = true;
    return true;
  }

 private:
  std::shared_ptr<State> s_;
};

enum class PinKind : std::uint8_t { Nss = 0, Nreset = 1, Busy = 2, Dio1 = 3 };

class Pin final : public orvane_hal::OutputPin, public orvane_hal::InputPin {
 public:
  Pin(std::shared_ptr<State> s, PinKind kind) : s_(std::move(s)), kind_(kind) {}
  bool set_low() override {
    if (kind_ == PinKind::Nss) {
      s_->selected = true;
      s_->read = false;
      s_->buf.clear();
    } else if (kind_ == PinKind::Nreset) {
      s_->reset_held = true;
    }
    return true;
  }
  bool set_high() override {
    if (kind_ == PinKind::Nss) {
      if (s_->selected && !s_->read && !s_->buf.empty()) {
        std::vector<std::uint8_t> answer(s_->buf.size());
        s_->chip->transfer(s_->buf, answer);
        ++s_->transactions;
        if (makes_busy(s_->buf[0])) s_->busy_pulse = true;
      }
      s_->selected = false;
    } else if (kind_ == PinKind::Nreset) {
      bool was = s_->reset_held;
      s_->reset_held = false;
      if (was) s_->chip->reset();
    }
    return true;
  }
  bool is_high() override {
    switch (kind_) {
      case PinKind::Nss: return !s_->selected;
      case PinKind::Nreset: return !s_->reset_held;
      case PinKind::Busy:
        if (s_->busy_pulse) {
          s_->busy_pulse = false;
          return true;
        }
        return s_->chip->busy();
      case PinKind::Dio1: return s_->chip->dio1();
    }
    return false;
  }

 private:
  std::shared_ptr<State> s_;
  PinKind kind_;
};

class Delay final : public orvane_hal::DelayNs {
 public:
  explicit Delay(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void delay_ns(std::uint32_t ns) override {
    std::uint64_t d = ns;
    if (ns > 0 && ns < 1'000'000) {
      std::int64_t q = s_->chip->quiet_for_us();
      if (q >= 0)
        d = std::max<std::uint64_t>(d,
                                    static_cast<std::uint64_t>(std::min<std::int64_t>(q, 1'000'000)) * 1000);
    }
    s_->delayed_ns += d;
    s_->ns_carry += d;
    std::uint64_t us = s_->ns_carry / 1000;
    s_->ns_carry %= 1000;
    if (us > 0) s_->ether->advance_us(static_cast<std::int64_t>(us));
  }

 private:
  std::shared_ptr<State> s_;
};

struct Board {
  std::shared_ptr<State> state;
  Spi spi;
  Pin nss;
  Pin nreset;
  Pin busy;
  Pin dio1;
  Delay delay;

  Board(VirtualEther& ether, SimChip& chip) : Board(make(ether, chip)) {}

 private:
  static std::shared_ptr<State> make(VirtualEther& ether, SimChip& chip) {
    auto s = std::make_shared<State>();
    s->ether = &ether;
    s->chip = &chip;
    s->buf.reserve(272);
    return s;
  }
  explicit Board(std::shared_ptr<State> s)
      : state(s),
        spi(s),
        nss(s, PinKind::Nss),
        nreset(s, PinKind::Nreset),
        busy(s, PinKind::Busy),
        dio1(s, PinKind::Dio1),
        delay(s) {}
};

}  // namespace calvor::sim_hal
