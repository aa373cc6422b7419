// Stations in one process on a clock the caller moves.

#include <algorithm>
#include <memory>

#include "airtime.hpp"
#include "calvor/sim.hpp"
#include "chip.hpp"
#include "links.hpp"
#include "trace.hpp"

namespace calvor {

namespace detail {

// Time moves only where the constructor or run_at assigns t, so all that happens inside one step
// sees the same moment.
struct ManualClock final : Clock {
  std::int64_t t = 0;
  std::int64_t now_us() const override { return t; }
};

// The chip's way back to the air: Chip is built with a reference to its station and calls these
// overrides, which reach the other stations through ether. The object must therefore keep its
// address for as long as the chip lives.
struct VirtualStation final : ChipPort {
  VirtualEtherState* ether = nullptr;
  std::int32_t id = 0;
  std::unique_ptr<Chip> chip;
  SimChip::PinFn pin_fn;

  void transmit(const Air& air) override;
  void cut(const Air& air, std::int64_t on_air_us) override;
  void reception(std::int64_t at_us, const Air& air, Outcome outcome, double rssi_dbm,
                 double snr_db) override;
};

struct VirtualEtherState {
  ManualClock clock;
  LinkTable links;
  std::uint64_t seed = 0;
  Trace trace;
  // The order of adding is the order in which chips are advanced and frames handed out, and so the
  // order of trace lines that share a moment.
  std::vector<std::unique_ptr<VirtualStation>> stations;
  std::vector<std::unique_ptr<SimChip>> handles;
  bool delivering = false;

  std::int64_t next_event() const {
    std::int64_t t = kNever;
    for (const auto& s : stations) t = std::min(t, s->chip->next_event_us());
    return t;
  }

  // All chips reach the new moment before a pin callback runs, so no callback sees one station
  // ahead of another. The max keeps the clock from running backwards.
  void run_at(std::int64_t t) {
    clock.t = std::max(clock.t, t);
    for (auto& s : stations) s->chip->advance(clock.t);
    deliver_pins();
  }

  void deliver_pins() {
    if (delivering) return;  // a callback that calls back in is served by the outer loop
    delivering = true;
    bool any = true;
    // Another round follows whenever a change was taken, because a callback for a later station
    // may have moved the pin of one already passed.
    while (any) {
      any = false;
      for (auto& s : stations) {
        int level;
        while ((level = s->chip->take_pin_change()) >= 0) {
          any = true;
          // A change with no function set is taken all the same, so a function set later is not
          // called for old edges.
          if (s->pin_fn) s->pin_fn(1, level);
        }
      }
    }
    delivering = false;
  }
};

// Writes the tx line first, then offers the frame to each other station. With 14 dBm and a loss of
// 120 dB, hear gets -106 dBm.
void VirtualStation::transmit(const Air& air) {
  ether->trace.write(trace_tx_line(air.start_us, air));
  for (auto& other : ether->stations) {
    if (other.get() == this) continue;
    // A station out of reach is not sent the frame, and leaves no trace.
    Link link = ether->links.between(air.sender, other->id);
    if (link.off) continue;
    double dbm = air.power_dbm - link.loss_db;
    // The draw depends on seed, sender, receiver and seq, so each receiver loses frames of its own
    // and a rerun loses the same ones. A dropped frame does not reach the chip, not even as
    // interference.
    if (drops(ether->seed, air.sender, other->id, air.seq, link.drop)) {
      ether->trace.write(trace_rx_line(ether->clock.t, other->id, air, Outcome::Dropped, dbm, 0.0));
      continue;
    }
    other->chip->hear(air, dbm, air.start_us);
  }
}

void VirtualStation::cut(const Air& air, std::int64_t on_air_us) {
  ether->trace.write(trace_cut_line(ether->clock.t, air, on_air_us));
  for (auto& other : ether->stations) {
    // Goes also to stations whose link is off or that dropped the frame, so cut_heard must put up
    // with a frame it was not given.
    if (other.get() != this) other->chip->cut_heard(air.sender, air.seq, on_air_us);
  }
}

void VirtualStation::reception(std::int64_t at_us, const Air& air, Outcome outcome, double rssi_dbm,
                               double snr_db) {
  ether->trace.write(trace_rx_line(at_us, id, air, outcome, rssi_dbm, snr_db));
}

}  // namespace detail

std::int64_t lora_airtime_us(std::uint8_t len, std::uint8_t sf, std::uint8_t bw_code, std::uint8_t cr,
                             bool ldro, std::uint16_t preamble, bool implicit_header, bool crc_on) {
  // Counted in quarter symbols, since the sync word ends on a fraction: 10 bytes at SF7 and 125
  // kHz take 225 quarters of 256 us, 57,600 us.
  return quarters_us(frame_quarters(len, sf, cr, ldro, preamble, implicit_header, crc_on), sf, bw_code);
}

// --- SimChip

void SimChip::transfer(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  // A buffer shorter than the command is left untouched and the answer is lost. Pins follow at
  // once, as a command may change DIO1 without time passing.
  station_->chip->transfer(out.data(), in.size() >= out.size() ? in.data() : nullptr, out.size());
  ether_->deliver_pins();
}

std::vector<std::uint8_t> SimChip::command(std::span<const std::uint8_t> out) {
  std::vector<std::uint8_t> in(out.size());
  transfer(out, in);
  return in;
}

std::vector<std::uint8_t> SimChip::command(std::initializer_list<std::uint8_t> out) {
  return command(std::span<const std::uint8_t>(out.begin(), out.size()));
}

bool SimChip::dio1() { return station_->chip->dio1(); }

void SimChip::reset() {
  station_->chip->reset();
  ether_->deliver_pins();
}

std::int64_t SimChip::quiet_for_us() { return station_->chip->quiet_for_us(); }

void SimChip::on_pin(PinFn fn) { station_->pin_fn = std::move(fn); }

ChipView SimChip::view() { return station_->chip->view(); }

std::int32_t SimChip::node_id() const { return station_->id; }

std::vector<std::vector<std::uint8_t>> SimChip::take_command_log() {
  return station_->chip->take_command_log();
}

// --- VirtualEther

VirtualEther::VirtualEther(std::int64_t start_us) : s_(std::make_unique<detail::VirtualEtherState>()) {
  s_->clock.t = start_us;
  s_->trace.keep_in_memory(true);
}

VirtualEther::~VirtualEther() = default;

SimChip* VirtualEther::add(std::int32_t node_id, ChipOptions options) {
  for (const auto& st : s_->stations) {
    if (st->id == node_id) return nullptr;
  }
  auto st = std::make_unique<detail::VirtualStation>();
  st->ether = s_.get();
  st->id = node_id;
  st->chip = std::make_unique<Chip>(s_->clock, *st, node_id, options);
  // The handle takes the pointer before st is moved from; the move hands over ownership and leaves
  // the station where it is.
  s_->handles.push_back(std::unique_ptr<SimChip>(new SimChip(s_.get(), st.get())));
  s_->stations.push_back(std::move(st));
  return s_->handles.back().get();
}

std::vector<std::size_t> VirtualEther::set_links(std::string_view table) { return s_->links.parse(table); }

void VirtualEther::set_seed(std::uint64_t seed) { s_->seed = seed; }

std::int64_t VirtualEther::now_us() const { return s_->clock.t; }

void VirtualEther::advance_us(std::int64_t us) { advance_to(s_->clock.t + std::max<std::int64_t>(us, 0)); }

void VirtualEther::advance_to(std::int64_t t_us) {
  // A predicate that is never true makes run_until go the whole way. A time already past gives a
  // negative limit, which counts as zero.
  run_until([] { return false; }, t_us - s_->clock.t);
}

// Jumps from event to event and asks pred after each, so on success the clock stands at the event
// that made it true. With events 300 and 1,200 us ahead and a limit of 1,000, it runs the first,
// then moves to the limit and asks once more.
bool VirtualEther::run_until(const std::function<bool()>& pred, std::int64_t limit_us) {
  std::int64_t limit = s_->clock.t + std::max<std::int64_t>(limit_us, 0);
  if (pred()) return true;
  std::int64_t last = -1;
  int same = 0;
  for (;;) {
    std::int64_t t = s_->next_event();
    if (t == kNever || t > limit) break;
    // A chip that keeps reporting the same moment without moving on would
    // spin here; stop waiting on it.
    same = t == last ? same + 1 : 0;
    if (same > 1000) break;
    last = t;
    s_->run_at(t);
    if (pred()) return true;
  }
  s_->run_at(limit);
  return pred();
}

std::vector<std::string> VirtualEther::trace() const { return s_->trace.lines(); }

void VirtualEther::clear_trace() { s_->trace.clear(); }

}  // namespace calvor
