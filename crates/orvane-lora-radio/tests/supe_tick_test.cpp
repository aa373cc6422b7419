// The rendezvous driver tick on interfaces over the simulated medium: every
// frame of a meeting is sent by the ticks alone, a peer that never answers
// is held off and its packet goes plainly, the announce schedule, and the
// statistics report.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"
#include "script_chip.hpp"
#include "sim_bench.hpp"
#include "supe_fake_hash.hpp"

using namespace bench;
using orvane_lora_radio::iface::supe_hook::SupeRendezvous;
using orvane_node::FrameKind;
using orvane_supe::Tag;
using orvane_supe::driver::State;
using script::Capture;
using P = orvane_supe::engine::Phase::Kind;

namespace {

constexpr orvane_supe::peers::Entry kEntryA{0xA1, 0xA2, 0xA3, 0xA4};
constexpr orvane_supe::peers::Entry kEntryB{0xB1, 0xB2, 0xB3, 0xB4};
constexpr Tag kB{0xB1, 0xB2, 0xB3};

Bytes packet_to(const Tag& t, std::size_t len, std::uint8_t salt = 0) {
  Bytes p = pattern(len, salt);
  p[0] = 0x00;  // one address, single destination, data
  p[1] = 0;
  std::copy(t.begin(), t.end(), p.begin() + 2);
  p[18] = 0;
  return p;
}

std::size_t count_of(const Capture& log, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(log.lines.begin(), log.lines.end(),
                    [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

struct Node {
  Station* st = nullptr;
  SupeRendezvous* rv = nullptr;
  bool ticking = true;

  LoRaIface& iface() { return *st->iface; }
  State& s() { return rv->state(); }
  auto& engine() { return s().driver().engine(); }
};

class SupeTick : public ::testing::Test {
 protected:
  Node& add(std::int32_t id, std::uint32_t seed, const orvane_supe::peers::Entry& entry,
            std::uint32_t announce_ms = 0, std::uint8_t plan = orvane_supe::plan::kSingleIndex,
            bool schedule = false) {
    Node& n = nodes_.emplace_back();
    n.st = &m_.add_iface(id, seed);
    auto rv = std::make_unique<SupeRendezvous>(announce_ms, fake_sha256);
    n.rv = rv.get();
    n.st->iface->prepare_rendezvous(std::move(rv));
    n.s().turn_on(plan, entry, 14, m_.now_ms());
    n.s().set_schedule_option(schedule);
    n.st->iface->rx_window(500);
    return n;
  }

  // Steps of `step` ms, each ticking every node that still ticks, until
  // pred holds; whether it did within `limit` ms.
  bool run_until(const std::function<bool()>& pred, std::uint32_t limit, std::uint32_t step = 1) {
    const std::uint32_t end = m_.now_ms() + limit;
    while (static_cast<std::int32_t>(end - m_.now_ms()) > 0) {
      if (pred()) return true;
      m_.ether.advance_us(std::int64_t{step} * 1000);
      m_.pump(nullptr);
      for (Node& n : nodes_) {
        if (n.ticking) n.rv->service(m_.now_ms());
      }
    }
    return pred();
  }
  void run_ms(std::uint32_t ms, std::uint32_t step = 1) {
    (void)run_until([] { return false; }, ms, step);
  }

  // The time from each of eight announces to the next one scheduled.
  std::vector<std::uint32_t> announce_gaps(std::uint32_t interval) {
    Node& a = add(1, 0x4321, kEntryA, interval);
    std::vector<std::uint32_t> gaps;
    std::uint32_t last = a.s().driver().announce_at();
    EXPECT_TRUE(run_until(
        [&] {
          const std::uint32_t at = a.s().driver().announce_at();
          if (at != last) gaps.push_back(at - a.s().clock());
          last = at;
          return gaps.size() >= 8;
        },
        20'000));
    return gaps;
  }

  bool knows(Node& n, const Tag& t) { return n.s().peers().known(t, n.rv->node_now(n.rv->now())) != nullptr; }

  Medium m_;
  std::deque<Node> nodes_;
};

}  // namespace

TEST_F(SupeTick, TwoMeetingsRunOnTicksAloneAndEachEndsBackAtTheCallingSettings) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  Node& b = add(2, 0x9876, kEntryB);
  const auto calling = a.st->chip->view();

  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));
  EXPECT_EQ(count_of(log, "supe: Announced"), 2u);

  for (std::uint8_t salt : {1, 2}) {
    SCOPED_TRACE(salt);
    const std::size_t lines_before = log.lines.size();
    const Bytes packet = packet_to(kB, 60, salt);
    b.st->tapped.clear();
    ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet).ok());
    EXPECT_EQ(a.s().slot().slot(0).len, 60u);

    ASSERT_TRUE(run_until([&] { return !b.st->tapped.empty(); }, 3000));
    EXPECT_EQ(b.st->tapped[0].packet, packet);
    ASSERT_TRUE(run_until(
        [&] {
          return a.engine().phase().is(P::Quiet) && b.engine().phase().is(P::Quiet) &&
                 !a.s().meeting_return() && !b.s().meeting_return();
        },
        3000));
    const std::vector<std::string> said(log.lines.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                        log.lines.end());
    auto said_it = [&](const std::string& l) { return std::find(said.begin(), said.end(), l) != said.end(); };
    EXPECT_TRUE(said_it("supe: Hailed([177, 178, 179])"));
    EXPECT_TRUE(said_it("supe: Retuned"));
    EXPECT_TRUE(said_it("supe: burst frame 1 away"));
    EXPECT_TRUE(said_it("supe: Closed"));
    EXPECT_TRUE(said_it("supe: meeting over — back to the calling rate SF7 BW125000 at 869475000 Hz"));
    // The burst flew faster than the calling rate, and both are home.
    const auto tx = transmissions(m_.ether);
    EXPECT_TRUE(std::any_of(tx.begin(), tx.end(), [&](const TxEvent& e) {
      return e.sender == 1 && e.len == packet.size() + 1 && e.sf < calling.sf;
    }));
    for (Node* n : {&a, &b}) {
      const auto v = n->st->chip->view();
      EXPECT_EQ(v.sf, calling.sf);
      EXPECT_EQ(v.freq_hz, calling.freq_hz);
      EXPECT_EQ(v.sync_word, calling.sync_word);
      EXPECT_EQ(n->s().channel(), 0);
    }
    EXPECT_TRUE(a.s().slot().slot(0).empty());
    EXPECT_EQ(a.s().burst().count(), 0);
    run_ms(200);
  }
}

// Every slice a meeting can be appointed to has too little left for any
// burst frame: no hail goes out, each packet goes plainly at once, and no
// slice flies past what it had left.
TEST_F(SupeTick, WithEveryMeetingSliceSpentNoHailGoesOutAndPacketsGoPlainlyAtOnce) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA, 0, orvane_supe::plan::kEu863Index, true);
  Node& b = add(2, 0x9876, kEntryB, 0, orvane_supe::plan::kEu863Index, true);
  const auto calling = a.st->chip->view();
  const auto slice_of = [](std::uint32_t hz) -> std::optional<std::size_t> {
    const auto& plan = orvane_tarvik_proto::band_plan();
    for (std::size_t k = 0; k < plan.size(); ++k)
      if (hz >= plan[k].low_hz && hz < plan[k].high_hz) return k;
    return std::nullopt;
  };
  const auto home = slice_of(calling.freq_hz);
  ASSERT_TRUE(home);
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));

  // Room for an answer at the calling rate, not for a burst of a long
  // packet; the calling slice has plenty.
  constexpr std::uint32_t kLeftMs = 70;
  std::array<std::uint32_t, orvane_node::kPlanSlices> left{};
  left.fill(kLeftMs);
  left[*home] = 100'000;
  for (Node* n : {&a, &b}) n->iface().set_airtime_left(left);
  const std::size_t sent_before = transmissions(m_.ether).size();
  const auto heard = [](const Station& st, const Bytes& p) {
    return std::any_of(st.tapped.begin(), st.tapped.end(), [&](const auto& t) { return t.packet == p; });
  };

  for (std::uint8_t salt : {1, 2, 3}) {
    SCOPED_TRACE(salt);
    const Bytes packet = packet_to(kB, 200, salt);
    ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet).ok());
    EXPECT_TRUE(a.s().slot().slot(0).empty());
    EXPECT_TRUE(a.engine().phase().is(P::Quiet));
    ASSERT_TRUE(run_until([&] { return heard(*b.st, packet); }, 2000));
  }
  run_ms(3000);
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->s().stats().airtime_by_kind[1], 0u);  // hails
    EXPECT_FALSE(n->s().meeting_return().has_value());
  }
  EXPECT_EQ(count_of(log, "supe: released a queued packet"), 0u);

  // Nothing flew away from the calling slice.
  const auto tx = transmissions(m_.ether);
  for (std::size_t i = sent_before; i < tx.size(); ++i) {
    const auto k = slice_of(tx[i].freq_hz);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *home);
  }
}

// Only the slice of one channel of the schedule has room: every hail
// appoints its meeting there, so each packet flies in a meeting and none
// waits out its hold for plain sending after a meeting it could not use.
TEST_F(SupeTick, WithOneMeetingChannelLeftEveryHailAppointsItsMeetingThere) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA, 0, orvane_supe::plan::kEu863Index, true);
  Node& b = add(2, 0x9876, kEntryB, 0, orvane_supe::plan::kEu863Index, true);
  const auto slice_of = [](std::uint32_t hz) -> std::optional<std::size_t> {
    const auto& plan = orvane_tarvik_proto::band_plan();
    for (std::size_t k = 0; k < plan.size(); ++k)
      if (hz >= plan[k].low_hz && hz < plan[k].high_hz) return k;
    return std::nullopt;
  };
  const auto home = slice_of(a.st->chip->view().freq_hz);
  // 868.25 MHz, channel 8, alone in its slice.
  constexpr std::uint8_t kChannel = 8;
  const auto open = slice_of(orvane_supe::plan::EU863_CHANS[kChannel - 1].frequency);
  ASSERT_TRUE(home && open);
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));

  std::array<std::uint32_t, orvane_node::kPlanSlices> left{};
  left[*home] = 100'000;
  left[*open] = 100'000;
  for (Node* n : {&a, &b}) n->iface().set_airtime_left(left);
  const auto heard = [](const Station& st, const Bytes& p) {
    return std::any_of(st.tapped.begin(), st.tapped.end(), [&](const auto& t) { return t.packet == p; });
  };

  for (std::uint8_t salt = 1; salt <= 6; ++salt) {
    SCOPED_TRACE(salt);
    const Bytes packet = packet_to(kB, 200, salt);
    ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet).ok());
    ASSERT_TRUE(run_until([&] { return heard(*b.st, packet); }, 6000));
    ASSERT_TRUE(run_until([&] { return a.engine().phase().is(P::Quiet); }, 2000));
  }
  std::size_t hails = 0;
  for (const std::string& l : log.lines) {
    if (l.find("supe: hail implies t+") == std::string::npos) continue;
    ++hails;
    EXPECT_NE(l.find(fmt::format(" ms, chan {}, sync", kChannel)), std::string::npos) << l;
  }
  EXPECT_GE(hails, 1u);
  EXPECT_EQ(count_of(log, "supe: released a queued packet"), 0u);
  for (const auto& t : transmissions(m_.ether)) {
    const auto k = slice_of(t.freq_hz);
    ASSERT_TRUE(k);
    EXPECT_TRUE(*k == *home || *k == *open) << t.freq_hz;
  }
}

TEST_F(SupeTick, APeerThatNeverAnswersIsHeldOffAndThePacketGoesPlainly) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  Node& b = add(2, 0x9876, kEntryB);
  ASSERT_TRUE(run_until([&] { return knows(a, kB); }, 2000));
  b.ticking = false;  // B hears, but never answers

  const Bytes packet = packet_to(kB, 60, 7);
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet).ok());
  ASSERT_TRUE(run_until([&] { return count_of(log, "supe: released a queued packet") > 0; }, 6000));

  const auto at = [&](const std::string& text) {
    return std::find_if(log.lines.begin(), log.lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           log.lines.begin();
  };
  const auto held = at("supe: b1b2b3 did not answer — holding 1000 ms");
  const auto gave_up = at("supe: GaveUp([177, 178, 179])");
  ASSERT_LT(held, static_cast<std::ptrdiff_t>(log.lines.size()));
  EXPECT_LT(held, gave_up);
  EXPECT_LT(gave_up, at("supe: released a queued packet — no rendezvous in time"));
  std::size_t hails_before_hold = 0;
  for (std::ptrdiff_t i = 0; i < held; ++i)
    hails_before_hold += log.lines[i] == "supe: Hailed([177, 178, 179])";
  EXPECT_EQ(hails_before_hold, 3u);
  // One unanswered round, one more miss: the give-up in the same tick adds
  // none, so the hold-off is not doubled before the next round.
  EXPECT_EQ(count_of(log, "did not answer — holding 1000 ms"), 1u);
  ASSERT_LT(held + 1, static_cast<std::ptrdiff_t>(log.lines.size()));
  EXPECT_EQ(log.lines[static_cast<std::size_t>(held + 1)], "supe: GaveUp([177, 178, 179])");

  // Plainly: at the calling rate, and B's receiver took it.
  const auto tx = transmissions(m_.ether);
  EXPECT_TRUE(std::any_of(tx.begin(), tx.end(), [&](const TxEvent& e) {
    return e.sender == 1 && e.len == packet.size() + 1 && e.sf == 7;
  }));
  EXPECT_TRUE(a.s().slot().slot(0).empty());
}

TEST_F(SupeTick, WithTheScheduleTheHailIsAnsweredAtTheAppointedChannelWhereTheHailerWaits) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA, 0, orvane_supe::plan::kEu863Index, true);
  Node& b = add(2, 0x9876, kEntryB, 0, orvane_supe::plan::kEu863Index, true);
  const auto calling = a.st->chip->view();
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));

  for (std::uint8_t salt : {1, 2}) {
    SCOPED_TRACE(salt);
    const std::size_t sent_before = transmissions(m_.ether).size();
    const Bytes packet = packet_to(kB, 60, salt);
    b.st->tapped.clear();
    ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet).ok());
    ASSERT_TRUE(run_until([&] { return !b.st->tapped.empty(); }, 3000));
    EXPECT_EQ(b.st->tapped[0].packet, packet);
    ASSERT_TRUE(run_until(
        [&] {
          return a.engine().phase().is(P::Quiet) && b.engine().phase().is(P::Quiet) &&
                 !a.s().meeting_return() && !b.s().meeting_return();
        },
        3000));

    // Only the hail used the calling channel; every answer and the burst
    // flew where the hail's schedule put the meeting.
    const auto tx = transmissions(m_.ether);
    std::size_t away = 0;
    for (std::size_t i = sent_before; i < tx.size(); ++i) {
      const TxEvent& e = tx[i];
      const bool home = e.freq_hz == calling.freq_hz && e.sync_word == calling.sync_word;
      if (e.sender == 2 || e.len == packet.size() + 1) {
        EXPECT_FALSE(home) << i;
      }
      away += !home;
    }
    EXPECT_GE(away, 3u);  // READY, burst frame, END at least
    for (Node* n : {&a, &b}) {
      const auto v = n->st->chip->view();
      EXPECT_EQ(v.freq_hz, calling.freq_hz);
      EXPECT_EQ(v.sync_word, calling.sync_word);
      EXPECT_EQ(v.sf, calling.sf);
      EXPECT_EQ(n->engine().owed_count(), 0u);
    }
    run_ms(200);
  }

  // The calling channel's hour ledger holds what flew there, the meeting
  // channels' the rest, also what flew after a retune to a rate step in place.
  for (Node* n : {&a, &b}) {
    std::uint32_t home_ms = 0;
    std::uint32_t away_ms = 0;
    for (const TxEvent& e : transmissions(m_.ether)) {
      if (e.sender != (n == &a ? 1 : 2)) continue;
      (e.freq_hz == calling.freq_hz ? home_ms : away_ms) +=
          static_cast<std::uint32_t>((e.airtime_us + 999) / 1000);
    }
    std::uint32_t booked_away = 0;
    for (std::size_t c = 1; c < n->s().ledgers().size(); ++c) booked_away += n->s().ledgers()[c].hour_ms();
    EXPECT_EQ(n->s().ledgers()[0].hour_ms(), home_ms);
    EXPECT_EQ(booked_away, away_ms);
  }

  // Idle for five minutes afterwards: nobody owes a hail-back, so nobody
  // hails (these nodes announce once only).
  const std::size_t sent_before = transmissions(m_.ether).size();
  run_ms(300'000, 25);
  EXPECT_EQ(transmissions(m_.ether).size(), sent_before);
  EXPECT_EQ(count_of(log, "HailedBack"), 0u);
  EXPECT_EQ(count_of(log, "slot given up"), 0u);
}

TEST_F(SupeTick, AHoldOffStartedInATickKeepsThatTicksHailBack) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  Node& b = add(2, 0x9876, kEntryB);
  ASSERT_TRUE(run_until([&] { return knows(a, kB); }, 2000));
  b.ticking = false;  // B hears, but never answers
  // Two hails it missed before: the next miss starts the hold-off.
  const std::uint64_t node = a.rv->node_now(a.rv->now());
  (void)a.s().peers().on_unanswered(kB, node);
  (void)a.s().peers().on_unanswered(kB, node);

  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to(kB, 60, 3)).ok());
  ASSERT_TRUE(run_until([&] { return count_of(log, "did not answer — holding") > 0; }, 3000));
  // The tick that logged the hold-off sent no hail after it.
  EXPECT_EQ(log.lines.back().find("supe: Hailed("), std::string::npos) << log.lines.back();
  EXPECT_FALSE(a.engine().phase().is(P::Hailing));
}

TEST_F(SupeTick, AMeetingThatGoesSilentAfterOurBurstOwnsUpToTheFramesAtWarn) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  Node& b = add(2, 0x9876, kEntryB);
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to(kB, 60, 4)).ok());
  // B is gone once our burst is out.
  ASSERT_TRUE(run_until([&] { return count_of(log, "supe: burst frame 1 away") > 0; }, 3000));
  b.ticking = false;
  ASSERT_TRUE(run_until([&] { return a.engine().phase().is(P::Quiet); }, 10'000));
  EXPECT_EQ(count_of(log, "supe: the meeting went silent — 1 frame(s) of ours unconfirmed"), 1u);
  EXPECT_EQ(count_of(log, "the peer has everything"), 0u);
  EXPECT_EQ(a.s().stats().lost_unconfirmed, 1u);
}

// Packets handed in on both sides while the meeting runs turn it around
// twice: A's burst, B's answering burst, then A's second one. Each burst
// is a burst of its own, carrying what it offered and nothing of the last.
TEST_F(SupeTick, AMeetingThatTurnsAroundTwiceCarriesEveryBurstInIt) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  Node& b = add(2, 0x9876, kEntryB);
  constexpr Tag kA{0xA1, 0xA2, 0xA3};
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, kA); }, 2000));
  const Bytes first = packet_to(kB, 60, 1);
  const Bytes answer = packet_to(kA, 70, 2);
  const Bytes second = packet_to(kB, 80, 3);

  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, first).ok());
  ASSERT_TRUE(run_until([&] { return count_of(log, "supe: burst frame 1 away") == 1; }, 3000));
  ASSERT_TRUE(b.iface().transmit(FrameKind::Data, answer).ok());
  ASSERT_TRUE(run_until([&] { return count_of(log, "supe: burst frame 1 away") == 2; }, 3000));
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, second).ok());
  ASSERT_TRUE(run_until(
      [&] {
        return a.engine().phase().is(P::Quiet) && b.engine().phase().is(P::Quiet) &&
               !a.s().meeting_return() && !b.s().meeting_return();
      },
      10'000));

  std::string all;
  for (const std::string& l : log.lines) all += l + "\n";
  EXPECT_EQ(count_of(log, "supe: GOT — the meeting turns around"), 2u) << all;
  const auto heard = [](const Station& st, const Bytes& p) {
    return std::any_of(st.tapped.begin(), st.tapped.end(), [&](const auto& t) { return t.packet == p; });
  };
  EXPECT_TRUE(heard(*b.st, first)) << all;
  EXPECT_TRUE(heard(*a.st, answer)) << all;
  EXPECT_TRUE(heard(*b.st, second)) << all;
  // All of it in meetings: nothing went plainly, nothing was lost.
  EXPECT_EQ(count_of(log, "supe: released a queued packet"), 0u) << all;
  EXPECT_EQ(count_of(log, "went silent"), 0u) << all;
  EXPECT_EQ(count_of(log, "missing → "), count_of(log, "0 missing → ")) << all;
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->s().stats().lost_unconfirmed, 0u);
    EXPECT_EQ(n->s().stats().lost_missing, 0u);
  }
}

// B's answering burst is offered from held packets that split into two
// frames, a single one between them: it carries whole packets only, ends
// with its END when the last that fits has flown, and nothing of it is
// left unconfirmed.
TEST_F(SupeTick, ATurnedAroundBurstOfSplitPacketsEndsAfterItsLastWholePacket) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA, 0, orvane_supe::plan::kEu863Index, true);
  Node& b = add(2, 0x9876, kEntryB, 0, orvane_supe::plan::kEu863Index, true);
  constexpr Tag kA{0xA1, 0xA2, 0xA3};
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, kA); }, 2000));
  const Bytes first = packet_to(kB, 60, 1);
  const std::vector<Bytes> answers = {packet_to(kA, 300, 2), packet_to(kA, 70, 3), packet_to(kA, 300, 4)};

  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, first).ok());
  ASSERT_TRUE(run_until([&] { return count_of(log, "supe: burst frame 1 away") == 1; }, 5000));
  for (const Bytes& p : answers) ASSERT_TRUE(b.iface().transmit(FrameKind::Data, p).ok());
  const auto heard = [](const Station& st, const Bytes& p) {
    return std::any_of(st.tapped.begin(), st.tapped.end(), [&](const auto& t) { return t.packet == p; });
  };
  ASSERT_TRUE(run_until(
      [&] {
        return std::all_of(answers.begin(), answers.end(), [&](const Bytes& p) { return heard(*a.st, p); }) &&
               a.engine().phase().is(P::Quiet) && b.engine().phase().is(P::Quiet) &&
               !a.s().meeting_return() && !b.s().meeting_return();
      },
      30'000));

  std::string all;
  for (const std::string& l : log.lines) all += l + "\n";
  EXPECT_TRUE(heard(*b.st, first)) << all;
  EXPECT_GE(count_of(log, "supe: GOT — the meeting turns around"), 1u) << all;
  EXPECT_EQ(count_of(log, "went silent"), 0u) << all;
  for (Node* n : {&a, &b}) {
    EXPECT_EQ(n->s().stats().lost_unconfirmed, 0u) << all;
    EXPECT_EQ(n->s().stats().lost_missing, 0u) << all;
  }
}

// A packet held for a node no meeting serves, past its wait and oldest of
// all, can only go plainly once the meeting is over. While the burst flies
// it must not keep the burst from its own packets: both fly, the END goes
// out and is answered, and the stale one goes plainly afterwards.
TEST_F(SupeTick, APacketWaitingForPlainSendingDoesNotStallTheBurstBehindIt) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  Node& b = add(2, 0x9876, kEntryB);
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));
  using orvane_supe::hook::Target;
  // X is a peer of A's, so its packet waits for a meeting of its own.
  constexpr orvane_supe::peers::Entry kEntryX{0xC1, 0xC2, 0xC3, 0xC4};
  constexpr Tag kX{0xC1, 0xC2, 0xC3};
  a.s().peers().take_announce(kEntryX, {}, a.rv->node_now(a.rv->now()));
  ASSERT_TRUE(knows(a, kX));
  const Bytes stale = packet_to(kX, 50, 9);
  ASSERT_TRUE(a.s().slot().hold(0, stale, a.s().clock(), kX, Target{Target::Direct, kX}));
  const std::vector<Bytes> ours = {packet_to(kB, 60, 1), packet_to(kB, 70, 2)};
  for (const Bytes& p : ours) ASSERT_TRUE(a.iface().transmit(FrameKind::Data, p).ok());

  // Its wait runs out as A's burst is about to fly; it stays the oldest.
  ASSERT_TRUE(run_until([&] { return a.engine().phase().is(P::Sending); }, 5000));
  auto h = *a.s().slot().release(0);
  h.held_at -= 10'000;
  ASSERT_TRUE(a.s().slot().put_back(0, h));
  ASSERT_TRUE(run_until([&] { return a.engine().phase().is(P::Quiet); }, 10'000));
  std::string all;
  for (const std::string& l : log.lines) all += l + "\n";
  const auto heard = [](const Station& st, const Bytes& p) {
    return std::any_of(st.tapped.begin(), st.tapped.end(), [&](const auto& t) { return t.packet == p; });
  };
  for (const Bytes& p : ours) EXPECT_TRUE(heard(*b.st, p)) << all;
  EXPECT_EQ(count_of(log, "supe: burst frame 2 away"), 1u) << all;
  EXPECT_EQ(count_of(log, "supe: BYE — the peer has everything"), 1u) << all;
  EXPECT_TRUE(a.engine().last_close() == orvane_supe::meeting::Close::whole()) << all;
  EXPECT_EQ(a.s().stats().lost_unconfirmed, 0u) << all;
  // Home again, the stale packet goes plainly.
  EXPECT_TRUE(run_until([&] { return a.s().slot().slot(0).empty(); }, 10'000)) << all;
}

// A packet on the calling channel that a node is already receiving when
// its follow-up slot comes is kept: the slot waits for it.
TEST_F(SupeTick, APacketArrivingWhenAFollowUpSlotComesIsKept) {
  Capture log;
  Station& other = m_.add_raw(3);
  ASSERT_TRUE(other.raw->configure(settings(7)));
  Node& a = add(1, 0x1234, kEntryA, 0, orvane_supe::plan::kEu863Index, true);
  Node& b = add(2, 0x9876, kEntryB, 0, orvane_supe::plan::kEu863Index, true);
  ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));

  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to(kB, 60, 1)).ok());
  // B has the burst and listens at A's follow-up slots, the first within
  // about 150 ms of A's END: the packet begins before it.
  ASSERT_TRUE(run_until([&] { return count_of(log, "slots, the first theirs") == 1; }, 3000));
  ASSERT_TRUE(run_until([&] { return b.engine().phase().is(P::Quiet) && !b.s().meeting_return(); }, 100));
  b.st->tapped.clear();
  const Bytes plain = packet_to(Tag{0xC1, 0xC2, 0xC3}, 240, 9);
  Bytes frame(plain.size() + 1, 0x50);  // plain framing, one frame
  std::copy(plain.begin(), plain.end(), frame.begin() + 1);
  start_frame(*other.raw, frame);
  ASSERT_TRUE(run_until([&] { return !b.st->tapped.empty(); }, 2000));
  EXPECT_EQ(b.st->tapped[0].packet, plain);
}

// Frames of a meeting lost on the way, each case losing our whole first
// burst and then what it names; how each side ends and what it counts.
struct Loss {
  const char* name;
  std::uint8_t packets;
  bool resend_lost;       // B's RESEND never reaches A
  int repairs_lost_from;  // repair frames from this position on are lost; -1 none
  bool answer_lost;       // B's last word after the repairs never reaches A
  const char* a_says;
  const char* b_says;  // "" for nothing in particular
  std::uint32_t a_ours, a_unconfirmed, b_missing;
};

class SupeLoss : public SupeTick, public ::testing::WithParamInterface<Loss> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, SupeLoss,
    ::testing::Values(Loss{"AllRepaired", 2, false, -1, false, "supe: BYE — the peer has everything", "", 0,
                           0, 0},
                      Loss{"ResendLost", 1, true, -1, false,
                           "supe: the meeting went silent — 1 frame(s) of ours unconfirmed",
                           "supe: repairs over — 1 frame(s) never arrived", 0, 1, 1},
                      Loss{"RepairLostVerdictHeard", 2, false, 1, false,
                           "supe: RESEND after our repairs — 1 frame(s) of ours never arrived",
                           "supe: repairs over — 1 frame(s) never arrived", 1, 0, 1},
                      Loss{"RepairLostVerdictLost", 2, false, 1, true,
                           "supe: the meeting went silent — 2 frame(s) of ours unconfirmed",
                           "supe: repairs over — 1 frame(s) never arrived", 0, 2, 1},
                      Loss{"AllRepairedByeLost", 1, false, -1, true,
                           "supe: the meeting went silent — 1 frame(s) of ours unconfirmed", "", 0, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SupeLoss, AMeetingThatLosesFramesCountsWhatTheReceiverFoundMissingAndClaimsNoMore) {
  const Loss& c = GetParam();
  {
    Capture log;
    Node& a = add(1, 0x1234, kEntryA);
    Node& b = add(2, 0x9876, kEntryB);
    ASSERT_TRUE(run_until([&] { return knows(a, kB) && knows(b, {0xA1, 0xA2, 0xA3}); }, 2000));
    const auto said = [&](const std::string& t) { return count_of(log, t); };
    const auto lose_while = [&](const char* links, const std::function<bool()>& until) {
      m_.ether.set_links(links);
      const bool ok = run_until(until, 5000);
      m_.ether.set_links("");
      return ok;
    };

    for (std::uint8_t i = 0; i < c.packets; ++i)
      ASSERT_TRUE(
          a.iface().transmit(FrameKind::Data, packet_to(kB, 60, static_cast<std::uint8_t>(i + 1))).ok());
    ASSERT_TRUE(run_until([&] { return a.engine().phase().is(P::Sending); }, 3000));
    ASSERT_TRUE(lose_while("1 > 2 off\n",
                           [&] { return said(fmt::format("supe: burst frame {} away", c.packets)) > 0; }));
    if (c.resend_lost) {
      // B answers the END in the tick that reads it: from the burst on,
      // nothing of B reaches A.
      ASSERT_TRUE(lose_while("2 > 1 off\n", [&] { return b.engine().phase().is(P::Quiet); }));
    } else {
      ASSERT_TRUE(run_until([&] { return said("supe: RESEND — flying the repair round") > 0; }, 2000));
    }
    if (c.repairs_lost_from >= 0) {
      const auto repaired = [&] { return said("away (repair, position"); };
      ASSERT_TRUE(
          run_until([&] { return repaired() == static_cast<std::size_t>(c.repairs_lost_from); }, 2000));
      ASSERT_TRUE(lose_while("1 > 2 off\n", [&] { return repaired() == c.packets; }));
    }
    if (c.answer_lost) {
      ASSERT_TRUE(run_until([&] { return said("(repair, position") == c.packets || c.resend_lost; }, 2000));
      ASSERT_TRUE(lose_while("2 > 1 off\n", [&] { return b.engine().phase().is(P::Quiet); }));
    }
    ASSERT_TRUE(run_until([&] { return a.engine().phase().is(P::Quiet) && b.engine().phase().is(P::Quiet); },
                          10'000));

    std::string all;
    for (const std::string& l : log.lines) all += l + "\n";
    EXPECT_EQ(said(c.a_says), 1u) << all;
    if (*c.b_says != 0) {
      EXPECT_EQ(said(c.b_says), 1u) << all;
    }
    if (c.b_missing > 0) {
      EXPECT_EQ(said("the peer has everything"), 0u) << all;
    }
    EXPECT_EQ(a.s().stats().lost_ours, c.a_ours);
    EXPECT_EQ(a.s().stats().lost_unconfirmed, c.a_unconfirmed);
    EXPECT_EQ(b.s().stats().lost_missing, c.b_missing);
    EXPECT_EQ(b.s().stats().lost_unconfirmed, 0u);
  }
}

TEST_F(SupeTick, AnnouncesOfASecondComeWithinATenthOfItEitherWay) {
  for (std::uint32_t g : announce_gaps(1000)) {
    EXPECT_GE(g, 900u);
    EXPECT_LE(g, 1099u);
  }
}

TEST_F(SupeTick, AnnouncesUnderATenthOfASecondApartKeepTheirIntervalExactly) {
  for (std::uint32_t g : announce_gaps(50)) EXPECT_EQ(g, 50u);
}

TEST_F(SupeTick, TheFirstStatisticsReportComesAfterAMinuteWithoutTheEmptyLines) {
  Capture log;
  Node& a = add(1, 0x1234, kEntryA);
  // The report's clock starts at 0 with the protocol.
  run_ms(59'950 - m_.now_ms(), 25);
  EXPECT_EQ(count_of(log, "ms airtime this hour"), 0u);
  run_ms(200, 25);
  ASSERT_EQ(count_of(log, "ms airtime this hour"), 1u);
  const auto first = std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
    return l.find("ms airtime this hour") != std::string::npos;
  });
  const std::uint32_t airtime = a.s().stats().airtime_by_kind[0];
  EXPECT_EQ(
      *first,
      "supe: " + std::to_string(airtime) +
          " ms airtime this hour, 0 send attempts held back, 0 peers,                  0 hail-backs owed");
  EXPECT_EQ(first[1], "supe: airtime by kind since boot — announce " + std::to_string(airtime) +
                          " ms, hail 0 ms, answer 0 ms,                  end 0 ms, close 0 ms");
  EXPECT_EQ(first[2], "supe: held back by — busy band 0, our own reuse gap 0, other 0");
  EXPECT_EQ(count_of(log, "unicast sent plainly"), 0u);
  EXPECT_EQ(count_of(log, "REFUSED by the budget"), 0u);
}
