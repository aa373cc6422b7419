// Rendezvous reception on one interface over the simulated medium: a bare
// driver puts each control frame on the air by hand, and the interface's
// state and log show what reception made of it.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_supe/plan.hpp"
#include "script_chip.hpp"
#include "sim_bench.hpp"
#include "supe_fake_hash.hpp"

using namespace bench;
using orvane_lora_radio::iface::supe_hook::meeting_schedule_of;
using orvane_lora_radio::iface::supe_hook::SupeRendezvous;
using orvane_supe::Tag;
using orvane_supe::driver::State;
using orvane_supe::hook::Target;
using script::Capture;
namespace fr = orvane_supe::frame;
namespace eng = orvane_supe::engine;
using P = orvane_supe::engine::Phase::Kind;
using K = orvane_supe::meeting::Step::Kind;
using orvane_supe::meeting::Step;

namespace {

// The first three bytes of this entry are the tag kN, so a hail to kN is a hail to this interface.
// The peer follows the same pattern: kPeerEntry begins with the bytes of kP.
constexpr orvane_supe::peers::Entry kEntryN{0x4E, 0x4F, 0x50, 0x51};
constexpr Tag kN{0x4E, 0x4F, 0x50};  // ours
constexpr Tag kP{0x70, 0x71, 0x72};  // the peer
constexpr Tag kX{0x11, 0x22, 0x33};  // a hail id
constexpr Tag kY{0x44, 0x55, 0x66};  // another one

// Returns the bytes to put on the air, cut from a buffer of kBufLen to the length encode()
// reports. The check is an EXPECT because ASSERT macros need a void function; a failed encode
// marks the test failed and yields an empty frame.
Bytes encoded(const fr::Frame& f) {
  std::array<std::uint8_t, fr::kBufLen> buf{};
  const auto n = f.encode(buf);
  EXPECT_TRUE(n.ok());
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.ok() ? *n : 0));
}

// An empty `from` makes the hail anonymous, which decides whether the receiver can owe a hail
// back. `plan` goes into the version field and has to match the plan the rig was built with for
// the hail to be answered.
fr::Hail hail_to(const Tag& to, std::optional<Tag> from, std::uint8_t plan = 0) {
  fr::Hail h;
  h.version = plan;
  h.to = to;
  h.power = 14;
  h.nonce = 9;
  h.step = 3;
  h.frames = 1;
  h.units = 20;
  h.from = from;
  return h;
}

// A GOT both answers for the frames it received and announces its sender's own: own_frames is the
// 2 that the log reports as "2 frame(s) coming". `step` is the rate step it proposes, and `mask`
// marks our frames that are to be resent.
fr::Got got(const Tag& id, std::uint8_t step, std::span<const std::uint8_t> mask = {}) {
  fr::Got g;
  g.hail_id = id;
  g.power = 14;
  g.step = step;
  g.frames = 1;
  g.rssi = -60;
  g.snr = 30;
  g.own_frames = 2;
  g.units = 40;
  g.mask = mask;
  return g;
}

// Bit 0 stands for the first frame of the burst, so against a burst of one frame this mask asks
// for exactly that frame, and the log counts 1 to resend.
constexpr std::array<std::uint8_t, 1> kFirstMissing = {0x01};
constexpr std::array<std::uint8_t, 4> kPeerEntry = {0x70, 0x71, 0x72, 0x73};

// The medium creates both stations and the rig keeps plain pointers to them, so they are usable as
// long as `m` lives. The setup helpers call the engine directly to reach a state without flying
// the earlier frames of the exchange; hear() then sends the one frame under test through the
// radio.
struct Rig {
  Medium m;
  Station* node = nullptr;
  Station* raw = nullptr;
  SupeRendezvous* rv = nullptr;

  explicit Rig(std::uint8_t plan) {
    // Draining is left to hear(), which calls drain_radio() itself and so decides how late a frame
    // is read.
    m.pump_enabled = false;
    node = &m.add_iface(1, 0x1234);
    raw = &m.add_raw(2);
    auto r = std::make_unique<SupeRendezvous>(0, fake_sha256);
    // The pointer has to be taken before the move below, which leaves `r` empty.
    rv = r.get();
    node->iface->prepare_rendezvous(std::move(r));
    s().turn_on(plan, kEntryN, 14, 0);
    node->iface->rx_window(500);
  }
  State& s() { return rv->state(); }
  eng::Engine& e() { return s().driver().engine(); }
  // Setup timestamps come from the rendezvous's own clock, so they agree with the times its
  // reception code works with.
  std::uint32_t now() { return rv->now(); }

  // Holds one short packet for the peer, bound to it directly: a round of
  // hails to it begins.
  void hold_for_peer() {
    // The ASSERT macros in this and the other helpers leave just the helper. The calling setup
    // goes on after a failure, and the test is reported as failed.
    const Bytes p = pattern(40);
    // The held packet is what turns "(we hold 0)" into "(we hold 1)" in the log: with it a READY
    // leads to a burst, without it the meeting closes empty.
    ASSERT_TRUE(s().slot().hold(0, p, now(), kP, Target{Target::Direct, kP}));
    s().start_hailing(kP, Target{Target::Direct, kP}, now());
  }
  // Our hail to the peer went out; `ours` is its id, step and frames.
  void hailed_peer(const eng::OurHail& ours) {
    // Starting the retry first gives the crossed-hail case something to lose: it checks that
    // answering the peer's hail clears this retry.
    e().start_hail_retry(kP, now());
    eng::HailSent h;
    h.at = now();
    h.window_ms = 600;
    // The id in `ours` is what a READY or GOT is matched against, and its step bounds the rate we
    // confirm. With step 1 here and a GOT proposing 2, step 1 is confirmed.
    h.ours = ours;
    e().on_hail_sent(h);
  }
  // The peer's hail was answered with a READY: we receive its burst.
  void receiving() {
    // Both calls take the same record, so the READY belongs to the hail just accepted. Afterwards
    // the phase is Receiving, and a further hail finds us busy.
    ASSERT_TRUE(e().on_hailed_by(eng::HailRecord{0, 0, kX, 0, 1}, now(), kP));
    e().on_ready_sent(eng::HailRecord{0, 0, kX, 0, 1}, false);
  }
  // The peer's hail was answered with our GOT offering one frame.
  void awaiting_confirm() {
    // Unlike receiving(), this goes in as a hailed station that holds traffic itself, so the
    // answer is a GOT and the phase becomes AwaitingConfirm until a READY for kX arrives.
    ASSERT_TRUE(e().on_hailed_holding(eng::HailRecord{0, 0, kX, 0, 1}, now(), kP));
    e().on_got_answer_sent(1, now(), now() + 500);
  }
  // A burst of ours that holds one of its two frames.
  void burst_under_way() {
    // The burst is opened for two frames but gets one, and no END is sent. A GOT heard now
    // therefore answers nothing of ours and is ignored.
    ASSERT_TRUE(e().open_burst(2, 2, 1));
    ASSERT_TRUE(s().burst().push(0x30, Bytes(40, 0)));
    e().on_burst_frames(1);
  }
  // A burst of one frame of ours at a faster step, out and ended.
  void ended_burst() {
    // The order follows a real burst: open, fill, frames out, END out. A BYE, GOT or RESEND counts
    // as an answer once the sender stands at SendEnd, hence the closing check.
    ASSERT_TRUE(e().open_burst(1, 1, 1));
    ASSERT_TRUE(s().burst().push(0x30, Bytes(40, 0)));
    e().on_burst_frames(1);
    e().on_end_sent();
    ASSERT_EQ(e().sender().step, Step::of(K::SendEnd));
  }
  // The peer's RESEND took our burst into a repair round, and `flown` of
  // the round went out.
  void repairing(bool flown) {
    ended_burst();
    ASSERT_TRUE(e().on_resend(1));
    // With `flown` false the sender stays at SendResend, where a BYE or another RESEND is ignored.
    // With it true the round is out and the next answer is final: a BYE closes the meeting whole,
    // a RESEND closes it holed.
    if (flown) e().on_burst_sent();
  }

  // The frame goes on the air and is read `late_ms` after the last drain.
  void hear(const Bytes& frame, std::uint32_t late_ms = 1) {
    // This first drain starts the gap that drain_gap_ms() measures. Without it the gap would reach
    // back into the setup, and a frame meant to be read promptly could count as late.
    node->iface->drain_radio();
    send_frame(raw->radio(), frame);
    // The cast comes before the multiplication so that the product is formed in 64 bits; in 32
    // bits it would wrap beyond 4,294,967 ms.
    m.ether.advance_us(std::int64_t{late_ms} * 1000);
    node->iface->drain_radio();
  }
};

// The parts are functions because they depend on the rig at different moments. `frame` runs after
// `setup`, since a GOT may have to name an id the setup produced; `lines` and `check` run after
// reception, since some expected text contains values measured there. `late_ms` stands last so
// that a case can leave it out and be read after 1 ms.
struct Case {
  const char* name;
  std::uint8_t plan;
  std::function<void(Rig&)> setup;
  std::function<Bytes(Rig&)> frame;
  std::function<std::vector<std::string>(Rig&)> lines;
  std::function<void(Rig&)> check;
  std::uint32_t late_ms = 1;
};

std::vector<std::string> just(std::string line) { return {std::move(line)}; }

}  // namespace

// Each row gives a starting state, one incoming frame, the exact log lines and the state
// afterwards. Rows that expect an empty list matter as much as the others: they pin down which
// frames must pass without a log line.
TEST(SupeReception, EveryControlFrameLeavesItsLine) {
  const std::vector<Case> cases = {
      {"HailForAnotherTag", 0, [](Rig&) {}, [](Rig&) { return encoded(fr::Frame{hail_to(kY, kP)}); },
       [](Rig&) { return std::vector<std::string>{}; },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Quiet)); }},
      {"HailWhileBusyOwesAHailBack", 0, [](Rig& r) { r.receiving(); },
       [](Rig&) { return encoded(fr::Frame{hail_to(kN, kP)}); },
       [](Rig&) {
         // The comparison is exact, so the run of blanks inside the text is part of what is
         // expected.
         return just(
             "supe: hailed at 4e4f50 by 707172,                          busy — owing it a hail-back");
       },
       [](Rig& r) { EXPECT_EQ(r.e().owed_count(), 1u); }},
      {"AnonymousHailWhileBusyOwesNothing", 0, [](Rig& r) { r.receiving(); },
       [](Rig&) { return encoded(fr::Frame{hail_to(kN, std::nullopt)}); },
       [](Rig&) {
         // Without a sender tag there is no one to address later, so the owed count stays at 0
         // where the named hail above raises it to 1.
         return just(
             "supe: hailed at 4e4f50 by an anonymous peer, busy —                          nothing owed, it "
             "cannot be "
             "hailed back");
       },
       [](Rig& r) { EXPECT_EQ(r.e().owed_count(), 0u); }},
      {"HailAnsweredWithAMeeting", 1, [](Rig& r) { r.s().set_schedule_option(true); },
       [](Rig&) { return encoded(fr::Frame{hail_to(kN, kP, 1)}); },
       [](Rig& r) {
         // The meeting schedule is computed from the bytes of the hail, so the same frame is
         // encoded again here. Any difference from the frame sent, such as another plan, would
         // predict another meeting.
         const Bytes f = encoded(fr::Frame{hail_to(kN, kP, 1)});
         const auto sched = meeting_schedule_of(r.s(), f, 7);
         // This guards the use of sched[0] below by reporting an empty schedule. It cannot stop
         // the lambda, because ASSERT is not allowed in a function that returns a value.
         EXPECT_GT(sched.count(), 0);
         return std::vector<std::string>{"supe: hailed at 4e4f50, answering at rate step 0",
                                         fmt::format("supe: meeting at t+{} ms, chan {}, sync {:#04x}",
                                                     sched[0].offset_ms, sched[0].channel, sched[0].word)};
       },
       [](Rig& r) {
         EXPECT_TRUE(r.e().phase().is(P::Answering));
         EXPECT_EQ(r.s().hail_target(), (Target{Target::Direct, kP}));
         // ASSERT is needed here, as the next two lines dereference the optional.
         ASSERT_TRUE(r.s().appointment().has_value());
         EXPECT_EQ(r.s().appointment()->answering, 1);
         EXPECT_EQ(r.s().appointment()->peer, kP);
       }},
      {"CrossedHailsAnswerTheirs", 0,
       [](Rig& r) {
         // Our own hail is out under kX when the peer's hail to kN arrives. Both sides now wait
         // for an answer, and the tie is broken by giving up our hail and its retry and answering
         // theirs.
         r.hailed_peer(eng::OurHail{kX, 0, 1});
       },
       [](Rig&) { return encoded(fr::Frame{hail_to(kN, kP)}); },
       [](Rig&) {
         return std::vector<std::string>{"supe: our hail crossed one from 707172 — answering theirs",
                                         "supe: hailed at 4e4f50, answering at rate step 0"};
       },
       [](Rig& r) {
         EXPECT_TRUE(r.e().phase().is(P::Answering));
         EXPECT_FALSE(r.e().hail_retry().has_value());
       }},
      {"AnnounceOfAnotherPlan", 1, [](Rig&) {},
       [](Rig&) {
         fr::Announce a;
         // The announce carries plan 0 while this rig runs plan 1. The peer still gets a record,
         // so find() succeeds, but its top step stays unknown and it is met with plain framing.
         a.version = 0;
         a.family = 0;
         a.top = 3;
         a.entries = kPeerEntry;
         return encoded(fr::Frame{a});
       },
       [](Rig&) { return just("supe: 70717273 does not meet us (plan 0x0) — plain framing"); },
       [](Rig& r) {
         ASSERT_NE(r.s().peers().find(kP), nullptr);
         EXPECT_FALSE(r.s().peers().find(kP)->top_known());
       }},
      {"AnnounceOfAnUnknownFamily", 0, [](Rig&) {},
       [](Rig&) {
         fr::Announce a;
         a.version = 0;
         // Here the plan matches and the family does not, and the outcome differs from the case
         // above: nothing is stored, so known() returns null.
         a.family = 7;
         a.top = 3;
         a.entries = kPeerEntry;
         return encoded(fr::Frame{a});
       },
       [](Rig& r) {
         // The raw value is in quarter decibels and the integer divisions cut off the fraction, as
         // the log does: 30 gives 300, then 75, then 7 dB. Rounding here instead would make the
         // expected text differ for some values.
         const int snr_db = *r.node->iface->radio_stats().last_snr * 10 / 4 / 10;
         return just(
             fmt::format("supe: peer 707172 fam=7 top=3 snr={}dB (family unknown, not stored)", snr_db));
       },
       [](Rig& r) { EXPECT_EQ(r.s().peers().known(kP, r.rv->node_now(r.now())), nullptr); }},
      {"ReadyNamingAnotherHailWhileHailing", 0,
       [](Rig& r) {
         r.hailed_peer(eng::OurHail{kX, 0, 1});
       },
       [](Rig&) {
         // The READY names kY while our hail went out as kX. It must not end our wait, so the
         // phase is still Hailing afterwards.
         return encoded(fr::Frame{fr::Ready{kY, 14, 0, 1, -60, 30}});
       },
       [](Rig&) { return just("supe: a READY naming another hail, ignored"); },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Hailing)); }},
      {"ReadyWithNothingToSend", 0,
       [](Rig& r) {
         // No packet is held, so the READY is accepted but there is nothing to fly, and the phase
         // falls back to Quiet.
         r.hailed_peer(eng::OurHail{kX, 0, 1});
       },
       [](Rig&) {
         return encoded(fr::Frame{fr::Ready{kX, 14, 0, 1, -60, 30}});
       },
       [](Rig&) {
         return std::vector<std::string>{
             "supe: answered — rate step 0, at most 1 frames                      (we hold 0)",
             "supe: nothing left to send — the meeting closes empty"};
       },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Quiet)); }},
      {"ReadyAtTheCallingRate", 0,
       [](Rig& r) {
         r.hold_for_peer();
         r.hailed_peer(eng::OurHail{kX, 0, 1});
       },
       [](Rig&) {
         return encoded(fr::Frame{fr::Ready{kX, 14, 0, 1, -60, 30}});
       },
       [](Rig&) {
         return std::vector<std::string>{
             "supe: answered — rate step 0, at most 1 frames                      (we hold 1)",
             "supe: staying at the calling rate — step 0 agreed"};
       },
       [](Rig& r) {
         EXPECT_TRUE(r.e().phase().is(P::Sending));
         // The agreed step 0 is the calling rate itself, so no retune may be pending when the
         // burst starts.
         EXPECT_FALSE(r.e().retune().has_value());
       }},
      {"ReadyConfirmsOurGot", 0,
       [](Rig& r) {
         r.hold_for_peer();
         r.awaiting_confirm();
       },
       [](Rig&) {
         return encoded(fr::Frame{fr::Ready{kX, 14, 0, 1, -60, 30}});
       },
       [](Rig&) { return just("supe: our GOT confirmed — rate step 0, at most 1 frames (we hold 1)"); },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Sending)); }},
      {"ReadyConfirmsOurGotTooFast", 0,
       [](Rig& r) {
         r.hold_for_peer();
         r.awaiting_confirm();
       },
       [](Rig&) {
         // The third value is the rate step, 2 here, which is above what our GOT proposed. The log
         // line covers two reasons for closing; the packet held in the setup rules out the second,
         // so the step alone decides this case.
         return encoded(fr::Frame{fr::Ready{kX, 14, 2, 1, -60, 30}});
       },
       [](Rig&) {
         return just(
             "supe: our GOT confirmed at rate step 2, above our proposal or with nothing left to send — the "
             "meeting "
             "closes");
       },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Quiet)); }},
      {"ReadyNamingAnotherHailWhileAwaitingConfirm", 0, [](Rig& r) { r.awaiting_confirm(); },
       [](Rig&) {
         return encoded(fr::Frame{fr::Ready{kY, 14, 0, 1, -60, 30}});
       },
       [](Rig&) { return just("supe: a READY naming another hail, ignored"); },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::AwaitingConfirm)); }},
      {"GotAfterOurEnd", 0, [](Rig& r) { r.ended_burst(); },
       [](Rig&) { return encoded(fr::Frame{got(kX, 0, kFirstMissing)}); },
       [](Rig&) {
         // The two counts come from different fields: 2 is the peer's own_frames, and 1 is the
         // number of bits set in the mask 0x01. The same 1 shows up as the repair count checked
         // below.
         return just("supe: GOT — the meeting turns around, 2 frame(s) coming, 1 of ours to resend");
       },
       [](Rig& r) {
         EXPECT_EQ(r.e().sender().step, Step::of(K::SendGot));
         EXPECT_EQ(r.s().repair().count, 1);
       }},
      {"GotBeforeOurEnd", 0, [](Rig& r) { r.burst_under_way(); },
       [](Rig&) { return encoded(fr::Frame{got(kX, 0)}); },
       [](Rig&) { return just("supe: a GOT answering no END of ours, ignored"); }, [](Rig&) {}},
      {"GotAtTheFollowUp", 1,
       [](Rig& r) {
         // The peer's END closed a meeting early: the follow-up is seeded
         // from it, the first slot theirs.
         r.s().set_schedule_option(true);
         const std::array<std::uint8_t, 1> ids = {0x5A};
         const Bytes end = encoded(fr::Frame{fr::End{14, 1, -60, 30, ids}});
         const orvane_supe::hook::SeedContext ctx{
             fake_sha256, 1, true, false, 0x12, kP, Target{Target::Direct, kP}, 0};
         // The follow-up is derived from the encoded END, so no hail is needed to open it. The id
         // it produces is the one the GOT must name, which is why the frame function reads it from
         // the slot instead of using a constant.
         r.s().slot().seed_followup(end, end.size(), r.now(), 125'000, 7, false, -60, 30, ctx);
         // If the follow-up were not armed, the hail id read next would mean nothing and the GOT
         // would test another path.
         ASSERT_EQ(r.s().slot().followup().state, orvane_supe::hook::FollowUp::Armed);
       },
       [](Rig& r) { return encoded(fr::Frame{got(r.s().slot().followup().hail_id, 3)}); },
       [](Rig&) {
         return just(
             "supe: a GOT at the follow-up — 2 frame(s) coming; confirming rate step 0 of 3 proposed");
       },
       [](Rig& r) {
         EXPECT_TRUE(r.e().phase().is(P::Answering));
         // The GOT uses up the follow-up: it is Gone, and the exchange goes on as an answer to the
         // peer, with the hail target set to it.
         EXPECT_EQ(r.s().slot().followup().state, orvane_supe::hook::FollowUp::Gone);
         EXPECT_EQ(r.s().hail_target(), (Target{Target::Direct, kP}));
       }},
      {"GotAnsweringOurHail", 0,
       [](Rig& r) {
         // Our hail offers step 1 and the GOT proposes 2, so the lower one is confirmed: "rate
         // step 1 of 2 proposed".
         r.hailed_peer(eng::OurHail{kX, 1, 1});
       },
       [](Rig&) { return encoded(fr::Frame{got(kX, 2)}); },
       [](Rig&) {
         return just("supe: answered with a GOT — 2 frame(s) coming; confirming rate step 1 of 2 proposed");
       },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Answering)); }},
      {"GotNamingAnotherHail", 0, [](Rig&) {}, [](Rig&) { return encoded(fr::Frame{got(kY, 0)}); },
       [](Rig&) { return just("supe: a GOT naming another hail, ignored"); }, [](Rig&) {}},
      {"EndReadLateWhileHolding", 0,
       [](Rig& r) {
         r.hold_for_peer();
         r.receiving();
         // The id 0x5A is the one the END lists, so nothing is missing and the receiver may answer
         // with a BYE. Without this call the late END leads to a RESEND, as the next case shows.
         r.e().on_burst_frame(0x5A, orvane_supe::meeting::Receiver::Whole);
       },
       [](Rig&) {
         const std::array<std::uint8_t, 1> ids = {0x5A};
         return encoded(fr::Frame{fr::End{14, 1, -60, 30, ids}});
       },
       [](Rig& r) {
         // The gap is read back from the interface because it need not equal the 50 ms the case
         // asks for; the check below requires at least 40.
         return just(fmt::format(
             "supe: END read {} ms after it ended: BYE, and what we hold goes in a meeting of its own",
             *r.node->iface->drain_gap_ms()));
       },
       [](Rig& r) {
         EXPECT_GE(*r.node->iface->drain_gap_ms(), 40u);
         EXPECT_EQ(r.e().receiver_step(), Step::of(K::SendBye));
       },
       50},
      // Read late with a frame of theirs missing: the repairs are asked for
      // first, so no BYE tells the peer it has delivered what it has not.
      {"EndReadLateWhileHoldingWithAFrameMissing", 0,
       [](Rig& r) {
         r.hold_for_peer();
         r.receiving();
       },
       [](Rig&) {
         const std::array<std::uint8_t, 1> ids = {0x5A};
         return encoded(fr::Frame{fr::End{14, 1, -60, 30, ids}});
       },
       [](Rig&) { return just("supe: END over 1 frames, 1 missing → SendResend"); },
       [](Rig& r) { EXPECT_EQ(r.e().receiver_step(), Step::of(K::SendResend)); }, 50},
      {"EndOverOurReceivedBurst", 0, [](Rig& r) { r.receiving(); },
       [](Rig&) {
         // The END lists one id and no frame was received, so 1 of 1 is missing. The line is the
         // same as in the late case above, read promptly here and with nothing held.
         const std::array<std::uint8_t, 1> ids = {0x5A};
         return encoded(fr::Frame{fr::End{14, 1, -60, 30, ids}});
       },
       [](Rig&) { return just("supe: END over 1 frames, 1 missing → SendResend"); },
       [](Rig& r) { EXPECT_EQ(r.e().receiver_step(), Step::of(K::SendResend)); }},
      {"EndWithoutAReceiver", 0, [](Rig&) {},
       [](Rig&) {
         const std::array<std::uint8_t, 1> ids = {0x5A};
         return encoded(fr::Frame{fr::End{14, 1, -60, 30, ids}});
       },
       [](Rig&) { return just("supe: END for a burst we were not receiving, ignored"); }, [](Rig&) {}},
      {"Bye", 0, [](Rig& r) { r.ended_burst(); }, [](Rig&) { return encoded(fr::Frame{fr::Bye{}}); },
       [](Rig&) { return just("supe: BYE — the peer has everything"); },
       [](Rig& r) { EXPECT_EQ(r.e().sender().step, Step::closed(orvane_supe::meeting::Close::whole())); }},
      {"ByeAfterOurRepairs", 0, [](Rig& r) { r.repairing(true); },
       [](Rig&) { return encoded(fr::Frame{fr::Bye{}}); },
       [](Rig&) { return just("supe: BYE — the peer has everything"); },
       [](Rig& r) {
         EXPECT_EQ(r.e().sender().step, Step::closed(orvane_supe::meeting::Close::whole()));
         // The BYE settles the repaired frame as delivered, so it must not be counted as
         // unconfirmed.
         EXPECT_EQ(r.s().stats().lost_unconfirmed, 0u);
       }},
      // A BYE is heard from another station while our sender waits for no
      // answer: nothing closes, nothing is logged.
      {"ByeDuringOurBurst", 0,
       [](Rig& r) {
         ASSERT_TRUE(r.e().open_burst(2, 2, 1));
         ASSERT_TRUE(r.s().burst().push(0x30, Bytes(40, 0)));
         r.e().on_burst_frames(1);
       },
       [](Rig&) { return encoded(fr::Frame{fr::Bye{}}); }, [](Rig&) { return std::vector<std::string>{}; },
       [](Rig& r) {
         // The sender still stands in the middle of its burst, exactly where the setup left it.
         EXPECT_EQ(r.e().sender().step, Step::of(K::SendBurst, 1));
         EXPECT_TRUE(r.e().phase().is(P::Sending));
       }},
      {"ByeWhileOurRepairsFly", 0, [](Rig& r) { r.repairing(false); },
       [](Rig&) { return encoded(fr::Frame{fr::Bye{}}); }, [](Rig&) { return std::vector<std::string>{}; },
       [](Rig& r) {
         EXPECT_EQ(r.e().sender().step, Step::of(K::SendResend));
         EXPECT_EQ(r.e().sender().resend, 1);
       }},
      {"ByeWhileWeReceive", 0, [](Rig& r) { r.receiving(); },
       [](Rig&) { return encoded(fr::Frame{fr::Bye{}}); }, [](Rig&) { return std::vector<std::string>{}; },
       [](Rig& r) {
         // A BYE speaks to a sender. While we receive, it must not end the peer's burst or drop
         // the receiver that tracks it.
         EXPECT_TRUE(r.e().phase().is(P::Receiving));
         EXPECT_TRUE(r.e().receiver().has_value());
       }},
      {"ByeWhenQuiet", 0, [](Rig&) {}, [](Rig&) { return encoded(fr::Frame{fr::Bye{}}); },
       [](Rig&) { return std::vector<std::string>{}; },
       [](Rig& r) { EXPECT_TRUE(r.e().phase().is(P::Quiet)); }},
      {"Resend", 0, [](Rig& r) { r.ended_burst(); },
       [](Rig&) { return encoded(fr::Frame{fr::Resend{kFirstMissing}}); },
       [](Rig&) { return just("supe: RESEND — flying the repair round, 1 frame(s)"); },
       [](Rig& r) {
         EXPECT_EQ(r.e().sender().step, Step::of(K::SendResend));
         EXPECT_EQ(r.e().sender().resend, 1);
       }},
      // After our repair round a RESEND is the verdict: what it names never
      // arrived, and the meeting closes holed.
      {"ResendAfterOurRepairs", 0, [](Rig& r) { r.repairing(true); },
       [](Rig&) { return encoded(fr::Frame{fr::Resend{kFirstMissing}}); },
       [](Rig&) { return just("supe: RESEND after our repairs — 1 frame(s) of ours never arrived"); },
       [](Rig& r) {
         EXPECT_EQ(r.e().sender().step, Step::closed(orvane_supe::meeting::Close::holed(1)));
         // The peer has named the frame as missing, so it counts as lost for certain and not as
         // unconfirmed; counting it in both would report one loss twice.
         EXPECT_EQ(r.s().stats().lost_ours, 1u);
         EXPECT_EQ(r.s().stats().lost_unconfirmed, 0u);
       }},
      {"SecondResendWhileRepairing", 0, [](Rig& r) { r.repairing(false); },
       [](Rig&) { return encoded(fr::Frame{fr::Resend{kFirstMissing}}); },
       [](Rig&) { return just("supe: a second RESEND, ignored"); },
       [](Rig& r) { EXPECT_EQ(r.e().sender().step, Step::of(K::SendResend)); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case keeps owed hails, peers and statistics from leaking into the next one, so
    // the rows can stand in any order.
    Rig rig(c.plan);
    c.setup(rig);
    const Bytes frame = c.frame(rig);
    // Capturing starts after the setup and the building of the frame, so what those log is left
    // out and `lines` holds reception alone.
    Capture log;
    rig.hear(frame, c.late_ms);
    // The whole list is compared, so an extra line fails as well as a missing one. A mismatch does
    // not stop the case, and the state check still runs.
    EXPECT_EQ(log.lines, c.lines(rig));
    c.check(rig);
  }
}
