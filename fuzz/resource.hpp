#pragma once

// The decrypted payloads of a resource transfer: advertisements taken all
// the way to a receiver, then hash-map updates, parts and cancels fed to it.
// The seeds program runs its seeds here, to see each transfer delivered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/wire.hpp"

namespace orvane_fuzz::resource {

namespace orr = orvane_resource;

struct NullIo final : orr::ResourceIo {
  std::uint64_t now = 1000;
  bool send_packet(std::uint8_t, orvane_core::Bytes) override { return true; }
  bool emit(std::uint8_t, std::uint8_t, orvane_core::Bytes) override { return true; }
  bool fill_random(orvane_core::MutBytes out) override {
    for (auto& b : out) b = 0x5A;
    return true;
  }
  std::uint64_t now_ms() override { return now; }
  bool failed() const override { return false; }
  bool duty_short() const override { return false; }
};

// What became of the transfer: refused at its offer, or the receiver's last
// state and the data it handed out, if it did.
struct Outcome {
  bool accepted = false;
  orr::ReceiverState state{};
  std::optional<std::vector<std::uint8_t>> delivered;
};

inline Outcome run(Input& in) {
  Outcome out;
  const auto adv = in.chunk(true);
  if (auto a = orr::parse_advertisement(adv); a.ok()) {
    const auto& v = a.value();
    if (v.hashmap.size() > adv.size()) std::abort();
  }
  (void)orr::parse_part_request(adv);
  (void)orr::parse_hmu(adv);

  NullIo io;
  const orr::ResourceConfig config = orr::ResourceConfig::for_link(200, 500);
  auto r = orr::ResourceReceiver::accept(adv, config, io);
  if (!r.ok()) return out;
  out.accepted = true;
  orr::ResourceReceiver rx = std::move(r).value();
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const auto payload = in.chunk(true);
    switch (op % 5) {
      case 0: (void)rx.receive_part(payload, io); break;
      case 1: rx.receive_hashmap_update(payload, io); break;
      case 2: (void)rx.receive_cancel(payload); break;
      case 3:
        io.now += static_cast<std::uint64_t>(payload.size()) * 100;
        rx.watchdog(io.now, io);
        break;
      default:
        if (auto stream = rx.take_stream()) {
          if (auto done = rx.finalize(*stream, io); done.ok()) out.delivered = std::move(done.value().data);
        }
        break;
    }
  }
  out.state = rx.state();
  return out;
}

}  // namespace orvane_fuzz::resource
