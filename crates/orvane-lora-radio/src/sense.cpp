// Channel sensing for the host: a census of spreading factors in use and a
// signal-level sweep. Both borrow the radio and always give it back as found.

#include <algorithm>
#include <limits>

#include "internal.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_sx1262/commands.hpp"

namespace orvane_lora_radio::iface {

using orvane_node::SenseError;
using orvane_node::SenseResult;
using orvane_tarvik_proto::LoRaConfig;

namespace {

constexpr SenseError kBusy{1};
constexpr SenseError kCadStuck{3};
constexpr std::uint32_t kInFlightWaitMs = 2000;
constexpr std::uint32_t kInFlightStepMs = 5;
constexpr std::uint8_t kCensusFirstSf = 7;
constexpr std::size_t kCensusSfs = 6;
constexpr std::uint32_t kSettleMs = 3;

}  // namespace

// Returns the higher of two readings taken apart_us apart. A failed reading counts as 255, which
// is -1275, the lowest level there is, so the other one decides.
std::int32_t LoRaIface::channel_level_ddbm(std::uint32_t apart_us) {
  const auto r1 = radio_.get_rssi_inst();
  radio_.delay().delay_us(apart_us);
  const auto r2 = radio_.get_rssi_inst();
  return std::max(-5 * std::int32_t{r1.ok() ? *r1 : std::uint8_t{255}},
                  -5 * std::int32_t{r2.ok() ? *r2 : std::uint8_t{255}});
}

// True means the receiver has been stopped and its finished frames queued, so the caller must
// restart receive. On false nothing was stopped.
bool LoRaIface::sensing_may_start() {
  if (rendezvous_ && rendezvous_->sensing_blocked()) return false;
  // Let a packet that is coming in finish first, within reason.
  for (std::uint32_t waited = 0;; waited += kInFlightStepMs) {
    if (listen() != orvane_sx1262::Sx1262Radio::kRxHeader) {
      leave_rx_keeping_frames();
      return true;
    }
    // Checked after the look, so a frame that ends during the last step is still noticed: 400
    // steps of 5 ms, 401 looks.
    if (waited >= kInFlightWaitMs) return false;
    wait_ms(kInFlightStepMs);
  }
}

// Tries each spreading factor from 7 up to 12, or fewer if out is shorter, and returns the number
// of pairs written. After an error, pairs already written stay in out but no count is given.
SenseResult LoRaIface::census(std::uint8_t tries, std::span<orvane_node::CadPair> out) {
  if (tries == 0) return std::uint8_t{0};
  if (!sensing_may_start()) return kBusy;
  const LoRaConfig saved = radio_.settings();
  // Settings go back before receive starts, and each exit after this point must call it, or the
  // radio would stay on a census setting.
  const auto restore = [&] {
    configure_radio(saved);
    restart_rx();
  };

  const std::size_t n = std::min(kCensusSfs, out.size());
  for (std::size_t k = 0; k < n; ++k) {
    LoRaConfig at = saved;
    at.spreading_factor = static_cast<std::uint8_t>(kCensusFirstSf + k);
    if (!configure_radio(at)) {
      // Detections at settings the chip never took would count another SF.
      restore();
      return kCadStuck;
    }
    std::uint8_t detections = 0;
    for (std::uint8_t t = 0; t < tries; ++t) {
      const CadVerdict verdict = run_cad();
      // One stuck detection ends the whole census, as a count with missing tries would look like a
      // quieter channel.
      if (verdict == CadVerdict::Stuck) {
        restore();
        return kCadStuck;
      }
      if (verdict == CadVerdict::Detected) ++detections;
    }
    out[k] = {at.spreading_factor, detections};
  }
  restore();
  return static_cast<std::uint8_t>(n);
}

// Measures one point per frequency step and returns how many were written. A point without
// readings keeps its default values, so out[i] still belongs to step i.
SenseResult LoRaIface::sweep(const orvane_node::SweepSpec& request, std::span<orvane_node::SweepPoint> out) {
  if (request.points == 0) return std::uint8_t{0};
  if (!sensing_may_start()) return kBusy;
  const LoRaConfig saved = radio_.settings();

  const std::size_t n = std::min<std::size_t>(request.points, out.size());
  for (std::size_t i = 0; i < n; ++i) {
    LoRaConfig at = saved;
    // Frequencies past the top of the u32 range are measured at its top.
    at.frequency = orvane_core::sat_add(request.start_hz,
                                        orvane_core::sat_mul(static_cast<std::uint32_t>(i), request.step_hz));
    // The result can be ignored: refused settings stay due, and restart_rx() below tries them
    // again and fails if they are still refused.
    configure_radio(at);
    orvane_node::SweepPoint point;
    // A chip that is not listening at this frequency gives no readings of it.
    if (!restart_rx()) {
      out[i] = point;
      continue;
    }
    wait_ms(kSettleMs);

    // Starting at the opposite extremes lets the first reading set both. They reach the point only
    // if a reading was taken.
    std::int16_t lo = std::numeric_limits<std::int16_t>::max();
    std::int16_t hi = std::numeric_limits<std::int16_t>::min();
    std::int32_t sum = 0;
    std::uint8_t taken = 0;
    for (std::uint8_t j = 0; j < request.samples; ++j) {
      const auto raw = radio_.get_rssi_inst();
      if (raw) {
        const std::int16_t level = level_ddbm(*raw);
        lo = std::min(lo, level);
        hi = std::max(hi, level);
        sum += level;
        ++taken;
      }
      wait_ms(1);
    }
    if (taken > 0) {
      point.min = lo;
      point.max = hi;
      // Divides by the readings that succeeded, not those requested, and truncates toward zero:
      // -1000 and -1005 give -1002.
      point.mean = static_cast<std::int16_t>(sum / taken);
      point.samples = taken;
    }
    out[i] = point;
  }
  configure_radio(saved);
  restart_rx();
  return static_cast<std::uint8_t>(n);
}

SenseResult LoRaIface::cad_census(std::uint8_t tries,
                                  std::span<orvane_node::CadPair, orvane_node::kCadPairs> out) {
  return census(tries, out);
}

SenseResult LoRaIface::survey(const orvane_node::SweepSpec& request,
                              std::span<orvane_node::SweepPoint, orvane_node::kSweepPoints> out) {
  return sweep(request, out);
}

}  // namespace orvane_lora_radio::iface
