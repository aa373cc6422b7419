#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvane_supe/engine.hpp"

using namespace orvane_supe;
using namespace orvane_supe::engine;
using K = Step::Kind;
using P = Phase::Kind;

namespace {

constexpr Tag kPeer{0xAB, 0xCD, 0xEF};
const HailRecord kHail{-80, 20, Tag{1, 2, 3}, 3, 4};

Engine enabled_engine(bool multi_channel = true) {
  Engine e;
  e.turn_on(multi_channel);
  return e;
}

// A sender at SendEnd after a burst of `frames`.
Engine after_our_end(std::uint8_t frames) {
  Engine e = enabled_engine();
  e.open_burst(frames, 12, 2);
  e.on_burst_frames(frames);
  e.on_end_sent();
  return e;
}

// Our hail went out at `now`, its answer awaited for 600 ms.
void hail_sent(Engine& e, std::uint32_t now, std::optional<OurHail> ours = std::nullopt) {
  HailSent h;
  h.at = now;
  h.window_ms = 600;
  h.retry_in_ms = 300;
  h.ours = ours;
  e.on_hail_sent(h);
}

// The peer's hail was answered with a READY: we receive its burst, of
// which the frames with these ids arrive.
Engine receiving(std::initializer_list<std::uint8_t> heard, bool holding = false) {
  Engine e = enabled_engine();
  EXPECT_TRUE(e.on_hailed_by(kHail, 0, kPeer));
  e.on_ready_sent(kHail, holding);
  for (std::uint8_t id : heard) e.on_burst_frame(id, meeting::Receiver::Whole);
  return e;
}

}  // namespace

TEST(SupeMeeting, DebugTextsAsTheLogShowsThem) {
  EXPECT_EQ(meeting::debug_text(Close::whole()), "Whole");
  EXPECT_EQ(meeting::debug_text(Close::holed(2)), "Holed { missing: 2 }");
  EXPECT_EQ(fmt::format("{}", Step::closed(Close::silent())), "Closed(Silent)");
  EXPECT_EQ(fmt::format("{}", Step::closed(Close::holed(1))), "Closed(Holed { missing: 1 })");
  EXPECT_EQ(fmt::format("{}", Step::of(K::SendBurst, 0)), "SendBurst { count: 0 }");
  EXPECT_EQ(fmt::format("{}", Step::of(K::SendRepair, 3)), "SendRepair { count: 3 }");
  EXPECT_EQ(fmt::format("{}", Step::of(K::Listen)), "Listen");
  EXPECT_EQ(Step::closed(Close::silent()).tag(), 2);
  EXPECT_EQ(Step::of(K::SendBurst).tag(), 3);
  EXPECT_EQ(Step::of(K::Listen).tag(), 9);
}

TEST(SupeMeeting, SenderStepsAfterABurst) {
  struct Case {
    const char* name;
    bool multi;
    std::uint8_t rate;
    Step from, to;
  } cases[] = {
      {"calling rate, one channel: done at once", false, 0, Step::of(K::SendBurst, 2),
       Step::closed(Close::whole())},
      {"EU plan: an END is due", true, 0, Step::of(K::SendBurst, 2), Step::of(K::SendRepair, 2)},
      {"faster step: an END is due", false, 3, Step::of(K::SendBurst, 1), Step::of(K::SendRepair, 1)},
      {"repair burst out", true, 0, Step::of(K::SendResend), Step::of(K::SendBye)},
      {"our resend after the turnaround", true, 0, Step::of(K::Listen), Step::closed(Close::whole())},
      {"waiting stays", true, 0, Step::of(K::SendEnd), Step::of(K::SendEnd)},
  };
  for (const auto& c : cases) {
    Sender s{Sender::Opened, c.multi, c.from, 2, c.rate, 0};
    s.on_burst_sent();
    EXPECT_EQ(s.step, c.to) << c.name;
  }
}

TEST(SupeMeeting, ReceiverMaskAndMissing) {
  meeting::Receiver r;
  r.count = 12;
  r.received.fill(true);
  r.received[0] = false;
  r.received[9] = false;
  std::uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(r.write_mask(out), 2u);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(r.missing_now(), 2);

  r.count = 5;
  r.received.fill(true);
  ASSERT_EQ(r.write_mask(out), 1u);
  EXPECT_EQ(out[0], 0x00);
  r.count = 0;
  EXPECT_EQ(r.write_mask(out), 0u);
  EXPECT_EQ(r.missing_now(), 0);
}

// Repair frames are matched by their id, not their position: a repair round
// that brings a frame that was never missing, or in another order, fills
// exactly the holes whose ids it carries.
TEST(SupeMeeting, ReceiverMatchesRepairFramesById) {
  meeting::Receiver r;
  for (std::uint8_t id : {0x10, 0x30}) r.on_frame(id);  // 0x20 and 0x40 were lost
  const std::uint8_t ids[] = {0x10, 0x20, 0x30, 0x40};
  r.take_end(ids);
  EXPECT_EQ(r.missing_count, 2u);
  EXPECT_EQ(r.missing_now(), 2);
  EXPECT_TRUE(r.awaiting_repairs());

  r.on_frame(0x40);  // out of order
  r.on_frame(0x30);  // a frame that was never missing (the other half of a split packet)
  r.on_frame(0x77);  // corrupted
  EXPECT_TRUE(r.awaiting_repairs());
  r.on_frame(0x20);
  EXPECT_FALSE(r.awaiting_repairs());
  EXPECT_EQ(r.missing_now(), 0);
  ASSERT_EQ(r.log_count, 4u);
  EXPECT_EQ(r.log[0], 3);
  EXPECT_EQ(r.log[1], std::nullopt);
  EXPECT_EQ(r.log[2], std::nullopt);
  EXPECT_EQ(r.log[3], 1);

  // A second copy of the END undoes nothing.
  r.take_end(ids);
  EXPECT_EQ(r.missing_now(), 0);

  // Two frames with the same id each fill one hole.
  meeting::Receiver twins;
  twins.on_frame(0x55);
  const std::uint8_t same[] = {0x55, 0x55};
  twins.take_end(same);
  EXPECT_EQ(twins.missing_now(), 1);
  EXPECT_EQ(twins.missing_at[0], 1);
}

// The repair round of a split packet flies both halves, so the receiver
// waits for the half it already has as well.
TEST(SupeMeeting, RepairFramesExpectedCountBothHalves) {
  using H = meeting::Receiver::Half;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, H>> heard;
    std::uint8_t want;
  };
  // Ids 1..4: a whole packet (1), a split packet (2, 3), a whole one (4).
  const Case cases[] = {
      {"NothingMissing", {{1, H::Whole}, {2, H::FirstHalf}, {3, H::SecondHalf}, {4, H::Whole}}, 0},
      {"AWholeFrame", {{2, H::FirstHalf}, {3, H::SecondHalf}, {4, H::Whole}}, 1},
      {"TheFirstHalf", {{1, H::Whole}, {3, H::SecondHalf}, {4, H::Whole}}, 2},
      {"TheSecondHalf", {{1, H::Whole}, {2, H::FirstHalf}, {4, H::Whole}}, 2},
      {"BothHalves", {{1, H::Whole}, {4, H::Whole}}, 2},
      {"EverythingButABurstAtMost", {{3, H::SecondHalf}}, 4},
  };
  const std::uint8_t ids[] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meeting::Receiver r;
    for (const auto& [id, half] : c.heard) r.on_frame(id, half);
    r.take_end(ids);
    EXPECT_EQ(r.repair_frames_expected(), c.want);
  }
}

TEST(SupeMeeting, RepairListKeepsSplitPacketsWhole) {
  const std::uint8_t second_half[] = {0b0000'0100};  // frame 2 missing
  const std::uint8_t first_half[] = {0b0000'0010};   // frame 1 missing
  const std::uint8_t lone[] = {0b0000'1000};         // frame 3 missing
  // Frames 1 and 2 are one packet.
  auto l = meeting::repair_list(second_half, 4, 0b0010);
  ASSERT_EQ(l.count, 2);
  EXPECT_EQ(l.index[0], 1);
  EXPECT_EQ(l.index[1], 2);
  l = meeting::repair_list(first_half, 4, 0b0010);
  ASSERT_EQ(l.count, 2);
  EXPECT_EQ(l.index[0], 1);
  EXPECT_EQ(l.index[1], 2);
  l = meeting::repair_list(lone, 4, 0b0010);
  ASSERT_EQ(l.count, 1);
  EXPECT_EQ(l.index[0], 3);
  // Bits past the burst do not count.
  const std::uint8_t wide[] = {0xFF};
  EXPECT_EQ(meeting::repair_list(wide, 3, 0).count, 3);
}

TEST(SupeEngine, OpenBurstTakesTheSmallerCountOrClosesEmpty) {
  Engine e = enabled_engine();
  EXPECT_FALSE(e.open_burst(3, 0, 1));
  EXPECT_TRUE(e.phase().is(P::Quiet));
  EXPECT_EQ(e.last_close(), Close::whole());
  EXPECT_TRUE(e.sender().idle());

  EXPECT_TRUE(e.open_burst(3, 5, 1));
  EXPECT_EQ(e.sender().frames, 3);
  EXPECT_EQ(e.sender().step, Step::of(K::SendBurst, 0));
  EXPECT_EQ(e.sender().rate_step, 1);
  EXPECT_TRUE(e.sender().multi_channel);
  EXPECT_TRUE(e.phase().is(P::Sending));

  Engine off;
  EXPECT_FALSE(off.open_burst(3, 5, 1));
  EXPECT_TRUE(off.sender().idle());
}

TEST(SupeEngine, HailedOnlyWhenQuiet) {
  Engine e = enabled_engine();
  e.start_hail_retry(Tag{9, 9, 9}, 0);
  hail_sent(e, 0);
  EXPECT_FALSE(e.on_hailed_by(kHail, 100, kPeer));
  EXPECT_EQ(e.partner(), (Tag{9, 9, 9}));
  EXPECT_TRUE(e.phase().is(P::Hailing));

  // The hail's answer window ends: quiet again, the round of hails goes on.
  EXPECT_FALSE(e.time_passes(600));
  ASSERT_TRUE(e.phase().is(P::Quiet));
  ASSERT_TRUE(e.hail_retry().has_value());
  EXPECT_TRUE(e.on_hailed_holding(kHail, 100, kPeer));
  EXPECT_EQ(e.phase(), Phase::with_hail(P::AnsweringHolding, kHail));
  EXPECT_EQ(e.partner(), kPeer);
  EXPECT_EQ(e.hail_id(), kHail.id);
  EXPECT_FALSE(e.hail_retry().has_value());
  EXPECT_EQ(e.started_at(), 100u);

  Engine f = enabled_engine();
  EXPECT_TRUE(f.on_followup_got(kHail, 100, kPeer));
  EXPECT_EQ(f.listen_until(), 110u);
  EXPECT_EQ(f.phase(), Phase::with_hail(P::Answering, kHail));
}

TEST(SupeEngine, PhaseEqualityLooksAtPayloadsOnlyWhereTheyExist) {
  EXPECT_EQ(Phase::hailing(0), Phase::hailing(0));
  EXPECT_NE(Phase::hailing(0), Phase::hailing(1));
  Phase a = Phase::of(P::Sending);
  Phase b = Phase::of(P::Sending);
  b.hail = kHail;  // not part of Sending
  EXPECT_EQ(a, b);
  HailRecord other = kHail;
  other.snr = 0;
  EXPECT_NE(Phase::with_hail(P::Answering, kHail), Phase::with_hail(P::Answering, other));
  EXPECT_NE(Phase::awaiting(2, kHail, 10), Phase::awaiting(2, kHail, 11));
  EXPECT_NE(Phase::awaiting(2, kHail, 10), Phase::awaiting(3, kHail, 10));
}

TEST(SupeEngine, OpenedWithGotNeedsOurHailsId) {
  Engine e = enabled_engine();
  hail_sent(e, 0, OurHail{Tag{7, 7, 7}, 3, 2});
  EXPECT_FALSE(e.on_opened_with_got(kHail, 100));
  e.start_hail_retry(kPeer, 0);
  hail_sent(e, 0, OurHail{kHail.id, 3, 2});
  e.on_hail_unanswerable(Tag{1, 1, 1}, 2'000);
  e.on_hail_unanswerable(Tag{2, 2, 2}, 2'000);
  e.on_hail_unanswerable(kPeer, 2'000);
  EXPECT_TRUE(e.on_opened_with_got(kHail, 100));
  EXPECT_EQ(e.phase(), Phase::with_hail(P::Answering, kHail));
  EXPECT_EQ(e.listen_until(), 110u);
  EXPECT_FALSE(e.owed()[2].has_value());
  EXPECT_TRUE(e.owed()[1].has_value());
}

TEST(SupeEngine, AnsweringGotCountsTheMissingFramesOfOurBurst) {
  Engine e = after_our_end(3);
  const std::uint8_t mask[] = {0b0000'0101};
  EXPECT_EQ(e.on_answering_got(mask), 2);
  EXPECT_EQ(e.sender().resend, 2);
  EXPECT_EQ(e.sender().mode, Sender::TurnedAround);
  EXPECT_EQ(e.sender().step, Step::of(K::SendGot));
  ASSERT_TRUE(e.receiver().has_value());
  EXPECT_TRUE(e.heard());
  // Not at SendEnd: nothing.
  EXPECT_EQ(e.on_answering_got(mask), std::nullopt);
  // Bits beyond the frames and beyond the mask count as clear.
  Engine f = after_our_end(2);
  const std::uint8_t all[] = {0xFF};
  EXPECT_EQ(f.on_answering_got(all), 2);
  Engine g = after_our_end(4);
  EXPECT_EQ(g.on_answering_got({}), 0);
}

TEST(SupeEngine, GotConfirmedAboveTheProposalClosesSilent) {
  // Hailed while holding packets for the hailer, we answered with a GOT
  // offering three frames.
  const auto awaiting_confirm = [] {
    Engine e = enabled_engine();
    EXPECT_TRUE(e.on_hailed_holding(kHail, 0, kPeer));
    e.on_got_answer_sent(3, 0, 900);
    EXPECT_EQ(e.phase(), Phase::awaiting(3, kHail, 900));
    return e;
  };
  Engine e = awaiting_confirm();
  EXPECT_FALSE(e.on_got_confirmed(kHail.step + 1, 4, 4, 500));
  EXPECT_TRUE(e.phase().is(P::Quiet));
  EXPECT_EQ(e.last_close(), Close::silent());

  Engine f = awaiting_confirm();
  EXPECT_TRUE(f.on_got_confirmed(2, 4, 4, 500));
  EXPECT_EQ(f.sender().frames, 3);  // what our GOT offered
  EXPECT_EQ(f.sender().rate_step, 2);
  EXPECT_EQ(f.got_timer(), 511u);

  Engine g = awaiting_confirm();
  EXPECT_FALSE(g.on_got_confirmed(2, 0, 4, 500));
  EXPECT_TRUE(g.phase().is(P::Quiet));
  EXPECT_EQ(g.last_close(), Close::whole());
}

TEST(SupeEngine, OwedHailBacks) {
  Engine e = enabled_engine();
  e.on_hail_unanswerable(kAnonymous, 0);
  for (const auto& o : e.owed()) EXPECT_FALSE(o.has_value());

  for (std::uint8_t i = 0; i < 4; ++i) e.on_hail_unanswerable(Tag{i, 1, 1}, 1'000 + i * 100);
  // The same peer again only moves its time.
  e.on_hail_unanswerable(Tag{2, 1, 1}, 2'000);
  EXPECT_EQ(e.owed()[2]->until, 5'000u);
  EXPECT_EQ(e.owed()[3]->tag, (Tag{3, 1, 1}));
  // A fifth replaces the one expiring soonest (entry 0, until 4,000).
  e.on_hail_unanswerable(Tag{9, 9, 9}, 2'000);
  EXPECT_EQ(e.owed()[0]->tag, (Tag{9, 9, 9}));
  EXPECT_EQ(e.owed()[1]->tag, (Tag{1, 1, 1}));
}

// The first hail-back still owed is the next one; those run out on the way
// are dropped, the ones after it stay.
TEST(SupeEngine, NextHailBackDropsExpiredEntriesOnTheWay) {
  Engine e = enabled_engine();
  e.on_hail_unanswerable(Tag{1, 1, 1}, 0);      // until 3,000
  e.on_hail_unanswerable(Tag{2, 2, 2}, 2'000);  // until 5,000
  e.on_hail_unanswerable(Tag{3, 3, 3}, 100);    // until 3,100
  EXPECT_EQ(e.owed_count(), 3u);
  EXPECT_EQ(e.next_hail_back(3'000), (Tag{2, 2, 2}));
  EXPECT_EQ(e.partner(), (Tag{2, 2, 2}));
  EXPECT_FALSE(e.owed()[0].has_value());
  EXPECT_TRUE(e.owed()[2].has_value());  // past the one taken: left for later
  EXPECT_EQ(e.owed_count(), 2u);

  // Across the clock's wrap the times still order.
  Engine w = enabled_engine();
  w.on_hail_unanswerable(Tag{4, 4, 4}, 0xFFFF'FC00u);  // until 1,976 after the wrap
  EXPECT_EQ(w.next_hail_back(0xFFFF'FFF0u), (Tag{4, 4, 4}));
  EXPECT_EQ(w.next_hail_back(1'975), (Tag{4, 4, 4}));
  EXPECT_EQ(w.next_hail_back(1'976), std::nullopt);
  EXPECT_EQ(w.owed_count(), 0u);
}

// A hail-back that went out keeps us at home for two answer windows after
// its own: the next one waits, the peer stays owed.
TEST(SupeEngine, AHailBackSentRestsTwoWindowsBeforeTheNext) {
  Engine e = enabled_engine();
  e.on_hail_unanswerable(Tag{1, 1, 1}, 0);  // until 3,000
  ASSERT_EQ(e.next_hail_back(100), (Tag{1, 1, 1}));
  e.hail_back_sent(100, 600);
  EXPECT_EQ(e.next_hail_back(700), std::nullopt);
  EXPECT_EQ(e.next_hail_back(1'899), std::nullopt);
  EXPECT_EQ(e.owed_count(), 1u);
  EXPECT_EQ(e.next_hail_back(1'900), (Tag{1, 1, 1}));
}

TEST(SupeEngine, ByeSentClosesWithTheRightOutcome) {
  // A receiver missing two frames, an idle sender: Holed { 2 }.
  const std::uint8_t ids[] = {1, 2, 3, 4};
  Engine e = receiving({1, 3});
  ASSERT_EQ(e.on_end_received(ids, false, 0), Step::of(K::SendResend));
  e.on_bye_sent();
  EXPECT_TRUE(e.phase().is(P::Quiet));
  EXPECT_EQ(e.last_close(), Close::holed(2));
  EXPECT_FALSE(e.receiver_step().has_value());

  // The sender's count wins: our GOT turned the meeting, and of our burst
  // the peer's verdict names one frame missing.
  Engine f = receiving({1, 3}, true);
  ASSERT_EQ(f.on_end_received(ids, true, 0), Step::of(K::SendGot));
  ASSERT_TRUE(f.on_got_sent(10, 2, 0));
  f.on_burst_frames(2);
  f.on_end_sent();
  ASSERT_TRUE(f.on_resend(1));
  f.on_burst_sent();
  ASSERT_TRUE(f.on_verdict(1));
  ASSERT_EQ(f.sender().step, Step::closed(Close::holed(1)));
  f.on_bye_sent();
  EXPECT_EQ(f.last_close(), Close::holed(1));

  // A sender still at work: nothing closes.
  Engine g = after_our_end(2);
  g.arm_listen(5);
  g.on_bye_sent();
  EXPECT_TRUE(g.phase().is(P::Sending));
  EXPECT_FALSE(g.listen_until().has_value());
}

TEST(SupeEngine, DropTurnaroundFallsBackToResendOrBye) {
  // Holding packets for the sender, the END calls for our GOT.
  const std::uint8_t ids[] = {1, 2};
  Engine e = receiving({1}, true);
  ASSERT_EQ(e.on_end_received(ids, true, 0), Step::of(K::SendGot));
  e.drop_turnaround();
  EXPECT_EQ(e.receiver_step(), Step::of(K::SendResend));
  Engine f = receiving({1, 2}, true);
  ASSERT_EQ(f.on_end_received(ids, true, 0), Step::of(K::SendGot));
  f.drop_turnaround();
  EXPECT_EQ(f.receiver_step(), Step::of(K::SendBye));
  Engine g = receiving({1});
  ASSERT_EQ(g.on_end_received(ids, false, 0), Step::of(K::SendResend));
  g.drop_turnaround();  // only a GOT is dropped
  EXPECT_EQ(g.receiver_step(), Step::of(K::SendResend));
}

// A RESEND starts the repair round only right after our END.
TEST(SupeEngine, ResendIsTakenOnlyAtSendEnd) {
  Engine e = after_our_end(3);
  EXPECT_TRUE(e.on_resend(2));
  EXPECT_EQ(e.sender().step, Step::of(K::SendResend));
  EXPECT_EQ(e.sender().resend, 2);
  // A second RESEND, now at SendResend, or at SendBye: ignored.
  EXPECT_FALSE(e.on_resend(1));
  EXPECT_EQ(e.sender().resend, 2);
  e.on_burst_sent();
  EXPECT_EQ(e.sender().step, Step::of(K::SendBye));
  EXPECT_FALSE(e.on_resend(1));
  EXPECT_EQ(e.sender().step, Step::of(K::SendBye));

  // Naming no frame: our side is done.
  Engine f = after_our_end(2);
  EXPECT_TRUE(f.on_resend(0));
  EXPECT_EQ(f.sender().step, Step::closed(Close::whole()));
}

TEST(SupeEngine, EndReceivedChoosesGotResendOrBye) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> heard;
    bool holding;
    K next;
  } cases[] = {
      {"all heard, nothing held", {1, 2, 3}, false, K::SendBye},
      {"one lost", {1, 3}, false, K::SendResend},
      {"holding for the sender, even with a loss", {1, 3}, true, K::SendGot},
  };
  const std::uint8_t ids[] = {1, 2, 3};
  for (const auto& c : cases) {
    Engine e = receiving({});
    for (std::uint8_t id : c.heard) e.on_burst_frame(id, meeting::Receiver::Whole);
    EXPECT_EQ(e.on_end_received(ids, c.holding, 1'000), Step::of(c.next)) << c.name;
    EXPECT_EQ(e.receiver_step(), Step::of(c.next)) << c.name;
    EXPECT_EQ(e.listen_until(), 1'010u) << c.name;
  }
  Engine none = enabled_engine();
  EXPECT_EQ(none.on_end_received(ids, false, 0), std::nullopt);
}

TEST(SupeEngine, AHailerNeverRetunesFasterThanItProposed) {
  Engine e = enabled_engine();
  EXPECT_EQ(e.agreed_on_ready(5), std::nullopt);
  hail_sent(e, 0, OurHail{kHail.id, 3, 2});
  EXPECT_EQ(e.agreed_on_ready(5), 3);
  EXPECT_EQ(e.agreed_on_ready(2), 2);
}

TEST(SupeEngine, DisabledEngineTakesNothing) {
  Engine e;
  EXPECT_FALSE(e.on_hailed_by(kHail, 0, kPeer));
  e.on_hail_unanswerable(kPeer, 0);
  EXPECT_FALSE(e.owed()[0].has_value());
  // No hail of ours moves it, and a confirmation opens nothing.
  hail_sent(e, 0);
  EXPECT_TRUE(e.phase().is(P::Quiet));
  EXPECT_FALSE(e.on_got_confirmed(1, 2, 2, 5));
  EXPECT_TRUE(e.phase().is(P::Quiet));
  EXPECT_TRUE(e.sender().idle());
}

TEST(SupeEngine, BurstGateOpensAtItsEdges) {
  struct Case {
    const char* name;
    Engine e;
    std::uint32_t opens_at;
  };
  // The hailer heard a READY at 1000: the start gap alone.
  Engine ready = enabled_engine();
  hail_sent(ready, 900);
  ready.on_answered(1000);
  ASSERT_TRUE(ready.open_burst(4, 4, 2));
  // The same across the clock's wrap.
  Engine wrapped = enabled_engine();
  hail_sent(wrapped, 0xFFFF'FF00);
  wrapped.on_answered(0xFFFF'FFF0);
  ASSERT_TRUE(wrapped.open_burst(4, 4, 2));
  // Our GOT opened the burst at 1000: its gap, well inside the start gap.
  Engine got_sent = enabled_engine();
  ASSERT_TRUE(got_sent.on_hailed_holding(kHail, 990, kPeer));
  ASSERT_TRUE(got_sent.on_got_sent(1000, 3, 2));
  // The peer confirmed our GOT at 1000.
  Engine confirmed = enabled_engine();
  ASSERT_TRUE(confirmed.on_hailed_holding(kHail, 0, kPeer));
  confirmed.on_got_answer_sent(3, 0, 2000);
  ASSERT_TRUE(confirmed.on_got_confirmed(2, 4, 4, 1000));
  // Turned around, the peer's END heard at 1000: the pause after it, long
  // after the start gap.
  Engine paused = after_our_end(3);
  const std::uint8_t mask[] = {0b0000'0101};
  ASSERT_EQ(paused.on_answering_got(mask), 2);
  ASSERT_TRUE(paused.on_end_received({}, false, 1000).has_value());

  const Case cases[] = {
      {"start gap", ready, 1050},
      {"start gap across the wrap", wrapped, 0x22},
      {"after our GOT", got_sent, 1002},
      {"after the GOT confirmed", confirmed, 1011},
      {"after the peer's END", paused, 1010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.e.burst_may_fly(c.opens_at - 1));
    EXPECT_TRUE(c.e.burst_may_fly(c.opens_at));
    EXPECT_TRUE(c.e.burst_may_fly(c.opens_at + 1));
  }
}
