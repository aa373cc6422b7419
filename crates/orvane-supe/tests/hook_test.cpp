#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/airtime.hpp"
#include "orvane_supe/hook.hpp"
#include "orvane_supe/plan.hpp"

using namespace orvane_supe;
using namespace orvane_supe::hook;

namespace {

Settings at(std::uint32_t freq, std::uint32_t bw, std::int8_t power = 14, std::uint8_t sf = 7) {
  Settings s;
  s.frequency = freq;
  s.bandwidth = bw;
  s.tx_power = power;
  s.spreading_factor = sf;
  return s;
}

constexpr Tag kPeer{0xAA, 0xBB, 0xCC};
constexpr Tag kOther{0x11, 0x22, 0x33};

// Holds a packet of `len` bytes in slot i.
void put(SupeSlot& s, std::size_t i, std::size_t len, Target target, Tag peer = kPeer) {
  const std::vector<std::uint8_t> packet(len, 0x42);
  ASSERT_TRUE(s.hold(i, packet, 0, peer, target));
}

struct Lines final : orvane_log::Logger {
  std::vector<std::string> lines;
  void log(orvane_log::Level, std::string_view m) override { lines.emplace_back(m); }
};

}  // namespace

TEST(SupeHook, WithinThePlanCapsPowerAndRefusesWhatThePlanRefuses) {
  struct Case {
    const char* name;
    Settings in;
    std::uint8_t plan;
    std::int8_t gain;
    bool meeting;
    bool ok;
    std::int8_t power;
  } cases[] = {
      {"EU meeting channel at 22 dBm", at(863'350'000, 500'000, 22), 1, 0, true, true, 14},
      {"the same with +2.5 dB of antenna", at(863'350'000, 500'000, 22), 1, 25, true, true, 11},
      {"below the cap stays", at(863'350'000, 500'000, 5), 1, 0, true, true, 5},
      {"calling channel in g3 allows 27 dBm", at(869'525'000, 125'000, 22), 1, 0, false, true, 22},
      {"g3 above its ceiling is lowered", at(869'525'000, 125'000, 30), 1, 0, false, true, 27},
      {"touching an alarm slice", at(869'150'000, 125'000, 14), 1, 0, false, false, 14},
      {"outside the band plan", at(900'000'000, 125'000, 22), 1, 0, false, true, 22},
      {"a meeting outside every slice is still held to 14", at(900'000'000, 125'000, 22), 1, 0, true, true,
       14},
      {"the single plan has no meeting cap", at(900'000'000, 125'000, 22), 0, 0, true, true, 22},
      {"a negative allowance floors", at(863'350'000, 500'000, 10), 1, 127, true, true, 1},
  };
  for (const auto& c : cases) {
    Settings s = c.in;
    EXPECT_EQ(within_the_plan(s, c.plan, c.gain, c.meeting), c.ok) << c.name;
    EXPECT_EQ(s.tx_power, c.power) << c.name;
  }
}

TEST(SupeHook, AllowedAtMostSkipsStepsThePlanRefuses) {
  // On the g3 calling channel, 500 kHz runs into the alarm slices: the SF7
  // ladder's 500 kHz rates are refused, the 250 kHz ones are fine.
  const auto l = ladder::Ladder::build_versioned(1, 0, 0, 7, 125'000, 500'000);
  const Settings c = at(869'525'000, 125'000);
  EXPECT_EQ(allowed_at_most(l, 8, c, 1, 0), 6);
  EXPECT_EQ(allowed_at_most(l, 5, c, 1, 0), 4);
  EXPECT_EQ(allowed_at_most(l, 3, c, 1, 0), 3);
  EXPECT_EQ(allowed_at_most(l, 0, c, 1, 0), 0);
  EXPECT_EQ(allowed_at_most(l, 40, c, 1, 0), 6);  // past the ladder
  // Next to an alarm slice nothing is allowed.
  EXPECT_EQ(allowed_at_most(l, 8, at(869'150'000, 125'000), 1, 0), 0);
  const auto one = ladder::Ladder::build_versioned(0, 0, 0, 5, 62'500, 62'500);
  EXPECT_EQ(allowed_at_most(one, 3, c, 1, 0), 0);
}

TEST(SupeHook, ResolveRateStep) {
  EXPECT_EQ(resolve_rate_step(1, 0, ladder::kFamilyUnknown, 125'000, 7, 5), (RateStep{500'000, 7, false}));
  EXPECT_EQ(resolve_rate_step(0, 0, 0, 125'000, 7, 2), (RateStep{125'000, 5, false}));
  EXPECT_EQ(resolve_rate_step(0, 0, 0, 125'000, 7, 3), std::nullopt);  // past the ladder
  EXPECT_EQ(resolve_rate_step(1, 0, 1, 125'000, 7, 1),
            (RateStep{250'000, 7, false}));  // a family-1 peer: SF7 up
  EXPECT_EQ(resolve_rate_step(0, 0, 1, 125'000, 7, 1), std::nullopt);
  EXPECT_EQ(resolve_rate_step(2, 0, 0, 125'000, 7, 1), std::nullopt);
  EXPECT_EQ(resolve_rate_step(1, 5, 0, 125'000, 7, 1), std::nullopt);
  EXPECT_EQ(resolve_rate_step(1, 0, 0, 0, 7, 0), std::nullopt);
  EXPECT_EQ(resolve_rate_step(1, 0, 0, 125'000, 7, 15), std::nullopt);
}

TEST(SupeHook, PermissiveMask) {
  EXPECT_EQ(permissive_mask(1, true), 0x00F8);
  EXPECT_EQ(permissive_mask(1, false), 0xFFFF);
  EXPECT_EQ(permissive_mask(0, true), 0xFFFF);
}

TEST(SupeSlot, HeldForCountsFramesOfThePeersPackets) {
  SupeSlot s;
  const Target direct{Target::Direct, kPeer};
  put(s, 0, 300, direct);
  EXPECT_EQ(s.held_for(direct, kAnonymous), 2);  // two frames
  put(s, 1, 100, Target{Target::ViaPartner, kOther}, kPeer);
  EXPECT_EQ(s.held_for(direct, kPeer), 3);
  EXPECT_EQ(s.held_for(direct, kAnonymous), 2);
  // Any other target: only the bound tag counts, never an anonymous partner.
  EXPECT_EQ(s.held_for(Target{Target::ViaPartner, kOther}, kPeer), 3);
  EXPECT_EQ(s.held_for(Target{}, kAnonymous), 0);
  ASSERT_TRUE(s.release(0).has_value());
  EXPECT_EQ(s.held_for(direct, kPeer), 1);
}

// The slots hold what the transmit path gives them and nothing longer; a
// packet that comes back after a busy channel never overwrites a newer one.
TEST(SupeSlot, HoldReleaseAndPutBack) {
  SupeSlot s;
  const Target direct{Target::Direct, kPeer};
  const std::vector<std::uint8_t> too_long(501, 1);
  EXPECT_FALSE(s.hold(0, too_long, 5, kPeer, direct));
  EXPECT_FALSE(s.hold(0, std::vector<std::uint8_t>(10, 1), 5, kPeer, Target{}));
  EXPECT_FALSE(s.hold(SupeSlot::kHeldSlots, std::vector<std::uint8_t>(10, 1), 5, kPeer, direct));
  EXPECT_TRUE(s.slot(0).empty());

  const std::vector<std::uint8_t> packet = {1, 2, 3, 4, 5};
  ASSERT_TRUE(s.hold(0, packet, 700, kPeer, direct));
  EXPECT_EQ(s.slot(0).len, 5u);
  EXPECT_EQ(s.slot(0).held_at, 700u);
  EXPECT_EQ(s.slot(0).bytes[4], 5);
  EXPECT_EQ(s.slot(0).bytes[5], 0);

  const auto out = s.release(0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->len, 5u);
  EXPECT_EQ(out->target, direct);
  EXPECT_TRUE(s.slot(0).empty());
  EXPECT_FALSE(s.release(0).has_value());

  EXPECT_TRUE(s.put_back(0, *out));
  EXPECT_EQ(s.slot(0).held_at, 700u);
  const auto again = s.release(0);
  ASSERT_TRUE(s.hold(0, std::vector<std::uint8_t>(9, 7), 900, kOther, Target{Target::Direct, kOther}));
  EXPECT_FALSE(s.put_back(0, *again));
  EXPECT_EQ(s.slot(0).peer, kOther);
  EXPECT_FALSE(s.put_back(1, HeldSlot{}));  // an empty record holds nothing
}

TEST(SupeSlot, BurstFitStopsAtThePlansLongestTransmission) {
  SupeSlot s;
  const Target direct{Target::Direct, kPeer};
  put(s, 0, 300, direct);
  put(s, 1, 300, direct);
  const Settings r = at(869'525'000, 125'000);
  const RateStep fast{500'000, 5, false};
  const RateStep slow{125'000, 7, false};
  EXPECT_EQ(s.burst_fit(r, fast, 1, std::nullopt, direct, kPeer), 4);
  // At SF7, 125 kHz a 255-byte frame takes 416 ms: one 300-byte packet (two
  // frames) fits 1,000 ms, a second one does not.
  const std::uint16_t pre = orvane_lora_toa::preamble_symbols(125'000, 7, 5);
  const std::uint32_t first =
      airtime::frame_ms(255, slow, 5, pre, true) + 2 + airtime::frame_ms(47, slow, 5, pre, true);
  ASSERT_LE(first, 1'000u);
  ASSERT_GT(first + 2 + first, 1'000u);
  EXPECT_EQ(s.burst_fit(r, slow, 1, std::nullopt, direct, kPeer), 2);
  // The single plan has no limit of its own: 1,275 ms.
  put(s, 0, 100, direct);
  put(s, 1, 100, direct);
  EXPECT_EQ(s.burst_fit(r, slow, 0, std::nullopt, direct, kPeer), 2);
  EXPECT_EQ(s.burst_fit(r, RateStep{0, 7, false}, 1, std::nullopt, direct, kPeer), 2);  // no airtime, all fit
  EXPECT_EQ(s.burst_fit(r, fast, 1, std::nullopt, Target{}, kOther), 0);
}

TEST(SupeSlot, FollowUpSeedsOnlyOnTheEuPlanAndDropsAfterItsLife) {
  Lines log;
  orvane_log::set_logger(&log);
  orvane_log::set_max_level(orvane_log::Level::Info);
  SupeSlot s;
  const Target direct{Target::Direct, kPeer};
  const std::uint8_t frame[] = {0xC6, 1, 2, 3, 4, 5, 6};
  SeedContext ctx{fake_sha256, 0, true, false, 0x12, kPeer, direct, 3};
  s.seed_followup(frame, sizeof frame, 1'000, 125'000, 7, true, -70, 12, ctx);
  EXPECT_EQ(s.followup().state, FollowUp::Gone);  // the single plan
  ctx.plan = 1;
  ctx.schedule_option = false;
  s.seed_followup(frame, sizeof frame, 1'000, 125'000, 7, true, -70, 12, ctx);
  EXPECT_EQ(s.followup().state, FollowUp::Gone);
  ctx.schedule_option = true;
  s.seed_followup(frame, sizeof frame, 1'000, 125'000, 7, true, -70, 12, ctx);
  ASSERT_EQ(s.followup().state, FollowUp::Armed);
  const FollowUp& f = s.followup();
  EXPECT_EQ(f.peer, kPeer);
  EXPECT_EQ(f.rate_step, 3);
  EXPECT_EQ(f.hail_id, f.schedule.tag());
  EXPECT_EQ(f.step, (RateStep{125'000, 7, false}));
  ASSERT_GT(f.schedule.count(), 2);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], fmt::format("supe: follow-up {:02x}{:02x}{:02x} — {} slots, the first ours",
                                      f.hail_id[0], f.hail_id[1], f.hail_id[2], f.schedule.count()));
  orvane_log::set_logger(nullptr);

  // Slot 0 is ours: due once its time has come, with packets held for the peer.
  const std::uint32_t h0 = 1'000 + f.schedule[0].offset_ms;
  EXPECT_FALSE(s.followup_due(h0 - 1, 10).has_value());
  EXPECT_FALSE(s.followup_due(h0, 10).has_value());  // nothing held
  put(s, 0, 50, direct);
  const auto ours = s.followup_due(h0, 10);
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(ours->ours);
  EXPECT_EQ(ours->at, h0);
  EXPECT_EQ(ours->channel, f.schedule[0].channel);
  // Slot 1 is theirs: listened for from 40 ms before it, until it plus the margin and 40.
  const std::uint32_t h1 = 1'000 + f.schedule[1].offset_ms;
  const auto theirs = s.followup_due(h1 - 40, 10);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_FALSE(theirs->ours);
  EXPECT_EQ(theirs->listen_until, h1 + 50);
  EXPECT_EQ(s.followup().next_slot, 1);
  // The peer listens at our slots only within 600 ms of t0: a later slot
  // of ours is not spoken at, packet held or not, and the record is done.
  std::uint8_t late = 0;
  while (late < f.schedule.count() && (f.schedule[late].offset_ms <= 600 || late % 2 != 0)) ++late;
  ASSERT_LT(late, f.schedule.count());
  {
    SupeSlot later = s;
    EXPECT_FALSE(later.followup_due(1'000 + f.schedule[late].offset_ms, 10).has_value());
    EXPECT_EQ(later.followup().state, FollowUp::Gone);
  }
  // 3,040 ms after t0 the record is gone, whatever slots remain.
  EXPECT_FALSE(s.followup_due(1'000 + 3'040, 10).has_value());
  EXPECT_EQ(s.followup().state, FollowUp::Gone);
}
