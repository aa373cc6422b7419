// The simulated medium: how many frames it carries between two stations,
// what one frame costs the model, and what an idle station costs over 10 s.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calvor/sim.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns a fresh directory for one scope. Each benchmark declares it before its stations, so it is
// destroyed after them and the tree goes only once they are gone.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "calvor-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer. On
    // failure path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Counts the high levels reported on pin 1 and lets the benchmark thread sleep until a total is
// reached. The mutex guards count, which is never reset.
struct Rises {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;

  static void on_pin(void* ctx, std::int32_t pin, std::int32_t level) {
    auto* self = static_cast<Rises*>(ctx);
    if (pin != 1 || level == 0) return;
    std::lock_guard lock(self->mu);
    ++self->count;
    self->cv.notify_all();
  }
  // Takes a total since the start, not a number of new rises. The predicate is tested before
  // sleeping, so a rise that came before the call still counts; false means 10 s passed without
  // reaching n.
  bool wait(std::uint64_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

template <class Chip>
void cmd(Chip& chip, const Bytes& out) {
  Bytes in(out.size());
  chip.transfer(out.data(), out.size(), in.data());
}

// The fastest rate this system uses: SF5 at 500 kHz, 16-byte frames.
constexpr std::uint8_t kLen = 16;
constexpr std::uint8_t kSf = 5;
constexpr std::uint8_t kBw = 0x06;
constexpr std::uint16_t kPreamble = 12;

// Both ends get the same settings from the constants that also go into the airtime sum. The
// preamble's upper byte is a literal 0, so kPreamble has to fit in one byte. The payload is loaded
// once here, and the sending loops reuse it.
template <class Chip>
void setup(Chip& chip) {
  cmd(chip, {0x80, 0x00});
  cmd(chip, {0x8A, 0x01});
  cmd(chip, {0x86, 0x36, 0x57, 0x99, 0x99});
  cmd(chip, {0x8B, kSf, kBw, 0x01, 0x00});
  cmd(chip, {0x8C, 0x00, kPreamble, 0x00, kLen, 0x01, 0x00});
  cmd(chip, {0x8E, 0x0E, 0x04});
  cmd(chip, {0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00});
  cmd(chip, {0x8F, 0x00, 0x00});
  Bytes payload{0x0E, 0x00};
  for (std::uint8_t i = 0; i < kLen; ++i) payload.push_back(i);
  cmd(chip, payload);
}

// SimChip with the UdpStation's call shape.
struct Virtual {
  calvor::SimChip* chip;
  void transfer(const std::uint8_t* out, std::size_t n, std::uint8_t* in) {
    chip->transfer({out, n}, {in, n});
  }
};

void BM_FramesBetweenTwoStations(benchmark::State& state) {
  TempDir tmp;
  calvor::StationOptions options;
  options.dir = tmp.path();
  std::int32_t code = 0;
  auto a = calvor::UdpStation::open(1, "127.0.0.1", "bench", options, &code);
  auto b = calvor::UdpStation::open(2, "127.0.0.1", "bench", options, &code);
  if (!a || !b) {
    state.SkipWithError("stations did not open");
    return;
  }
  Rises ra;
  Rises rb;
  a->open_chip(&Rises::on_pin, &ra, {});
  b->open_chip(&Rises::on_pin, &rb, {});
  setup(*a);
  setup(*b);
  cmd(*b, {0x82, 0xFF, 0xFF, 0xFF});
  std::uint64_t n = 0;
  for (auto _ : state) {
    cmd(*a, {0x02, 0x03, 0xFF});
    cmd(*a, {0x83, 0x00, 0x00, 0x00});
    ++n;
    // n is a running total: the third iteration waits until both sides have counted 3. The next
    // send therefore starts only after both pins have risen for this one.
    if (!ra.wait(n) || !rb.wait(n)) {
      state.SkipWithError("a frame did not arrive");
      break;
    }
    cmd(*b, {0x02, 0x03, 0xFF});
  }
  // At SF5 and 500 kHz a symbol lasts 32 / 500,000 s = 64 us, so the 12 preamble symbols alone
  // take 768 us. 1e6 / airtime_us is the ceiling for frames_per_s.
  std::int64_t airtime = calvor::lora_airtime_us(kLen, kSf, kBw, 5, false, kPreamble, false, true);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["airtime_us"] = static_cast<double>(airtime);
  state.counters["received"] = static_cast<double>(b->view().rx_done);
}
// The benchmark thread spends much of its time asleep in wait, so the rate is taken over wall
// time, not its CPU time.
BENCHMARK(BM_FramesBetweenTwoStations)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The model alone: one frame sent and received on a virtual ether.
void BM_FrameThroughTheModel(benchmark::State& state) {
  calvor::VirtualEther ether;
  Virtual a{ether.add(1)};
  Virtual b{ether.add(2)};
  setup(a);
  setup(b);
  cmd(b, {0x82, 0xFF, 0xFF, 0xFF});
  std::int64_t airtime = calvor::lora_airtime_us(kLen, kSf, kBw, 5, false, kPreamble, false, true);
  for (auto _ : state) {
    cmd(a, {0x02, 0x03, 0xFF});
    cmd(a, {0x83, 0x00, 0x00, 0x00});
    // Virtual time moves only when told to, so the frame ends because the clock is advanced by its
    // whole airtime.
    ether.advance_us(airtime);
    cmd(b, {0x02, 0x03, 0xFF});
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["received"] = static_cast<double>(b.chip->view().rx_done);
}
BENCHMARK(BM_FrameThroughTheModel);

// CPU time of all the process's threads together, in microseconds: 2 s and 500 ns give
// 2,000,000.5.
double process_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A station listening with nothing on the air, for 10 s. Only its thread
// could use the CPU while this one sleeps.
void BM_IdleStationFor10s(benchmark::State& state) {
  TempDir tmp;
  calvor::StationOptions options;
  options.dir = tmp.path();
  std::int32_t code = 0;
  double cpu_us = 0;
  for (auto _ : state) {
    auto st = calvor::UdpStation::open(1, "127.0.0.1", "idle", options, &code);
    if (!st) {
      state.SkipWithError("station did not open");
      break;
    }
    st->open_chip(nullptr, nullptr, {});
    setup(*st);
    cmd(*st, {0x82, 0xFF, 0xFF, 0xFF});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let its thread settle
    // Read after opening, setup and settling, so their cost stays out of the difference.
    double before = process_cpu_us();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    cpu_us = process_cpu_us() - before;
  }
  state.counters["cpu_us_in_10s"] = cpu_us;
}
// The reported time is mostly the two sleeps, about 10.2 s; the result to read is the
// cpu_us_in_10s counter.
BENCHMARK(BM_IdleStationFor10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
