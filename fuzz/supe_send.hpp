#pragma once

// The rendezvous as the side that sends: packets for a peer the interface
// has heard announce are held, hailed for and flown in a burst, while the
// input plays the peer's part, its answers to our hail, its RESENDs, ENDs
// and BYEs, between driver ticks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "fuzz_input.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_supe/frame.hpp"
#include "sim_bench.hpp"
#include "supe_fake_hash.hpp"

namespace orvane_fuzz {

class SupeSend {
 public:
  using SupeRendezvous = orvane_lora_radio::iface::supe_hook::SupeRendezvous;
  static constexpr orvane_supe::peers::Entry kOwn{0x4E, 0x4F, 0x50, 0x51};
  static constexpr orvane_supe::peers::Entry kPeer{0x70, 0x71, 0x72, 0x73};

  // The plan (bit 0), the schedule option (bit 1), and the top rate step
  // the peer's first announce names (bits 4 to 6).
  explicit SupeSend(std::uint8_t conditions) {
    medium_.pump_enabled = false;
    station_ = &medium_.add_iface(1, 0x1234);
    if (!station_->iface) std::abort();
    auto r = std::make_unique<SupeRendezvous>(0, fake_sha256);
    rv_ = r.get();
    station_->iface->prepare_rendezvous(std::move(r));
    rv_->state().turn_on(conditions & 1, kOwn, 14, 0);
    rv_->state().set_schedule_option((conditions & 2) != 0);
    station_->iface->rx_window(500);
    orvane_supe::frame::Announce a;
    a.version = conditions & 1;
    a.top = static_cast<std::uint8_t>((conditions >> 4) & 7);
    a.power = 14;
    a.power_again = 14;
    a.entries = kPeer;
    std::array<std::uint8_t, orvane_supe::frame::kBufLen> out{};
    const auto n = orvane_supe::frame::Frame{a}.encode(out);
    if (!n.ok()) std::abort();
    rv_->on_control_frame(std::span<const std::uint8_t>(out.data(), *n), -90, 20);
    tick_for(20);
  }

  SupeRendezvous& rendezvous() { return *rv_; }
  orvane_lora_radio::LoRaIface& iface() { return *station_->iface; }

  // Driver ticks every 5 ms for `ms` ms.
  void tick_for(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 5) {
      medium_.ether.advance_us(5'000);
      rv_->service(medium_.now_ms());
    }
  }

  // A READY or a GOT made to name our hail, as the peer's would.
  void name_our_hail(std::span<std::uint8_t> frame) const {
    namespace fr = orvane_supe::frame;
    if (frame.size() < 4 || (frame[0] != fr::kReady && frame[0] != fr::kGot)) return;
    const auto& e = rv_->state().driver().engine();
    const auto id = e.our_hail() ? std::optional(e.our_hail()->id) : e.hail_id();
    if (id) std::copy(id->begin(), id->end(), frame.begin() + 1);
  }

 private:
  bench::Medium medium_;
  bench::Station* station_ = nullptr;
  SupeRendezvous* rv_ = nullptr;
};

// The conditions byte, then steps: a control byte, a chunk, a wait byte
// (the wait, in 5 ms units, the driver ticks through after the step). The
// control byte's low two bits: 0 a packet for the node to send (a chunk of
// two length bytes when bit 2 is set, so up to 500 bytes; bit 3 aims it at
// the peer's destination tag; bits 4 and 5 its frame kind); 1 a control
// frame from the peer (bit 2 makes a READY or GOT name our hail); 2 a frame
// of the peer's burst; 3 a packet heard from the air, for the address book.
// The signal of what is heard is in bits 6 and 7.
inline void feed_supe_send(std::span<const std::uint8_t> data) {
  Input in(data.data(), data.size());
  SupeSend s(in.byte());
  auto& rv = s.rendezvous();
  for (int steps = 0; steps < 48 && !in.empty(); ++steps) {
    const std::uint8_t ctl = in.byte();
    const bool wide = (ctl & 3) == 0 && (ctl & 4) != 0;
    const auto chunk = in.chunk(wide);
    std::array<std::uint8_t, 512> buf{};
    const std::size_t n = std::min(chunk.size(), buf.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    const std::span<std::uint8_t> bytes(buf.data(), n);
    const auto rssi = static_cast<std::int16_t>(-60 - 40 * (ctl >> 6));
    const auto snr = static_cast<std::int16_t>(40 - 16 * (ctl >> 6));
    switch (ctl & 3) {
      case 0: {
        if ((ctl & 8) != 0 && n >= 5)
          std::copy(SupeSend::kPeer.begin(), SupeSend::kPeer.begin() + 3, bytes.begin() + 2);
        using K = orvane_node::FrameKind;
        constexpr K kinds[] = {K::Data, K::LinkData, K::LinkRequest, K::Beacon};
        (void)s.iface().transmit(kinds[(ctl >> 4) & 3], bytes);
        break;
      }
      case 1:
        if ((ctl & 4) != 0) s.name_our_hail(bytes);
        rv.on_control_frame(bytes, rssi, snr);
        break;
      case 2: rv.on_plain_frame(bytes); break;
      default: rv.learn_received(bytes, rssi, snr); break;
    }
    s.tick_for(std::uint32_t{in.byte()} * 5);
  }
  s.tick_for(2'000);
}

}  // namespace orvane_fuzz
