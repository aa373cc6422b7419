/*
 * Checks the small fixed lists a relay keeps, FailedLinks, RecentPathRequests and
 * AnsweredPathRequests, without a node around them. The tests pass in every time stamp, so window
 * edges and clocks that run backwards can be set exactly. What the lists share is a limit of eight
 * entries, with the oldest replaced in its own slot once they are full.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "orvane_node/transport_lists.hpp"

using namespace orvane_node;

namespace {

Hash16 hash_of(std::uint8_t b) {
  Hash16 h{};
  h.fill(b);
  return h;
}

// The window is 600,000 ms with its end excluded: 600,999 − 1,000 = 599,999 is inside, 601,000 −
// 1,000 = 600,000 is over. A second failure inside it takes the note off the list, a later one
// renews it.
TEST(FailedLinks, SecondFailureWithinTheWindow) {
  struct Case {
    const char* name;
    std::uint64_t second_at;  // the first failure was at 1,000
    bool second;
    std::uint64_t count_after;
  };
  const Case cases[] = {
      {"at once", 1'000, true, 0},
      {"just inside", 600'999, true, 0},
      {"window over: renewed", 601'000, false, 1},
      {"clock behind the note", 500, true, 0},
  };
  for (const Case& c : cases) {
    FailedLinks l;
    ASSERT_FALSE(l.second_failure(hash_of(1), 1'000)) << c.name;
    // A bystander that must survive each case; it is the 1 in the count below.
    ASSERT_FALSE(l.second_failure(hash_of(2), 1'000)) << c.name;
    EXPECT_EQ(l.second_failure(hash_of(1), c.second_at), c.second) << c.name;
    EXPECT_EQ(l.count(), 1 + c.count_after) << c.name;
    if (!c.second) {
      EXPECT_EQ(l.items()[0].time_ms, c.second_at) << c.name;
      // The renewed note starts a new window.
      EXPECT_TRUE(l.second_failure(hash_of(1), c.second_at + 1)) << c.name;
    } else {
      // The note for hash 1 is gone and the bystander has moved into its slot.
      EXPECT_EQ(l.items()[0].destination, hash_of(2)) << c.name;
    }
  }
}

TEST(FailedLinks, AFullListGivesUpTheOldestNote) {
  FailedLinks l;
  // The lowest time, 20, stands at index 1 and at index 3, which shows how a tie is settled.
  const std::array<std::uint64_t, 8> times = {50, 20, 70, 20, 90, 30, 40, 60};
  for (std::uint8_t i = 0; i < 8; ++i) ASSERT_FALSE(l.second_failure(hash_of(i), times[i]));
  ASSERT_FALSE(l.second_failure(hash_of(0xEE), 100));
  EXPECT_EQ(l.count(), 8u);
  // The first of the two oldest made way, in its place.
  EXPECT_EQ(l.items()[1].destination, hash_of(0xEE));
  EXPECT_EQ(l.items()[3].destination, hash_of(3));
}

TEST(FailedLinks, ForgetRemovesOnlyTheNamedDestination) {
  FailedLinks l;
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_FALSE(l.second_failure(hash_of(i), i));
  l.forget(hash_of(2));
  ASSERT_EQ(l.count(), 2u);
  EXPECT_EQ(l.items()[1].destination, hash_of(3));
  l.forget(hash_of(2));
  // Forgetting a destination no longer listed is harmless to the others.
  EXPECT_EQ(l.count(), 2u);
  // Forgotten, a failure counts as the first again.
  EXPECT_FALSE(l.second_failure(hash_of(2), 10));
}

TEST(RecentPathRequests, OneEntryPerDestinationTheOldestMakingWay) {
  RecentPathRequests l;
  for (std::uint8_t i = 0; i < 8; ++i) l.note(hash_of(i), 100 + i);
  l.note(hash_of(0), 500);  // renewed in place: hash 1 is now the oldest
  // The list is full with hash 1 oldest at 101, so the new entry takes slot 1.
  l.note(hash_of(9), 600);
  EXPECT_EQ(l.count(), 8u);
  EXPECT_EQ(l.items()[0].destination, hash_of(0));
  EXPECT_EQ(l.items()[0].time_ms, 500u);
  EXPECT_EQ(l.items()[1].destination, hash_of(9));

  // An entry is recent while its age is below the window: 19,999 ms still counts, 20,000 does not.
  EXPECT_TRUE(l.recent(hash_of(9), 600 + 19'999, 20'000));
  EXPECT_FALSE(l.recent(hash_of(9), 600 + 20'000, 20'000));
  EXPECT_FALSE(l.recent(hash_of(1), 600, 20'000));
  EXPECT_TRUE(l.recent(hash_of(0), 0, 20'000));  // a clock behind the stamp reads as now
}

TEST(AnsweredPathRequests, ARequestIsKnownByDestinationAndWholeTag) {
  AnsweredPathRequests l;
  const std::vector<std::uint8_t> tag = {1, 2, 3, 4};
  EXPECT_FALSE(l.seen_or_note(hash_of(1), tag, 10));
  EXPECT_TRUE(l.seen_or_note(hash_of(1), tag, 20));
  EXPECT_EQ(l.count(), 1u);

  struct Case {
    const char* name;
    Hash16 destination;
    std::vector<std::uint8_t> tag;
  };
  // The longer tag adds only a zero byte, so the length has to be compared along with the bytes.
  const Case others[] = {
      {"another destination", hash_of(2), tag},
      {"a shorter tag", hash_of(1), {1, 2, 3}},
      {"a longer tag", hash_of(1), {1, 2, 3, 4, 0}},
      {"another tag", hash_of(1), {1, 2, 3, 5}},
      {"no tag", hash_of(1), {}},
  };
  for (const Case& c : others) {
    // A copy for each case, so that every one starts from the single noted request.
    AnsweredPathRequests one = l;
    EXPECT_FALSE(one.seen_or_note(c.destination, c.tag, 30)) << c.name;
    EXPECT_EQ(one.count(), 2u) << c.name;
    EXPECT_TRUE(one.seen_or_note(c.destination, c.tag, 40)) << c.name;
  }
}

TEST(AnsweredPathRequests, LongTagsAreCutAndTheOldestMakesWay) {
  AnsweredPathRequests l;
  std::vector<std::uint8_t> tag(20, 0xAA);
  EXPECT_FALSE(l.seen_or_note(hash_of(0), tag, 5));
  EXPECT_EQ(l.items()[0].tag_len, 16);
  tag.resize(16);
  // Only the first 16 bytes are kept and compared, so the 20-byte tag and its 16-byte start are
  // the same request.
  EXPECT_TRUE(l.seen_or_note(hash_of(0), tag, 6));

  // Hash 4 gets time 1, older than hash 0 in the first slot, so age and not position decides which
  // entry goes.
  for (std::uint8_t i = 1; i < 8; ++i) EXPECT_FALSE(l.seen_or_note(hash_of(i), tag, i == 4 ? 1 : 10 + i));
  EXPECT_FALSE(l.seen_or_note(hash_of(9), tag, 100));
  EXPECT_EQ(l.count(), 8u);
  EXPECT_EQ(l.items()[4].destination, hash_of(9));
  // Pushed out, the request from hash 4 counts as new again.
  EXPECT_FALSE(l.seen_or_note(hash_of(4), tag, 101));
}

}  // namespace
