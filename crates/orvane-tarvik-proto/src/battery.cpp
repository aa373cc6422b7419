/*
 * Turns a cell voltage in millivolts into a charge percentage by linear interpolation between the
 * points of a fixed curve, held at 0 and 100 beyond its ends.
 */
#include "orvane_tarvik_proto/battery.hpp"

#include <array>

namespace orvane_tarvik_proto {

namespace {

// Points must rise strictly in voltage, or the interpolation would divide by zero or wrap below
// it.
struct CurvePoint {
  std::uint16_t mv;
  std::uint8_t percent;
};

// Charge of a single lithium cell under light load.
constexpr std::array<CurvePoint, 11> kCurve = {{{3300, 0},
                                                {3600, 5},
                                                {3690, 10},
                                                {3730, 20},
                                                {3770, 30},
                                                {3800, 40},
                                                {3840, 50},
                                                {3870, 60},
                                                {3950, 70},
                                                {4020, 80},
                                                {4150, 100}}};

}  // namespace

std::uint8_t battery_percent(std::uint16_t mv) {
  if (mv <= kCurve.front().mv) return 0;
  if (mv > 4149) return 100;
  for (std::size_t i = 1; i < kCurve.size(); ++i) {
    const CurvePoint lo = kCurve[i - 1];
    const CurvePoint hi = kCurve[i];
    if (mv <= hi.mv) {
      const std::uint32_t span_mv = hi.mv - lo.mv;
      const std::uint32_t span_pc = hi.percent - lo.percent;
      // Multiplying before dividing keeps the fraction, which is then rounded down: 3750 mV lies
      // between 3730 and 3770, so 20 + 20 * 10 / 40 gives 25.
      return static_cast<std::uint8_t>(lo.percent + (std::uint32_t{mv} - lo.mv) * span_pc / span_mv);
    }
  }
  return 100;
}

}  // namespace orvane_tarvik_proto
