/*
 * Runs the waits, settings and level sampling of a radio interface on an SX1262 chip. Long waits
 * are cut into pieces with a drain after each, so frames are still read while the caller is held.
 * New settings go through configure_radio(), and what the chip refused stays due until a later
 * attempt succeeds. Calls to service_once() collect signal levels, from which the noise floor and
 * the share of busy time are worked out; a new frequency or bandwidth discards the levels. Ages
 * are unsigned differences of local_ms(), so a wrap of the counter does no harm.
 */
#include "orvane_lora_radio/iface.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "internal.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_sx1262/commands.hpp"

namespace orvane_lora_radio::iface {

using orvane_node::ParamId;
using orvane_node::RadioError;
using orvane_node::RadioParam;
using orvane_node::RadioStatus;
using orvane_tarvik_proto::LoRaConfig;

// Zero is the one state the xorshift in next_random() can never leave, so a zero seed becomes 1.
LoRaIface::LoRaIface(orvane_sx1262::Sx1262Radio radio, std::uint32_t seed)
    : radio_(std::move(radio)), rng_(seed == 0 ? 1 : seed) {}

std::uint32_t LoRaIface::next_random() {
  std::uint32_t x = rng_;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  rng_ = x;
  return x;
}

// Without a clock, time moves only by the waits made here: work between two waits counts as no
// time at all.
std::uint32_t LoRaIface::local_ms() { return clock_ ? clock_() : waited_ms_; }

void LoRaIface::wait_ms(std::uint32_t ms) {
  if (ms == 0) return;
  radio_.delay().delay_ms(ms);
  waited_ms_ += ms;
}

// Waits at least ms in all, draining after each piece; time spent in the drains is not taken off
// what is left.
void LoRaIface::wait_sliced(std::uint32_t ms) {
  while (ms > 0) {
    // Every flag the chip raises lifts DIO1, so while it stays low a drain
    // could find nothing: no slice needs to end before it rises.
    if (irq_wait_ && !(rendezvous_ && rendezvous_->enabled())) {
      if (const auto waited = irq_wait_(ms)) {
        // Clamped because the wait may report more than was asked, and ms would then wrap below
        // zero.
        const std::uint32_t step = std::min(*waited, ms);
        waited_ms_ += step;
        drain_radio();
        ms -= step;
        continue;
      }
    }
    // A frame on its way in, or the second half of a packet, is read within
    // a millisecond: the chip holds one frame.
    const std::uint32_t slice = expects_frame_soon() ? kPromptSliceMs : kSliceMs;
    const std::uint32_t step = std::min(ms, slice);
    wait_ms(step);
    drain_radio();
    ms -= step;
  }
}

// Settings still due are given first, and receive is not started if they are refused again. The
// arrival time and preamble notes are reset in either case, as they belong to the reception that
// ended.
bool LoRaIface::restart_rx() {
  // Receiving at settings the chip never took would be deaf to the channel.
  const bool configured = !settings_due_ || configure_radio(radio_.settings());
  const bool started = configured && radio_.start_rx();
  arriving_since_.reset();
  track_preamble_note();
  // A refusal of the settings was already handled by configure_radio(), so only a failed start is
  // told here.
  if (configured && !started) tell_rx_restart_failed();
  return started;
}

// Success clears settings_due_ and failure sets it, which makes the next restart_rx() try again.
// The log is rationed, but the result is returned whether or not a line was written.
bool LoRaIface::configure_radio(const LoRaConfig& settings) {
  settings_due_ = !radio_.configure(settings);
  if (settings_due_ && tell_fault(DriverFaults::Kind::Settings)) {
    orvane_log::warn("[lora] the chip did not take {} Hz SF{} BW{} — given again at the next receive restart",
                     settings.frequency, settings.spreading_factor, settings.bandwidth);
  }
  return !settings_due_;
}

bool LoRaIface::clear_flags(std::uint16_t mask) { return cleared(radio_.clear_irq_status(mask), mask); }

// Takes the status rather than sending the command, so that calls which clear flags as part of a
// larger step share the same report.
bool LoRaIface::cleared(const orvane_sx1262::Status& status, std::uint16_t mask) {
  if (status) return true;
  if (tell_fault(DriverFaults::Kind::ClearFlags)) {
    orvane_log::warn("[lora] clearing interrupt flags {:#06x} failed", mask);
  }
  return false;
}

void LoRaIface::resume_rx_if_left() {
  if (!radio_.receiving()) restart_rx();
}

void LoRaIface::tell_rx_restart_failed() {
  if (tell_fault(DriverFaults::Kind::RxRestart)) {
    orvane_log::warn("[lora] the chip did not restart receive — tried again at the next pass");
  }
}

// The longest a full frame can be on the air at the present settings, plus the margin. It bounds
// both an arrival without an end and the wait for the second half of a split packet.
std::uint32_t LoRaIface::full_frame_wait_ms() {
  const LoRaConfig& s = radio_.settings();
  return orvane_core::sat_add<std::uint32_t>(
      orvane_lora_toa::tarvik_frame_ms(kFullFrame, s.spreading_factor, s.bandwidth, s.coding_rate),
      kStaleMarginMs);
}

std::uint32_t LoRaIface::preamble_hold_ms() {
  const LoRaConfig& s = radio_.settings();
  // SF7 at 125000 Hz gives 128000000 / 125000 = 1024 us a symbol. The max() keeps a zero bandwidth
  // from dividing by zero.
  const std::uint64_t symbol_us =
      (std::uint64_t{1'000'000} << s.spreading_factor) / std::max<std::uint32_t>(1, s.bandwidth);
  const std::uint64_t preamble =
      orvane_lora_toa::preamble_symbols(s.bandwidth, s.spreading_factor, s.coding_rate);
  // With 18 preamble symbols of 1024 us: 31 * 1024 / 1000 = 31, plus 25, holds the note for 56 ms.
  return static_cast<std::uint32_t>((preamble + 13) * symbol_us / 1000 + 25);
}

// Call after anything that may set or drop the radio's preamble note: the hold time in
// drain_radio() counts from here, and the lone-preamble state starts over.
void LoRaIface::track_preamble_note() {
  noted_lone_ = false;
  lone_since_.reset();
  if (radio_.preamble_noted()) {
    noted_since_ = local_ms();
  } else {
    noted_since_.reset();
  }
}

std::uint32_t LoRaIface::header_due_ms() {
  const LoRaConfig& s = radio_.settings();
  const std::uint64_t symbol_us =
      (std::uint64_t{1'000'000} << s.spreading_factor) / std::max<std::uint32_t>(1, s.bandwidth);
  // The whole preamble, the sync word (6.25 symbols at most) and the header
  // (8): detection comes some symbols into the preamble, never before it.
  const std::uint64_t symbols =
      orvane_lora_toa::preamble_symbols(s.bandwidth, s.spreading_factor, s.coding_rate) + 15;
  // Rounded up, with 1 ms more for the coarse clock: 33 symbols of 1024 us are 33792 us, so 34 + 1
  // = 35 ms.
  return static_cast<std::uint32_t>((symbols * symbol_us + 999) / 1000 + 1);
}

// Gives two remaining times for a preamble still without a header: until the header is overdue,
// and until the later limit below. Both stop at 0 instead of wrapping.
std::optional<LoRaIface::LoneLook> LoRaIface::lone_preamble_look() {
  if (!lone_since_) return std::nullopt;
  const LoRaConfig& s = radio_.settings();
  const std::uint32_t age = local_ms() - *lone_since_;
  const std::uint32_t due = header_due_ms();
  const std::uint32_t shortest =
      orvane_lora_toa::tarvik_frame_ms(kShortestFrame, s.spreading_factor, s.bandwidth, s.coding_rate);
  // The later limit is 1 ms short of the shortest frame's airtime, but never before the header is
  // due. With due 35 and shortest 40 it is 39, so an age of 37 gives 0 and 2.
  const std::uint32_t latest = std::max(due, shortest > 0 ? shortest - 1 : 0);
  return LoneLook{age >= due ? 0 : due - age, age >= latest ? 0 : latest - age};
}

std::uint8_t LoRaIface::arriving_state() {
  // A header whose frame never completed (the sender vanished, the chip
  // missed the end) must not hold the channel busy for ever.
  if (radio_.arriving() && arriving_since_ &&
      static_cast<std::uint32_t>(local_ms() - *arriving_since_) >= full_frame_wait_ms()) {
    radio_.forget_arrival();
    arriving_since_.reset();
  }
  const bool was_arriving = radio_.arriving();
  const std::uint8_t lock = radio_.rx_lock();
  // Asking for the lock may itself latch an arrival, hence the comparison with the state before
  // it. The time is set once per arrival, as renewing it at each look would keep a lost frame from
  // ever going stale.
  if (radio_.arriving() && (!was_arriving || !arriving_since_)) arriving_since_ = local_ms();
  return lock;
}

// Drains first, so that a frame already over is read and does not count as one still coming in.
std::uint8_t LoRaIface::listen() {
  drain_radio();
  return arriving_state();
}

// Hands the window over once: rx_window() keeps the longest request, and reading it resets it to
// 0.
std::uint32_t LoRaIface::take_rx_window_ms() { return std::exchange(rx_window_ms_, 0); }

// ---- RadioPhy ----

std::uint8_t LoRaIface::kind() { return static_cast<std::uint8_t>(orvane_node::IfaceKind::LoraSubGhz); }

std::uint32_t LoRaIface::airtime_estimate_ms(std::size_t len) {
  const LoRaConfig& s = radio_.settings();
  const auto toa = [&](std::uint64_t n) {
    return orvane_lora_toa::tarvik_frame_ms(n, s.spreading_factor, s.bandwidth, s.coding_rate);
  };
  std::uint32_t ms;
  if (len < kFullFrame) {
    // The extra byte is the frame header: 254 packet bytes fill one 255-byte frame, while 255 need
    // two.
    ms = toa(std::uint64_t{len} + 1);
  } else {
    // Two frames: a full one, and the header byte with what is left.
    ms = orvane_core::sat_add(toa(kFullFrame), toa(std::uint64_t{len} - (kFramePayload - 1)));
  }
  return std::max<std::uint32_t>(ms, 1);
}

std::optional<orvane_node::OwnAirtime> LoRaIface::take_own_airtime() {
  if (!rendezvous_) return std::nullopt;
  return rendezvous_->take_own_airtime();
}

void LoRaIface::set_airtime_left(std::span<const std::uint32_t, orvane_node::kPlanSlices> left_ms) {
  if (rendezvous_) rendezvous_->set_airtime_left(left_ms);
}

void LoRaIface::seed_airtime_spent(std::span<const std::uint32_t, orvane_node::kPlanSlices> spent_ms) {
  if (rendezvous_) rendezvous_->seed_airtime_spent(spent_ms);
}

std::optional<orvane_node::PoliteCaps> LoRaIface::polite_caps() {
  if (!rendezvous_) return std::nullopt;
  // While retuned, the radio's own settings describe a borrowed channel, so the home bandwidth is
  // used.
  const std::uint32_t bw =
      rendezvous_->retuned() ? rendezvous_->home_bandwidth() : radio_.settings().bandwidth;
  return rendezvous_->polite_caps(bw, antenna_gain_);
}

void LoRaIface::service_once() {
  drain_radio();
  // Every call drains, but only one in kSampleEvery goes on to take a sample.
  if (++sample_tick_ < kSampleEvery) return;
  sample_tick_ = 0;
  if (!radio_.receiving() || (rendezvous_ && rendezvous_->retuned())) return;

  if (arriving_state() == orvane_sx1262::Sx1262Radio::kRxHeader) {
    // A frame on its way in: busy, and no noise reading.
    orvane_core::sat_inc(occ_busy_);
    orvane_core::sat_inc(occ_samples_);
  } else {
    const auto raw = radio_.get_rssi_inst();
    // A failed reading counts neither as busy nor as a sample, so it does not shift the share.
    if (!raw) return;
    const std::int16_t s = level_ddbm(*raw);
    if (noise_len_ == 0) {
      // The first sample only seeds the floor.
      noise_[noise_head_] = s;
      noise_head_ = static_cast<std::uint8_t>((noise_head_ + 1) % kNoiseSamples);
      noise_len_ = 1;
      return;
    }
    const std::int16_t q = *noise_floor_ddbm();
    // More than 10 dB above the floor, the floor taken in whole half-dB steps.
    const bool busy = s > (q / 5) * 5 + 100;
    // Stored after the verdict, so a sample is judged against the floor of those before it. Once
    // the ring is full, the oldest is overwritten.
    noise_[noise_head_] = s;
    noise_head_ = static_cast<std::uint8_t>((noise_head_ + 1) % kNoiseSamples);
    noise_len_ = static_cast<std::uint8_t>(std::min<std::size_t>(noise_len_ + 1u, kNoiseSamples));
    orvane_core::sat_inc(occ_samples_);
    if (busy) orvane_core::sat_inc(occ_busy_);
  }
  if (occ_samples_ >= kOccupancyWindow) {
    // Busy samples are a subset of all samples, so this stays within 0 to 1000: 150 busy of 600
    // gives 250.
    occ_last_ = static_cast<std::uint16_t>(std::uint32_t{occ_busy_} * 1000u / occ_samples_);
    occ_busy_ = 0;
    occ_samples_ = 0;
  }
}

std::optional<std::int16_t> LoRaIface::noise_floor_ddbm() const {
  if (noise_len_ == 0) return std::nullopt;
  // The lower quartile of the samples held: a floor that a few frames on the
  // air do not lift.
  std::array<std::int16_t, kNoiseSamples> sorted{};
  // Insertion sort into a copy: the ring itself must keep its order of arrival, as noise_head_
  // points at its oldest entry once full.
  for (std::size_t i = 0; i < noise_len_; ++i) {
    std::int16_t v = noise_[i];
    std::size_t j = i;
    for (; j > 0 && sorted[j - 1] > v; --j) sorted[j] = sorted[j - 1];
    sorted[j] = v;
  }
  // One sample gives index 0; eight give index 1, the second lowest.
  return sorted[(noise_len_ - 1u) / 4u];
}

// The last full window wins over the one being filled. Until a first window is complete, a partial
// share is given from kOccupancyMinSamples samples on, and nothing before that.
std::optional<std::uint16_t> LoRaIface::occupancy_permille() {
  if (occ_last_) return occ_last_;
  if (occ_samples_ >= kOccupancyMinSamples) {
    return static_cast<std::uint16_t>(std::uint32_t{occ_busy_} * 1000u / occ_samples_);
  }
  return std::nullopt;
}

orvane_tarvik_proto::RadioStats LoRaIface::radio_stats() {
  orvane_tarvik_proto::RadioStats s;
  s.rx_frames = counters_.rx_frames;
  s.rx_headers = orvane_core::sat_add(counters_.rx_frames, radio_.rx_errors());
  s.rx_drops = counters_.rx_dropped_full;
  s.tx_frames = counters_.tx_frames;
  s.tx_failures = counters_.tx_failures;
  s.busy_looks = counters_.tx_backoffs;
  s.last_rssi = last_rssi_;
  s.last_snr = last_snr_;
  // From tenths of a dBm to half-dB steps: -1100 becomes -220.
  if (const auto q = noise_floor_ddbm()) s.noise_floor = static_cast<std::int16_t>(*q / 5);
  s.keeps_counters = true;
  return s;
}

RadioParam LoRaIface::get_param(std::uint8_t id) {
  const LoRaConfig& s = radio_.settings();
  switch (id) {
    case static_cast<std::uint8_t>(ParamId::LoraFrequency):
      return RadioParam::u32(ParamId::LoraFrequency, s.frequency);
    case static_cast<std::uint8_t>(ParamId::LoraBandwidth):
      return RadioParam::u32(ParamId::LoraBandwidth, s.bandwidth);
    case static_cast<std::uint8_t>(ParamId::LoraSpreadingFactor):
      return RadioParam::u8(ParamId::LoraSpreadingFactor, s.spreading_factor);
    case static_cast<std::uint8_t>(ParamId::LoraCodingRate):
      return RadioParam::u8(ParamId::LoraCodingRate, s.coding_rate);
    case static_cast<std::uint8_t>(ParamId::LoraTxPower):
      return RadioParam::i8(ParamId::LoraTxPower, s.tx_power);
    case static_cast<std::uint8_t>(ParamId::LoraAntennaGain):
      return RadioParam::i8(ParamId::LoraAntennaGain, antenna_gain_);
    case static_cast<std::uint8_t>(ParamId::LoraFrameGap):
      return RadioParam::u8(ParamId::LoraFrameGap, frame_gap_);
    default: return RadioParam::unsupported();
  }
}

// The change is made on a copy and validated as a whole, so a bad value is refused before it
// reaches the chip.
RadioStatus LoRaIface::set_param(const RadioParam& param) {
  LoRaConfig next = radio_.settings();
  switch (param.id) {
    // Gain and frame gap are kept on this side only, so they return at once and reception is not
    // interrupted.
    case static_cast<std::uint8_t>(ParamId::LoraAntennaGain): antenna_gain_ = param.as_i8(); return {};
    case static_cast<std::uint8_t>(ParamId::LoraFrameGap): frame_gap_ = param.as_u8(); return {};
    case static_cast<std::uint8_t>(ParamId::LoraFrequency): next.frequency = param.as_u32(); break;
    case static_cast<std::uint8_t>(ParamId::LoraBandwidth): next.bandwidth = param.as_u32(); break;
    case static_cast<std::uint8_t>(ParamId::LoraSpreadingFactor):
      next.spreading_factor = param.as_u8();
      break;
    case static_cast<std::uint8_t>(ParamId::LoraCodingRate): next.coding_rate = param.as_u8(); break;
    case static_cast<std::uint8_t>(ParamId::LoraTxPower): next.tx_power = param.as_i8(); break;
    default: return RadioError::unsupported_param();
  }
  if (!next.validate()) return RadioError::bad_value();

  const LoRaConfig before = radio_.settings();
  const bool configured = configure_radio(next);
  if (next.frequency != before.frequency || next.bandwidth != before.bandwidth) {
    // Samples of another channel say nothing about this one.
    noise_len_ = 0;
    noise_head_ = 0;
    sample_tick_ = 0;
  }
  if (rendezvous_) rendezvous_->on_tx_power(next.tx_power);
  const bool receiving = restart_rx();
  // A half read at the old settings cannot belong to a packet at the new ones.
  split_.forget();
  // Neither failure rolls the change back here; refused settings remain due for the next receive
  // restart.
  if (!configured || !receiving) return RadioError::backend(kBackendOther);
  return {};
}

}  // namespace orvane_lora_radio::iface
