#include <benchmark/benchmark.h>

#include <cstdint>

#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/airtime.hpp"

namespace {

// Airtime is asked on every transmit, estimate and rendezvous window, so it
// must stay a handful of integer operations.
void BM_TarvikFrameMs(benchmark::State& state) {
  std::uint64_t len = 0;
  std::uint8_t sf = 5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane_lora_toa::tarvik_frame_ms(len, sf, 125'000, 5));
    len = (len + 37) & 0xFF;
    sf = sf == 12 ? 5 : static_cast<std::uint8_t>(sf + 1);
  }
}
BENCHMARK(BM_TarvikFrameMs);

void BM_CountThatFits(benchmark::State& state) {
  const orvane_supe::RateStep step{500'000, 7, false};
  std::uint32_t budget = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvane_supe::airtime::count_that_fits(budget, step, 5, 94));
    budget = (budget + 97) % 1'500;
  }
}
BENCHMARK(BM_CountThatFits);

}  // namespace
