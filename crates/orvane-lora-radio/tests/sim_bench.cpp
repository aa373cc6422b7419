/*
 * Puts several SX1262 drivers on one simulated ether and lets them take turns in a single thread.
 * A station's SPI transfers can cost time on the shared clock, and each of its delays ends in a
 * pump that drains the interfaces of the other stations, so they hear frames while one is waiting.
 * Stations belong to the medium and are built over their own chip. The remaining helpers put
 * frames on air and turn the ether's JSON trace back into values that tests can compare.
 */
#include "sim_bench.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace bench {

namespace {

using calvor::sim_hal::Pin;
using calvor::sim_hal::PinKind;

// Charges spi_us after each transfer, so a command made of a write and a read costs it twice. Zero
// leaves the clock alone.
class TimedSpi final : public orvane_hal::SpiBus {
 public:
  TimedSpi(std::shared_ptr<calvor::sim_hal::State> s, Medium& m) : inner_(std::move(s)), m_(m) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    const bool ok = inner_.write(bytes);
    if (m_.spi_us > 0) m_.ether.advance_us(m_.spi_us);
    return ok;
  }
  bool read(std::span<std::uint8_t> out) override {
    const bool ok = inner_.read(out);
    if (m_.spi_us > 0) m_.ether.advance_us(m_.spi_us);
    return ok;
  }

 private:
  calvor::sim_hal::Spi inner_;
  Medium& m_;
};

// The order matters: the wait itself, then the test's hook, then the other stations. The waiting
// station is left out because its driver is in the middle of a call.
class PumpDelay final : public orvane_hal::DelayNs {
 public:
  PumpDelay(std::shared_ptr<calvor::sim_hal::State> s, Medium& m, const Station& self)
      : inner_(std::move(s)), m_(m), self_(self) {}
  void delay_ns(std::uint32_t ns) override {
    inner_.delay_ns(ns);
    if (m_.after_delay) m_.after_delay();
    m_.pump(&self_);
  }

 private:
  calvor::sim_hal::Delay inner_;
  Medium& m_;
  const Station& self_;
};

// Trace lines that are not JSON objects read as empty objects.
nlohmann::json parse_line(const std::string& line) {
  // The last argument turns exceptions off: a broken line gives a discarded value, which is not an
  // object.
  auto j = nlohmann::json::parse(line, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// The delay keeps a reference to the station, so the station must stay at its address for as long
// as the radio lives. Returns null if the ether gives no chip or the bring-up fails.
std::unique_ptr<Sx1262Radio> Medium::build(Station& s, std::int32_t id, calvor::ChipOptions options) {
  s.medium = this;
  s.chip = ether.add(id, options);
  if (s.chip == nullptr) return nullptr;
  s.state = std::make_shared<calvor::sim_hal::State>();
  s.state->ether = &ether;
  s.state->chip = s.chip;
  auto radio = Sx1262Radio::with_clock(
      std::make_unique<TimedSpi>(s.state, *this), std::make_unique<Pin>(s.state, PinKind::Nss),
      std::make_unique<Pin>(s.state, PinKind::Nreset), std::make_unique<Pin>(s.state, PinKind::Busy),
      std::make_unique<Pin>(s.state, PinKind::Dio1), std::make_unique<PumpDelay>(s.state, *this, s));
  if (!radio.ok()) return nullptr;
  // The driver knows what the chip hears, as the node's start-up tells it.
  if (options.multi_sf) radio.value().set_multi_sf(true);
  return std::make_unique<Sx1262Radio>(std::move(radio).value());
}

// The station is stored before its radio is built, so after a failure it is still returned, with
// iface null. Holding stations by pointer keeps the references in the delay and the tap valid as
// the list grows.
Station& Medium::add_iface(std::int32_t id, std::uint32_t seed, calvor::ChipOptions options) {
  stations_.push_back(std::make_unique<Station>());
  Station& s = *stations_.back();
  auto radio = build(s, id, options);
  if (radio) {
    s.iface = std::make_unique<LoRaIface>(std::move(*radio), seed);
    s.iface->set_clock([this] { return now_ms(); });
    s.iface->set_rx_tap([&s](std::span<const std::uint8_t> p, std::int16_t rssi, std::int16_t snr) {
      s.tapped.push_back({Bytes(p.begin(), p.end()), rssi, snr});
    });
  }
  return s;
}

// A station with a bare driver has no interface, so the pump passes it by and the test must read
// its radio itself.
Station& Medium::add_raw(std::int32_t id, calvor::ChipOptions options) {
  stations_.push_back(std::make_unique<Station>());
  Station& s = *stations_.back();
  s.raw = build(s, id, options);
  return s;
}

void Medium::pump(const Station* self) {
  // Draining a station can itself delay and so come back here. Without the flag, the pump would
  // re-enter a driver that is still at work.
  if (pumping_ || !pump_enabled) return;
  pumping_ = true;
  for (auto& s : stations_) {
    if (s.get() != self && s->iface) s->iface->drain_radio();
  }
  pumping_ = false;
}

orvane_tarvik_proto::LoRaConfig settings(std::uint8_t sf, std::uint32_t freq_hz, std::uint32_t bw_hz) {
  orvane_tarvik_proto::LoRaConfig c;
  c.frequency = freq_hz;
  c.bandwidth = bw_hz;
  c.spreading_factor = sf;
  c.coding_rate = 5;
  c.tx_power = 14;
  return c;
}

// Goes only as far as SetTx and does not wait for the end, so a test can act while the frame is on
// air. Old flags are cleared first, so a later TxDone belongs to this frame. The length is cut to
// one byte: frames may have at most 255.
void start_frame(Sx1262Radio& r, const Bytes& frame) {
  (void)r.set_standby(orvane_sx1262::kStdbyXosc);
  (void)r.apply_packet_params_for(r.settings(), static_cast<std::uint8_t>(frame.size()));
  (void)r.write_buffer(0, frame);
  (void)r.clear_irq_status(orvane_sx1262::irq::kAll);
  (void)r.set_tx(0);
}

void send_frame(Sx1262Radio& r, const Bytes& frame) { (void)r.transmit(frame); }

// With salt 0 the bytes run 11, 48, 85 and so on. As 37 is odd, no value repeats within 256 bytes,
// so shifted or swapped data shows.
Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11 + salt);
  return b;
}

std::vector<TxEvent> transmissions(const calvor::VirtualEther& ether) {
  std::vector<TxEvent> out;
  for (const auto& line : ether.trace()) {
    const auto j = parse_line(line);
    if (j.value("event", "") != "tx") continue;
    // Missing numbers become -1 or 0 instead of throwing. The sync word is text in the trace and
    // is read as hexadecimal.
    out.push_back({j.value("sender", std::int32_t{-1}), j.value("time_us", std::int64_t{-1}),
                   j.value("airtime_us", std::int64_t{-1}), j.value("len", std::uint32_t{0}),
                   j.value("sf", std::uint32_t{0}), j.value("freq_hz", std::uint32_t{0}),
                   static_cast<std::uint16_t>(std::stoul(j.value("sync", std::string("0")), nullptr, 16))});
  }
  return out;
}

std::vector<std::string> outcomes_at(const calvor::VirtualEther& ether, std::int32_t node) {
  std::vector<std::string> out;
  for (const auto& line : ether.trace()) {
    const auto j = parse_line(line);
    // Receive lines without an outcome are passed over; the rest keep the order of the trace.
    if (j.value("event", "") != "rx" || j.value("node", std::int32_t{-1}) != node || !j.contains("outcome"))
      continue;
    out.push_back(j.value("outcome", ""));
  }
  return out;
}

}  // namespace bench
