#pragma once

// The board the SX1262 driver runs on in the simulator: an SPI bus, output
// pins NSS and NRESET, input pins BUSY and DIO1 and a delay, all over one chip
// of the calvor library. Byte-wise SPI traffic becomes whole transactions,
// BUSY rises once after the commands that make a real chip busy, short delays
// stretch to the chip's quiet time, and DIO1 rising becomes a byte on the
// process's wake-up pipe.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "calvor/calvor.h"
#include "orvane_hal/hal.hpp"

namespace pondra_hal {

// The library calls this layer makes, in one table so that tests can stand
// in for the library.
struct LibraryCalls {
  calvor_chip* (*open)(std::int32_t slot, calvor_pin_fn on_pin, void* context);
  void (*transfer)(calvor_chip* chip, const std::uint8_t* out, std::size_t len, std::uint8_t* in);
  std::int32_t (*pin)(calvor_chip* chip, std::int32_t pin);
  void (*reset)(calvor_chip* chip);
  std::int64_t (*quiet_for_us)(calvor_chip* chip);
  void (*close)(calvor_chip* chip);
  // Null when the library cannot hold the host's sleeps.
  std::int64_t (*sleep)(calvor_chip* chip, std::int32_t fd, std::int64_t max_us, std::int32_t* fd_ready);
  // Null when the library cannot hold a preamble's rise until its header.
  std::int64_t (*sleep_to_header)(calvor_chip* chip, std::int32_t fd, std::int64_t max_us,
                                  std::int64_t origin_ago_us, std::int64_t step_us, std::int64_t window_us,
                                  std::int32_t* fd_ready, std::int64_t* rose_ago_us);
};
const LibraryCalls& library();
// Puts calls in place of the library's (null restores them). Only while no
// chip is open.
void use_library_calls(const LibraryCalls* calls);

// The handles of all open chips, in opening order.
struct ChipList {
  static constexpr std::size_t kCapacity = 16;
  std::mutex mu;
  std::array<calvor_chip*, kCapacity> handles{};
  std::size_t count = 0;
};
extern ChipList CHIPS;

// The DIO1 level the library reported last.
extern std::atomic<bool> DIO1_HIGH;

struct PipeEnds {
  int read_end = -1;
  int write_end = -1;
};

// The process's wake-up pipe: DIO1 rising and arriving host bytes each write
// one byte; the engine loop waits on the read end.
class AttentionPipe {
 public:
  // Both ends, creating a non-blocking, close-on-exec pipe on first use;
  // both -1 for the rest of the run when that failed.
  PipeEnds ends();
  // One byte (value 1); a missing or full pipe is ignored.
  void notify();
  // Reads until the pipe is empty; answers the bytes taken.
  std::size_t drain();

 private:
  std::once_flag once_;
  PipeEnds ends_;
};
extern AttentionPipe ATTENTION;
inline PipeEnds attention_pipe() { return ATTENTION.ends(); }

// The pin callback given to calvor_open; runs on the library's thread (or
// on the host's, inside its own calls) and touches only DIO1_HIGH and the
// pipe.
void on_pin(void* context, std::int32_t pin, std::int32_t level);

// How a sleep in the chip's library ended.
struct Slept {
  std::uint64_t us = 0;
  bool fd_ready = false;
  std::optional<std::uint64_t> rose_ago_us;  // how long before the return DIO1 rose
};
// The host's wait windows for a sleep that takes a preamble's rise of DIO1
// when its header is due, within the window it rose in: windows of
// window_us and steps of step_us, from origin_ago_us before the sleep.
struct WaitGrid {
  std::uint64_t origin_ago_us = 0;
  std::uint64_t step_us = 0;
  std::uint64_t window_us = 0;
};
// Sleeps up to max_us in the first open chip's library, until fd is readable
// or DIO1 changes, so that the library's thread need not wake to hand the
// pin changes on; none when no chip can, and the caller sleeps on its own.
// DIO1 rising during it writes no byte to the pipe when fd is the pipe's
// read end: this sleep ends on the rise itself.
// With a grid, a rise a preamble causes ends it when that frame's header is
// due instead, though within its window (a library that cannot do so ends
// it on the rise).
std::optional<Slept> sleep_in_chip(int fd, std::uint64_t max_us, const WaitGrid* grid = nullptr);

namespace detail {
struct Inner;
}

class SimSpi final : public orvane_hal::SpiBus {
 public:
  explicit SimSpi(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}
  bool write(std::span<const std::uint8_t> bytes) override;
  bool read(std::span<std::uint8_t> out) override;

 private:
  std::shared_ptr<detail::Inner> inner_;
};

enum class PinKind : std::uint8_t { Nss = 0, Nreset = 1, Busy = 2, Dio1 = 3 };

class SimPin final : public orvane_hal::OutputPin, public orvane_hal::InputPin {
 public:
  SimPin(std::shared_ptr<detail::Inner> inner, PinKind kind) : inner_(std::move(inner)), kind_(kind) {}
  bool set_low() override;
  bool set_high() override;
  bool is_high() override;
  PinKind kind() const { return kind_; }

 private:
  std::shared_ptr<detail::Inner> inner_;
  PinKind kind_;
};

// Runs on the sleeping thread before each sleep of this layer (null: none),
// so that the process can write out what it holds before it goes idle.
void set_before_sleep(void (*before)());

class StdDelay final : public orvane_hal::DelayNs {
 public:
  void delay_ns(std::uint32_t ns) override;
};

// How long delay_ns(ns) sleeps, in nanoseconds: ns, or below 1 ms the open
// chips' smallest quiet time if that is longer (at most 1 s).
std::uint64_t delay_plan_ns(std::uint32_t ns);

class Chip {
 public:
  struct Parts {
    SimSpi spi;
    SimPin nss;
    SimPin nreset;
    SimPin busy;
    SimPin dio1;
  };

  // calvor_open(slot, on_pin, null), wrapped.
  static std::optional<Chip> open(std::int32_t slot);
  // Wraps an open chip and adds it to CHIPS.
  explicit Chip(calvor_chip* handle);

  Parts split() &&;
  calvor_chip* handle() const;

 private:
  std::shared_ptr<detail::Inner> inner_;
};

}  // namespace pondra_hal
