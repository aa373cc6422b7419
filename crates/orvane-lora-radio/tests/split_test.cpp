// The split-packet joiner on its own: lengths, nibbles and time.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvane_lora_radio/split.hpp"

using orvane_lora_radio::iface::SplitJoin;
using Verdict = SplitJoin::Verdict;

namespace {

// Equal bytes throughout let the checks below tell from a single index which offer a joined byte
// came from.
std::vector<std::uint8_t> part(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

}  // namespace

// Each case plays its offers in order into one joiner, so a verdict depends on the halves offered
// before it. A 254-byte part waits as a first half; a shorter one needs a waiting half with the
// same nibble.
TEST(SplitJoin, OffersInTurn) {
  struct Offer {
    std::uint8_t nibble;
    std::size_t len;
    std::uint32_t at_ms;
    Verdict want;
    // How long before the read the chip was last seen without a finished
    // frame: a read that came late.
    std::uint32_t late_ms = 0;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::size_t joined_len;  // of the last Joined
  };
  constexpr std::uint32_t kWait = 516;
  // The table brackets the limits: 246 bytes complete a pair but 250 do not, and a half aged 515
  // ms still joins while one aged 516 does not. Across the clock's wrap, 0x10 minus 0xFFFFFF00 is
  // 272 in unsigned arithmetic, so that pair is in time.
  const Case cases[] = {
      {"first then second", {{5, 254, 0, Verdict::Waiting}, {5, 246, 400, Verdict::Joined}}, 500},
      {"second half of one byte", {{5, 254, 0, Verdict::Waiting}, {5, 1, 10, Verdict::Joined}}, 255},
      {"no first half", {{5, 100, 0, Verdict::Dropped}}, 0},
      {"neither a first nor a second half",
       {{5, 254, 0, Verdict::Waiting}, {5, 250, 10, Verdict::Dropped}},
       0},
      {"the waiting half outlives a stranger",
       {{5, 254, 0, Verdict::Waiting}, {6, 100, 10, Verdict::Dropped}, {5, 100, 20, Verdict::Joined}},
       354},
      {"joined once only",
       {{5, 254, 0, Verdict::Waiting}, {5, 100, 10, Verdict::Joined}, {5, 100, 20, Verdict::Dropped}},
       354},
      {"stale at the limit", {{5, 254, 0, Verdict::Waiting}, {5, 100, kWait, Verdict::Dropped}}, 0},
      {"in time just before it", {{5, 254, 0, Verdict::Waiting}, {5, 100, kWait - 1, Verdict::Joined}}, 354},
      {"across the wrap of the clock",
       {{5, 254, 0xFFFF'FF00u, Verdict::Waiting}, {5, 100, 0x0000'0010u, Verdict::Joined}},
       354},
      {"a stale half is not revived by a new second half",
       {{5, 254, 0, Verdict::Waiting}, {5, 100, 2'000, Verdict::Dropped}, {5, 100, 2'010, Verdict::Dropped}},
       0},
      {"read late, a second half that ended in time",
       {{5, 254, 0, Verdict::Waiting}, {5, 100, 2'000, Verdict::Joined, 1'990}},
       354},
      {"read late, a second half that cannot have ended in time",
       {{5, 254, 0, Verdict::Waiting}, {5, 100, 2'000, Verdict::Dropped, 2'000 - kWait}},
       0},
      {"last seen quiet before the first half was read",
       {{5, 254, 100, Verdict::Waiting}, {5, 100, 200, Verdict::Joined, 150}},
       354},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitJoin j;
    std::size_t joined = 0;
    // The fill value changes with every offer, so a stranger's bytes in the joined packet would
    // show.
    std::uint8_t fill = 1;
    for (const auto& o : c.offers) {
      const auto bytes = part(o.len, fill++);
      // The second time is when the chip was last seen quiet. Read at 2000 and 1990 late, it is
      // 10, so the part may have ended in time; 1484 late gives 516, too old.
      EXPECT_EQ(j.offer(o.nibble, bytes, {o.at_ms, o.at_ms - o.late_ms}, kWait), o.want);
      if (o.want == Verdict::Joined) {
        joined = j.packet().size();
        // The first half's bytes, then this part's.
        EXPECT_EQ(j.packet()[0], j.packet()[253]);
        // Index 254 is the first byte after a full first half.
        EXPECT_EQ(j.packet()[254], bytes[0]);
        // Joining uses up the waiting half, so a repeated second half finds nothing to join.
        EXPECT_FALSE(j.pending());
      }
    }
    // Stays 0 where no offer is expected to join.
    EXPECT_EQ(joined, c.joined_len);
  }
}
