#pragma once

// The reception judge: whether a receiver is tuned to a frame, whether the
// frame is strong enough to demodulate, and whether it survives the other
// signals overlapping it. Pure functions; the chip asks, the judge answers.

#include <cstdint>
#include <span>

namespace calvor::judge {

// Thermal noise in the bandwidth plus the receiver's noise figure.
double noise_floor_dbm(std::uint32_t bw_hz);
// Lowest SNR at which a spreading factor still demodulates.
double demod_floor_db(std::uint8_t sf);
bool demodulates(double snr_db, std::uint8_t sf);

// Frequencies count as the same channel within a quarter of the bandwidth.
bool on_channel(std::uint32_t rx_freq_hz, std::uint32_t tx_freq_hz, std::uint32_t bw_hz);
// Two bands overlap at all (energy detection and interference).
bool bands_overlap(std::uint32_t f1_hz, std::uint32_t bw1_hz, std::uint32_t f2_hz, std::uint32_t bw2_hz);
// How much of another band's power counts inside a receiver's channel: the
// overlapped fraction of the receiver's bandwidth in dB (0 when the other
// band covers it all); only meaningful when the bands overlap.
double overlap_db(std::uint32_t rx_freq_hz, std::uint32_t rx_bw_hz, std::uint32_t tx_freq_hz,
                  std::uint32_t tx_bw_hz);

// The SNR a packet status reports: the chip's figure saturates.
inline constexpr double kReportedSnrMinDb = -20.0;
inline constexpr double kReportedSnrMaxDb = 12.0;
double reported_snr_db(double snr_db);

// A receiver at rx_sf hears tx_sf: its own, or with multi-SF reception on
// also max(rx_sf - 3, 5) .. rx_sf.
bool hears_sf(std::uint8_t rx_sf, std::uint8_t tx_sf, bool multi_sf);

// What a receiver is set to.
struct Tuning {
  std::uint32_t freq_hz;
  std::uint8_t bw_code;
  std::uint8_t sf;
  bool invert_iq;
  bool multi_sf;
};
struct Frame {
  std::uint32_t freq_hz;
  std::uint8_t bw_code;
  std::uint8_t sf;
  bool invert_iq;
};
bool tuned(const Tuning& rx, const Frame& tx);

// Another signal overlapping the one being received, at the receiver.
struct Interferer {
  double dbm;
  std::uint8_t sf;
};
// Same-SF signals must be this much weaker in sum; others are nearly orthogonal.
inline constexpr double kCaptureDb = 6.0;
inline constexpr double kCrossSfDb = -16.0;
bool survives(double dbm, std::uint8_t sf, std::span<const Interferer> others);

// Power sum in dBm.
double add_dbm(double a_dbm, double b_dbm);

}  // namespace calvor::judge
