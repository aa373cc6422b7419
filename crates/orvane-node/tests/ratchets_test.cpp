/*
 * Pins how Ratchets keeps up to four 32-byte secrets, newest first, and how it turns them into a
 * fixed 137-byte record and back. Each secret is one byte repeated, so its first byte identifies
 * it. A refused record must leave the set as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "orvane_node/ratchets.hpp"

using namespace orvane_node;

namespace {

std::array<std::uint8_t, 32> secret_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

std::uint8_t first_byte(const Ratchets& r, std::size_t i) { return r.at(i).data()[0]; }

TEST(Ratchets, NewestFirstTheOldestGoingWhenFull) {
  Ratchets r;
  for (std::uint8_t i = 1; i <= 5; ++i) r.push(secret_of(i));
  EXPECT_EQ(r.count(), 4);
  EXPECT_EQ(first_byte(r, 0), 5);
  EXPECT_EQ(first_byte(r, 3), 2);
}

TEST(Ratchets, TheRecordRoundTrips) {
  Ratchets r;
  r.push(secret_of(0xA1));
  r.push(secret_of(0xB2));
  std::array<std::uint8_t, Ratchets::kRecordLen> rec{};
  // The 0xEE filler gives the later zero checks meaning: encode has to clear the unused slots
  // itself, up to the last byte at 1 + 8 + 4 * 32 - 1 = 136.
  rec.fill(0xEE);
  r.encode(0x0102030405060708, rec);
  EXPECT_EQ(rec[0], 2);
  EXPECT_EQ(rec[1], 0x01);
  EXPECT_EQ(rec[8], 0x08);
  EXPECT_EQ(rec[9], 0xB2);
  EXPECT_EQ(rec[9 + 32], 0xA1);
  EXPECT_EQ(rec[9 + 64], 0);  // zero past the count
  EXPECT_EQ(rec[136], 0);

  Ratchets back;
  EXPECT_EQ(back.load(rec), std::optional<std::uint64_t>(0x0102030405060708));
  EXPECT_EQ(back.count(), 2);
  EXPECT_EQ(first_byte(back, 0), 0xB2);
  EXPECT_EQ(first_byte(back, 1), 0xA1);
}

TEST(Ratchets, UnreadableRecordsChangeNothing) {
  struct Case {
    const char* name;
    std::size_t len;
    std::uint8_t count;
  };
  // Each non-empty case breaks one rule: a wrong length with a valid count, or 137 bytes with a
  // count outside 1 to 4.
  const Case cases[] = {
      {"136 bytes", 136, 2}, {"138 bytes", 138, 2}, {"count 0", 137, 0}, {"count 5", 137, 5}, {"empty", 0, 0},
  };
  for (const Case& c : cases) {
    Ratchets r;
    r.push(secret_of(7));
    std::vector<std::uint8_t> rec(c.len, 0x55);
    if (!rec.empty()) rec[0] = c.count;
    EXPECT_FALSE(r.load(rec).has_value()) << c.name;
    EXPECT_EQ(r.count(), 1) << c.name;
    EXPECT_EQ(first_byte(r, 0), 7) << c.name;
  }
}

TEST(Ratchets, LoadingFewerWipesTheRest) {
  Ratchets r;
  for (std::uint8_t i = 1; i <= 4; ++i) r.push(secret_of(i));
  // Slots past the count hold 0x66 too, so the zeros read below show that load ignores them and
  // clears the old secrets.
  std::vector<std::uint8_t> rec(Ratchets::kRecordLen, 0x66);
  rec[0] = 1;
  ASSERT_TRUE(r.load(rec).has_value());
  EXPECT_EQ(r.count(), 1);
  EXPECT_EQ(first_byte(r, 0), 0x66);
  for (std::size_t i = 1; i < Ratchets::kCapacity; ++i) EXPECT_EQ(first_byte(r, i), 0) << i;
}

}  // namespace
