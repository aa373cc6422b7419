/*
 * Checks the stamp code in layers, from the cost rule and the target comparison up to the sliced
 * search and the packed envelope. Known stamps are first validated against one workblock hash
 * state that the tests share and only copy. The search tests then do the same work in steps:
 * workblock rounds first, candidates after. Fixed seeds make each search repeatable, so the stamp
 * and the number of tries can both be compared with the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "orvane_vesk/envelope.hpp"
#include "orvane_vesk/stamps.hpp"
#include "support.hpp"

using namespace orvane_vesk;
using namespace orvane_vesk::stamps;

namespace {

const MessageHash kHash = arr<32>(fixture::kMessageHash);

// The fixture message's workblock, worked out once for the suite.
const orvane_crypto::Sha256& fixture_workblock() {
  // Built on the first call and kept. Callers get a const reference, so a test that wants to
  // finish the hash has to copy it first.
  static const orvane_crypto::Sha256 h = workblock_hash(kHash);
  return h;
}

// One known search result: from `seed`, candidate number `counter` is `stamp`, the first to meet
// `cost`. `highest` is the largest cost the stamp still meets, which can lie above the cost
// searched for, since a digest may fall well below its target.
struct FixtureStamp {
  std::string name;
  const char* seed;
  std::uint8_t cost;
  std::uint64_t counter;
  const char* stamp;
  unsigned highest;
};

const std::vector<FixtureStamp>& fixture_stamps() {
  static const std::vector<FixtureStamp> v = {
      {"cost 1", fixture::kSeedCost1, 1, fixture::kCounterCost1, fixture::kStampCost1,
       fixture::kHighestCost1},
      {"cost 8", fixture::kSeedCost8, 8, fixture::kCounterCost8, fixture::kStampCost8,
       fixture::kHighestCost8},
      {"ceiling", fixture::kCeilingSeed, kMaxCost, fixture::kCounterCeiling, fixture::kStampCeiling,
       fixture::kHighestCeiling},
  };
  return v;
}

}  // namespace

TEST(CostRule, NothingZeroWorkAndPastTheCeiling) {
  struct Case {
    std::optional<std::uint8_t> cost;
    CostRule rule;
  };
  // The pairs 0 and 1, then 20 and 21, pin both edges of the working range. An absent cost and a
  // cost of 0 give the same rule.
  const std::vector<Case> cases = {
      {std::nullopt, CostRule::None},
      {0, CostRule::None},
      {1, CostRule::Work},
      {8, CostRule::Work},
      {20, CostRule::Work},
      {21, CostRule::PastCeiling},
      {255, CostRule::PastCeiling},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cost_rule(c.cost), c.rule) << (c.cost ? std::to_string(*c.cost) : "none");
  }
}

// The digest is read as a big-endian 256-bit number and passes when it is at most 2^(256 - cost),
// equality included. For cost 8 the target is 2^248: a leading 01 with zeros after it passes, and
// the same digest with a last byte of 1 fails.
TEST(MeetsCost, TargetIsAtMostTwoToTheRemainingBits) {
  struct Case {
    std::string name;
    std::string head;   // leading bytes; the rest zero
    std::uint8_t last;  // the last byte, where the head does not reach
    std::uint8_t cost;
    bool meets;
  };
  const std::vector<Case> cases = {
      {"cost 0 takes anything", "ffff", 0xff, 0, true},  {"cost 1 below half", "7fff", 0xff, 1, true},
      {"cost 1 exactly half", "80", 0, 1, true},         {"cost 1 just above half", "80", 1, 1, false},
      {"cost 8 first byte zero", "00ff", 0xff, 8, true}, {"cost 8 exactly 2^248", "01", 0, 8, true},
      {"cost 8 just above 2^248", "01", 1, 8, false},    {"cost 9 exactly 2^247", "0080", 0, 9, true},
      {"cost 9 just above", "0080", 1, 9, false},        {"cost 9 below", "007f", 0xff, 9, true},
      {"cost 20 exactly 2^236", "000010", 0, 20, true},  {"cost 20 just above", "000010", 1, 20, false},
      {"cost 20 below", "00000f", 0xff, 20, true},       {"cost 255 exactly 2", "", 2, 255, true},
      {"cost 255 just above", "", 3, 255, false},        {"zero meets the highest cost", "", 0, 255, true},
  };
  for (const auto& c : cases) {
    // Bytes between the head and the last one stay zero, so "0080" with a last byte of 1 is 2^247
    // + 1, the smallest value that fails cost 9.
    std::array<std::uint8_t, 32> d{};
    d[31] = c.last;
    const auto head = unhex(c.head);
    std::copy(head.begin(), head.end(), d.begin());
    EXPECT_EQ(meets_cost(d, c.cost), c.meets) << c.name;
  }
}

TEST(Workblock, MatchesTheIndependentFixture) {
  // Finishing a copy keeps the shared state usable by the other tests. Nothing is appended, so
  // this is the hash of the workblock alone.
  orvane_crypto::Sha256 h = fixture_workblock();
  EXPECT_EQ(hexof(h.finish()), fixture::kWorkblockHashEmpty);
}

TEST(StampValid, FixtureStampsHoldUpToTheirHighestCostAndNoFurther) {
  const auto& wb = fixture_workblock();
  for (const auto& f : fixture_stamps()) {
    SCOPED_TRACE(f.name);
    const auto stamp = arr<32>(f.stamp);
    EXPECT_EQ(hexof(candidate(arr<24>(f.seed), f.counter)), f.stamp);
    // Each step down in cost doubles the target, so a stamp that meets its highest cost must meet
    // all the lower ones too.
    for (unsigned c = 0; c <= f.highest; ++c)
      EXPECT_TRUE(stamp_valid(wb, stamp, static_cast<std::uint8_t>(c))) << c;
    // The sum is narrowed to a byte: a `highest` of 255 would wrap to cost 0, which accepts any
    // digest, so fixtures must stay below that.
    EXPECT_FALSE(stamp_valid(wb, stamp, static_cast<std::uint8_t>(f.highest + 1)));
  }
  // The copy of the workblock state leaves the original untouched.
  EXPECT_TRUE(stamp_valid(wb, arr<32>(fixture::kStampCost8), 8));
  // Checked from the message hash alone, as a receiver would.
  EXPECT_TRUE(stamp_valid(kHash, arr<32>(fixture::kStampCost8), 8));
  auto other = kHash;
  other[0] ^= 1;
  // The ceiling stamp is used because a stamp can pass for a different message by luck: about one
  // time in two at cost 1, but only one in 2^kMaxCost here.
  EXPECT_FALSE(stamp_valid(other, arr<32>(fixture::kStampCeiling), kMaxCost));
}

TEST(StampSearch, SlicesAreBoundedAndFindTheFixtureStamp) {
  for (const auto& f : fixture_stamps()) {
    SCOPED_TRACE(f.name);
    auto s = StampSearch::streaming(kHash, f.cost);
    EXPECT_TRUE(s.in_workblock());
    EXPECT_EQ(s.rounds(), kWorkblockRounds);
    // Set before the first step, so that the candidates are numbered from the fixture's seed.
    s.set_seed(arr<24>(f.seed));

    // The workblock: 4 rounds a slice, no candidates until the last round.
    for (std::uint32_t slice = 1; slice < kWorkblockRounds / kRoundsPerSlice; ++slice) {
      ASSERT_FALSE(s.step().has_value());
      ASSERT_EQ(s.round(), slice * kRoundsPerSlice);
      ASSERT_EQ(s.tries(), 0u);
    }
    // The loop stopped one slice short, so the last kRoundsPerSlice rounds are still to do.
    ASSERT_TRUE(s.in_workblock());
    // The slice that ends the workblock goes on with up to 4 candidates.
    std::optional<Stamp> found = s.step();
    EXPECT_FALSE(s.in_workblock());
    EXPECT_EQ(s.round(), kWorkblockRounds);
    // Candidates count from 1. With 4 a slice, a counter of 3 is found here after 3 tries, while a
    // counter of 5 leaves `found` empty after 4.
    EXPECT_EQ(s.tries(), std::min<std::uint64_t>(f.counter, kRoundsPerSlice));
    EXPECT_EQ(found.has_value(), f.counter <= kRoundsPerSlice);
    // Then 48 candidates a slice at most.
    while (!found) {
      const std::uint64_t before = s.tries();
      found = s.step();
      ASSERT_LE(s.tries() - before, kCandidatesPerSlice);
      // Ends the test if the search passes over the fixture's stamp, instead of going on to some
      // later one.
      ASSERT_LE(s.tries(), f.counter);
    }
    EXPECT_EQ(hexof(*found), f.stamp);
    EXPECT_EQ(s.counter(), f.counter);
    EXPECT_EQ(s.tries(), f.counter);
  }
}

TEST(StampWork, SendsTheSameMessageIdItWasStartedWith) {
  const auto content = unhex(fixture::kContent);
  std::vector<std::uint8_t> scratch(content.size() + 64);
  auto job = StampWork::begin(kDest, kSource, content, fixture::kTimestamp, 8, scratch);
  ASSERT_TRUE(job.ok());
  // The id is known before any search step, because it does not depend on the stamp.
  EXPECT_EQ(job->id, MsgId::of(kHash));
  EXPECT_EQ(job->content, content);
  EXPECT_EQ(job->destination, kDest);
  EXPECT_EQ(job->timestamp, fixture::kTimestamp);
  EXPECT_EQ(job->search.cost(), 8);
  job->search.set_seed(arr<24>(fixture::kSeedCost8));
  EXPECT_EQ(job->search.counter(), 0u);

  while (!job->found) job->step();
  EXPECT_EQ(hexof(job->stamp), fixture::kStampCost8);
  // Once found, further slices do nothing.
  const std::uint64_t tries = job->search.tries();
  job->step();
  EXPECT_EQ(job->search.tries(), tries);

  const auto signer = fixture_signer();
  std::vector<std::uint8_t> out(job->content.size() + 160);
  auto packed =
      pack_envelope(job->destination, kSource, job->content, job->timestamp, job->stamp, signer, out);
  ASSERT_TRUE(packed.ok());
  // Packing with the stamp must still give the id announced at the start, or the sender would be
  // tracking a message under the wrong id.
  EXPECT_EQ(MsgId::of(packed->hash), job->id);
  out.resize(packed->len);
  EXPECT_EQ(hexof(out), hexof(unhex(fixture::kStampedEnvelope)));
}

TEST(StampWork, EncodesIntoTheCallersBufferToTheByte) {
  const auto content = unhex(fixture::kContent);
  // 32 address bytes and the payload the message will carry.
  const std::size_t exact = 32 + unhex(fixture::kPayload).size();
  std::vector<std::uint8_t> scratch(exact);
  auto job = StampWork::begin(kDest, kSource, content, fixture::kTimestamp, 8, scratch);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->id, MsgId::of(kHash));
  EXPECT_TRUE(job->search.in_workblock());
  EXPECT_EQ(job->search.tries(), 0u);

  // One byte less than the exact size must be refused with an error, which shows that the size
  // above is the true minimum.
  scratch.pop_back();
  auto short_by_one = StampWork::begin(kDest, kSource, content, fixture::kTimestamp, 8, scratch);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error(), VeskError::BufferTooSmall);
}
