#pragma once

// What a board gives a transceiver driver: an SPI bus, output and input pins
// and a delay. The simulator implements these over its simulated chip; a
// board port would implement them over its peripherals.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane_hal {

// Failure of a bus or pin operation on the underlying hardware.
enum class HalError : std::uint8_t { Bus, Pin };

class SpiBus {
 public:
  virtual ~SpiBus() = default;
  // Clocks the bytes out; what comes back is ignored.
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;
  // Clocks out filler bytes and keeps what the device answers.
  virtual bool read(std::span<std::uint8_t> out) = 0;
};

class OutputPin {
 public:
  virtual ~OutputPin() = default;
  virtual bool set_low() = 0;
  virtual bool set_high() = 0;
};

class InputPin {
 public:
  virtual ~InputPin() = default;
  virtual bool is_high() = 0;
};

class DelayNs {
 public:
  virtual ~DelayNs() = default;
  virtual void delay_ns(std::uint32_t ns) = 0;
  void delay_us(std::uint32_t us) { delay_ns(us >= 4294967u ? 4294967295u : us * 1000u); }
  void delay_ms(std::uint32_t ms) {
    while (ms > 0) {
      std::uint32_t step = ms > 4000 ? 4000 : ms;
      delay_ns(step * 1000000u);
      ms -= step;
    }
  }
};

}  // namespace orvane_hal
