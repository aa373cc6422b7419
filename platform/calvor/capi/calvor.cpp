// The C calls: one station per process and the one chip on it.

#include "calvor/calvor.h"

#include <mutex>

#include "calvor/sim.hpp"

struct calvor_chip {
  calvor::UdpStation* station;
};

namespace {

// A node reads a frame within a few milliseconds of its end unless its
// process is off the processor, which on a small loaded machine has lasted
// over 100 ms. This covers that and no more: it stays below the 500 ms
// receive window of a pass, so a node that reads its chip only once a pass
// still loses the frame.
constexpr std::int64_t kHostGraceUs = 300'000;

std::mutex g_mu;
// Lives until the process ends: pondra never closes its station and leaves
// with _exit, so no destructor may run under the station's thread.
calvor::UdpStation* g_station = nullptr;
calvor_chip* g_chip = nullptr;

}  // namespace

extern "C" {

int32_t calvor_station_open(int32_t node_id, const char* bind_addr, const char* ether) {
  std::lock_guard lock(g_mu);
  if (g_station != nullptr) return -7;
  int32_t code = 0;
  auto station =
      calvor::UdpStation::open(node_id, bind_addr != nullptr ? bind_addr : "", ether != nullptr ? ether : "",
                               calvor::StationOptions::from_env(), &code);
  if (!station) return code < 0 ? code : -6;
  g_station = station.release();
  return 0;
}

calvor_chip* calvor_open(int32_t slot, calvor_pin_fn on_pin, void* context) {
  std::lock_guard lock(g_mu);
  if (slot != 0 || g_station == nullptr || g_chip != nullptr) return nullptr;
  calvor::ChipOptions options;
  options.multi_sf = calvor::multi_sf_from_env();
  options.host_grace_us = kHostGraceUs;
  if (!g_station->open_chip(on_pin, context, options)) return nullptr;
  g_chip = new calvor_chip{g_station};
  return g_chip;
}

void calvor_transfer(calvor_chip* chip, const uint8_t* out, size_t len, uint8_t* in) {
  if (chip == nullptr || out == nullptr || len == 0) return;
  chip->station->transfer(out, len, in);
}

int32_t calvor_pin(calvor_chip* chip, int32_t pin) {
  if (chip == nullptr) return 0;
  return chip->station->pin(pin);
}

void calvor_reset(calvor_chip* chip) {
  if (chip != nullptr) chip->station->reset();
}

int64_t calvor_quiet_for_us(calvor_chip* chip) {
  if (chip == nullptr) return -1;
  return chip->station->quiet_for_us();
}

int64_t calvor_sleep(calvor_chip* chip, int32_t fd, int64_t max_us, int32_t* fd_ready) {
  if (fd_ready != nullptr) *fd_ready = 0;
  if (chip == nullptr) return -1;
  const calvor::HostSleep s = chip->station->host_sleep(fd, max_us);
  if (fd_ready != nullptr) *fd_ready = s.fd_ready ? 1 : 0;
  return s.slept_us;
}

int64_t calvor_sleep_to_header(calvor_chip* chip, int32_t fd, int64_t max_us, int64_t origin_ago_us,
                               int64_t step_us, int64_t window_us, int32_t* fd_ready, int64_t* rose_ago_us) {
  if (fd_ready != nullptr) *fd_ready = 0;
  if (rose_ago_us != nullptr) *rose_ago_us = -1;
  if (chip == nullptr) return -1;
  const calvor::RiseHold hold{origin_ago_us, step_us, window_us};
  const calvor::HostSleep s = chip->station->host_sleep(fd, max_us, &hold);
  if (fd_ready != nullptr) *fd_ready = s.fd_ready ? 1 : 0;
  if (rose_ago_us != nullptr) *rose_ago_us = s.rose_ago_us;
  return s.slept_us;
}

void calvor_host_floor(int32_t active) { (void)active; }

void calvor_close(calvor_chip* chip) {
  if (chip == nullptr) return;
  std::lock_guard lock(g_mu);
  if (chip != g_chip) return;
  chip->station->close_chip();
  delete chip;
  g_chip = nullptr;
}

}  // extern "C"
