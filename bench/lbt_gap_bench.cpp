// Back-to-back frames from a sender that does not listen first, at a LoRa
// interface that answers every second frame with a packet of its own (its
// listen-before-talk runs right after the drain that read a frame). On one
// in-process simulated medium, for gaps of 0 to 32 ms between the frames,
// 50- and 200-byte frames, at SF7/125 kHz and SF5/500 kHz. The receiver
// wakes as pondra's engine does, on DIO1 or after a look interval, late by
// 0 to 8 ms as a busy engine is.
//
// Per point: frames sent, decoded at the receiver (medium's trace), read by
// the interface, lost while the receiver was on the air with a packet it
// began after it had looked (half duplex: the sender did not listen), and
// lost otherwise: a loss the receiver caused, which must be 0. Run from the
// release build:
//
//   build/release/bench/bench-lbt_gap

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "calvor/sim.hpp"
#include "calvor/sim_hal.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_sx1262/sx1262.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using calvor::sim_hal::Pin;
using calvor::sim_hal::PinKind;
using calvor::sim_hal::State;
using orvane_lora_radio::LoRaIface;
using orvane_sx1262::Sx1262Radio;

constexpr std::int32_t kSender = 1;
constexpr std::int32_t kReceiver = 2;
constexpr int kFrames = 100;
constexpr std::int64_t kSpiUs = 20;
constexpr std::int64_t kStepUs = 100;
constexpr std::int64_t kWakeLateMaxUs = 8'000;
constexpr std::size_t kOwnPacket = 20;

struct Setting {
  std::uint8_t sf;
  std::uint32_t bw;
};
constexpr Setting kSettings[] = {{7, 125'000}, {5, 500'000}};

orvane_tarvik_proto::LoRaConfig config(const Setting& s) {
  orvane_tarvik_proto::LoRaConfig c;
  c.frequency = 869'475'000;
  c.bandwidth = s.bw;
  c.spreading_factor = s.sf;
  c.coding_rate = 5;
  c.tx_power = 14;
  return c;
}

// The sender's frames at their set times, whatever the receiver is doing:
// every move of the clock goes through here.
class Schedule {
 public:
  Schedule(calvor::VirtualEther& ether, std::int64_t gap_us) : ether_(ether), gap_us_(gap_us) {}

  void start(Sx1262Radio& sender, Bytes frame, std::int64_t airtime_us, std::int64_t first_us) {
    sender_ = &sender;
    frame_ = std::move(frame);
    airtime_us_ = airtime_us;
    next_us_ = first_us;
  }

  void run_to(std::int64_t t_us) {
    while (sender_ != nullptr && sent_ < kFrames && next_us_ <= t_us) {
      ether_.advance_to(next_us_);
      frame_[1] = static_cast<std::uint8_t>(sent_);
      (void)sender_->set_standby(orvane_sx1262::kStdbyXosc);
      (void)sender_->apply_packet_params_for(sender_->settings(), static_cast<std::uint8_t>(frame_.size()));
      (void)sender_->write_buffer(0, frame_);
      (void)sender_->clear_irq_status(orvane_sx1262::irq::kAll);
      (void)sender_->set_tx(0);
      ++sent_;
      next_us_ += airtime_us_ + gap_us_;
    }
    if (t_us > ether_.now_us()) ether_.advance_to(t_us);
  }
  void run_for(std::int64_t us) { run_to(ether_.now_us() + us); }

  bool done() const { return sent_ >= kFrames; }
  std::int64_t last_end_us() const { return next_us_ - gap_us_; }

 private:
  calvor::VirtualEther& ether_;
  std::int64_t gap_us_;
  Sx1262Radio* sender_ = nullptr;
  Bytes frame_;
  std::int64_t airtime_us_ = 0;
  std::int64_t next_us_ = 0;
  int sent_ = 0;
};

// Commands take time; the start of every channel-activity detection is
// kept: the receiver's last look before it sends.
class TimedSpi final : public orvane_hal::SpiBus {
 public:
  TimedSpi(std::shared_ptr<State> s, Schedule& sched, std::vector<std::int64_t>& looks)
      : s_(s), inner_(std::move(s)), sched_(sched), looks_(looks) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    const bool opcode = s_->buf.empty() || s_->read;
    if (opcode && !bytes.empty() && bytes[0] == orvane_sx1262::op::kSetCad)
      looks_.push_back(s_->ether->now_us());
    const bool ok = inner_.write(bytes);
    sched_.run_for(kSpiUs);
    return ok;
  }
  bool read(std::span<std::uint8_t> out) override {
    const bool ok = inner_.read(out);
    sched_.run_for(kSpiUs);
    return ok;
  }

 private:
  std::shared_ptr<State> s_;
  calvor::sim_hal::Spi inner_;
  Schedule& sched_;
  std::vector<std::int64_t>& looks_;
};

// As the simulator's HAL: a delay below 1 ms lasts at least until the chip
// may change a pin, at most 1 s.
class TimedDelay final : public orvane_hal::DelayNs {
 public:
  TimedDelay(std::shared_ptr<State> s, Schedule& sched) : s_(std::move(s)), sched_(sched) {}
  void delay_ns(std::uint32_t ns) override {
    std::uint64_t d = ns;
    if (ns > 0 && ns < 1'000'000) {
      const std::int64_t q = s_->chip->quiet_for_us();
      if (q >= 0)
        d = std::max<std::uint64_t>(d,
                                    static_cast<std::uint64_t>(std::min<std::int64_t>(q, 1'000'000)) * 1000);
    }
    carry_ns_ += d;
    const auto us = static_cast<std::int64_t>(carry_ns_ / 1000);
    carry_ns_ %= 1000;
    if (us > 0) sched_.run_for(us);
  }

 private:
  std::shared_ptr<State> s_;
  Schedule& sched_;
  std::uint64_t carry_ns_ = 0;
};

std::unique_ptr<Sx1262Radio> driver(calvor::VirtualEther& ether, calvor::SimChip* chip, Schedule& sched,
                                    std::vector<std::int64_t>* looks) {
  auto s = std::make_shared<State>();
  s->ether = &ether;
  s->chip = chip;
  std::unique_ptr<orvane_hal::SpiBus> spi;
  std::unique_ptr<orvane_hal::DelayNs> delay;
  if (looks != nullptr) {
    spi = std::make_unique<TimedSpi>(s, sched, *looks);
    delay = std::make_unique<TimedDelay>(s, sched);
  } else {
    spi = std::make_unique<calvor::sim_hal::Spi>(s);
    delay = std::make_unique<calvor::sim_hal::Delay>(s);
  }
  auto r = Sx1262Radio::with_clock(
      std::move(spi), std::make_unique<Pin>(s, PinKind::Nss), std::make_unique<Pin>(s, PinKind::Nreset),
      std::make_unique<Pin>(s, PinKind::Busy), std::make_unique<Pin>(s, PinKind::Dio1), std::move(delay));
  if (!r.ok()) return nullptr;
  return std::make_unique<Sx1262Radio>(std::move(r).value());
}

struct Figures {
  int sent = 0;
  int decoded = 0;
  std::uint32_t read = 0;
  int lost_own_send = 0;
  int lost_by_receiver = 0;
  int own_sent = 0;
  int own_busy = 0;
  std::string error;
};

struct Span {
  std::int64_t from;
  std::int64_t to;
};

Figures classify(const calvor::VirtualEther& ether, const std::vector<std::int64_t>& looks) {
  Figures f;
  std::map<std::uint32_t, Span> sent;
  std::vector<Span> own;
  std::map<std::uint32_t, std::string> outcome;
  for (const auto& line : ether.trace()) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string event = j.value("event", "");
    const auto sender = j.value("sender", -1);
    const auto seq = j.value("seq", 0u);
    if (event == "tx") {
      const auto t = j.value("time_us", std::int64_t{0});
      const Span s{t, t + j.value("airtime_us", std::int64_t{0})};
      if (sender == kSender) sent[seq] = s;
      if (sender == kReceiver) own.push_back(s);
    } else if (event == "rx" && sender == kSender && j.value("node", -1) == kReceiver) {
      outcome[seq] = j.value("outcome", "");
    }
  }
  f.sent = static_cast<int>(sent.size());
  for (const auto& [seq, s] : sent) {
    const auto o = outcome.find(seq);
    if (o != outcome.end() && o->second == "decoded") {
      ++f.decoded;
      continue;
    }
    // Begun once the receiver had started its last detection before it
    // sent, and overlapping what it sent: the sender's doing.
    const bool after_look = std::any_of(own.begin(), own.end(), [&](const Span& t) {
      const auto look = std::upper_bound(looks.begin(), looks.end(), t.from);
      return look != looks.begin() && s.from >= *std::prev(look) && s.from < t.to;
    });
    ++(after_look ? f.lost_own_send : f.lost_by_receiver);
  }
  return f;
}

Figures run(const Setting& setting, std::size_t len, std::int64_t gap_us) {
  calvor::VirtualEther ether;
  Schedule sched(ether, gap_us);
  std::vector<std::int64_t> looks;
  auto sender = driver(ether, ether.add(kSender), sched, nullptr);
  calvor::SimChip* rx_chip = ether.add(kReceiver);
  auto radio = driver(ether, rx_chip, sched, &looks);
  Figures f;
  if (!sender || !radio) {
    f.error = "no chip";
    return f;
  }
  const auto cfg = config(setting);
  (void)sender->configure(cfg);
  LoRaIface rx(std::move(*radio), 0x2468);
  rx.set_clock([&] { return static_cast<std::uint32_t>(ether.now_us() / 1000); });
  if (!rx.set_param(orvane_node::RadioParam::u32(orvane_node::ParamId::LoraBandwidth, setting.bw)) ||
      !rx.set_param(orvane_node::RadioParam::u8(orvane_node::ParamId::LoraSpreadingFactor, setting.sf))) {
    f.error = "settings refused";
    return f;
  }
  rx.rx_window(500);
  ether.clear_trace();

  Bytes frame(len);
  for (std::size_t i = 0; i < len; ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + 11);
  frame[0] = 0x40;  // a whole plain frame
  const std::uint16_t preamble = orvane_lora_toa::preamble_symbols(setting.bw, setting.sf, 5);
  const std::int64_t airtime_us = calvor::lora_airtime_us(
      static_cast<std::uint8_t>(len), setting.sf, orvane_sx1262::bandwidth_code(setting.bw), 5,
      orvane_lora_toa::ldro_for(setting.sf, setting.bw), preamble, false, true);
  sched.start(*sender, frame, airtime_us, ether.now_us() + 10'000);

  const std::int64_t symbol_us = (std::int64_t{1'000'000} << setting.sf) / setting.bw;
  // The engine looks again at a DIO1 that stays high this often.
  const std::int64_t look_again_us = std::max<std::int64_t>(250, (preamble / 2 + 4) * symbol_us);
  std::uint32_t rng = 0x13579BDF;
  const auto late_us = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return static_cast<std::int64_t>(rng % (kWakeLateMaxUs + 1));
  };
  const Bytes own(kOwnPacket, 0x5A);
  std::uint32_t answered = 0;
  std::array<std::uint8_t, 512> buf{};
  while (!sched.done() || ether.now_us() < sched.last_end_us() + 100'000) {
    // Wait as the engine does: until DIO1 rises, or a look interval while
    // it stays high, and at most one step; then wake late.
    const bool high_before = rx_chip->dio1();
    const std::int64_t start = ether.now_us();
    const std::int64_t limit = high_before ? look_again_us : 25'000;
    while (ether.now_us() - start < limit && !(!high_before && rx_chip->dio1())) {
      sched.run_for(kStepUs);
    }
    sched.run_for(late_us());
    rx.service();
    while (rx.poll_recv(buf).kind != orvane_node::kNoFrame) {
    }
    // Every second frame read asks for an answer, sent at once.
    while (answered + 2 <= rx.counters().rx_frames) {
      answered += 2;
      if (rx.transmit(orvane_node::FrameKind::Data, own).ok()) {
        ++f.own_sent;
      } else {
        ++f.own_busy;
      }
    }
  }

  Figures c = classify(ether, looks);
  c.read = rx.counters().rx_frames;
  c.own_sent = f.own_sent;
  c.own_busy = f.own_busy;
  return c;
}

void BM_BackToBackFramesAtASendingReceiver(benchmark::State& state) {
  const Setting& setting = kSettings[static_cast<std::size_t>(state.range(0))];
  const auto len = static_cast<std::size_t>(state.range(1));
  const std::int64_t gap_ms = state.range(2);
  Figures f;
  for (auto _ : state) f = run(setting, len, gap_ms * 1000);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  state.SetLabel("SF" + std::to_string(setting.sf) + "/" + std::to_string(setting.bw / 1000) + "k " +
                 std::to_string(len) + " B gap " + std::to_string(gap_ms) + " ms");
  state.counters["sent"] = f.sent;
  state.counters["decoded"] = f.decoded;
  state.counters["read"] = f.read;
  state.counters["lost_own_send"] = f.lost_own_send;
  state.counters["lost_by_rx"] = f.lost_by_receiver;
  state.counters["own_sent"] = f.own_sent;
  state.counters["own_busy"] = f.own_busy;
}

void Points(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < 2; ++s) {
    for (int len : {50, 200}) {
      for (int gap : {0, 1, 2, 4, 8, 16, 32}) b->Args({s, len, gap});
    }
  }
}
BENCHMARK(BM_BackToBackFramesAtASendingReceiver)
    ->ArgNames({"setting", "len", "gap_ms"})
    ->Apply(Points)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
