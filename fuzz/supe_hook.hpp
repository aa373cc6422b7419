#pragma once

// The rendezvous on a LoRa interface: control frames and plain frames off
// the air in any order, the protocol's service step run between them, on
// each channel plan. The seeds program runs its seeds here, to see what the
// rendezvous logs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "sim_bench.hpp"
#include "supe_fake_hash.hpp"

namespace orvane_fuzz::supe_hook {

inline void run(Input& in) {
  using orvane_lora_radio::iface::supe_hook::SupeRendezvous;
  const std::uint8_t plan = in.byte() % 2;
  bench::Medium m;
  m.pump_enabled = false;
  bench::Station& node = m.add_iface(1, 0x1234);
  auto r = std::make_unique<SupeRendezvous>(0, fake_sha256);
  SupeRendezvous* rv = r.get();
  node.iface->prepare_rendezvous(std::move(r));
  rv->state().turn_on(plan, orvane_supe::peers::Entry{0x4E, 0x4F, 0x50, 0x51}, 14, 0);
  node.iface->rx_window(500);
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    const std::uint8_t ctl = in.byte();
    const auto frame = in.chunk();
    const auto rssi = static_cast<std::int16_t>(-30 - (ctl >> 2) % 100);
    const auto snr = static_cast<std::int16_t>(static_cast<std::int8_t>(ctl) / 8);
    switch (ctl % 3) {
      case 0: rv->on_control_frame(frame, rssi, snr); break;
      case 1: rv->on_plain_frame(frame); break;
      default: rv->learn_received(frame, rssi, snr); break;
    }
    m.ether.advance_us(std::int64_t{ctl} * 997);
    // The tick's own time, read from the medium: the rendezvous clock reads
    // back the last tick's.
    rv->service(m.now_ms());
  }
}

}  // namespace orvane_fuzz::supe_hook
