/*
 * Measures KISS encoding of a 500-byte packet and its decoding byte by byte; the decoding run
 * first encodes the frame that it then replays.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "orvane_hdlc/kiss.hpp"

namespace {

std::vector<std::uint8_t> packet(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  // As 7 is odd, any 256 bytes in a row hold every value once, so escapes are sure to occur.
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);  // includes C0 and DB
  return p;
}

void BM_KissEncode500(benchmark::State& state) {
  auto data = packet(500);
  std::vector<std::uint8_t> out(orvane_hdlc::max_encoded_len(data.size()));
  for (auto _ : state) {
    auto n = orvane_hdlc::encode_frame_raw(0x00, data, out);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_KissEncode500);

void BM_KissDeframe500(benchmark::State& state) {
  auto data = packet(500);
  std::vector<std::uint8_t> out(orvane_hdlc::max_encoded_len(data.size()));
  // Cuts the worst-case buffer to the encoded length, so no leftover bytes reach the deframer.
  out.resize(*orvane_hdlc::encode_frame_raw(0x00, data, out));
  auto d = std::make_unique<orvane_hdlc::HostDeframer>();
  for (auto _ : state) {
    std::size_t got = 0;
    for (std::uint8_t b : out) {
      if (auto f = d->push(b)) got += f->data.size();
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_KissDeframe500);

}  // namespace
