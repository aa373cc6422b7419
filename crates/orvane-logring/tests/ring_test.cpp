/*
 * Checks a fixed-size byte ring that overwrites its oldest bytes when full and is read out in
 * bounded chunks. Each test builds its own ring, so no state passes between them. Writes go in as
 * strings, characters or formatted text, and come back either one drain at a time or joined by
 * drain_all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_logring/ring.hpp"

using orvane_logring::Ring;

namespace {

std::string drain_all(Ring& r) {
  std::string out;
  std::uint8_t buf[Ring::kDrainMax];
  // A drain of 0 bytes means the ring is empty and ends the loop, so an empty ring gives an empty
  // string.
  while (std::size_t n = r.drain(buf)) {
    EXPECT_LE(n, Ring::kDrainMax);
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Neighbouring bytes differ, so output shifted by one fails a comparison; a shift by a multiple
  // of 26 would not show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST(Ring, OverflowDropsTheOldestBytes) {
  auto r = std::make_unique<Ring>();
  const std::string text = pattern(Ring::kCapacity + 1);
  r->write_str(text);
  EXPECT_EQ(r->len(), Ring::kCapacity);
  EXPECT_EQ(r->dropped(), 1u);
  EXPECT_EQ(r->head(), 1);
  std::uint8_t buf[Ring::kDrainMax];
  ASSERT_EQ(r->drain(buf), Ring::kDrainMax);
  // Bytes 2 to 241 of what was written.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), Ring::kDrainMax), text.substr(1, 240));
  EXPECT_EQ(r->len(), Ring::kCapacity - 240);
  EXPECT_EQ(r->head(), 241);
}

TEST(Ring, DrainsInOrderAcrossTheWrap) {
  auto r = std::make_unique<Ring>();
  r->write_str(pattern(Ring::kCapacity - 100));
  drain_all(*r);
  EXPECT_EQ(r->len(), 0u);
  // The next write wraps past the end of the array.
  const std::string text = pattern(1000);
  // 100 bytes fill the end of the array and the other 900 continue from index 0.
  r->write_str(text);
  EXPECT_EQ(r->dropped(), 0u);
  EXPECT_EQ(drain_all(*r), text);
}

TEST(Ring, DrainTakesAtMost240AndAtMostWhatIsHeld) {
  auto r = std::make_unique<Ring>();
  r->write_str("hello");
  std::uint8_t buf[Ring::kDrainMax];
  EXPECT_EQ(r->drain(buf), 5u);
  EXPECT_EQ(r->drain(buf), 0u);
  r->write_str(pattern(500));
  EXPECT_EQ(r->drain(buf), 240u);
  EXPECT_EQ(r->drain(buf), 240u);
  // 500 - 240 - 240 leaves 20.
  EXPECT_EQ(r->drain(buf), 20u);
}

TEST(Ring, DroppedCountsUntilClearAndClearResetsAll) {
  auto r = std::make_unique<Ring>();
  r->write_str(pattern(Ring::kCapacity + 300));
  EXPECT_EQ(r->dropped(), 300u);
  std::uint8_t buf[Ring::kDrainMax];
  r->drain(buf);
  EXPECT_EQ(r->dropped(), 300u);  // a drain does not reset it
  r->clear();
  EXPECT_EQ(r->len(), 0u);
  EXPECT_EQ(r->head(), 0);
  EXPECT_EQ(r->dropped(), 0u);
}

TEST(Ring, CharactersAndFormattedText) {
  auto r = std::make_unique<Ring>();
  r->write_char(U'A');
  r->write_char(U'\u00e9');
  r->write_char(U'\u20ac');
  r->write_char(U'\U0001F600');
  r->write_fmt(" {}ms", 42);
  // The four characters take 1, 2, 3 and 4 bytes in UTF-8.
  EXPECT_EQ(drain_all(*r), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 42ms");
}
