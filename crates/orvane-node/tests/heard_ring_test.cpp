/*
 * Feeds hand-made frames straight into a HeardRing and reads them back by age, index 0 being the
 * oldest. The cases follow the ring as it fills, overwrites its oldest entries, counts those
 * losses, attaches a sender to the current frame and is cleared.
 */
#include <gtest/gtest.h>

#include "orvane_node/heard_ring.hpp"

using namespace orvane_node;

namespace {

Hash16 hash_of(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

HeardFrame frame(std::uint8_t dest, std::uint64_t time_ms) {
  HeardFrame f;
  f.destination_hash = hash_of(dest);
  f.time_ms = time_ms;
  return f;
}

// Dereferences the entry unchecked, so i must be below stored(); past that, stored_at gives null.
std::uint8_t dest_at(const HeardRing& r, std::size_t i) { return r.stored_at(i)->destination_hash[0]; }

TEST(HeardRing, OldestFirstAcrossTheWrap) {
  struct Case {
    const char* name;
    std::size_t recorded;
    std::uint16_t stored;
    std::uint16_t dropped;
    std::uint8_t oldest;  // destination byte of the oldest entry
  };
  // Destination bytes are the record index cut to 8 bits. After 300 records, 300 - 128 = 172 are
  // lost, the oldest byte is 172 and the newest is 299 mod 256 = 43.
  const Case cases[] = {
      {"one", 1, 1, 0, 0},
      {"full", 128, 128, 0, 0},
      {"one overwritten", 129, 128, 1, 1},
      {"wrapped twice", 300, 128, 172, 300 - 128},
  };
  for (const Case& c : cases) {
    HeardRing r;
    for (std::size_t i = 0; i < c.recorded; ++i) r.record(frame(static_cast<std::uint8_t>(i), i));
    EXPECT_EQ(r.stored(), c.stored) << c.name;
    EXPECT_EQ(r.dropped(), c.dropped) << c.name;
    EXPECT_EQ(dest_at(r, 0), c.oldest) << c.name;
    EXPECT_EQ(dest_at(r, c.stored - 1), static_cast<std::uint8_t>(c.recorded - 1)) << c.name;
    EXPECT_EQ(r.stored_at(c.stored), nullptr) << c.name;
    EXPECT_EQ(r.stored_at(c.stored - 1)->used, 1u) << c.name;
  }
}

TEST(HeardRing, DroppedCountSaturates) {
  HeardRing r;
  // The first 128 records fill the ring and each later one overwrites, which brings the count
  // exactly to its 16-bit limit.
  for (std::size_t i = 0; i < 128 + 65'535; ++i) r.record(frame(1, i));
  EXPECT_EQ(r.dropped(), 65'535);
  r.record(frame(1, 0));
  EXPECT_EQ(r.dropped(), 65'535);
}

TEST(HeardRing, OnlyTheFrameBeingDispatchedIsNamed) {
  HeardRing r;
  r.begin_frame();
  r.record(frame(1, 10));
  r.name_sender(hash_of(0xA1));
  EXPECT_EQ(r.stored_at(0)->identity_hash, hash_of(0xA1));

  // The next frame was not recorded: the older entry keeps its name.
  r.begin_frame();
  r.name_sender(hash_of(0xB2));
  EXPECT_EQ(r.stored_at(0)->identity_hash, hash_of(0xA1));
  EXPECT_EQ(r.stored(), 1u);
}

TEST(HeardRing, ClearEmptiesEverything) {
  HeardRing r;
  // Two records past capacity, so there is a wrap and a nonzero dropped count for clear to undo.
  for (std::size_t i = 0; i < 130; ++i) r.record(frame(static_cast<std::uint8_t>(i), i));
  r.clear();
  EXPECT_EQ(r.stored(), 0u);
  EXPECT_EQ(r.dropped(), 0u);
  EXPECT_EQ(r.stored_at(0), nullptr);
  // Nothing is named after a clear, and writing starts over at the front.
  r.name_sender(hash_of(0xC3));
  r.record(frame(7, 1));
  EXPECT_EQ(r.stored(), 1u);
  EXPECT_EQ(dest_at(r, 0), 7);
  EXPECT_EQ(r.stored_at(0)->identity_hash, Hash16{});
}

}  // namespace
