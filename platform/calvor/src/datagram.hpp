#pragma once

// The datagrams stations send each other: "CLV1", a type, the ether's name,
// the sender's id, its transmission counter and start time (big-endian);
// then for a frame the chip's settings and the payload, for a cut the time
// the frame was on the air.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "air.hpp"

namespace calvor {

inline constexpr std::size_t kMaxDatagram = 512;
// Bounds of the times a datagram may carry, so that the chip's sums of a
// start and a time on air cannot overflow: a monotonic clock in µs, and no
// frame is on the air for an hour.
inline constexpr std::int64_t kMaxStartUs = std::int64_t{1} << 62;
inline constexpr std::int64_t kMaxOnAirUs = 3'600'000'000;

enum class DatagramType : std::uint8_t { Frame = 1, Cut = 2 };

// A datagram as written; bytes past the buffer are not written.
struct DatagramOut {
  std::uint8_t buf[kMaxDatagram];
  std::size_t n = 0;
};

DatagramOut encode_frame(std::string_view ether, const Air& air);
DatagramOut encode_cut(std::string_view ether, const Air& air, std::int64_t on_air_us);

struct Datagram {
  std::uint8_t type = 0;       // a DatagramType, or another value
  Air air;                     // sender, seq and start always; the rest for a frame
  std::int64_t on_air_us = 0;  // a cut's
  // The rest after the header parsed, its values (times among them) in
  // range, and the type known.
  bool body_ok = false;
};

// None unless the header is whole and names this ether.
std::optional<Datagram> decode_datagram(std::span<const std::uint8_t> bytes, std::string_view ether);

}  // namespace calvor
