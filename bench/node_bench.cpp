// One idle service pass of a booted node over the fakes, and the size of
// the node record.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/fake_radio.hpp"

namespace {

using orvane_node::Node;
using orvane_node::RadioPhy;
using orvane_node_testsupport::FakePlatform;
using orvane_node_testsupport::FakeRadio;

void BM_IdlePoll(benchmark::State& state) {
  auto platform = std::make_unique<FakePlatform>();
  FakePlatform* clock = platform.get();
  clock->now = 1'000;
  auto booted = Node::create(std::move(platform));
  if (!booted.ok()) {
    state.SkipWithError("boot failed");
    return;
  }
  std::unique_ptr<Node> node = std::move(booted).value();
  node->attach_deferral();
  FakeRadio radio;
  std::array<RadioPhy*, 1> radios{&radio};
  // The first pass pushes the settings and takes the battery turn; what
  // follows at the same instant finds nothing due.
  node->poll(radios, {});
  for (auto _ : state) {
    node->poll(radios, {});
    radio.rx_windows.clear();
    radio.airtime_left.clear();
  }
  state.counters["sizeof_node"] = static_cast<double>(sizeof(Node));
}
BENCHMARK(BM_IdlePoll);

}  // namespace
