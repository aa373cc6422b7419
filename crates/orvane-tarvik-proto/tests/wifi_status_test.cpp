/*
 * Checks the Wi-Fi station status reply, a 17-byte head followed by the joined network's name, by
 * encoding a filled status, comparing its bytes and decoding them again. Short heads and other
 * versions are refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvane_tarvik_proto/wifi_status.hpp"

namespace orvane_tarvik_proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WifiStaStatus, WireForm) {
  WifiStaStatus s;
  // The two flags are bits 0 and 1, so the flag byte is 3.
  s.flags = WifiStaStatus::kAssociated | WifiStaStatus::kLeaseHeld;
  s.address = {192, 168, 4, 20};
  s.gateway = {192, 168, 4, 1};
  s.dns = {9, 9, 9, 9};
  s.prefix_len = 24;
  // -61 goes out as 256 - 61 = 195, or 0xC3.
  s.rssi_dbm = -61;
  s.joined = {'h', 'o', 'm', 'e'};
  const Bytes wire = s.encode();
  EXPECT_EQ(wire,
            (Bytes{1, 3, 192, 168, 4, 20, 192, 168, 4, 1, 9, 9, 9, 9, 24, 0xC3, 4, 'h', 'o', 'm', 'e'}));
  const auto back = WifiStaStatus::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->associated());
  EXPECT_TRUE(back->lease_held());
  EXPECT_EQ(back->address, s.address);
  EXPECT_EQ(back->gateway, s.gateway);
  EXPECT_EQ(back->dns, s.dns);
  EXPECT_EQ(back->prefix_len, 24);
  EXPECT_EQ(back->rssi_dbm, -61);
  EXPECT_EQ(back->joined, s.joined);
}

TEST(WifiStaStatus, ShortOrForeignReplies) {
  Bytes head(17, 0);
  head[0] = 1;
  EXPECT_TRUE(WifiStaStatus::decode(head));
  EXPECT_FALSE(WifiStaStatus::decode(Bytes(head.begin(), head.end() - 1)));
  head[0] = 2;
  EXPECT_FALSE(WifiStaStatus::decode(head));
  EXPECT_FALSE(WifiStaStatus::decode(Bytes{}));

  // A name the reply does not hold whole reads as empty.
  head[0] = 1;
  // Offset 16 is the name's length. It claims five bytes while four follow, so the name is dropped
  // but the head still decodes.
  head[16] = 5;
  head.insert(head.end(), {'a', 'b', 'c', 'd'});
  const auto cut = WifiStaStatus::decode(head);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->joined.empty());
  head.push_back('e');
  EXPECT_EQ(WifiStaStatus::decode(head)->joined, (Bytes{'a', 'b', 'c', 'd', 'e'}));
}

}  // namespace
}  // namespace orvane_tarvik_proto
