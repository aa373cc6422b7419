// The transfer engine's own cost per part, in the Release build: a whole
// transfer between a sender and a receiver in memory (both ends' hashing,
// the hash map, requests and reassembly; no encryption, no radio), and the
// sender serving one full window of parts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "orvane_packet/header.hpp"
#include "orvane_resource/receiver.hpp"
#include "orvane_resource/sender.hpp"

namespace {

using namespace orvane_resource;

// One packet in flight. The context picks the handler at the other end, and the payload is an
// owned copy, so it outlives the buffer the engine sent from.
struct Packet {
  std::uint8_t context;
  std::vector<std::uint8_t> payload;
};

// Keeps what is sent for the other end, or only counts it.
class MemIo : public ResourceIo {
 public:
  // Holds the caller's clock by reference, so advancing that variable moves time for every MemIo
  // built on it; it must outlive them.
  explicit MemIo(std::uint64_t& clock, bool keep = true) : clock_(clock), keep_(keep) {}
  bool send_packet(std::uint8_t ctx, orvane_core::Bytes p) override { return put(ctx, p); }
  bool emit(std::uint8_t, std::uint8_t ctx, orvane_core::Bytes p) override { return put(ctx, p); }
  // The generator starts from a fixed seed in each MemIo, so every run draws the same bytes and
  // timings stay comparable.
  bool fill_random(orvane_core::MutBytes out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return true;
  }
  std::uint64_t now_ms() override { return clock_; }
  bool failed() const override { return false; }
  bool duty_short() const override { return false; }

  std::deque<Packet> out;
  std::uint64_t bytes = 0;

 private:
  bool put(std::uint8_t ctx, orvane_core::Bytes p) {
    bytes += p.size();
    if (keep_) out.push_back({ctx, {p.begin(), p.end()}});
    return true;
  }
  std::uint64_t& clock_;
  bool keep_;
  std::mt19937 rng_{5};
};

// Sets both the engine's part size and the offsets at which ServeWindow hashes the stream; the two
// must agree or the requested hashes would match no part.
constexpr std::size_t kSdu = 464;

ResourceConfig config() {
  ResourceConfig c;
  c.sdu = kSdu;
  c.rtt_ms = 250;
  c.adv_timeout_ms = 1500;
  return c;
}

std::vector<std::uint8_t> data(std::size_t n) {
  std::mt19937 g(9);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

void Transfer(benchmark::State& state) {
  const auto parts = static_cast<std::size_t>(state.range(0));
  // Leaves room for the four prefix bytes, so the stream fills whole parts: for 4 parts, 1852 + 4
  // = 1856 = 4 * 464.
  const auto plain = data(parts * kSdu - 4);
  std::vector<std::uint8_t> stream = {1, 2, 3, 4};
  stream.insert(stream.end(), plain.begin(), plain.end());
  for (auto _ : state) {
    std::uint64_t clock = 1000;
    MemIo tx(clock), rx_io(clock);
    // Made inside the timed loop so that the sender's hashing counts towards the cost; the input
    // buffers are built once, outside it.
    auto s = ResourceSender::create(plain, stream, config(), {}, tx);
    std::optional<SegmentedReceiver> rx;
    s->advertise(tx);
    bool delivered = false;
    // Stops when both queues run dry, so a stalled transfer ends in the error below instead of
    // spinning; no watchdog is driven here.
    while (!delivered && (!tx.out.empty() || !rx_io.out.empty())) {
      clock += 5;
      // Replies go first: a request reaches the sender before the receiver gets its next packet.
      if (!rx_io.out.empty()) {
        auto p = std::move(rx_io.out.front());
        rx_io.out.pop_front();
        if (p.context == kCtxRequest) s->handle_request(p.payload, tx);
        if (p.context == kCtxProof) s->handle_proof(p.payload);
        continue;
      }
      auto p = std::move(tx.out.front());
      tx.out.pop_front();
      if (p.context == kCtxAdvertisement) {
        auto r = SegmentedReceiver::accept(p.payload, config(), rx_io, 1 << 21);
        rx.emplace(std::move(*r));
      } else if (p.context == kCtxPart) {
        rx->receiver().receive_part(p.payload, rx_io);
      } else if (p.context == kCtxHashmapUpdate) {
        rx->receiver().receive_hashmap_update(p.payload, rx_io);
      }
      // Checked after every packet to the receiver, since any of them may complete the stream.
      // Success ends the loop, whatever is still queued.
      if (rx && rx->receiver().state() == ReceiverState::Assembled) {
        auto st = rx->receiver().take_stream();
        delivered = rx->finish_segment(*st, rx_io).ok();
      }
    }
    if (!delivered) state.SkipWithError("transfer did not complete");
    benchmark::DoNotOptimize(rx->data().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(parts));
  // Counts the plain data without the prefix, 1852 bytes for 4 parts.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
  state.SetLabel("items = parts");
}
BENCHMARK(Transfer)->Arg(4)->Arg(64)->Arg(2200)->Unit(benchmark::kMicrosecond);

// One request for 75 parts served from a stream of 2,200 parts.
void ServeWindow(benchmark::State& state) {
  std::uint64_t clock = 1000;
  // Counts bytes without storing packets, so the queue can't grow over the iterations and copying
  // payloads stays out of the timing.
  MemIo tx(clock, false);
  const auto plain = data(2200 * kSdu - 4);
  std::vector<std::uint8_t> stream = {1, 2, 3, 4};
  stream.insert(stream.end(), plain.begin(), plain.end());
  auto s = ResourceSender::create(plain, stream, config(), {}, tx);
  s->advertise(tx);
  // The request is a kind byte, the resource hash, then one map hash per wanted part. The hashes
  // depend on the sender's nonce, so it is built after the sender.
  std::vector<std::uint8_t> req = {kRequestPlain};
  req.insert(req.end(), s->hash().begin(), s->hash().end());
  // A window inside the stream: part 100 starts at byte 46,400.
  for (std::size_t k = 100; k < 175; ++k) {
    const auto h = map_hash(orvane_core::Bytes(stream).subspan(k * kSdu, kSdu), s->nonce());
    req.insert(req.end(), h.begin(), h.end());
  }
  // The same request is served every time, with the clock standing still.
  for (auto _ : state) s->handle_request(req, tx);
  state.SetItemsProcessed(state.iterations() * 75);
  state.SetLabel("items = parts");
}
BENCHMARK(ServeWindow);

}  // namespace
