#pragma once

// In-process access to the simulated medium for tests and benchmarks. The
// chip model and the reception judge are the ones the shared library runs:
//
// - VirtualEther: stations in one process on a clock the caller moves; no
//   threads, no sockets, fully repeatable. Pin callbacks run at the end of
//   the call that caused the change (a transfer, a reset, an advance).
// - UdpStation: a real-time station on a UDP ether exactly as the C calls
//   use it, with its own thread; several may live in one process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calvor/calvor.h"
#include "calvor/model.hpp"

namespace calvor {

namespace detail {
struct VirtualEtherState;
struct VirtualStation;
}  // namespace detail

// Ether names: letters, digits, '.', '_' and '-', 1 to 64 of them, and not
// "." or "..".
bool valid_ether_name(std::string_view name);
// PONDRA_MULTI_SF read as pondra reads it: set, valid UTF-8, non-empty, not "0".
bool multi_sf_from_env();

// Time on air of a LoRa frame in microseconds, from the datasheet formula.
// bw_code is the SetModulationParams code, cr the denominator 5..8.
std::int64_t lora_airtime_us(std::uint8_t len, std::uint8_t sf, std::uint8_t bw_code, std::uint8_t cr,
                             bool ldro, std::uint16_t preamble, bool implicit_header, bool crc_on);

// A chip on a VirtualEther.
class SimChip {
 public:
  using PinFn = std::function<void(std::int32_t pin, std::int32_t level)>;

  // One SPI transaction; in must be as long as out (or empty to ignore it).
  void transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in);
  // One SPI transaction; answers what the chip clocked out.
  std::vector<std::uint8_t> command(std::initializer_list<std::uint8_t> out);
  std::vector<std::uint8_t> command(std::span<const std::uint8_t> out);
  bool dio1();
  bool busy() const { return false; }
  void reset();
  std::int64_t quiet_for_us();
  // Pin 1 (DIO1) changes, in order, only on real level changes.
  void on_pin(PinFn fn);
  ChipView view();
  std::int32_t node_id() const;
  // Every transaction since the last call (with ChipOptions::log_commands).
  std::vector<std::vector<std::uint8_t>> take_command_log();

 private:
  friend class VirtualEther;
  SimChip(detail::VirtualEtherState* ether, detail::VirtualStation* station)
      : ether_(ether), station_(station) {}
  detail::VirtualEtherState* ether_;
  detail::VirtualStation* station_;
};

class VirtualEther {
 public:
  explicit VirtualEther(std::int64_t start_us = 1'000'000);
  ~VirtualEther();
  VirtualEther(const VirtualEther&) = delete;
  VirtualEther& operator=(const VirtualEther&) = delete;

  // A station with its chip, owned by the ether; null when the id is taken.
  SimChip* add(std::int32_t node_id, ChipOptions options = {});
  // Link table text as in the links file; answers the line numbers refused.
  std::vector<std::size_t> set_links(std::string_view table);
  void set_seed(std::uint64_t seed);

  std::int64_t now_us() const;
  void advance_us(std::int64_t us);
  void advance_to(std::int64_t t_us);
  // Moves time on event by event until pred() holds or limit_us have passed.
  bool run_until(const std::function<bool()>& pred, std::int64_t limit_us);

  // JSON trace lines so far.
  std::vector<std::string> trace() const;
  void clear_trace();

 private:
  std::unique_ptr<detail::VirtualEtherState> s_;
};

struct StationOptions {
  std::string dir = "/tmp/calvor";  // registry of the ethers
  std::string links_path;           // empty: <dir>/<ether>/links
  std::string trace_path;           // empty: no trace file
  bool keep_trace = false;          // keep trace lines in memory
  bool allow_remote = false;
  std::uint64_t seed = 0;
  // How often the station checks that its registration is still in place
  // while it is woken anyway; a quiet station checks ten times less often.
  std::int64_t registry_check_ms = 1000;
  // CALVOR_DIR, CALVOR_LINKS, CALVOR_TRACE, CALVOR_ALLOW_REMOTE, CALVOR_SEED.
  static StationOptions from_env();
};

// What a station's own thread and socket did so far.
struct StationCounters {
  std::uint64_t socket_reads = 0;  // read calls on the socket
  std::uint64_t empty_reads = 0;   // of those, the ones that found nothing
  std::uint64_t datagrams = 0;     // datagrams taken off the socket
  std::uint64_t frames_heard = 0;  // frames handed to the chip
  std::uint64_t refused = 0;       // datagrams from no live station of the ether
  std::uint64_t wakes = 0;         // returns of the thread from its wait
  std::uint64_t pokes = 0;         // times a host call woke the thread
  std::uint64_t registry_checks = 0;
  bool registered = false;  // the registration is in place now
  std::size_t peers = 0;    // live stations in reach, one way or both, as last looked up
};

// What a host's sleep in the library ended on.
struct HostSleep {
  std::int64_t slept_us = 0;  // negative: no chip, the host sleeps on its own
  bool fd_ready = false;
  bool pin_changed = false;
  std::int64_t rose_ago_us = -1;  // how long before the return DIO1 rose, when it did
};

// The host's wait windows, for a sleep that takes a preamble's rise of DIO1
// when its header is due rather than at once: within the window the rise
// falls in, that window counted from the end of the rise's step. Windows of
// window_us (0: no such sleep) and steps of step_us, from origin_ago_us
// before the sleep began.
struct RiseHold {
  std::int64_t origin_ago_us = 0;
  std::int64_t step_us = 0;
  std::int64_t window_us = 0;
};

// A real-time station on a UDP ether.
class UdpStation {
 public:
  // On failure answers null and sets *code to the negative result of
  // calvor_station_open.
  static std::unique_ptr<UdpStation> open(std::int32_t node_id, std::string_view bind_addr,
                                          std::string_view ether, const StationOptions& options,
                                          std::int32_t* code);
  ~UdpStation();
  UdpStation(const UdpStation&) = delete;
  UdpStation& operator=(const UdpStation&) = delete;

  // The one chip of the station; false when one is open already.
  bool open_chip(calvor_pin_fn on_pin, void* context, ChipOptions options);
  // No pin callback runs after this returns.
  void close_chip();
  void transfer(const std::uint8_t* out, std::size_t len, std::uint8_t* in);
  std::int32_t pin(std::int32_t pin);
  void reset();
  std::int64_t quiet_for_us();
  // Sleeps the calling host thread up to max_us, until fd (when not
  // negative) is readable or DIO1 changes; pin changes due meanwhile reach
  // the callback on this thread. From the first call on, a change that falls
  // due while the host is not asleep here reaches it at its next call.
  // With a hold, a rise a preamble causes reaches it when that frame's header
  // is due, though not after the end of the rise's window.
  HostSleep host_sleep(int fd, std::int64_t max_us, const RiseHold* hold = nullptr);
  ChipView view();

  std::int32_t node_id() const;
  const std::string& ether_dir() const;
  std::vector<std::string> trace() const;
  StationCounters counters() const;

  struct Impl;

 private:
  explicit UdpStation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calvor
