// Stamp work, in the Release build: what one slice of each phase costs the
// engine loop, candidate hashes per second against a bare libsodium loop
// doing the same work (copy the absorbed state, hash 32 bytes, finish,
// compare), and the time to find a stamp at a few costs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "orvane_core/bytes.hpp"
#include "orvane_vesk/stamps.hpp"

namespace {

using orvane_vesk::stamps::StampSearch;

orvane_vesk::MessageHash material() {
  orvane_vesk::MessageHash m;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 29 + 1);
  return m;
}

orvane_vesk::stamps::Seed seed_for(std::uint64_t n) {
  orvane_vesk::stamps::Seed s{};
  orvane_core::store_be64(s.data(), n);
  s[23] = 0x5a;
  return s;
}

// A search of the cost whose workblock is complete. Candidates never change
// the workblock state, so a new seed starts a new search over it.
StampSearch& ready_search(std::uint8_t cost) {
  static std::map<std::uint8_t, StampSearch> ready;
  auto it = ready.find(cost);
  if (it == ready.end()) {
    auto search = StampSearch::streaming(material(), cost);
    search.set_seed(seed_for(0));
    while (search.in_workblock()) (void)search.step();
    it = ready.emplace(cost, std::move(search)).first;
  }
  return it->second;
}

void WorkblockSlice(benchmark::State& state) {
  auto search = StampSearch::streaming(material(), 255);
  for (auto _ : state) {
    if (!search.in_workblock()) {
      state.PauseTiming();
      search = StampSearch::streaming(material(), 255);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(search.step());
  }
  state.SetItemsProcessed(state.iterations() * orvane_vesk::stamps::kRoundsPerSlice);
  state.SetLabel("items = workblock rounds");
}
BENCHMARK(WorkblockSlice);

// Cost 255 is never met, so every slice tries its whole budget.
void CandidateSlice(benchmark::State& state) {
  auto& search = ready_search(255);
  search.set_seed(seed_for(1));
  for (auto _ : state) benchmark::DoNotOptimize(search.step());
  state.SetItemsProcessed(state.iterations() * orvane_vesk::stamps::kCandidatesPerSlice);
  state.SetLabel("items = candidate hashes");
}
BENCHMARK(CandidateSlice);

void PlainSodiumSha256(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium does not start");
    return;
  }
  // The same amount absorbed as a workblock: whole blocks, nothing pending.
  crypto_hash_sha256_state base;
  crypto_hash_sha256_init(&base);
  const std::vector<std::uint8_t> workblock(
      orvane_vesk::stamps::kWorkblockRounds * orvane_vesk::stamps::kRoundBytes, 0x33);
  crypto_hash_sha256_update(&base, workblock.data(), workblock.size());
  std::array<std::uint8_t, 32> cand{};
  std::array<std::uint8_t, 32> digest;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    orvane_core::store_le32(cand.data() + 24, static_cast<std::uint32_t>(++counter));
    crypto_hash_sha256_state st = base;
    crypto_hash_sha256_update(&st, cand.data(), cand.size());
    crypto_hash_sha256_final(&st, digest.data());
    benchmark::DoNotOptimize(digest[0] == 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = candidate hashes");
}
BENCHMARK(PlainSodiumSha256);

// From the end of the workblock to a valid stamp, a new seed each time.
void FindStamp(benchmark::State& state) {
  const auto cost = static_cast<std::uint8_t>(state.range(0));
  auto& search = ready_search(cost);
  std::uint64_t n = 100, tries = 0;
  for (auto _ : state) {
    search.set_seed(seed_for(++n));
    const std::uint64_t before = search.tries();
    bool found = false;
    orvane_vesk::Stamp stamp;
    while (!found) orvane_vesk::stamps::StampWork::step(search, found, stamp);
    benchmark::DoNotOptimize(stamp);
    tries += search.tries() - before;
  }
  state.counters["tries"] =
      benchmark::Counter(static_cast<double>(tries), benchmark::Counter::kAvgIterations);
}
BENCHMARK(FindStamp)->Arg(1)->Arg(8)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
