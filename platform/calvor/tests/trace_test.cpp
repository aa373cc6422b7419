/*
 * Pins the text of the trace lines, character for character, to what snprintf gives. The helpers
 * rebuild the shared radio fields and the one-decimal levels, and the test joins them into whole
 * expected lines. A default frame and one filled with extreme values go through the receive and
 * transmit builders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "airtime.hpp"
#include "trace.hpp"

namespace {

// The lines as printf writes them: what every reader of a trace was built
// against.
std::string printf_air(const calvor::Air& air) {
  char buf[320];
  // snprintf cuts text that does not fit without failing, so the buffer has to grow with the
  // fields.
  std::snprintf(buf, sizeof buf,
                "\"sender\":%d,\"seq\":%u,\"freq_hz\":%u,\"bw_hz\":%u,\"sf\":%u,\"cr\":%u,"
                "\"sync\":\"0x%04x\",\"preamble\":%u,\"len\":%u",
                air.sender, air.seq, air.freq_hz, calvor::bandwidth_hz(air.bw_code), unsigned{air.sf},
                unsigned{air.cr}, unsigned{air.sync_word}, unsigned{air.preamble}, unsigned{air.len});
  return buf;
}

std::string printf_fixed1(double v) {
  // JSON has no NaN or infinity, so both become a bare null.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

calvor::Air odd_air() {
  calvor::Air air;
  // Written as a subtraction because 2147483648 does not fit an int before the minus applies.
  air.sender = -2'147'483'647 - 1;
  air.seq = 4'294'967'295u;
  air.freq_hz = 2'400'000'000u;
  air.bw_code = 0x06;
  air.sf = 12;
  air.cr = 8;
  air.preamble = 65'535;
  air.sync_word = 0x0012;
  air.len = 255;
  air.power_dbm = -9;
  air.implicit_header = true;
  return air;
}

TEST(TraceLine, FieldsAreWrittenAsPrintfWritesThem) {
  // Rounding and sign cases: -0.04 gives "-0.0", 99.95 carries to "100.0", and 12.25 is an exact
  // tie.
  const double levels[] = {-76.0,    41.0,
                           12.25,    -0.04,
                           0.05,     -120.45,
                           0.0,      -0.0,
                           1e-9,     99.95,
                           -174.999, std::numeric_limits<double>::quiet_NaN(),
                           -1e20,    std::numeric_limits<double>::infinity()};
  const calvor::Air airs[] = {calvor::Air{}, odd_air()};
  for (const calvor::Air& air : airs) {
    for (double rssi : levels) {
      const double snr = -rssi / 3;
      const std::string want = "{\"time_us\":-5,\"event\":\"rx\",\"node\":-7," + printf_air(air) +
                               ",\"outcome\":\"collision\",\"rssi_dbm\":" + printf_fixed1(rssi) +
                               ",\"snr_db\":" + printf_fixed1(snr) + "}";
      EXPECT_EQ(calvor::trace_rx_line(-5, -7, air, calvor::Outcome::Collision, rssi, snr), want) << rssi;
    }
    // The airtime comes from airtime_us itself, so only its formatting is tested here, not its
    // value.
    char tail[96];
    std::snprintf(tail, sizeof tail,
                  ",\"airtime_us\":%lld,\"power_dbm\":%d,\"implicit\":%s,\"iq_inverted\":%s}",
                  static_cast<long long>(calvor::airtime_us(air)), int{air.power_dbm},
                  air.implicit_header ? "true" : "false", air.invert_iq ? "true" : "false");
    EXPECT_EQ(calvor::trace_tx_line(9'223'372'036'854'775'807, air),
              "{\"time_us\":9223372036854775807,\"event\":\"tx\"," + printf_air(air) + tail);
  }
  EXPECT_EQ(calvor::trace_cut_line(0, odd_air(), -1),
            "{\"time_us\":0,\"event\":\"cut\",\"sender\":-2147483648,\"seq\":4294967295,\"on_air_us\":-1}");
}

}  // namespace
