// Our burst as kept for a repair round.

#include <gtest/gtest.h>

#include <vector>

#include "orvane_supe/driver.hpp"
#include "orvane_supe/frame.hpp"

using orvane_supe::driver::OurBurst;

TEST(OurBurst, KeepsFourFramesWithTheirIdsAndRefusesWhatDoesNotFit) {
  OurBurst b;
  const std::vector<std::uint8_t> part(254, 0x5A);
  // One byte goes in front of the part, so 254 is the longest that fits a 255-byte frame.
  EXPECT_FALSE(b.push(0x30, std::vector<std::uint8_t>(255, 1)));
  EXPECT_FALSE(b.push(0x30, {}));
  // All four slots are still free here, because a refused push takes none.
  for (std::uint8_t i = 0; i < OurBurst::kSlots; ++i)
    ASSERT_TRUE(b.push(static_cast<std::uint8_t>(0x30 + i), part));
  EXPECT_FALSE(b.push(0x40, part));
  ASSERT_EQ(b.count(), 4);
  ASSERT_EQ(b.ids().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& f = b.frame(i);
    EXPECT_EQ(f.len, 255);
    EXPECT_EQ(f.bytes[0], 0x30 + i);
    // The id covers the leading byte too, so equal parts are still hashed from different input.
    EXPECT_EQ(b.ids()[i], orvane_supe::frame::crc8(std::span<const std::uint8_t>(f.bytes.data(), f.len)));
  }
  EXPECT_EQ(b.frame(4).len, 0);

  // Moves the repair position off zero so that clear() has something to reset.
  b.repair_frame_sent();
  EXPECT_EQ(b.repair_pos(), 1);
  b.clear();
  EXPECT_EQ(b.count(), 0);
  EXPECT_EQ(b.repair_pos(), 0);
  // A frame of an earlier burst is gone with it.
  EXPECT_EQ(b.frame(0).len, 0);
  EXPECT_TRUE(b.ids().empty());
}
