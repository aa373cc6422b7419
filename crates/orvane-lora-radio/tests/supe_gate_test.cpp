// The rendezvous hook over a scripted chip, for what the simulated medium
// does not produce on demand: chosen channel levels, a chip that fails to
// send, and the figures of the send gate.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/sat.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"
#include "script_chip.hpp"
#include "supe_fake_hash.hpp"

using namespace script;
using orvane_lora_radio::iface::supe_hook::IfaceHost;
using orvane_lora_radio::iface::supe_hook::SupeRendezvous;
using orvane_node::FrameKind;
using orvane_node::ParamId;
using orvane_node::RadioParam;
using orvane_supe::Tag;
using orvane_supe::driver::State;
using orvane_supe::hook::Target;
namespace fr = orvane_supe::frame;

namespace {

constexpr orvane_supe::peers::Entry kEntryN{0x4E, 0x4F, 0x50, 0x51};
constexpr Tag kP{0x70, 0x71, 0x72};
constexpr std::uint8_t kLoud = 100;   // -50 dBm
constexpr std::uint8_t kQuiet = 234;  // -117 dBm

Bytes hail_frame() {
  fr::Hail h;
  h.version = 1;
  h.to = kP;
  h.power = 14;
  h.step = 0;
  h.frames = 1;
  h.units = 10;
  h.from = Tag{0x4E, 0x4F, 0x50};
  std::array<std::uint8_t, fr::kBufLen> buf{};
  const auto n = fr::Frame{h}.encode(buf);
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

const Bytes kReady = {fr::kReady, 1, 2, 3, 78, 0, 1, 4, 40};

struct GateRig : Rig {
  SupeRendezvous* rv = nullptr;

  explicit GateRig(std::uint8_t plan = orvane_supe::plan::kEu863Index) {
    auto r = std::make_unique<SupeRendezvous>(0, fake_sha256);
    rv = r.get();
    iface->prepare_rendezvous(std::move(r));
    s().turn_on(plan, kEntryN, 14, 0);
    chip->rssi_default = kQuiet;
    chip->cad_flags = 0x0080;
    iface->rx_window(500);
    pass_ms(1000);
  }
  State& s() { return rv->state(); }
  void pass_ms(std::uint32_t ms) { delayed_ns += std::uint64_t{ms} * 1'000'000; }
  // Airtime flown on the channel we are tuned to, as the hook books it.
  void spend(std::uint32_t ms) { s().book_airtime(iface->radio().settings().frequency, rv->now(), ms, true); }
  IfaceHost host(std::uint8_t held = 0, std::uint8_t fits = 0) {
    return IfaceHost(*rv, {rv->now(), IfaceHost::header_margin_ms(iface->radio().settings()), held, fits});
  }
  std::uint32_t toa(std::size_t n) {
    const auto& r = iface->radio().settings();
    return orvane_lora_toa::tarvik_frame_ms(n, r.spreading_factor, r.bandwidth, r.coding_rate);
  }
  // Packets of these lengths held, in this order, for a meeting with P.
  void hold_for_partner(const std::vector<std::size_t>& lens) {
    const Target t{Target::Direct, kP};
    s().start_hailing(kP, t, rv->now());
    for (std::size_t i = 0; i < lens.size(); ++i) {
      pass_ms(1);
      ASSERT_TRUE(s().slot().hold(i, Bytes(lens[i], static_cast<std::uint8_t>(i)), rv->now(), kP, t));
    }
  }
  // The frames a GOT built with these figures offers; none when none is built.
  std::optional<std::uint8_t> got_offers(std::uint8_t held, std::uint8_t fits, bool with_mask) {
    const orvane_supe::engine::HailRecord hail{-60, 40, {1, 2, 3}, 0, 1};
    const std::array<std::uint8_t, 1> mask{0x01};
    std::array<std::uint8_t, fr::kBufLen> buf{};
    const std::size_t n =
        host(held, fits)
            .build_got(hail, with_mask ? std::optional(std::span<const std::uint8_t>(mask)) : std::nullopt,
                       buf);
    if (n == 0) return std::nullopt;
    fr::Expect expect;
    if (with_mask) expect.got_mask_over = 1;
    const auto got = fr::Frame::decode(std::span<const std::uint8_t>(buf.data(), n), expect);
    if (!got.ok() || got->get<fr::Got>() == nullptr) return std::nullopt;
    return got->get<fr::Got>()->own_frames;
  }
};

}  // namespace

TEST(SupeGate, RefusalsByThePlanAndTheDuty) {
  {
    GateRig rig;  // one transmission over a second
    ASSERT_TRUE(rig.iface->set_param(RadioParam::u8(ParamId::LoraSpreadingFactor, 12)));
    rig.chip->clear();
    EXPECT_FALSE(rig.host().send(Bytes(60, fr::kEnd)));
    EXPECT_EQ(rig.s().stats().refused_by[0], 1u);
    EXPECT_EQ(rig.chip->count(0x83), 0u);
  }
  {
    GateRig rig;  // the plan's hour nearly spent on this channel
    rig.spend(99'990);
    EXPECT_FALSE(rig.host().send(kReady));
    EXPECT_EQ(rig.s().stats().refused_by[1], 1u);
  }
  {
    GateRig rig;  // the node's own figures for the band
    std::array<std::uint32_t, orvane_tarvik_proto::kSliceCount> left{};
    rig.iface->set_airtime_left(left);
    EXPECT_FALSE(rig.host().send(kReady));
    EXPECT_EQ(rig.s().stats().refused_by[2], 1u);
    left.fill(rig.toa(kReady.size()));
    rig.iface->set_airtime_left(left);
    EXPECT_TRUE(rig.host().send(kReady));
    // What it spent is counted against the figures until the node's next ones.
    EXPECT_FALSE(rig.host().send(kReady));
    EXPECT_EQ(rig.s().stats().refused_by[2], 2u);
  }
  {
    GateRig rig(orvane_supe::plan::kSingleIndex);  // no budget on the single channel
    rig.spend(99'990);
    EXPECT_TRUE(rig.host().send(kReady));
  }
}

// After a restart the plan's hour holds whatever the node's ledgers kept
// on the slices each channel touches.
TEST(SupeGate, AirtimeKeptOverARestartCountsAgainstThePlansHour) {
  namespace tp = orvane_tarvik_proto;
  auto slice_of = [](std::uint32_t hz) {
    const auto& plan = tp::band_plan();
    for (std::size_t k = 0; k < plan.size(); ++k)
      if (hz >= plan[k].low_hz && hz < plan[k].high_hz) return k;
    return plan.size();
  };
  GateRig rig;
  const std::size_t home = slice_of(rig.iface->radio().settings().frequency);
  ASSERT_LT(home, tp::kSliceCount);
  std::array<std::uint32_t, tp::kSliceCount> kept{};
  kept[2] = 97'150;  // 863-865: channels 1 to 3
  kept[4] = 40'000;  // 868.0-868.6: channel 8
  kept[home] = orvane_core::sat_add(kept[home], 99'990u);
  rig.iface->seed_airtime_spent(kept);

  const auto& hour = rig.s().ledgers();
  for (std::size_t c = 1; c <= 3; ++c) EXPECT_EQ(hour[c].hour_ms(), 97'150u) << c;
  EXPECT_EQ(hour[8].hour_ms(), 40'000u);
  EXPECT_EQ(hour[4].hour_ms(), 0u);
  EXPECT_EQ(hour[0].hour_ms(), kept[home]);
  // The calling channel's allowance is as spent as it was before.
  EXPECT_FALSE(rig.host().send(kReady));
  EXPECT_EQ(rig.s().stats().refused_by[1], 1u);
}

// A burst carries a packet whole or not at all, so a GOT counts only the
// whole held packets, oldest first, that its room can take (three full
// frames at most at this rate).
TEST(SupeGate, AGotOffersWholePacketsOnly) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lens;
    std::uint8_t fits;
    std::optional<std::uint8_t> want;
  };
  const Case cases[] = {
      {"split, single, split: the second pair would pass four", {300, 60, 300}, 5, 3},
      {"single, split, single, three fit", {60, 300, 60}, 3, 3},
      {"three singles, then a pair", {60, 60, 60, 300}, 5, 3},
      {"a pair where only one frame fits", {300, 60}, 1, std::nullopt},
      {"single then pair, two fit", {60, 300}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    rig.hold_for_partner(c.lens);
    std::uint8_t held = 0;
    for (std::size_t l : c.lens) held = static_cast<std::uint8_t>(held + (l > 254 ? 2 : 1));
    ASSERT_EQ(rig.s().held_now(), held);
    EXPECT_EQ(rig.got_offers(held, c.fits, true), c.want);
    if (c.fits >= 4) {
      EXPECT_EQ(rig.got_offers(held, c.fits, false), c.want);
    }
  }
}

TEST(SupeGate, ListenBeforeTalkHoldsBackAndBacksOff) {
  GateRig rig;
  rig.chip->rssi_default = kLoud;
  EXPECT_FALSE(rig.host().send(hail_frame()));
  EXPECT_EQ(rig.s().stats().held_back_by[0], 1u);
  EXPECT_EQ(rig.s().stats().held_back_count, 1u);
  EXPECT_EQ(rig.iface->counters().tx_backoffs, 1u);
  ASSERT_TRUE(rig.s().backoff().armed);
  const std::uint32_t wait = rig.s().backoff().until - rig.rv->now();
  EXPECT_GE(wait, 10u);
  EXPECT_LE(wait, 50u);

  // Within the back-off: not sent, nothing read, nothing counted.
  rig.chip->rssi_default = kQuiet;
  rig.chip->clear();
  EXPECT_FALSE(rig.host().send(hail_frame()));
  EXPECT_EQ(rig.chip->count(0x15), 0u);
  EXPECT_EQ(rig.s().stats().held_back_count, 1u);

  // After it, the channel is listened to again and the hail goes.
  rig.pass_ms(wait);
  EXPECT_TRUE(rig.host().send(hail_frame()));
  EXPECT_EQ(rig.chip->count(0x15), 2u);
  EXPECT_EQ(rig.chip->count(0x83), 1u);

  // A second hail within the plan's 100 ms waits out our own reuse gap.
  rig.pass_ms(50);
  EXPECT_FALSE(rig.host().send(hail_frame()));
  EXPECT_EQ(rig.s().stats().held_back_by[1], 1u);
  rig.pass_ms(60);
  EXPECT_TRUE(rig.host().send(hail_frame()));
}

TEST(SupeGate, AnswersListenOnlyWhenAnAnswerIsPending) {
  GateRig rig;
  rig.chip->rssi_default = kLoud;
  rig.chip->clear();
  EXPECT_TRUE(rig.host().send(kReady));  // no answer pending: straight out
  EXPECT_EQ(rig.chip->count(0x15), 0u);
  rig.s().answer_due(rig.rv->now(), false);
  rig.pass_ms(200);
  EXPECT_FALSE(rig.host().send(kReady));
  EXPECT_EQ(rig.s().stats().held_back_by[0], 1u);
  EXPECT_FALSE(rig.s().backoff().armed);  // an answer arms no back-off
}

TEST(SupeGate, AStalePreambleDoesNotHoldTheFrameBack) {
  GateRig rig(orvane_supe::plan::kSingleIndex);
  rig.chip->irq = 0x0004;  // a preamble, never a header
  EXPECT_FALSE(rig.host().send(hail_frame()));
  EXPECT_EQ(rig.s().stats().held_back_by[0], 1u);
  rig.pass_ms(IfaceHost::header_margin_ms(rig.iface->radio().settings()) + 20);
  rig.chip->irq = 0x0004;
  EXPECT_TRUE(rig.host().send(hail_frame()));
  EXPECT_FALSE(rig.s().preamble().armed);
}

// A pass that ran long before the hail went leaves the tick's view behind
// the clock; the peer counts the meeting from the hail it heard.
TEST(SupeGate, AHailSentLateInAPassAppointsTheMeetingFromWhenItFlew) {
  GateRig rig;
  rig.s().set_schedule_option(true);
  const Bytes hail = hail_frame();
  const std::uint32_t t = rig.toa(hail.size());
  const std::uint32_t flew = rig.rv->now();
  IfaceHost late(*rig.rv, {flew - 150, IfaceHost::header_margin_ms(rig.iface->radio().settings()), 1, 0});
  ASSERT_TRUE(late.send(hail));
  const auto sched = orvane_lora_radio::iface::supe_hook::meeting_schedule_of(rig.s(), hail, 7);
  ASSERT_GT(sched.count(), 0);
  ASSERT_TRUE(rig.s().appointment().has_value());
  EXPECT_EQ(rig.s().appointment()->at, flew + t + sched[0].offset_ms);
}

TEST(SupeGate, ASentFrameIsChargedAndRecorded) {
  Capture log;
  GateRig rig;
  rig.s().set_schedule_option(true);
  const Bytes hail = hail_frame();
  const std::uint32_t t = rig.toa(hail.size());
  const std::uint32_t now = rig.rv->now();
  ASSERT_TRUE(rig.host(1).send(hail));
  EXPECT_EQ(rig.iface->counters().tx_frames, 1u);
  EXPECT_EQ(rig.s().ledgers()[0].hour_ms(), t);
  EXPECT_EQ(rig.s().stats().airtime_by_kind[1], t);
  const auto own = rig.iface->take_own_airtime();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->freq_hz, rig.iface->radio().settings().frequency);
  EXPECT_EQ(own->airtime_ms, t);
  EXPECT_FALSE(rig.iface->take_own_airtime().has_value());

  // The hail implies a meeting; the answer is awaited at its first slot.
  const auto sched = orvane_lora_radio::iface::supe_hook::meeting_schedule_of(rig.s(), hail, 7);
  ASSERT_GT(sched.count(), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], fmt::format("supe: hail implies t+{} ms, chan {}, sync {:#04x}, 1 queued",
                                      sched[0].offset_ms, sched[0].channel, sched[0].word));
  ASSERT_TRUE(rig.s().appointment().has_value());
  EXPECT_EQ(rig.s().appointment()->at, now + t + sched[0].offset_ms);
  EXPECT_EQ(rig.s().appointment()->answering, 0);

  // Only a short END is kept for a follow-up.
  rig.pass_ms(200);
  Bytes end(17, 0);
  end[0] = fr::kEnd;
  ASSERT_TRUE(rig.host().send(end));
  ASSERT_TRUE(rig.s().end_record().has_value());
  EXPECT_EQ(rig.s().end_record()->len, 17);
  (void)rig.s().take_end_record();
  end.push_back(0);
  ASSERT_TRUE(rig.host().send(end));
  EXPECT_FALSE(rig.s().end_record().has_value());

  // A chip that fails: counted, receive restarted.
  rig.chip->tx_flags = 0x0200;
  rig.chip->clear();
  EXPECT_FALSE(rig.host().send(kReady));
  EXPECT_EQ(rig.iface->counters().tx_failures, 1u);
  EXPECT_EQ(rig.chip->count(0x82), 1u);
}

TEST(SupeGate, BudgetsAndCapsTheNodeReads) {
  GateRig rig;
  auto& i = *rig.iface;
  ASSERT_TRUE(i.set_param(RadioParam::i8(ParamId::LoraAntennaGain, 25)));
  const auto caps = i.polite_caps();
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, (orvane_node::PoliteCaps{160, -835, true}));
  GateRig single(orvane_supe::plan::kSingleIndex);
  EXPECT_FALSE(single.iface->polite_caps().has_value());

  std::array<std::uint32_t, orvane_tarvik_proto::kSliceCount> left{};
  left.fill(777);
  // Airtime flown in the first slice before the node's figures come.
  rig.s().book_airtime(orvane_tarvik_proto::band_plan()[0].low_hz, rig.rv->now(), 5, false);
  ASSERT_EQ(rig.s().airtime_spent()[0], 5u);
  i.set_airtime_left(left);
  EXPECT_TRUE(rig.s().airtime_fresh());
  EXPECT_EQ(rig.s().airtime_left()[11], 777u);
  EXPECT_EQ(rig.s().airtime_spent()[0], 0u);

  ASSERT_TRUE(i.set_param(RadioParam::i8(ParamId::LoraTxPower, 9)));
  EXPECT_EQ(rig.s().home_power(), 9);
}

TEST(SupeGate, HookFigures) {
  GateRig rig;  // SF7, 125 kHz, CR 4/5: a full frame takes 416 ms
  EXPECT_EQ(rig.host().answer_window_ms(), 588u);
  EXPECT_EQ(rig.host().burst_ms(0), 0u);
  EXPECT_EQ(rig.host().burst_ms(3), 3u * 416 + 4);
  const orvane_supe::engine::HailRecord hail{-60, 40, {1, 2, 3}, 0, 3};
  std::array<std::uint8_t, fr::kBufLen> buf{};
  rig.hold_for_partner({60, 60, 60, 60});
  const std::size_t n = rig.host(3, 3).build_got(hail, std::nullopt, buf);
  ASSERT_GT(n, 0u);
  const auto got = fr::Frame::decode(std::span<const std::uint8_t>(buf.data(), n), {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get<fr::Got>()->units, 251);
  EXPECT_EQ(got->get<fr::Got>()->own_frames, 3);
  EXPECT_EQ(rig.host(4, 4).build_got(hail, std::nullopt, buf), 0u);
  EXPECT_EQ(rig.host(0, 0).build_got(hail, std::nullopt, buf), 0u);

  // The announce carries our entry and the top of our own ladder.
  const std::size_t a = rig.host().build_announce(buf);
  ASSERT_GT(a, 0u);
  const auto ann = fr::Frame::decode(std::span<const std::uint8_t>(buf.data(), a), {});
  ASSERT_TRUE(ann.ok());
  EXPECT_EQ(ann->get<fr::Announce>()->version, 1);
  EXPECT_EQ(ann->get<fr::Announce>()->entries.size(), 4u);
  EXPECT_GT(ann->get<fr::Announce>()->top, 0);
}

TEST(SupeGate, AHeldPacketThatFailsIsDroppedLoggedAndCounted) {
  const Bytes packet(120, 0x42);
  {
    GateRig rig;  // a busy channel puts it back
    ASSERT_TRUE(rig.s().slot().hold(0, packet, rig.rv->now(), kP, Target{Target::Direct, kP},
                                    static_cast<std::uint8_t>(FrameKind::Data)));
    rig.chip->cad_flags = 0x0180;
    EXPECT_EQ(rig.rv->release_held(0, false), SupeRendezvous::Release::PutBack);
    EXPECT_EQ(rig.s().slot().slot(0).len, packet.size());
    EXPECT_EQ(rig.s().stats().held_dropped, 0u);
  }
  Capture log;
  GateRig rig;
  ASSERT_TRUE(rig.s().slot().hold(1, packet, rig.rv->now(), kP, Target{Target::Direct, kP},
                                  static_cast<std::uint8_t>(FrameKind::Data)));
  rig.chip->tx_flags = 0x0200;  // the chip times out
  EXPECT_EQ(rig.rv->release_held(1, false), SupeRendezvous::Release::Dropped);
  EXPECT_TRUE(rig.s().slot().slot(1).empty());
  EXPECT_EQ(rig.s().stats().held_dropped, 1u);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"supe: a held packet of 120 B for 707172 could not be sent — dropped"});
  EXPECT_EQ(rig.rv->release_held(1, false), SupeRendezvous::Release::Empty);
}

TEST(SupeGate, OurTransportIdentityJoinsTheAnnouncement) {
  Capture log;
  GateRig rig;
  const auto announce_via = [](std::uint8_t id0) {
    Bytes p(60, 0x33);
    p[0] = 0x41;  // two addresses, an announce
    p[1] = 0;
    for (std::size_t i = 0; i < 16; ++i) p[2 + i] = static_cast<std::uint8_t>(id0 + i);
    return p;
  };
  ASSERT_TRUE(rig.iface->transmit(FrameKind::Beacon, announce_via(0xC0)).ok());
  ASSERT_TRUE(rig.iface->transmit(FrameKind::Beacon, announce_via(0xC0)).ok());
  ASSERT_TRUE(rig.iface->transmit(FrameKind::Beacon, announce_via(0x20)).ok());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{"supe: our transport identity c0c1c2c3 joins the announcement",
                                      "supe: our transport identity 20212223 joins the announcement"}));
  ASSERT_EQ(rig.s().announce_count(), 3);
  EXPECT_EQ(rig.s().announce_entries()[1], (orvane_supe::peers::Entry{0xC0, 0xC1, 0xC2, 0xC3}));
}
