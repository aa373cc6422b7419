#pragma once

// Interfaces and bare drivers on one in-process simulated medium. Time moves
// only with the drivers' delays, so every run is the same. While one station
// waits, every other interface is drained, as the other processes of a real
// mesh would be: a split packet's halves then arrive as they would on air.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calvor/sim.hpp"
#include "calvor/sim_hal.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_sx1262/sx1262.hpp"

namespace bench {

using Bytes = std::vector<std::uint8_t>;
using orvane_lora_radio::LoRaIface;
using orvane_sx1262::Sx1262Radio;

struct Tapped {
  Bytes packet;
  std::int16_t rssi;
  std::int16_t snr;
};

class Medium;

struct Station {
  Medium* medium = nullptr;
  calvor::SimChip* chip = nullptr;
  std::shared_ptr<calvor::sim_hal::State> state;
  std::unique_ptr<LoRaIface> iface;  // an interface station
  std::unique_ptr<Sx1262Radio> raw;  // a bare driver, for frames made by hand
  std::vector<Tapped> tapped;

  Sx1262Radio& radio() { return *raw; }
};

class Medium {
 public:
  // Time each SPI transfer takes; 0 keeps commands instantaneous.
  std::int64_t spi_us = 0;
  // Off: interfaces are drained only when a test asks.
  bool pump_enabled = true;
  // Called after every delay of any station, so that a test can put frames
  // on the air while a station waits inside a call.
  std::function<void()> after_delay;

  calvor::VirtualEther ether;

  Station& add_iface(std::int32_t id, std::uint32_t seed = 1, calvor::ChipOptions options = {});
  Station& add_raw(std::int32_t id, calvor::ChipOptions options = {});

  std::uint32_t now_ms() const { return static_cast<std::uint32_t>(ether.now_us() / 1000); }
  // Drains every interface but `self`.
  void pump(const Station* self);

 private:
  std::unique_ptr<Sx1262Radio> build(Station& s, std::int32_t id, calvor::ChipOptions options);

  std::vector<std::unique_ptr<Station>> stations_;
  bool pumping_ = false;
};

// Settings with every field the driver reads.
orvane_tarvik_proto::LoRaConfig settings(std::uint8_t sf, std::uint32_t freq_hz = 869'475'000,
                                         std::uint32_t bw_hz = 125'000);

// A frame put on the air by hand from a bare driver; returns at once.
void start_frame(Sx1262Radio& r, const Bytes& frame);
// A frame sent by the bare driver until its end.
void send_frame(Sx1262Radio& r, const Bytes& frame);
Bytes pattern(std::size_t n, std::uint8_t salt = 0);

struct TxEvent {
  std::int32_t sender;
  std::int64_t time_us;
  std::int64_t airtime_us;
  std::uint32_t len;
  std::uint32_t sf;
  std::uint32_t freq_hz = 0;
  std::uint16_t sync_word = 0;
};
std::vector<TxEvent> transmissions(const calvor::VirtualEther& ether);
// Outcomes of receptions at a node, in trace order ("decoded", "collision", ...).
std::vector<std::string> outcomes_at(const calvor::VirtualEther& ether, std::int32_t node);

}  // namespace bench
