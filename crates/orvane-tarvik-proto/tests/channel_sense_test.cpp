/*
 * Fixes the byte layouts of the sweep request and sweep point, both low byte first, by comparing
 * encoded arrays with literal bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "orvane_tarvik_proto/channel_sense.hpp"

namespace orvane_tarvik_proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SweepRequest, LittleEndianOnTheWire) {
  const SweepRequest r{868'100'000, 125'000, 64, 8};
  std::array<std::uint8_t, SweepRequest::kWireLen> out{};
  r.encode(out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{5, 0xA0, 0x27, 0xBE, 0x33, 0x48, 0xE8, 0x01, 0x00, 64, 8}));
  const SweepRequest top{0xFFFFFFFF, 0xFFFFFFFE, 1, 32};
  top.encode(out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 1, 32}));
}

TEST(SweepPoint, SignedLevelsRoundTrip) {
  // -1200 is 0xFB50 in two's complement, so it goes out as 50 FB; the other two levels are the
  // int16 extremes.
  const SweepPoint p{-1200, -32768, 32767, 8};
  std::array<std::uint8_t, SweepPoint::kWireLen> out{};
  p.encode(out);
  EXPECT_EQ(Bytes(out.begin(), out.end()), (Bytes{0x50, 0xFB, 0x00, 0x80, 0xFF, 0x7F, 8}));
  EXPECT_EQ(SweepPoint::decode(out), p);
  // Six bytes are one short of the record.
  EXPECT_FALSE(SweepPoint::decode(std::span(out).first(6)));
}

}  // namespace
}  // namespace orvane_tarvik_proto
