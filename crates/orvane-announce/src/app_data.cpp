/*
 * Writes the MessagePack application data for the two announced destinations into a caller's
 * buffer. Both functions first cut the name to kMaxName, then return the encoded length or
 * BufferTooSmall; the delivery form is written by hand, the propagation form through the encoder.
 */
#include "orvane_announce/app_data.hpp"

#include <algorithm>
#include <cstring>

#include "orvane_msgpack/msgpack.hpp"

namespace orvane_announce {

namespace {

std::span<const std::uint8_t> clamp_name(std::span<const std::uint8_t> name) {
  return name.first(std::min(name.size(), kMaxName));
}

}  // namespace

orvane_core::Result<std::size_t, AnnounceError> delivery_app_data(std::span<const std::uint8_t> name,
                                                                  std::span<std::uint8_t> out) {
  name = clamp_name(name);
  // Four bytes surround the name: array header, bin marker, length and nil. The 32-byte limit lets
  // the length fit its single byte.
  const std::size_t need = 4 + name.size();
  if (out.size() < need) return AnnounceError::of(AnnounceError::Kind::BufferTooSmall);
  out[0] = 0x92;
  out[1] = 0xC4;
  out[2] = static_cast<std::uint8_t>(name.size());
  if (!name.empty()) std::memcpy(out.data() + 3, name.data(), name.size());
  out[3 + name.size()] = 0xC0;
  return need;
}

orvane_core::Result<std::size_t, AnnounceError> propagation_app_data(std::span<const std::uint8_t> name,
                                                                     std::uint64_t wall_s,
                                                                     std::span<std::uint8_t> out) {
  name = clamp_name(name);
  // The fixed tail up to the map key, already encoded; the name must follow directly to become
  // that key's value.
  static constexpr std::uint8_t kStamp[] = {0xC3, 0x01, 0x01, 0x93, 0x01, 0x01, 0x12, 0x81, 0x01};
  orvane_msgpack::Encoder enc(out);
  // The chain stops at the first write that fails, so the buffer may then hold part of the array.
  const bool ok = enc.write_array_header(7).ok() && enc.write_bool(false).ok() &&
                  enc.write_uint(wall_s).ok() && enc.write_raw(kStamp).ok() && enc.write_bin(name).ok();
  if (!ok) return AnnounceError::of(AnnounceError::Kind::BufferTooSmall);
  return enc.len();
}

}  // namespace orvane_announce
