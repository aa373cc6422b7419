/*
 * Packs a channel sweep's request and its measured points into fixed byte layouts, and reads a
 * point back. Numbers of more than one byte are little-endian here, unlike the big-endian records.
 */
#include "orvane_tarvik_proto/channel_sense.hpp"

#include "orvane_core/bytes.hpp"

namespace orvane_tarvik_proto {

void SweepRequest::encode(std::span<std::uint8_t, kWireLen> out) const {
  out[0] = kOption;
  orvane_core::store_le32(out.data() + 1, start_hz);
  orvane_core::store_le32(out.data() + 5, step_hz);
  out[9] = points;
  out[10] = samples;
}

// The signed levels travel as two's complement, so -200 is sent as 38 FF; decode casts back to
// restore the sign.
void SweepPoint::encode(std::span<std::uint8_t, kWireLen> out) const {
  orvane_core::store_le16(out.data(), static_cast<std::uint16_t>(lowest));
  orvane_core::store_le16(out.data() + 2, static_cast<std::uint16_t>(highest));
  orvane_core::store_le16(out.data() + 4, static_cast<std::uint16_t>(mean));
  out[6] = samples;
}

std::optional<SweepPoint> SweepPoint::decode(std::span<const std::uint8_t> in) {
  // Only a short input is refused; bytes past kWireLen are ignored.
  if (in.size() < kWireLen) return std::nullopt;
  SweepPoint p;
  p.lowest = static_cast<std::int16_t>(orvane_core::load_le16(in.data()));
  p.highest = static_cast<std::int16_t>(orvane_core::load_le16(in.data() + 2));
  p.mean = static_cast<std::int16_t>(orvane_core::load_le16(in.data() + 4));
  p.samples = in[6];
  return p;
}

}  // namespace orvane_tarvik_proto
