/*
 * Checks a radio configuration against its limits and converts it to and from a fixed big-endian
 * record led by a version byte. decode() tests only the length and the version, so a decoded
 * record can still hold out-of-range values until validate() has passed it. Both conversions share
 * one bit layout for the options byte and must change together.
 */
#include "orvane_tarvik_proto/lora_config.hpp"

#include <algorithm>
#include <array>

#include "orvane_core/bytes.hpp"

namespace orvane_tarvik_proto {
namespace {

constexpr std::array<std::uint32_t, 10> kBandwidths = {7'810,  10'420, 15'630,  20'830,  31'250,
                                                       41'670, 62'500, 125'000, 250'000, 500'000};
constexpr std::uint8_t kOptionMask = 0x1F;

}  // namespace

bool LoRaConfig::validate() const {
  // Bandwidth must equal a table entry exactly: 125'000 passes, 125'001 does not. antenna_gain is
  // not looked at.
  return frequency >= 137'000'000 && frequency <= 2'500'000'000 &&
         std::find(kBandwidths.begin(), kBandwidths.end(), bandwidth) != kBandwidths.end() &&
         spreading_factor >= 5 && spreading_factor <= 12 && coding_rate >= 5 && coding_rate <= 8 &&
         tx_power >= -9 && tx_power <= 22 && duty_permille <= 1000 && option <= 6;
}

void LoRaConfig::encode(std::span<std::uint8_t, kStoredLen> out) const {
  orvane_core::Writer w(out);
  // The mask keeps option out of the flag bits: option 6 with rx_boost and multi_sf gives 0x06 |
  // 0x40 | 0x80 = 0xC6.
  const auto opt = static_cast<std::uint8_t>((option & kOptionMask) | (rx_boost_auto ? 0x20 : 0) |
                                             (rx_boost ? 0x40 : 0) | (multi_sf ? 0x80 : 0));
  w.u8(1)
      .be32(frequency)
      .be32(bandwidth)
      .u8(spreading_factor)
      .u8(coding_rate)
      .i8(tx_power)
      .u8(opt)
      .be16(duty_permille)
      .i8(antenna_gain);
}

std::optional<LoRaConfig> LoRaConfig::decode(std::span<const std::uint8_t> in) {
  // The length must match exactly, so extra bytes are refused as well as missing ones.
  if (in.size() != kStoredLen || in[0] != 1) return std::nullopt;
  const std::uint8_t* p = in.data();
  LoRaConfig c;
  c.frequency = orvane_core::load_be32(p + 1);
  c.bandwidth = orvane_core::load_be32(p + 5);
  c.spreading_factor = p[9];
  c.coding_rate = p[10];
  c.tx_power = static_cast<std::int8_t>(p[11]);
  c.option = p[12] & kOptionMask;
  c.rx_boost_auto = (p[12] & 0x20) != 0;
  c.rx_boost = (p[12] & 0x40) != 0;
  c.multi_sf = (p[12] & 0x80) != 0;
  c.duty_permille = orvane_core::load_be16(p + 13);
  c.antenna_gain = static_cast<std::int8_t>(p[15]);
  return c;
}

}  // namespace orvane_tarvik_proto
