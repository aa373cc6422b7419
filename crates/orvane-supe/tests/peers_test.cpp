#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvane_supe/peers.hpp"

using namespace orvane_supe;
using namespace orvane_supe::peers;

namespace {

Tag tag(std::uint8_t n) { return Tag{0x10, 0x20, n}; }

std::vector<std::uint8_t> entries(std::initializer_list<std::array<std::uint8_t, 4>> es) {
  std::vector<std::uint8_t> v;
  for (const auto& e : es) v.insert(v.end(), e.begin(), e.end());
  return v;
}

constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;

}  // namespace

TEST(SupePeers, ANewRowStartsBlankAndHeardNow) {
  Peers p;
  PeerRow& r = p.row(tag(1), 5'000);
  EXPECT_EQ(r.family, kNoFamily);
  EXPECT_EQ(r.heard_at, 5'000u);
  EXPECT_FALSE(r.top_known());
  r.misses = 2;
  // The same tag finds the same row.
  EXPECT_EQ(p.row(tag(1), 9'000).misses, 2);
  EXPECT_EQ(p.find(tag(1)), &r);
}

TEST(SupePeers, AFullTableEvictsPastHoldOffsFirstThenTheLongestUnheard) {
  Peers p;
  for (std::uint8_t i = 0; i < Peers::kSize; ++i) {
    PeerRow& r = p.row(tag(i), 1'000 + i);
    r.holding = true;
    r.hold_until = 100'000;
  }
  // All hold: the one heard longest ago (tag 0) goes.
  p.row(tag(200), 50'000);
  EXPECT_EQ(p.find(tag(0)), nullptr);
  EXPECT_NE(p.find(tag(200)), nullptr);

  // One row's hold is over: it goes though it was heard recently.
  Peers q;
  for (std::uint8_t i = 0; i < Peers::kSize; ++i) {
    PeerRow& r = q.row(tag(i), 1'000 + i);
    r.holding = true;
    r.hold_until = i == 30 ? 10'000 : 100'000;
  }
  q.row(tag(200), 50'000);
  EXPECT_EQ(q.find(tag(30)), nullptr);
  EXPECT_NE(q.find(tag(0)), nullptr);
}

TEST(SupePeers, AnnounceEntriesTakeTheFiguresAndNameTheNode) {
  Peers p;
  const auto es = entries({{1, 2, 3, 0x44}, {5, 6, 7, 0x88}});
  p.take_announce(es, Announced{2, 9, 14, 14, -35}, 10'000);
  const PeerRow* first = p.find(Tag{1, 2, 3});
  const PeerRow* second = p.find(Tag{5, 6, 7});
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(second->top_known());
  EXPECT_EQ(second->family, 2);
  EXPECT_EQ(second->top, 9);
  EXPECT_EQ(second->snr, -35);
  EXPECT_EQ(second->node, (Tag{1, 2, 3}));
  EXPECT_EQ(second->entry, (Entry{5, 6, 7, 0x88}));
  EXPECT_TRUE(second->answered);
  EXPECT_EQ(p.known(Tag{5, 6, 7}, 10'000), second);
  EXPECT_EQ(p.known_count(), 2u);

  // A family past 4 only refreshes.
  Peers q;
  q.take_announce(es, Announced{7, 9, 14, 14, 0}, 10'000);
  ASSERT_NE(q.find(Tag{5, 6, 7}), nullptr);
  EXPECT_FALSE(q.find(Tag{5, 6, 7})->top_known());
  EXPECT_EQ(q.find(Tag{5, 6, 7})->family, kNoFamily);
  EXPECT_EQ(q.known_count(), 0u);
}

TEST(SupePeers, NodeDirectFallsBackToAnnouncedDestinationsWhenAmbiguous) {
  Peers p;
  AnnounceSources sources;
  // Node A (tag 1,1,1) announced entry X = 9,9,9 with one extra byte.
  p.take_announce(entries({{1, 1, 1, 0}, {9, 9, 9, 0xA0}}), Announced{0, 5, 0, 0, 0}, 1'000);
  EXPECT_EQ(p.node_direct(Tag{9, 9, 9}, 2'000, sources), (Tag{1, 1, 1}));

  // Node B announces an entry with the same tag and another last byte:
  // two announced rows carry 9,9,9, so the peer table cannot tell.
  p.take_announce(entries({{2, 2, 2, 0}, {9, 9, 9, 0xB0}}), Announced{0, 5, 0, 0, 0}, 1'500);
  EXPECT_EQ(p.node_direct(Tag{9, 9, 9}, 2'000, sources), std::nullopt);

  // A destination starting 9,9,9 was announced by identity 2,2,2,x.
  AnnounceSources::Dest dest{9, 9, 9, 4};
  sources.record(dest, {2, 2, 2, 0});
  EXPECT_EQ(p.node_direct(Tag{9, 9, 9}, 2'000, sources), (Tag{2, 2, 2}));
  // Unknown tags answer none.
  EXPECT_EQ(p.node_direct(Tag{7, 7, 7}, 2'000, sources), std::nullopt);
}

TEST(SupePeers, UnansweredHailsHoldOffDoublingToTheCap) {
  Peers p;
  const Tag t = tag(1);
  std::uint64_t now = 1'000'000;
  std::vector<std::optional<std::uint32_t>> holds;
  for (int i = 0; i < 11; ++i) holds.push_back(p.on_unanswered(t, now));
  const std::vector<std::optional<std::uint32_t>> want = {
      std::nullopt, std::nullopt, 1'000, 2'000, 4'000, 8'000, 16'000, 32'000, 60'000, 60'000, 60'000};
  EXPECT_EQ(holds, want);
  const PeerRow& r = *p.find(t);
  EXPECT_TRUE(r.holding);
  EXPECT_EQ(r.hold_until, now + 60'000);
  EXPECT_FALSE(r.free_at(now + 59'999));
  EXPECT_TRUE(r.free_at(now + 60'000));

  // An answer clears it; a peer that answered within the minute is held at most 10 s.
  p.on_answered(t, now);
  EXPECT_TRUE(p.find(t)->free_at(now));
  EXPECT_EQ(p.find(t)->misses, 0);
  for (int i = 0; i < 7; ++i) p.on_unanswered(t, now + 1'000);
  EXPECT_EQ(p.on_unanswered(t, now + 1'000), 10'000u);
  EXPECT_EQ(p.on_unanswered(t, now + 61'000), 60'000u);
}

// Ages are 64-bit: a peer heard just before the radio clock's 32-bit wrap is
// young after it, and one heard 49.7 days ago does not come back to life.
TEST(SupePeers, AgesHoldAcrossThe32BitWrap) {
  Peers p;
  AnnounceSources none;
  const std::uint64_t before = kWrap - 4'000;
  p.take_announce(entries({{1, 1, 1, 0}, {9, 9, 9, 0}}), Announced{0, 5, 0, 0, 0}, before);
  EXPECT_EQ(p.node_direct(Tag{9, 9, 9}, kWrap + 4'000, none), (Tag{1, 1, 1}));
  EXPECT_NE(p.known(Tag{9, 9, 9}, kWrap + 4'000), nullptr);

  // Same low 32 bits, one wrap later.
  EXPECT_EQ(p.node_direct(Tag{9, 9, 9}, before + kWrap, none), std::nullopt);
  EXPECT_EQ(p.known(Tag{9, 9, 9}, before + kWrap), nullptr);
  p.expire(before + kWrap);
  EXPECT_EQ(p.find(Tag{9, 9, 9}), nullptr);

  // A hold-off set before the wrap still holds after it.
  Peers q;
  for (int i = 0; i < 3; ++i) q.on_unanswered(tag(1), kWrap - 500);
  EXPECT_FALSE(q.find(tag(1))->free_at(kWrap + 100));
  EXPECT_TRUE(q.find(tag(1))->free_at(kWrap + 500));
}

TEST(SupePeers, ExpiryDropsRowsAtTheirLifetime) {
  Peers p;
  p.row(tag(1), 0);
  p.row(tag(2), 1);
  p.expire(kPeerLifeMs);
  EXPECT_EQ(p.find(tag(1)), nullptr);
  EXPECT_NE(p.find(tag(2)), nullptr);
}

TEST(SupeAnnounceSources, KeepsTheMostRecentlyHeardAndDropsTheOldest) {
  AnnounceSources s;
  for (std::size_t i = 0; i < AnnounceSources::kSize; ++i) {
    AnnounceSources::Dest d{static_cast<std::uint8_t>(i), 0xAB, 0xCD};
    s.record(d, {static_cast<std::uint8_t>(i), 0, 0, 0});
  }
  // Hearing destination 0 again makes it the newest; 1 is then the oldest.
  s.record({0, 0xAB, 0xCD}, {0xEE, 0, 0, 0});
  s.record({0xFF, 1, 1}, {0xFF, 0, 0, 0});
  EXPECT_EQ(s.count(), AnnounceSources::kSize);
  EXPECT_EQ(s.identity_for(Tag{0, 0xAB, 0xCD}), (AnnounceSources::Prefix{0xEE, 0, 0, 0}));
  EXPECT_EQ(s.identity_for(Tag{1, 0xAB, 0xCD}), std::nullopt);
  EXPECT_EQ(s.identity_for(Tag{0xFF, 1, 1}), (AnnounceSources::Prefix{0xFF, 0, 0, 0}));
}
