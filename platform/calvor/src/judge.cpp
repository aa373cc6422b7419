/*
 * Decides reception from plain numbers. tuned compares a receiver's settings with a frame's by way
 * of hears_sf and on_channel, demodulates holds the SNR against a floor per spreading factor, and
 * survives weighs the summed interference. Powers are in dBm, so they are turned into milliwatts
 * before they are added.
 */
#include "judge.hpp"

#include "airtime.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace calvor::judge {

namespace {
constexpr double kNoiseFigureDb = 6.0;
}

double noise_floor_dbm(std::uint32_t bw_hz) {
  // For 125000 Hz the logarithm adds about 51 dB, which gives about -117 dBm. A zero bandwidth
  // counts as 1 Hz to keep the logarithm finite.
  return -174.0 + 10.0 * std::log10(bw_hz == 0 ? 1.0 : static_cast<double>(bw_hz)) + kNoiseFigureDb;
}

double demod_floor_db(std::uint8_t sf) {
  // Datasheet demodulator limits: 2.5 dB lower per step from -2.5 dB at SF5.
  if (sf < 5) return -2.5;
  if (sf > 12) return -20.0;
  // SF7 gives -7.5 dB and SF12 gives -20 dB, where higher factors stay.
  return -2.5 * (sf - 4);
}

bool demodulates(double snr_db, std::uint8_t sf) { return snr_db >= demod_floor_db(sf); }

bool on_channel(std::uint32_t rx_freq_hz, std::uint32_t tx_freq_hz, std::uint32_t bw_hz) {
  // Widened to 64 bits first, as an unsigned difference would wrap when the receiver is the lower
  // one.
  std::int64_t d = std::llabs(std::int64_t{rx_freq_hz} - std::int64_t{tx_freq_hz});
  return 4 * d <= std::int64_t{bw_hz};
}

bool bands_overlap(std::uint32_t f1_hz, std::uint32_t bw1_hz, std::uint32_t f2_hz, std::uint32_t bw2_hz) {
  std::int64_t d = std::llabs(std::int64_t{f1_hz} - std::int64_t{f2_hz});
  // Strict, so bands that only touch at an edge do not overlap.
  return 2 * d < std::int64_t{bw1_hz} + std::int64_t{bw2_hz};
}

double overlap_db(std::uint32_t rx_freq_hz, std::uint32_t rx_bw_hz, std::uint32_t tx_freq_hz,
                  std::uint32_t tx_bw_hz) {
  if (rx_bw_hz == 0) return 0.0;
  // Band edges in doubled Hz keep the halves of odd bandwidths exact.
  std::int64_t rx_lo = 2 * std::int64_t{rx_freq_hz} - rx_bw_hz;
  std::int64_t rx_hi = 2 * std::int64_t{rx_freq_hz} + rx_bw_hz;
  std::int64_t tx_lo = 2 * std::int64_t{tx_freq_hz} - tx_bw_hz;
  std::int64_t tx_hi = 2 * std::int64_t{tx_freq_hz} + tx_bw_hz;
  std::int64_t shared = std::min(rx_hi, tx_hi) - std::max(rx_lo, tx_lo);
  if (shared <= 0) return -std::numeric_limits<double>::infinity();
  // shared is in doubled Hz, hence the 2 in the divisor: a receiver band half covered gives 0.5,
  // about -3 dB.
  double fraction = static_cast<double>(shared) / (2.0 * static_cast<double>(rx_bw_hz));
  return fraction >= 1.0 ? 0.0 : 10.0 * std::log10(fraction);
}

double reported_snr_db(double snr_db) { return std::clamp(snr_db, kReportedSnrMinDb, kReportedSnrMaxDb); }

bool hears_sf(std::uint8_t rx_sf, std::uint8_t tx_sf, bool multi_sf) {
  if (tx_sf == rx_sf) return true;
  if (!multi_sf) return false;
  // At rx_sf 10 this is 7, so 7 to 9 are heard as well; at rx_sf 6 it is 5.
  int low = rx_sf - 3 < 5 ? 5 : rx_sf - 3;
  return tx_sf >= low && tx_sf < rx_sf;
}

bool tuned(const Tuning& rx, const Frame& tx) {
  if (rx.bw_code != tx.bw_code) return false;
  if (rx.invert_iq != tx.invert_iq) return false;
  if (!hears_sf(rx.sf, tx.sf, rx.multi_sf)) return false;
  std::uint32_t bw = bandwidth_hz(rx.bw_code);
  // on_channel would accept equal frequencies even at zero bandwidth.
  if (bw == 0) return false;
  return on_channel(rx.freq_hz, tx.freq_hz, bw);
}

double add_dbm(double a_dbm, double b_dbm) {
  return 10.0 * std::log10(std::pow(10.0, a_dbm / 10.0) + std::pow(10.0, b_dbm / 10.0));
}

bool survives(double dbm, std::uint8_t sf, std::span<const Interferer> others) {
  // Interference adds up per spreading factor; each group is held to its own
  // threshold.
  std::array<double, 13> sum_mw{};
  for (const auto& o : others) {
    if (o.sf <= 12) sum_mw[o.sf] += std::pow(10.0, o.dbm / 10.0);
  }
  for (std::uint8_t s = 0; s <= 12; ++s) {
    if (sum_mw[s] <= 0.0) continue;
    double sir = dbm - 10.0 * std::log10(sum_mw[s]);
    // With the signal at -100 dBm, two same-SF interferers at -108 dBm sum to about -105 dBm; the
    // 5 dB left is under 6, so the frame is lost, though it would survive either one alone.
    if (sir < (s == sf ? kCaptureDb : kCrossSfDb)) return false;
  }
  return true;
}

}  // namespace calvor::judge
