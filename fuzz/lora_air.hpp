#pragma once

// A node behind the LoRa interface it runs on: frames as they come off the
// air, each with its header byte, whole or as halves of a split packet, in
// any order, repeated or colliding, go through the interface's own receive
// path into the node. Two stations put the frames on the air, so that one
// can start while the other's frame is still under way.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "node_fixture.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_node/radio_phy.hpp"
#include "sim_bench.hpp"
#include "supe_fake_hash.hpp"

namespace orvane_fuzz {

class LoraAir {
 public:
  // The rendezvous state is there, as the engine loop always prepares it;
  // bit 0 of `conditions` turns the protocol on, with the plan in bit 1.
  explicit LoraAir(std::uint8_t conditions = 0) {
    node_st_ = &medium_.add_iface(1, 0x5EED);
    senders_[0] = &medium_.add_raw(2);
    senders_[1] = &medium_.add_raw(3);
    if (!node_st_->iface || !senders_[0]->raw || !senders_[1]->raw) std::abort();
    // The tap would keep every packet; the node sees them through the queue.
    node_st_->iface->set_rx_tap({});
    auto r = std::make_unique<orvane_lora_radio::iface::supe_hook::SupeRendezvous>(0, fake_sha256);
    rv_ = r.get();
    node_st_->iface->prepare_rendezvous(std::move(r));
    if ((conditions & 1) != 0)
      rv_->state().turn_on((conditions >> 1) & 1, orvane_supe::peers::Entry{0x4E, 0x4F, 0x50, 0x51}, 14,
                           medium_.now_ms());
    node_st_->iface->rx_window(500);
    radios_[0] = node_st_->iface.get();
    // The transit node passes its peers' announces on at its first pass: on
    // the air before the input's frames, not across a split packet's halves.
    for (int i = 0; i < 2; ++i) pass(250);
  }

  NodeFixture& fixture() { return fixture_; }
  orvane_lora_radio::LoRaIface& iface() { return *node_st_->iface; }
  bench::Medium& medium() { return medium_; }

  // One service pass of the node over the interface, `ms` later on both
  // clocks.
  void pass(std::uint32_t ms) {
    medium_.ether.advance_us(std::int64_t{ms} * 1000);
    fixture_.platform().now += ms;
    rv_->service(medium_.now_ms());
    fixture_.node().poll(radios_, {});
    fixture_.platform().host_frames.clear();
  }

  // Starts a frame on sender `which`; it ends while time moves on.
  void start(std::size_t which, std::span<const std::uint8_t> frame) {
    bench::start_frame(*senders_[which]->raw, bench::Bytes(frame.begin(), frame.end()));
  }
  // A frame from sender `which` until its end; the node's interface is
  // drained as the sender waits.
  void send(std::size_t which, std::span<const std::uint8_t> frame) {
    bench::send_frame(*senders_[which]->raw, bench::Bytes(frame.begin(), frame.end()));
  }

 private:
  NodeFixture fixture_{NodeFixture::Role::Transit};
  bench::Medium medium_;
  bench::Station* node_st_ = nullptr;
  std::array<bench::Station*, 2> senders_{};
  std::array<orvane_node::RadioPhy*, 1> radios_{};
  orvane_lora_radio::iface::supe_hook::SupeRendezvous* rv_ = nullptr;
};

// The conditions byte (as LoraAir takes it), then steps, each a control byte and a radio frame (header byte
// first). The control byte's low two bits say how the frame goes: 0 and 1 whole from sender 0 or 1, then a
// pass; 2 started from sender 0 and left under way, so the next frame may collide with it, then a pass; 3
// whole from sender 0 with no pass after, so packets pile up in the receive queue. Its high six bits are the
// wait before the pass, in 12 ms units (past a waiting half's patience at the top).
inline void feed_lora_air(std::span<const std::uint8_t> data) {
  Input in(data.data(), data.size());
  LoraAir a(in.byte());
  for (int steps = 0; steps < 48 && !in.empty(); ++steps) {
    const std::uint8_t ctl = in.byte();
    const auto frame = in.chunk();
    const std::uint32_t wait_ms = (ctl >> 2) * 12u;
    if (!frame.empty()) {
      switch (ctl & 3) {
        case 0: a.send(0, frame); break;
        case 1: a.send(1, frame); break;
        case 2: a.start(0, frame); break;
        default: a.send(0, frame); continue;
      }
    }
    a.pass(wait_ms);
  }
  for (int i = 0; i < 4; ++i) a.pass(250);
}

}  // namespace orvane_fuzz
