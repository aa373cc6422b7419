// A one-packet message from A to a recipient one hop (B) or two hops (C,
// relayed by B) away on a simulated LoRa line A—B—C: one frame on the air
// at a time, each taking its time on air, the clock moving on by that much.
// Reports the time from the host's request to the sender's verified proof
// as a ratio of its floor: the time on air of the message and of its proof
// on every hop (the node prescribes no wait on this path: the recipient
// proves at once and a relay forwards at once). It times the node's code on
// a fake radio polled every 10 ms, not pondra's engine loop, whose waits
// and radio servicing add to every hop; each row's label says so.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "orvane_lora_toa/toa.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"

namespace {

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace pk = orvane_packet;

constexpr std::uint8_t kSf = 7;
constexpr std::uint32_t kBw = 125'000;
constexpr std::uint8_t kCr = 5;
constexpr std::uint64_t kPollMs = 10;
constexpr const char* kWhatIsTimed =
    "node code on a fake radio, polled every 10 ms, not the pondra engine loop";

std::uint32_t toa(std::size_t len) { return orvane_lora_toa::tarvik_frame_ms(len, kSf, kBw, kCr); }

struct Line {
  std::array<Station, 3> s;  // A, B, C
  std::uint64_t now = 1'000;
  // Time on air of the data and proof frames since the mark.
  std::uint64_t message_air_ms = 0;

  bool boot() {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (!s[i].boot(static_cast<std::uint8_t>(0x10 + 0x40 * i))) return false;
      s[i].radio.airtime_fn = toa;
    }
    return true;
  }

  void carry(std::size_t from) {
    Station& f = s[from];
    for (; f.carried < f.radio.sent.size(); ++f.carried) {
      const SentFrame& frame = f.radio.sent[f.carried];
      const std::uint32_t t = toa(frame.bytes.size());
      now += t;
      const auto h = pk::Header::decode(frame.bytes);
      if (h.ok() && h->destination_type == pk::kDestSingle &&
          (h->packet_type == pk::kPacketData || h->packet_type == pk::kPacketProof))
        message_air_ms += t;
      // Neighbours only: A and C do not hear each other.
      for (std::size_t to = 0; to < s.size(); ++to) {
        if (to != from && (to + 1 == from || from + 1 == to))
          s[to].radio.queue_rx(frame.bytes, frame.kind, -100, 8);
      }
    }
  }

  void step() {
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i].platform->now = now;
      s[i].node->poll(s[i].radios, {});
      carry(i);
    }
    now += kPollMs;
  }

  // A's host heard status 1 (delivered).
  bool proved() const {
    for (const SentHostFrame& f : s[0].platform->host_frames) {
      if (f.bytes.size() >= 20 && f.bytes[1] == 0xBD && f.bytes[f.bytes.size() - 2] == 1) return true;
    }
    return false;
  }
};

void BM_OnePacketDelivery(benchmark::State& state) {
  const auto hops = static_cast<std::size_t>(state.range(0));
  double ratio = 0;
  double ms = 0;
  double floor_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto line = std::make_unique<Line>();
    if (!line->boot()) {
      state.SkipWithError("boot failed");
      return;
    }
    Station& b = line->s[1];
    Station& to = line->s[hops];
    b.node->set_transport_enabled(true);
    to.node->send_announce(to.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
    const Hash16 dest = to.destination(DestKind::Delivery);
    for (int i = 0; i < 3'000 && line->s[0].node->paths().find(dest) == nullptr; ++i) line->step();
    if (line->s[0].node->paths().find(dest) == nullptr) {
      state.SkipWithError("no path");
      return;
    }
    // Let the announce's rebroadcasts die down.
    for (int i = 0; i < 1'000; ++i) line->step();
    std::vector<std::uint8_t> payload(dest.begin(), dest.end());
    // Small enough for one packet with the transport header of two hops.
    for (int i = 0; i < 20; ++i) payload.push_back(static_cast<std::uint8_t>('a' + i % 26));
    state.ResumeTiming();

    const std::uint64_t start = line->now;
    line->message_air_ms = 0;
    line->s[0].node->host_vesk_send(line->s[0].radios, 0, payload);
    line->carry(0);
    const std::uint64_t deadline = start + 60'000;
    while (line->now < deadline && !line->proved()) line->step();
    if (!line->proved()) {
      state.SkipWithError("not proved");
      return;
    }
    ms = static_cast<double>(line->now - start);
    floor_ms = static_cast<double>(line->message_air_ms);
    ratio = ms / floor_ms;
  }
  // These figures are the node's own, not those of the pondra engine loop.
  state.SetLabel(kWhatIsTimed);
  state.counters["elapsed_of_floor"] = ratio;
  state.counters["sim_ms"] = ms;
  state.counters["floor_ms"] = floor_ms;
}
BENCHMARK(BM_OnePacketDelivery)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
