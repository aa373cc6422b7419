// Meetings between two nodes, played frame by frame: each side's engine and
// driver state, a fake interface that records every tune and every control
// frame sent, and the frames carried from one side to the other as bytes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_supe/driver.hpp"
#include "orvane_supe/frame.hpp"

using namespace orvane_supe;
using namespace orvane_supe::driver;
using orvane_supe::frame::Frame;
using K = meeting::Step::Kind;
using P = engine::Phase::Kind;

namespace {

constexpr Tag kA{0xA1, 0xA2, 0xA3};
constexpr Tag kB{0xB1, 0xB2, 0xB3};
using Bytes = std::vector<std::uint8_t>;

std::string kind_name(std::uint8_t b) {
  switch (b) {
    case frame::kHail: return "HAIL";
    case frame::kAnnounce: return "ANNOUNCE";
    case frame::kGot: return "GOT";
    case frame::kReady: return "READY";
    case frame::kEnd: return "END";
    case frame::kBye: return "BYE";
    case frame::kResend: return "RESEND";
  }
  return "?";
}

class FakeHost final : public Host {
 public:
  explicit FakeHost(State& s) : s_(s) {}

  std::vector<std::string> events;
  std::vector<Bytes> sent;
  Settings radio{};  // the calling settings: 869.525 MHz, 125 kHz, SF7
  bool refuse_send = false;

  std::optional<RateStep> resolve_step(const Tag& peer, std::uint8_t step) override {
    const peers::PeerRow* row = s_.peers().find(peer);
    return hook::resolve_rate_step(s_.plan(), s_.family(), row ? row->family : ladder::kFamilyUnknown,
                                   radio.bandwidth, radio.spreading_factor, step);
  }
  std::size_t build_announce(std::span<std::uint8_t, kFrameBuf>) override { return 0; }
  std::uint32_t answer_window_ms() override { return 588; }
  void on_peer_answered(const Tag& peer) override { events.push_back("answered " + orvane_core_hex(peer)); }
  bool send(std::span<const std::uint8_t> f) override {
    if (refuse_send) return false;
    events.push_back("send " + kind_name(f[0]));
    sent.emplace_back(f.begin(), f.end());
    return true;
  }
  bool tune(std::uint8_t channel, std::uint8_t word, const std::optional<RateStep>& step) override {
    std::string e = fmt::format("tune {} {:#04x}", channel, word);
    if (step) e += fmt::format(" SF{} BW{}", step->sf, step->bandwidth);
    events.push_back(e);
    return true;
  }
  std::uint32_t burst_ms(std::uint8_t n) override { return n * 50u; }
  std::size_t build_got(const HailRecord&, std::optional<std::span<const std::uint8_t>>,
                        std::span<std::uint8_t, kFrameBuf>) override {
    return 0;
  }

 private:
  static std::string orvane_core_hex(const Tag& t) {
    return fmt::format("{:02x}{:02x}{:02x}", t[0], t[1], t[2]);
  }
  State& s_;
};

struct Node {
  std::unique_ptr<State> s = std::make_unique<State>();
  FakeHost host{*s};
  Xorshift32 rng{0x1234'5678};

  Node(const Tag& own) {
    State::prepare(*s, 0, fake_sha256);
    s->turn_on(1, peers::Entry{own[0], own[1], own[2], 0x5C}, 14, 0);
    s->set_clock(10'000);
    host.radio.frequency = 869'525'000;
  }
  engine::Engine& e() { return s->driver().engine(); }
  HailContext ctx() const { return HailContext{host.radio, 0, s->clock()}; }
  void at(std::uint32_t t) { s->set_clock(t); }
};

// The peer's ANNOUNCE told us its family and top step, heard at a good SNR.
void learn_peer(Node& n, const Tag& peer, std::uint8_t top, std::int16_t snr_deci = 100) {
  const std::uint8_t entry[4] = {peer[0], peer[1], peer[2], 0};
  n.s->peers().take_announce(entry, peers::Announced{0, top, 14, 14, snr_deci}, n.s->clock());
}

// A packet held for the peer, bound to it directly; with nothing under way
// a round of hails to the peer begins for it.
void hold_for(Node& n, const Tag& peer, std::size_t slot, std::uint64_t len) {
  const Bytes packet(len, 0x33);
  ASSERT_TRUE(n.s->slot().hold(slot, packet, n.s->clock(), peer, Target{Target::Direct, peer}));
  if (n.e().phase().is(P::Quiet) && !n.e().hail_retry())
    n.s->start_hailing(peer, Target{Target::Direct, peer}, n.s->clock());
}

Frame decode(const Bytes& b, frame::Expect x = {}) {
  auto r = Frame::decode(b, x);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Frame{frame::Bye{}};
}

// The hailed side takes a HAIL: the record keeps the agreed step.
HailRecord hear_hail(Node& b, const Bytes& bytes, std::uint8_t agreed_step) {
  const frame::Hail h = *decode(bytes).get<frame::Hail>();
  const Digest d = fake_sha256(bytes);
  HailRecord rec{-60, 24, tag_of(d), agreed_step, h.frames};
  EXPECT_TRUE(b.e().on_hailed_by(rec, b.s->clock(), *h.from));
  return rec;
}

// The hailed side answers with READY and is then receiving.
Bytes send_ready(Node& b, const HailRecord& hail) {
  std::array<std::uint8_t, kFrameBuf> buf{};
  frame::Ready r{hail.id, b.s->home_power(), hail.step, hail.frames, hail.rssi, hail.snr};
  const std::size_t n = *Frame{r}.encode(buf);
  EXPECT_TRUE(b.host.send(std::span(buf).first(n)));
  auto& e = b.e();
  e.on_ready_sent(hail, false);
  if (hail.step != 0) {
    if (auto q = b.host.resolve_step(e.partner(), hail.step); q && b.host.tune(0, kCallingWord, q))
      e.retuned();
  }
  return b.host.sent.back();
}

// The hailer takes the READY: it meets at the smaller of the READY's step and
// its own proposal, and opens its burst.
void take_ready(Node& a, const Bytes& bytes) {
  const frame::Ready r = *decode(bytes).get<frame::Ready>();
  auto& e = a.e();
  ASSERT_TRUE(e.our_hail().has_value());
  ASSERT_EQ(r.hail_id, e.our_hail()->id);
  const std::uint8_t step = *step_on_ready(*a.s, a.ctx(), r.step);
  e.on_answered(a.s->clock());
  const std::uint8_t fits = a.s->burst_fit(a.host.radio, *a.host.resolve_step(e.partner(), step));
  ASSERT_TRUE(e.open_burst(std::min<std::uint8_t>(r.frames, meeting::kMaxBurst), fits, step));
  if (step != 0) a.host.tune(0, kCallingWord, a.host.resolve_step(e.partner(), step));
}

// The burst, frame by frame; `lost` frames never reach the receiver.
std::vector<std::uint8_t> fly_burst(Node& a, Node& b, const std::vector<Bytes>& frames,
                                    const std::vector<std::size_t>& lost = {}) {
  std::vector<std::uint8_t> ids;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ids.push_back(frame::crc8(frames[i]));
    if (std::find(lost.begin(), lost.end(), i) == lost.end())
      b.e().on_burst_frame(ids.back(), meeting::Receiver::Whole);
  }
  a.e().on_burst_sent();
  return ids;
}

Bytes send_end(Node& a, const std::vector<std::uint8_t>& ids) {
  std::array<std::uint8_t, kFrameBuf> buf{};
  const std::size_t n = *Frame{frame::End{14, 0x42, -60, 24, ids}}.encode(buf);
  EXPECT_TRUE(a.host.send(std::span(buf).first(n)));
  EXPECT_EQ(a.e().sender().step, meeting::Step::of(K::SendRepair, 0));
  a.e().on_end_sent();
  return a.host.sent.back();
}

// The receiver's answer to the END: a RESEND with the mask, or a BYE.
Bytes answer_end(Node& b) {
  auto& e = b.e();
  std::array<std::uint8_t, kFrameBuf> buf{};
  std::uint8_t mask[2] = {};
  const std::size_t m = e.receiver()->write_mask(mask);
  const bool any = std::any_of(mask, mask + m, [](std::uint8_t x) { return x != 0; });
  const Frame f = any ? Frame{frame::Resend{std::span<const std::uint8_t>(mask, m)}} : Frame{frame::Bye{}};
  const std::size_t n = *f.encode(buf);
  EXPECT_TRUE(b.host.send(std::span(buf).first(n)));
  if (any) {
    e.on_resend_sent(b.s->clock() + b.host.burst_ms(e.receiver()->repair_frames_expected()));
  } else {
    e.on_bye_sent();
  }
  return b.host.sent.back();
}

std::vector<Bytes> packets(std::initializer_list<std::uint8_t> fills) {
  std::vector<Bytes> v;
  for (std::uint8_t f : fills) v.push_back(Bytes(40, f));
  return v;
}

}  // namespace

TEST(SupeMeetingScenario, AWholeMeetingAtAFasterStepAndBack) {
  Node a(kA), b(kB);
  learn_peer(a, kB, 8);
  hold_for(a, kB, 0, 40);
  hold_for(a, kB, 1, 40);
  ASSERT_TRUE(a.e().hail_retry().has_value());

  std::array<std::uint8_t, kFrameBuf> buf{};
  ASSERT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf), Turn::with_tag(Turn::Kind::Hailed, kB));
  const Bytes hail_bytes = a.host.sent.back();
  const frame::Hail h = *decode(hail_bytes).get<frame::Hail>();
  EXPECT_EQ(h.to, kB);
  EXPECT_EQ(h.from, kA);
  EXPECT_EQ(h.frames, 2);
  // SNR +10 dB on the 869.525 MHz g3 channel: 250 kHz steps fit the slice,
  // 500 kHz ones would run into the alarm slices. The rate reached is SF5 at 250 kHz.
  EXPECT_EQ(h.step, 6);
  EXPECT_TRUE(a.e().phase().is(P::Hailing));
  EXPECT_EQ(a.e().hail_retry()->tries, 1);
  EXPECT_EQ(a.e().answer_window_ms(), 588u);

  b.at(10'050);
  const HailRecord rec = hear_hail(b, hail_bytes, h.step);
  EXPECT_EQ(b.e().partner(), kA);
  const Bytes ready = send_ready(b, rec);
  EXPECT_TRUE(b.e().phase().is(P::Receiving));

  a.at(10'100);
  take_ready(a, ready);
  EXPECT_TRUE(a.e().phase().is(P::Sending));
  EXPECT_EQ(a.e().hail_id(), rec.id);
  EXPECT_EQ(a.e().sender().frames, 2);
  EXPECT_EQ(a.e().sender().rate_step, 6);

  const auto ids = fly_burst(a, b, packets({0x11, 0x22}));
  const Bytes end = send_end(a, ids);
  b.at(10'300);
  EXPECT_EQ(b.e().on_end_received(decode(end).get<frame::End>()->ids, false, b.s->clock()),
            meeting::Step::of(K::SendBye));
  EXPECT_EQ(b.e().listen_until(), 10'310u);
  const Bytes bye = answer_end(b);
  EXPECT_EQ(bye, Bytes{frame::kBye});
  EXPECT_TRUE(b.e().phase().is(P::Quiet));
  EXPECT_EQ(b.e().last_close(), meeting::Close::whole());

  a.e().on_bye_received();
  EXPECT_EQ(a.e().sender().step, meeting::Step::closed(meeting::Close::whole()));
  a.e().close(meeting::outcome(a.e().receiver_result(), a.e().sender().step.close));
  EXPECT_EQ(a.e().last_close(), meeting::Close::whole());

  EXPECT_EQ(a.host.events,
            (std::vector<std::string>{"tune 0 0x12", "send HAIL", "tune 0 0x12 SF5 BW250000", "send END"}));
  EXPECT_EQ(b.host.events, (std::vector<std::string>{"send READY", "tune 0 0x12 SF5 BW250000", "send BYE"}));
}

// The lost frame comes back in a repair round; repair frames are known by
// their id, and a second RESEND after the repair is ignored.
TEST(SupeMeetingScenario, ARepairRoundFillsTheHoleById) {
  Node a(kA), b(kB);
  learn_peer(a, kB, 8);
  hold_for(a, kB, 0, 40);
  hold_for(a, kB, 1, 40);
  std::array<std::uint8_t, kFrameBuf> buf{};
  hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf);
  const HailRecord rec = hear_hail(b, a.host.sent.back(), 3);
  take_ready(a, send_ready(b, rec));

  const auto burst = packets({0x11, 0x22});
  const auto ids = fly_burst(a, b, burst, {0});
  const Bytes end = send_end(a, ids);
  EXPECT_EQ(b.e().on_end_received(decode(end).get<frame::End>()->ids, false, b.s->clock()),
            meeting::Step::of(K::SendResend));
  EXPECT_EQ(b.e().receiver()->missing_count, 1u);
  const Bytes resend = answer_end(b);
  ASSERT_EQ(resend, (Bytes{frame::kResend, 0x01}));

  // The RESEND reaches the sender at SendEnd: the repair round is due.
  const frame::Resend r = *decode(resend, frame::Expect{{}, a.e().sender().frames}).get<frame::Resend>();
  const auto list = meeting::repair_list(r.mask, a.e().sender().frames, 0);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.index[0], 0);
  ASSERT_TRUE(a.e().on_resend(list.count));
  EXPECT_EQ(a.e().sender().step, meeting::Step::of(K::SendResend));
  EXPECT_EQ(a.e().sender().resend, 1);

  // A corrupted frame first, then the frame itself: only the match counts.
  b.e().on_burst_frame(0x00, meeting::Receiver::Whole);
  EXPECT_TRUE(b.e().receiver()->awaiting_repairs());
  b.e().on_burst_frame(frame::crc8(burst[0]), meeting::Receiver::Whole);
  EXPECT_FALSE(b.e().receiver()->awaiting_repairs());
  a.e().on_burst_sent();
  EXPECT_EQ(a.e().sender().step, meeting::Step::of(K::SendBye));
  // A RESEND now (a late copy) changes nothing.
  EXPECT_FALSE(a.e().on_resend(1));
  EXPECT_EQ(a.e().sender().step, meeting::Step::of(K::SendBye));

  // The repair round is over with nothing missing: a BYE is due.
  ASSERT_EQ(b.e().end_repairs(b.s->clock()), engine::RepairsOver::AllHere);
  EXPECT_EQ(answer_end(b), Bytes{frame::kBye});
  EXPECT_EQ(b.e().last_close(), meeting::Close::whole());
  a.e().on_bye_received();
  a.e().close(meeting::outcome(a.e().receiver_result(), a.e().sender().step.close));
  EXPECT_EQ(a.e().last_close(), meeting::Close::whole());
  EXPECT_EQ(b.host.events,
            (std::vector<std::string>{"send READY", "tune 0 0x12 SF5 BW125000", "send RESEND", "send BYE"}));
}

// A packet of 300 bytes flies as two frames; losing one half brings both
// back, in order, and the half that had arrived fills nothing.
TEST(SupeMeetingScenario, ASplitPacketIsRepairedAsBothHalves) {
  Node a(kA), b(kB);
  learn_peer(a, kB, 8);
  hold_for(a, kB, 0, 40);
  hold_for(a, kB, 1, 300);
  std::array<std::uint8_t, kFrameBuf> buf{};
  hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf);
  EXPECT_EQ(decode(a.host.sent.back()).get<frame::Hail>()->frames, 3);
  const HailRecord rec = hear_hail(b, a.host.sent.back(), 3);
  take_ready(a, send_ready(b, rec));
  ASSERT_EQ(a.e().sender().frames, 3);

  // Frame 0 is the small packet; frames 1 and 2 are the halves of the big one.
  const std::vector<Bytes> burst = {Bytes(41, 0x10), Bytes(255, 0x21), Bytes(47, 0x22)};
  const std::uint16_t split_pairs = 0b010;
  for (std::size_t lost : {std::size_t{1}, std::size_t{2}}) {
    Node x(kA), y(kB);
    learn_peer(x, kB, 8);
    hold_for(x, kB, 0, 40);
    hold_for(x, kB, 1, 300);
    hail(*x.s, x.host, x.rng, x.ctx(), kB, false, buf);
    take_ready(x, send_ready(y, hear_hail(y, x.host.sent.back(), 3)));
    const auto ids = fly_burst(x, y, burst, {lost});
    y.e().on_end_received(decode(send_end(x, ids)).get<frame::End>()->ids, false, 0);
    const Bytes resend = answer_end(y);
    const frame::Resend r = *decode(resend, frame::Expect{{}, 3}).get<frame::Resend>();
    const auto list = meeting::repair_list(r.mask, 3, split_pairs);
    ASSERT_EQ(list.count, 2) << "lost " << lost;
    EXPECT_EQ(list.index[0], 1);
    EXPECT_EQ(list.index[1], 2);
    ASSERT_TRUE(x.e().on_resend(list.count));
    EXPECT_EQ(x.e().sender().resend, 2);
    for (std::uint8_t k = 0; k < list.count; ++k)
      y.e().on_burst_frame(frame::crc8(burst[list.index[k]]), meeting::Receiver::Whole);
    EXPECT_EQ(y.e().receiver()->missing_now(), 0);
    EXPECT_EQ(y.e().receiver()->log[0], lost == 1 ? std::optional<std::uint8_t>(1) : std::nullopt);
    EXPECT_EQ(y.e().receiver()->log[1], lost == 2 ? std::optional<std::uint8_t>(2) : std::nullopt);
  }
  // The same holds when the mask comes in a GOT that turns the meeting around.
  const auto ids = fly_burst(a, b, burst, {2});
  send_end(a, ids);
  const std::uint8_t mask[] = {0b100};
  EXPECT_EQ(a.e().on_answering_got(mask, split_pairs), 2);
}

// Nobody answers: every hail that goes unanswered counts a miss; from the
// third the peer is held off, and the hold doubles.
TEST(SupeMeetingScenario, AnUnansweredHailHoldsOffDoubling) {
  struct Lines final : orvane_log::Logger {
    std::vector<std::string> lines;
    void log(orvane_log::Level, std::string_view m) override { lines.emplace_back(m); }
  } log;
  orvane_log::set_logger(&log);
  orvane_log::set_max_level(orvane_log::Level::Info);

  Node a(kA);
  learn_peer(a, kB, 8);
  hold_for(a, kB, 0, 40);
  std::array<std::uint8_t, kFrameBuf> buf{};
  std::vector<std::optional<std::uint32_t>> holds;
  std::uint32_t t = 10'000;
  for (int i = 0; i < 5; ++i) {
    a.at(t);
    const peers::PeerRow* row = a.s->peers().find(kB);
    ASSERT_TRUE(row->free_at(t));
    a.s->start_hailing(kB, Target{Target::Direct, kB}, t);
    ASSERT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf), Turn::with_tag(Turn::Kind::Hailed, kB));
    const std::uint32_t next = a.e().hail_retry()->next_at;
    EXPECT_GE(next, t + 300);
    EXPECT_LE(next, t + 500);
    // The answer window ends: the tick gives the hail up.
    a.at(t + a.e().answer_window_ms());
    EXPECT_FALSE(a.e().time_passes(a.s->clock()));
    ASSERT_TRUE(a.e().phase().is(P::Quiet));
    holds.push_back(a.s->take_gave_up(a.s->clock()));
    EXPECT_FALSE(a.e().gave_up_on().has_value());
    // Hail again once the peer is free.
    row = a.s->peers().find(kB);
    t = row->holding ? static_cast<std::uint32_t>(row->hold_until) : a.s->clock() + 1;
    if (row->holding) {
      EXPECT_FALSE(row->free_at(t - 1));
    }
  }
  EXPECT_EQ(holds,
            (std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt, 1'000, 2'000, 4'000}));
  EXPECT_EQ(a.host.events.size(), 10u);  // five tunes, five HAILs
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "supe: b1b2b3 did not answer — holding 1000 ms");
  EXPECT_EQ(log.lines[2], "supe: b1b2b3 did not answer — holding 4000 ms");
  orvane_log::set_logger(nullptr);

  // An answer ends the hold.
  a.s->peers().on_answered(kB, t);
  EXPECT_TRUE(a.s->peers().find(kB)->free_at(t));
  EXPECT_EQ(a.s->peers().find(kB)->misses, 0);
}

// Two nodes that hail each other at once hear neither hail. After its first
// hail the higher tag waits two answer windows more than the lower, so that
// the lower one's next hail finds it at home; later retries keep the pace.
TEST(SupeMeetingScenario, OfTwoHailsThatCrossTheHigherTagRetriesTwoWindowsLater) {
  Node a(kA), b(kB);
  learn_peer(a, kB, 8);
  learn_peer(b, kA, 8);
  hold_for(a, kB, 0, 40);
  hold_for(b, kA, 0, 40);
  std::array<std::uint8_t, kFrameBuf> buf{};
  const std::uint32_t t = 10'000;
  a.at(t);
  a.s->start_hailing(kB, Target{Target::Direct, kB}, t);
  b.at(t);
  b.s->start_hailing(kA, Target{Target::Direct, kA}, t);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t at = t + static_cast<std::uint32_t>(round) * 5'000;
    a.at(at);
    b.at(at);
    ASSERT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf), Turn::with_tag(Turn::Kind::Hailed, kB));
    ASSERT_EQ(hail(*b.s, b.host, b.rng, b.ctx(), kA, false, buf), Turn::with_tag(Turn::Kind::Hailed, kA));
    const std::uint32_t extra = round == 0 ? 2 * b.e().answer_window_ms() : 0;
    EXPECT_GE(a.e().hail_retry()->next_at, at + 300);
    EXPECT_LE(a.e().hail_retry()->next_at, at + 500);
    EXPECT_GE(b.e().hail_retry()->next_at, at + 300 + extra);
    EXPECT_LE(b.e().hail_retry()->next_at, at + 500 + extra);
  }
}

// A READY that names a faster step than we proposed: we meet at ours. One
// that names a slower step the plan refuses: the next one it allows.
TEST(SupeMeetingScenario, AReadyProposingAFasterStepMeetsAtOurs) {
  Node a(kA), b(kB);
  learn_peer(a, kB, 3);  // the peer's top step caps our proposal at 3
  hold_for(a, kB, 0, 40);
  std::array<std::uint8_t, kFrameBuf> buf{};
  hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf);
  const frame::Hail h = *decode(a.host.sent.back()).get<frame::Hail>();
  ASSERT_EQ(h.step, 3);
  // The answer claims SF5 at 250 kHz.
  const HailRecord rec = hear_hail(b, a.host.sent.back(), 6);
  take_ready(a, send_ready(b, rec));
  EXPECT_EQ(a.e().sender().rate_step, 3);
  EXPECT_EQ(a.host.events.back(), "tune 0 0x12 SF5 BW125000");

  // We propose SF5 at 250 kHz; the READY says SF7 at 500 kHz, which runs
  // into the alarm slices beside the g3 channel: we meet one rung below it.
  Node c(kA);
  learn_peer(c, kB, 8);
  hold_for(c, kB, 0, 40);
  hail(*c.s, c.host, c.rng, c.ctx(), kB, false, buf);
  ASSERT_EQ(c.e().our_hail()->step, 6);
  EXPECT_EQ(step_on_ready(*c.s, c.ctx(), 5), 4);
  EXPECT_EQ(step_on_ready(*c.s, c.ctx(), 9), 6);
  EXPECT_EQ(step_on_ready(*c.s, c.ctx(), 0), 0);
  // The meeting ends: no hail of ours is left to meet at.
  c.e().close(meeting::Close::silent());
  EXPECT_EQ(step_on_ready(*c.s, c.ctx(), 5), std::nullopt);
}

TEST(SupeDriver, HailWithoutAnythingHeldEndsTheRetry) {
  Node a(kA);
  learn_peer(a, kB, 8);
  a.s->start_hailing(kB, Target{Target::Direct, kB}, 0);
  std::array<std::uint8_t, kFrameBuf> buf{};
  EXPECT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf), Turn::of(Turn::Kind::Idle));
  EXPECT_FALSE(a.e().hail_retry().has_value());
  EXPECT_TRUE(a.host.events.empty());

  // A hail-back needs nothing held and offers nothing.
  EXPECT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, true, buf), Turn::with_tag(Turn::Kind::HailedBack, kB));
  const frame::Hail h = *decode(a.host.sent.back()).get<frame::Hail>();
  EXPECT_EQ(h.step, 0);
  EXPECT_EQ(h.frames, 0);
  EXPECT_EQ(h.units, 0);
  EXPECT_EQ(h.version, 1);

  // A refused send leaves the engine as it was: quiet, once the hail-back's
  // answer window is over.
  hold_for(a, kB, 0, 40);
  EXPECT_FALSE(a.e().time_passes(a.s->clock() + a.e().answer_window_ms()));
  ASSERT_TRUE(a.e().phase().is(P::Quiet));
  a.host.refuse_send = true;
  EXPECT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, false, buf), Turn::of(Turn::Kind::SendRefused));
  EXPECT_TRUE(a.e().phase().is(P::Quiet));
  // An unknown peer is not hailed.
  a.host.refuse_send = false;
  EXPECT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), Tag{1, 2, 3}, false, buf), Turn::of(Turn::Kind::Idle));
}

// Our announce entry is the first four bytes of our identity hash, all four
// on the air; a HAIL names us by the first three.
TEST(SupeDriver, TurningOnKeepsTheWholeAnnounceEntry) {
  State s;
  State::prepare(s, 0, fake_sha256);
  EXPECT_FALSE(s.driver().engine().enabled());
  s.turn_on(1, peers::Entry{0xA1, 0xA2, 0xA3, 0x5C}, 14, 2'000);
  EXPECT_TRUE(s.driver().engine().enabled());
  EXPECT_TRUE(s.driver().engine().multi_channel());
  EXPECT_EQ(s.announce_count(), 1);
  EXPECT_EQ(s.announce_entries()[0], (peers::Entry{0xA1, 0xA2, 0xA3, 0x5C}));
  EXPECT_EQ(s.announce_version(), 1);
  EXPECT_TRUE(s.driver().announcing());
  EXPECT_EQ(s.driver().announce_at(), 2'000u);

  Node a(kA);
  learn_peer(a, kB, 8);
  std::array<std::uint8_t, kFrameBuf> buf{};
  ASSERT_EQ(hail(*a.s, a.host, a.rng, a.ctx(), kB, true, buf), Turn::with_tag(Turn::Kind::HailedBack, kB));
  EXPECT_EQ(decode(a.host.sent.back()).get<frame::Hail>()->from, kA);
}

TEST(SupeDriver, TurnDebugTexts) {
  EXPECT_EQ(fmt::format("{}", Turn::with_tag(Turn::Kind::Hailed, Tag{1, 2, 250})), "Hailed([1, 2, 250])");
  EXPECT_EQ(fmt::format("{}", Turn::with_tag(Turn::Kind::GaveUp, kAnonymous)), "GaveUp([0, 0, 0])");
  EXPECT_EQ(fmt::format("{}", Turn::wants_burst(1)), "WantsBurst { count: 1 }");
  EXPECT_EQ(fmt::format("{}", Turn::of(Turn::Kind::NothingToAnnounce)), "NothingToAnnounce");
  EXPECT_EQ(Turn::wants_burst(1), Turn::wants_burst(1));
  EXPECT_NE(Turn::wants_burst(1), Turn::wants_burst(2));
  EXPECT_NE(Turn::with_tag(Turn::Kind::Hailed, kA), Turn::with_tag(Turn::Kind::Hailed, kB));
}
