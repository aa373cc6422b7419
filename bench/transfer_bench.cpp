// A resource over a link between two nodes on a simulated LoRa medium:
// one frame on the air at a time, each taking its time on air at the
// link's settings, the clock moving on by that much. Reports the goodput
// as a ratio of the airtime floor (the time on air of the part frames
// alone) and of all frames sent. It times the node's code on a fake radio
// polled every 10 ms, not pondra's engine loop (bench-transfer_medium runs
// real nodes); each row's label says so.

#include <benchmark/benchmark.h>

#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "orvane_lora_toa/toa.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"
#include "orvane_node_testsupport/station.hpp"

namespace {

using namespace orvane_node;
using namespace orvane_node_testsupport;

constexpr std::uint8_t kSf = 7;
constexpr std::uint32_t kBw = 125'000;
constexpr std::uint8_t kCr = 5;
constexpr std::uint64_t kPollMs = 10;
constexpr const char* kWhatIsTimed =
    "node code on a fake radio, polled every 10 ms; real pondra nodes: bench-transfer_medium";

std::uint32_t toa(std::size_t len) { return orvane_lora_toa::tarvik_frame_ms(len, kSf, kBw, kCr); }

// A node on the modelled medium: frames take their time on air.
struct AirStation : Station {
  bool boot(std::uint8_t seed) {
    if (!Station::boot(seed)) return false;
    node->set_transfer_limit(1'048'576);
    radio.airtime_fn = toa;
    return true;
  }
};

struct Medium {
  AirStation a;
  AirStation b;
  std::uint64_t now = 1'000;
  std::uint64_t air_ms = 0;
  std::uint64_t part_air_ms = 0;
  std::uint64_t frames = 0;

  void carry(AirStation& from, AirStation& to) {
    for (; from.carried < from.radio.sent.size(); ++from.carried) {
      const SentFrame& f = from.radio.sent[from.carried];
      const std::uint32_t t = toa(f.bytes.size());
      now += t;
      air_ms += t;
      ++frames;
      const bool part = f.bytes.size() > 18 && ((f.bytes[0] >> 2) & 3) == 3 && f.bytes[18] == 1;
      if (part) part_air_ms += t;
      to.radio.queue_rx(f.bytes, f.kind, -100, 8);
    }
  }

  void step() {
    a.platform->now = now;
    a.node->poll(a.radios, {});
    carry(a, b);
    b.platform->now = now;
    b.node->poll(b.radios, {});
    carry(b, a);
    now += kPollMs;
  }
};

void BM_TransferGoodput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  double ratio_floor = 0;
  double ratio_all = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Medium>();
    // A's interface is wide enough for a neighbour link.
    m->a.board = {orvane_node_testsupport::lora_iface({}, 4)};
    if (!m->a.boot(0x10) || !m->b.boot(0x90)) {
      state.SkipWithError("boot failed");
      return;
    }
    m->b.node->send_announce(m->b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
    for (int i = 0; i < 200; ++i) m->step();
    const orvane_link::LinkRecord* link = nullptr;
    for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
      if (m->a.node->links().used(i)) link = &m->a.node->links().slot(i);
    }
    if (link == nullptr || !link->live()) {
      state.SkipWithError("no link");
      return;
    }
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    state.ResumeTiming();

    const std::uint64_t start = m->now;
    m->air_ms = m->part_air_ms = m->frames = 0;
    if (!m->a.node->start_resource(m->a.radios, link->link_id, data, std::nullopt)) {
      state.SkipWithError("not started");
      return;
    }
    m->carry(m->a, m->b);
    const std::uint64_t deadline = start + 3'600'000;
    while (m->now < deadline &&
           (m->a.node->transfers().outbound().busy() || m->b.node->transfers().inbound().busy()))
      m->step();
    if (m->b.node->transfers().counters().delivered != 1) {
      state.SkipWithError("not delivered");
      return;
    }
    const double elapsed = static_cast<double>(m->now - start);
    ratio_floor = static_cast<double>(m->part_air_ms) / elapsed;
    ratio_all = static_cast<double>(m->air_ms) / elapsed;
    seconds = elapsed / 1000.0;
  }
  // These figures are the node's own, not those of the pondra engine loop.
  state.SetLabel(kWhatIsTimed);
  state.counters["goodput_of_floor"] = ratio_floor;
  state.counters["airtime_of_elapsed"] = ratio_all;
  state.counters["sim_seconds"] = seconds;
  state.counters["bytes"] = static_cast<double>(size);
}
// On 255-byte LoRa frames an advertisement holds the map hashes of about 14 parts.
BENCHMARK(BM_TransferGoodput)->Arg(1'000)->Arg(3'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
