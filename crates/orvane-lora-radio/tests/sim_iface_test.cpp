// Interfaces against the simulated chip: packets between two interfaces on
// one medium, listen-before-talk against frames made by hand, collisions,
// and the channel census and survey.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_lora_toa/toa.hpp"
#include "orvane_node/radio_phy.hpp"
#include "sim_bench.hpp"

using namespace bench;
using orvane_node::CadPair;
using orvane_node::FrameKind;
using orvane_node::ParamId;
using orvane_node::RadioError;
using orvane_node::RadioParam;
using orvane_node::SweepPoint;
using orvane_node::SweepSpec;

namespace {

// A node packet: flags, hops, [transport id,] destination, context, payload.
Bytes packet(std::uint8_t flags, std::uint8_t context, std::size_t len) {
  Bytes p = pattern(len, flags);
  if (len >= 2) {
    p[0] = flags;
    p[1] = 0;
  }
  const std::size_t ctx_at = (flags & 0x40) ? 34 : 18;
  if (len > ctx_at) p[ctx_at] = context;
  return p;
}

Bytes frame_of(std::uint8_t header, const Bytes& part) {
  Bytes f(part.size() + 1);
  f[0] = header;
  std::copy(part.begin(), part.end(), f.begin() + 1);
  return f;
}

struct Received {
  Bytes bytes;
  orvane_node::RxInfo info;
};

std::vector<Received> drain_queue(LoRaIface& iface) {
  std::vector<Received> out;
  for (;;) {
    std::array<std::uint8_t, 512> buf{};
    const auto info = iface.poll_recv(buf);
    if (info.kind == orvane_node::kNoFrame) return out;
    out.push_back({Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(info.len)), info});
  }
}

std::vector<TxEvent> sent_by(const Medium& m, std::int32_t id) {
  auto all = transmissions(m.ether);
  std::erase_if(all, [&](const TxEvent& e) { return e.sender != id; });
  return all;
}

template <class Status>
std::optional<RadioError> failure(const Status& s) {
  if (s.ok()) return std::nullopt;
  return s.error();
}

std::uint32_t ceil_ms(std::int64_t us) { return static_cast<std::uint32_t>((us + 999) / 1000); }

void set_sf(LoRaIface& iface, std::uint8_t sf) {
  ASSERT_TRUE(iface.set_param(RadioParam::u8(ParamId::LoraSpreadingFactor, sf)));
}

std::array<std::uint32_t, 5> radio_params(LoRaIface& iface) {
  std::array<std::uint32_t, 5> v{};
  for (std::uint8_t id = 4; id <= 8; ++id) {
    const RadioParam p = iface.get_param(id);
    EXPECT_EQ(p.id, id);
    v[id - 4] = p.raw;
  }
  return v;
}

class TwoIfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = &m_.add_iface(1, 0x1234);
    b_ = &m_.add_iface(2, 0x9876);
    ASSERT_TRUE(a_->iface && b_->iface);
    a_->iface->rx_window(500);
    b_->iface->rx_window(500);
  }
  void TearDown() override {
    EXPECT_EQ(a_->chip->view().command_errors, 0u);
    EXPECT_EQ(b_->chip->view().command_errors, 0u);
  }

  LoRaIface& a() { return *a_->iface; }
  LoRaIface& b() { return *b_->iface; }

  Medium m_;
  Station* a_ = nullptr;
  Station* b_ = nullptr;
};

}  // namespace

TEST_F(TwoIfaces, PacketArrivesClassifiedAndTapped) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint8_t context;
    std::size_t len;
    FrameKind want;
  };
  const Case cases[] = {
      {"announce", 0x01, 0x00, 120, FrameKind::Beacon},
      {"announce, two addresses", 0x41, 0x00, 160, FrameKind::Beacon},
      {"link request", 0x02, 0x00, 83, FrameKind::LinkRequest},
      {"link proof", 0x0F, 255, 115, FrameKind::LinkProof},
      {"proof of something else", 0x03, 0x00, 60, FrameKind::LinkData},
      {"link rtt", 0x0C, 254, 40, FrameKind::LinkRtt},
      {"link close", 0x0C, 252, 40, FrameKind::LinkClose},
      {"link data", 0x0C, 0x05, 200, FrameKind::LinkData},
      {"data to a destination", 0x00, 0x00, 64, FrameKind::Data},
      {"shorter than a header", 0x01, 0x00, 12, FrameKind::Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    b_->tapped.clear();
    const Bytes p = packet(c.flags, c.context, c.len);
    ASSERT_TRUE(a().transmit(c.want, p));
    const auto got = drain_queue(b());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, p);
    EXPECT_EQ(got[0].info.kind, static_cast<std::uint8_t>(c.want));
    ASSERT_EQ(b_->tapped.size(), 1u);
    EXPECT_EQ(b_->tapped[0].packet, p);
    // 14 dBm over the default 120 dB, with the noise floor under it, in half-dB steps.
    EXPECT_EQ(b_->tapped[0].rssi, -211);
    EXPECT_EQ(got[0].info.rssi, b_->tapped[0].rssi);
    EXPECT_EQ(got[0].info.snr, b_->tapped[0].snr);
  }
  const auto stats = b().radio_stats();
  EXPECT_EQ(stats.rx_frames, std::size(cases));
  EXPECT_EQ(stats.last_rssi, std::optional<std::int16_t>(-211));
  EXPECT_TRUE(stats.keeps_counters);
}

TEST_F(TwoIfaces, LongPacketsGoAsTwoFramesAndArriveWhole) {
  struct Case {
    std::size_t len;
    std::vector<std::uint32_t> frames;
  };
  const Case cases[] = {{254, {255}}, {255, {255, 2}}, {300, {255, 47}}, {500, {255, 247}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    m_.ether.clear_trace();
    const Bytes p = pattern(c.len, static_cast<std::uint8_t>(c.len));
    ASSERT_TRUE(a().transmit(FrameKind::Data, p));
    std::vector<std::uint32_t> lens;
    for (const auto& e : sent_by(m_, 1)) lens.push_back(e.len);
    EXPECT_EQ(lens, c.frames);
    const auto got = drain_queue(b());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, p);
    ASSERT_EQ(b_->tapped.size(), 1u);
    b_->tapped.clear();
  }
}

TEST_F(TwoIfaces, TwentySplitPacketsInARowArriveIntact) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const Bytes p = pattern(300, static_cast<std::uint8_t>(i * 13));
    ASSERT_TRUE(a().transmit(FrameKind::Data, p));
    const auto got = drain_queue(b());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, p);
  }
  EXPECT_EQ(a().counters().tx_frames, 40u);
  EXPECT_EQ(b().counters().rx_frames, 40u);
  EXPECT_EQ(b().counters().rx_foreign, 0u);
  EXPECT_EQ(b().radio().rx_errors(), 0u);
  EXPECT_EQ(b_->tapped.size(), 20u);
}

TEST_F(TwoIfaces, EmptyAndOversizedPacketsAreRefusedButCounted) {
  EXPECT_EQ(failure(a().transmit(FrameKind::Data, pattern(501))), RadioError::payload_too_large());
  EXPECT_EQ(failure(a().transmit(FrameKind::Data, {})), RadioError::payload_too_large());
  EXPECT_EQ(a().counters().tx_calls, 2u);
  EXPECT_TRUE(sent_by(m_, 1).empty());
  EXPECT_EQ(a().max_payload(), 500u);
}

TEST_F(TwoIfaces, AirtimeEstimateIsWhatTheFramesTakeOnAir) {
  struct Setting {
    std::uint8_t sf;
    std::uint32_t bw;
  };
  const Setting settings_list[] = {{7, 125'000}, {9, 125'000}, {12, 125'000}, {5, 500'000}, {8, 250'000}};
  const std::size_t lens[] = {1, 10, 253, 254, 255, 300, 500};
  for (const auto& s : settings_list) {
    for (auto* st : {a_, b_}) {
      ASSERT_TRUE(st->iface->set_param(RadioParam::u32(ParamId::LoraBandwidth, s.bw)));
      set_sf(*st->iface, s.sf);
    }
    for (std::size_t len : lens) {
      SCOPED_TRACE(testing::Message() << "SF" << int(s.sf) << " " << s.bw << " Hz, " << len << " bytes");
      m_.ether.clear_trace();
      ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(len)));
      std::uint32_t on_air = 0;
      for (const auto& e : sent_by(m_, 1)) on_air += ceil_ms(e.airtime_us);
      EXPECT_EQ(a().airtime_estimate_ms(len), on_air);
      drain_queue(b());
    }
  }
  // The figures of the driver's table.
  set_sf(a(), 7);
  ASSERT_TRUE(a().set_param(RadioParam::u32(ParamId::LoraBandwidth, 125'000)));
  EXPECT_EQ(a().airtime_estimate_ms(10), 58u);    // 11 bytes
  EXPECT_EQ(a().airtime_estimate_ms(254), 416u);  // 255 bytes
  EXPECT_EQ(a().airtime_estimate_ms(255), 416u + orvane_lora_toa::tarvik_frame_ms(2, 7, 125'000, 5));
  set_sf(a(), 12);
  EXPECT_EQ(a().airtime_estimate_ms(9), 1'319u);  // 10 bytes
  // Without the rendezvous state no airtime is spent on the interface's own.
  EXPECT_FALSE(a().take_own_airtime().has_value());
}

TEST_F(TwoIfaces, QueueKeepsEightUnreadPacketsAndDropsTheNinth) {
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(40, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(b().counters().rx_dropped_full, 1u);
  EXPECT_EQ(b().radio_stats().rx_drops, 1u);
  std::array<std::uint8_t, 512> buf{};
  const auto first = b().poll_recv(buf);
  EXPECT_EQ(first.len, 40u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), pattern(40, 0));
  EXPECT_EQ(drain_queue(b()).size(), 7u);

  // A buffer shorter than the packet takes what fits.
  ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(300)));
  std::array<std::uint8_t, 100> small{};
  const auto cut = b().poll_recv(small);
  EXPECT_EQ(cut.len, 100u);
  const Bytes whole = pattern(300);
  EXPECT_EQ(Bytes(small.begin(), small.end()), Bytes(whole.begin(), whole.begin() + 100));
}

TEST_F(TwoIfaces, FrameGapHoldsTheNextPacketWhenOn) {
  const std::uint32_t gap = (20'000 * 11 + 120'000) / 57'600 + 100;  // after an 11-byte frame
  for (std::uint8_t on : {0, 1}) {
    SCOPED_TRACE(int(on));
    ASSERT_TRUE(a().set_param(RadioParam::u8(ParamId::LoraFrameGap, on)));
    EXPECT_EQ(a().get_param(10).as_u8(), on);
    // With the driver tick running the gap is recorded and transmit returns.
    a().set_tick_now(m_.now_ms());
    m_.ether.clear_trace();
    ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(10)));
    ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(10)));
    const auto tx = sent_by(m_, 1);
    ASSERT_EQ(tx.size(), 2u);
    const std::int64_t pause_us = tx[1].time_us - (tx[0].time_us + tx[0].airtime_us);
    if (on) {
      EXPECT_GE(pause_us, std::int64_t{gap} * 1000);
    } else {
      EXPECT_LT(pause_us, 20'000);
    }
    // Without a tick the gap is waited out inside transmit, after the frame.
    a().set_tick_now(std::nullopt);
    const std::int64_t before = m_.ether.now_us();
    m_.ether.clear_trace();
    ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(10)));
    const auto one = sent_by(m_, 1);
    ASSERT_EQ(one.size(), 1u);
    const std::int64_t after_end = m_.ether.now_us() - (one[0].time_us + one[0].airtime_us);
    if (on) {
      EXPECT_GE(after_end, std::int64_t{gap} * 1000);
    } else {
      EXPECT_LT(after_end, 20'000);
    }
    EXPECT_GT(m_.ether.now_us(), before);
    drain_queue(b());
  }
}

TEST_F(TwoIfaces, AGapTheTickSawRunsFromThatTick) {
  const std::uint32_t gap = (20'000 * 11 + 120'000) / 57'600 + 100;  // after an 11-byte frame
  ASSERT_TRUE(a().set_param(RadioParam::u8(ParamId::LoraFrameGap, 1)));
  a().set_tick_now(m_.now_ms());
  m_.ether.clear_trace();
  ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(10)));
  const std::uint32_t seen = m_.now_ms();
  a().anchor_tx_gap(seen);
  // Anchored once: a later tick leaves it where it is.
  a().anchor_tx_gap(seen + 50);
  m_.ether.advance_us(60'000);
  a().set_tick_now(m_.now_ms());
  ASSERT_TRUE(a().transmit(FrameKind::Data, pattern(10)));
  const auto tx = sent_by(m_, 1);
  ASSERT_EQ(tx.size(), 2u);
  // Only what is left of the gap is waited, and listening takes a few ms.
  EXPECT_GE(tx[1].time_us, std::int64_t{seen + gap} * 1000);
  EXPECT_LT(tx[1].time_us, std::int64_t{seen + gap + 40} * 1000);
  drain_queue(b());
}

// ---- Split frames made by hand ----

namespace {

struct Step {
  std::uint8_t header;
  std::size_t part_len;
  std::uint32_t wait_before_ms = 0;
  // Whether the receiver looks at its chip at the end of that wait, as a
  // node's pass does, or is held off until the frame has ended.
  bool looked = true;
};

Bytes part_of(std::size_t i, std::size_t len) { return pattern(len, static_cast<std::uint8_t>(17 * i + 3)); }

}  // namespace

TEST(SplitFrames, HalvesJoinOnlyInOrderAndInTime) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::vector<std::size_t>> delivered;  // steps whose parts make each packet
    std::uint32_t foreign;
  };
  // A waiting half goes stale after one full frame's time on air plus 100 ms.
  const std::uint32_t stale = orvane_lora_toa::tarvik_frame_ms(255, 7, 125'000, 5) + 100;
  const Case cases[] = {
      {"two halves", {{0x51, 254}, {0x51, 200}}, {{0, 1}}, 0},
      {"the longest packet", {{0x31, 254}, {0x31, 246}}, {{0, 1}}, 0},
      {"another nibble", {{0x51, 254}, {0x61, 200}}, {}, 1},
      {"another nibble, then the right one", {{0x51, 254}, {0x61, 200}, {0x51, 90}}, {{0, 2}}, 1},
      {"a whole frame ends the wait", {{0x51, 254}, {0x50, 30}, {0x51, 100}}, {{1}}, 1},
      {"a new first half replaces the old", {{0x51, 254}, {0x51, 254}, {0x51, 100}}, {{1, 2}}, 0},
      {"too long for a second half", {{0x51, 254}, {0x51, 247}}, {}, 1},
      {"a second half alone", {{0x71, 120}}, {}, 1},
      {"a stale half", {{0x51, 254}, {0x51, 100, stale + 5}}, {}, 1},
      {"a half just in time", {{0x51, 254}, {0x51, 100, stale - 450}}, {{0, 1}}, 0},
      // The receiver cannot tell when a frame it did not look for ended:
      // read late, the half is judged by the last time it saw none.
      {"a half read late", {{0x51, 254}, {0x51, 100, stale + 5, false}}, {{0, 1}}, 0},
      {"header bytes alone", {{0x51, 0}, {0x50, 0}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Medium m;
    Station& tx = m.add_raw(1);
    Station& rx = m.add_iface(2);
    ASSERT_TRUE(tx.raw && rx.iface);
    rx.iface->rx_window(500);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i].wait_before_ms > 0) {
        m.ether.advance_us(std::int64_t{c.steps[i].wait_before_ms} * 1000);
        if (c.steps[i].looked) rx.iface->drain_radio();
      }
      send_frame(*tx.raw, frame_of(c.steps[i].header, part_of(i, c.steps[i].part_len)));
    }
    std::vector<Bytes> want;
    for (const auto& parts : c.delivered) {
      Bytes p;
      for (std::size_t i : parts) {
        const Bytes b = part_of(i, c.steps[i].part_len);
        p.insert(p.end(), b.begin(), b.end());
      }
      want.push_back(p);
    }
    std::vector<Bytes> got;
    for (const auto& r : drain_queue(*rx.iface)) got.push_back(r.bytes);
    EXPECT_EQ(got, want);
    EXPECT_EQ(rx.tapped.size(), want.size());
    EXPECT_EQ(rx.iface->counters().rx_foreign, c.foreign);
    EXPECT_EQ(rx.iface->counters().rx_frames, c.steps.size());
  }
}

TEST(SplitFrames, ReadingAFrameDoesNotRestartAReceiverAlreadyHearingTheNext) {
  Medium m;
  m.pump_enabled = false;
  Station& tx = m.add_raw(1);
  Station& rx = m.add_iface(2);
  ASSERT_TRUE(tx.raw && rx.iface);
  rx.iface->rx_window(500);

  // The two halves back to back, as transmit sends them; the receiver reads
  // the first only when the second is past its header.
  const Bytes first = part_of(0, 254);
  const Bytes second = part_of(1, 150);
  start_frame(*tx.raw, frame_of(0x91, first));
  const auto one = transmissions(m.ether).back();
  m.ether.advance_to(one.time_us + one.airtime_us);
  start_frame(*tx.raw, frame_of(0x91, second));
  m.ether.advance_us(60'000);
  rx.iface->drain_radio();
  EXPECT_TRUE(drain_queue(*rx.iface).empty());
  const auto two = transmissions(m.ether).back();
  m.ether.advance_to(two.time_us + two.airtime_us + 1'000);

  const auto got = drain_queue(*rx.iface);
  ASSERT_EQ(got.size(), 1u);
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(got[0].bytes, whole);
  EXPECT_EQ(outcomes_at(m.ether, 2), (std::vector<std::string>{"decoded", "decoded"}));
}

TEST(SplitFrames, AtFastSettingsTheRestOfAPacketIsExpectedSoon) {
  // The chip holds one frame; where the second half can end within a few
  // milliseconds of the first, the interface says so from the first half's
  // header until the packet is whole, and the engine drains it closely.
  struct Case {
    std::uint8_t sf;
    std::uint32_t bw;
    bool soon;
  };
  for (const Case c : {Case{5, 500'000, true}, Case{5, 250'000, true}, Case{7, 125'000, false}}) {
    SCOPED_TRACE(testing::Message() << "SF" << int{c.sf} << " " << c.bw << " Hz");
    Medium m;
    m.pump_enabled = false;
    Station& tx = m.add_raw(1);
    Station& rx = m.add_iface(2);
    ASSERT_TRUE(tx.raw && rx.iface);
    ASSERT_TRUE(tx.raw->configure(settings(c.sf, 866'500'000, c.bw)));
    ASSERT_TRUE(rx.iface->set_param(RadioParam::u32(ParamId::LoraFrequency, 866'500'000)));
    ASSERT_TRUE(rx.iface->set_param(RadioParam::u32(ParamId::LoraBandwidth, c.bw)));
    set_sf(*rx.iface, c.sf);
    rx.iface->rx_window(500);
    EXPECT_FALSE(rx.iface->expects_frame_soon()) << "nothing on the air";

    const Bytes first = part_of(0, 254);
    const Bytes second = part_of(1, 6);
    start_frame(*tx.raw, frame_of(0x91, first));
    const auto one = transmissions(m.ether).back();
    m.ether.advance_to(one.time_us + one.airtime_us / 2);
    rx.iface->drain_radio();
    EXPECT_EQ(rx.iface->expects_frame_soon(), c.soon) << "a header seen";
    m.ether.advance_to(one.time_us + one.airtime_us + 100);
    rx.iface->drain_radio();
    EXPECT_EQ(rx.iface->expects_frame_soon(), c.soon) << "the first half held";

    start_frame(*tx.raw, frame_of(0x91, second));
    const auto two = transmissions(m.ether).back();
    m.ether.advance_to(two.time_us + two.airtime_us + 100);
    rx.iface->drain_radio();
    EXPECT_FALSE(rx.iface->expects_frame_soon()) << "the packet whole";
    EXPECT_EQ(drain_queue(*rx.iface).size(), 1u);
  }
}

// ---- Listen before talk ----

class Lbt : public ::testing::Test {
 protected:
  void SetUp() override {
    jam_ = &m_.add_raw(1);
    a_ = &m_.add_iface(2, 0x5555);
    ASSERT_TRUE(jam_->raw && a_->iface);
    set_sf(a(), 9);
  }
  LoRaIface& a() { return *a_->iface; }
  Sx1262Radio& jam() { return *jam_->raw; }

  Medium m_;
  Station* jam_ = nullptr;
  Station* a_ = nullptr;
};

TEST_F(Lbt, AFrameAtTheSameSfHoldsTheSenderBack) {
  ASSERT_TRUE(jam().configure(settings(9)));
  a().rx_window(500);
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(5'000);
  EXPECT_EQ(failure(a().transmit(FrameKind::Data, pattern(20))), RadioError::channel_busy());
  EXPECT_EQ(a().counters().tx_backoffs, 6u);
  EXPECT_EQ(a().counters().tx_busy, 1u);
  EXPECT_TRUE(sent_by(m_, 2).empty());
  EXPECT_EQ(a().radio_stats().busy_looks, 6u);

  // Once the frame is over the channel is clear, and the frame was received.
  m_.ether.advance_us(2'000'000);
  EXPECT_TRUE(a().transmit(FrameKind::Data, pattern(20)));
  EXPECT_EQ(a().counters().tx_backoffs, 6u);
  EXPECT_EQ(sent_by(m_, 2).size(), 1u);
  EXPECT_EQ(drain_queue(a()).size(), 1u);
}

TEST_F(Lbt, DetectionsAloneGiveUpAfterFiveBackoffs) {
  // The receiver is off, so only channel-activity detection sees the frame.
  ASSERT_TRUE(jam().configure(settings(9)));
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(100'000);
  const std::int64_t from = m_.ether.now_us();
  EXPECT_EQ(failure(a().transmit(FrameKind::Data, pattern(20))), RadioError::channel_busy());
  EXPECT_EQ(a().counters().tx_backoffs, 6u);
  EXPECT_EQ(a().counters().tx_busy, 1u);
  // Back-offs of 10..49, 40..79, 70..109, 100..139 and 130..169 ms.
  const std::int64_t spent_ms = (m_.ether.now_us() - from) / 1000;
  EXPECT_GE(spent_ms, 350);
  EXPECT_LE(spent_ms, 545 + 100);
  // It goes back to receiving after giving up.
  EXPECT_TRUE(a().radio().receiving());
}

TEST_F(Lbt, AFrameAtAnotherSfDoesNotHoldTheSenderBack) {
  ASSERT_TRUE(jam().configure(settings(11)));
  a().rx_window(500);
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(5'000);
  EXPECT_TRUE(a().transmit(FrameKind::Data, pattern(20)));
  EXPECT_EQ(a().counters().tx_backoffs, 0u);
  const auto jam_tx = sent_by(m_, 1).at(0);
  const auto our_tx = sent_by(m_, 2).at(0);
  EXPECT_LT(our_tx.time_us, jam_tx.time_us + jam_tx.airtime_us);
}

TEST_F(Lbt, APreambleWithoutAHeaderHoldsOnlyUntilTheLimit) {
  // A frame of another network: the receiver sees its preamble and no more.
  ASSERT_TRUE(jam().configure(settings(9)));
  const std::uint8_t other_word[] = {0x34, 0x44};
  ASSERT_TRUE(jam().write_register(orvane_sx1262::reg::kLoRaSyncWord, other_word));
  a().rx_window(500);
  send_frame(jam(), frame_of(0x40, pattern(10)));
  EXPECT_TRUE(drain_queue(a()).empty());

  EXPECT_TRUE(a().transmit(FrameKind::Data, pattern(20)));
  // The limit at SF9, 125 kHz is 151 ms: reached after three or four back-offs.
  EXPECT_GE(a().counters().tx_backoffs, 3u);
  EXPECT_LE(a().counters().tx_backoffs, 4u);
  EXPECT_EQ(sent_by(m_, 2).size(), 1u);
}

TEST_F(Lbt, AHeaderWhoseFrameNeverEndsStopsHoldingTheChannel) {
  ASSERT_TRUE(jam().configure(settings(9)));
  a().rx_window(500);
  // A header seen, then a chip that misses the frame's end: its receiver
  // stops behind the interface's back, so no frame ever completes.
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(200'000);
  a().drain_radio();
  ASSERT_TRUE(a().radio().arriving());
  (void)a_->chip->command({orvane_sx1262::op::kSetStandby, orvane_sx1262::kStdbyRc});
  EXPECT_EQ(failure(a().transmit(FrameKind::Data, pattern(20))), RadioError::channel_busy());
  EXPECT_EQ(a().counters().tx_backoffs, 6u);
  // A 255-byte frame at SF9 takes 1.29 s; after that and 100 ms the latch is
  // stale.
  m_.ether.advance_us(1'500'000);
  EXPECT_TRUE(a().transmit(FrameKind::Data, pattern(20)));
  EXPECT_EQ(sent_by(m_, 2).size(), 1u);
}

TEST(LbtRace, AFrameEndingWhileTheSenderListensIsStillReceived) {
  // Commands take time here, so a frame can complete between any two of
  // them; whichever it falls between, it must not be lost to the detection.
  for (std::int64_t before_end_us = 0; before_end_us <= 1'500; before_end_us += 20) {
    SCOPED_TRACE(before_end_us);
    Medium m;
    m.spi_us = 30;
    Station& jam = m.add_raw(1);
    Station& a = m.add_iface(2);
    ASSERT_TRUE(jam.raw && a.iface);
    a.iface->rx_window(500);
    const Bytes p = pattern(20);
    start_frame(*jam.raw, frame_of(0x20, p));
    const auto tx = transmissions(m.ether).back();
    m.ether.advance_to(tx.time_us + tx.airtime_us - before_end_us);
    ASSERT_TRUE(a.iface->transmit(FrameKind::Data, pattern(12)));
    const auto got = drain_queue(*a.iface);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, p);
  }
}

TEST(LbtRace, AFrameWhosePreambleBeganWhenListeningDrainsTheLastOneIsStillReceived) {
  // Frame B follows frame A after a short gap; the receiver, with a packet
  // of its own to send, reads A's end in the drain that starts its listening
  // while B's preamble is on the air, perhaps already detected, up to B's
  // header. The drain must not hide B's preamble, and the detection must
  // not take the chip away from B.
  const std::int64_t header_us = 37'100;  // 24 preamble symbols, sync word and header at SF7
  int runs = 0;
  for (const bool drained_in_a : {false, true}) {
    for (const std::int64_t gap_us : {0, 4'000}) {
      for (std::int64_t into_b_us = 0; into_b_us < header_us; into_b_us += header_us / 25 + 1) {
        SCOPED_TRACE(testing::Message() << "A drained at its header: " << drained_in_a << ", gap " << gap_us
                                        << " us, " << into_b_us << " us into B");
        ++runs;
        Medium m;
        m.spi_us = 30;
        m.pump_enabled = false;
        Station& tx = m.add_raw(1);
        Station& rx = m.add_iface(2);
        ASSERT_TRUE(tx.raw && rx.iface);
        rx.iface->rx_window(500);
        const Bytes a = pattern(49, 1);
        const Bytes b = pattern(49, 2);
        start_frame(*tx.raw, frame_of(0x20, a));
        const auto one = transmissions(m.ether).back();
        if (drained_in_a) {
          m.ether.advance_to(one.time_us + header_us + 500);
          rx.iface->drain_radio();
        }
        m.ether.advance_to(one.time_us + one.airtime_us + gap_us);
        start_frame(*tx.raw, frame_of(0x30, b));
        const auto two = transmissions(m.ether).back();
        m.ether.advance_to(two.time_us + into_b_us);

        ASSERT_TRUE(rx.iface->transmit(FrameKind::Data, pattern(12)));
        const auto ours = sent_by(m, 2);
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_GE(ours[0].time_us, two.time_us + two.airtime_us);
        std::vector<Bytes> got;
        for (const auto& r : drain_queue(*rx.iface)) got.push_back(r.bytes);
        EXPECT_EQ(got, (std::vector<Bytes>{a, b}));
        EXPECT_EQ(outcomes_at(m.ether, 2), (std::vector<std::string>{"decoded", "decoded"}));
      }
    }
  }
  EXPECT_EQ(runs, 100);
}

TEST(LbtRace, AStreamOfFramesHoldsTheSenderWithoutLosingOne) {
  // Frames follow each other closely while the receiver wants to send: each
  // preamble is another frame's, and none may be given up to a detection.
  for (std::int64_t offset_us = 0; offset_us < 110'000; offset_us += 5'500) {
    SCOPED_TRACE(offset_us);
    Medium m;
    m.spi_us = 30;
    m.pump_enabled = false;
    Station& tx = m.add_raw(1);
    Station& rx = m.add_iface(2);
    ASSERT_TRUE(tx.raw && rx.iface);
    rx.iface->rx_window(500);
    constexpr int kStream = 8;
    int started = 0;
    std::int64_t free_at = 0;
    const auto next = [&] {
      if (started == kStream || m.ether.now_us() < free_at) return;
      start_frame(*tx.raw, frame_of(0x20, pattern(49, static_cast<std::uint8_t>(started))));
      const auto t = transmissions(m.ether).back();
      free_at = t.time_us + t.airtime_us;
      ++started;
    };
    m.after_delay = next;
    next();
    m.ether.advance_us(offset_us);

    const auto first = rx.iface->transmit(FrameKind::Data, pattern(12));
    if (!first.ok()) {
      EXPECT_EQ(first.error(), RadioError::channel_busy());
    }
    while (started < kStream || m.ether.now_us() < free_at) {
      m.ether.advance_us(1'000);
      next();
      rx.iface->drain_radio();
    }
    m.after_delay = nullptr;
    EXPECT_TRUE(rx.iface->transmit(FrameKind::Data, pattern(12)));
    EXPECT_EQ(drain_queue(*rx.iface).size(), static_cast<std::size_t>(kStream));
    EXPECT_EQ(outcomes_at(m.ether, 2), std::vector<std::string>(kStream, "decoded"));
  }
}

TEST(LbtRace, APreambleNotedWithAFramesEndDoesNotUseUpTheNextFramesWait) {
  // A's end is read together with its own preamble flag, which is noted as
  // perhaps the next frame's; B begins while the receiver still backs off
  // on that note. B's preamble gets its own wait before any detection.
  for (std::int64_t b_after_us = 0; b_after_us < 80'000; b_after_us += 2'500) {
    SCOPED_TRACE(b_after_us);
    Medium m;
    m.spi_us = 30;
    m.pump_enabled = false;
    Station& tx = m.add_raw(1);
    Station& rx = m.add_iface(2);
    ASSERT_TRUE(tx.raw && rx.iface);
    rx.iface->rx_window(500);
    start_frame(*tx.raw, frame_of(0x20, pattern(49, 1)));
    const auto a = transmissions(m.ether).back();
    const std::int64_t b_at = a.time_us + a.airtime_us + b_after_us;
    bool b_started = false;
    m.after_delay = [&] {
      if (b_started || m.ether.now_us() < b_at) return;
      b_started = true;
      start_frame(*tx.raw, frame_of(0x30, pattern(49, 2)));
    };
    m.ether.advance_to(a.time_us + a.airtime_us + 500);

    ASSERT_TRUE(rx.iface->transmit(FrameKind::Data, pattern(12)));
    m.after_delay = nullptr;
    m.ether.advance_us(200'000);
    rx.iface->drain_radio();
    const auto heard = outcomes_at(m.ether, 2);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "not_listening"), 0);
    EXPECT_EQ(drain_queue(*rx.iface).size(), static_cast<std::size_t>(b_started ? 2 : 1));
  }
}

TEST(Collisions, OverlappingFramesCountAsReceiveErrors) {
  Medium m;
  Station& j1 = m.add_raw(1);
  Station& j2 = m.add_raw(2);
  Station& rx = m.add_iface(3);
  ASSERT_TRUE(j1.raw && j2.raw && rx.iface);
  rx.iface->rx_window(500);
  start_frame(*j1.raw, frame_of(0x40, pattern(100)));
  m.ether.advance_us(60'000);  // past the first frame's header
  start_frame(*j2.raw, frame_of(0x40, pattern(100, 9)));
  m.ether.advance_us(400'000);
  rx.iface->service();

  const auto stats = rx.iface->radio_stats();
  EXPECT_EQ(stats.rx_frames, 0u);
  EXPECT_EQ(stats.rx_headers, 1u);  // frames plus receive errors
  EXPECT_EQ(rx.iface->radio().rx_errors(), 1u);
  EXPECT_TRUE(rx.tapped.empty());
  EXPECT_TRUE(drain_queue(*rx.iface).empty());
}

// ---- Census and survey ----

class Sensing : public ::testing::Test {
 protected:
  void SetUp() override {
    jam_ = &m_.add_raw(1);
    a_ = &m_.add_iface(2);
    ASSERT_TRUE(jam_->raw && a_->iface);
    a().rx_window(500);
  }
  void TearDown() override { EXPECT_EQ(a_->chip->view().command_errors, 0u); }
  LoRaIface& a() { return *a_->iface; }
  Sx1262Radio& jam() { return *jam_->raw; }

  Medium m_;
  Station* jam_ = nullptr;
  Station* a_ = nullptr;
};

TEST_F(Sensing, CensusCountsTheSfOfANeighboursFrame) {
  ASSERT_TRUE(jam().configure(settings(9)));
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(20'000);
  const auto before = radio_params(a());

  std::array<CadPair, 6> pairs{};
  const auto n = a().cad_census(3, pairs);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6);
  const std::array<std::pair<int, int>, 6> want = {{{7, 0}, {8, 0}, {9, 3}, {10, 0}, {11, 0}, {12, 0}}};
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(pairs[k].sf, want[k].first);
    EXPECT_EQ(pairs[k].detections, want[k].second) << "SF" << want[k].first;
  }
  EXPECT_EQ(radio_params(a()), before);
  EXPECT_EQ(a_->chip->view().sf, 7);
  EXPECT_EQ(a_->chip->view().mode, calvor::Mode::Rx);
  EXPECT_TRUE(a().radio().receiving());
}

TEST_F(Sensing, CensusMeasuresOnlyWhatItHasRoomFor) {
  std::array<CadPair, 3> three{};
  auto n = a().census(2, three);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(three[2].sf, 9);
  std::array<CadPair, 10> ten{};
  n = a().census(2, ten);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6);
  EXPECT_EQ(ten[5].sf, 12);
  EXPECT_EQ(ten[6].sf, 0);
  n = a().census(0, ten);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(Sensing, SurveyReadsTheNoiseFloorAndACarrier) {
  ASSERT_TRUE(jam().configure(settings(7, 869'525'000)));
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(5'000);
  const auto before = radio_params(a());
  const std::uint32_t chip_freq = a_->chip->view().freq_hz;

  std::array<SweepPoint, 64> points{};
  const SweepSpec request{869'300'000, 225'000, 4, 4};
  const auto n = a().survey(request, points);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4);
  for (std::size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    // The floor of a 125 kHz channel, -117 dBm, in deci-dBm.
    EXPECT_NEAR(points[i].mean, -1170, 10);
    EXPECT_EQ(points[i].samples, 4);
    EXPECT_LE(points[i].min, points[i].mean);
    EXPECT_GE(points[i].max, points[i].mean);
  }
  // 14 dBm over the default 120 dB.
  EXPECT_NEAR(points[1].mean, -1055, 10);
  EXPECT_EQ(points[1].samples, 4);

  EXPECT_EQ(radio_params(a()), before);
  EXPECT_EQ(a_->chip->view().freq_hz, chip_freq);
  EXPECT_EQ(a_->chip->view().mode, calvor::Mode::Rx);

  // No samples asked: the point is all zero and still counts.
  const auto z = a().survey(SweepSpec{869'300'000, 0, 2, 0}, points);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, 2);
  EXPECT_EQ(points[0].mean, 0);
  EXPECT_EQ(points[0].min, 0);
  EXPECT_EQ(points[0].samples, 0);
  EXPECT_EQ(*a().survey(SweepSpec{869'300'000, 0, 0, 4}, points), 0);
}

TEST_F(Sensing, APacketArrivingForTwoSecondsMakesBothRefuse) {
  ASSERT_TRUE(jam().configure(settings(12)));
  set_sf(a(), 12);
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(1'000'000);  // past its header
  const auto before = radio_params(a());
  std::array<CadPair, 6> pairs{};
  const auto c = a().cad_census(2, pairs);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, 1);
  std::array<SweepPoint, 64> points{};
  const auto s = a().survey(SweepSpec{869'300'000, 100'000, 3, 2}, points);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 1);
  EXPECT_EQ(radio_params(a()), before);
}

TEST_F(Sensing, NoiseFloorAndOccupancyFromTheUpkeep) {
  // The first sample only seeds the floor.
  for (int i = 0; i < 4; ++i) a().service();
  const auto stats = a().radio_stats();
  ASSERT_TRUE(stats.noise_floor.has_value());
  EXPECT_NEAR(*stats.noise_floor, -234, 2);  // half-dB steps
  EXPECT_FALSE(a().occupancy_permille().has_value());
  for (int i = 0; i < 4 * 59; ++i) a().service();
  EXPECT_FALSE(a().occupancy_permille().has_value());
  for (int i = 0; i < 4; ++i) a().service();
  EXPECT_EQ(a().occupancy_permille(), std::optional<std::uint16_t>(0));

  // A carrier on the channel: busy while the floor stays below it.
  ASSERT_TRUE(jam().configure(settings(7)));
  start_frame(jam(), frame_of(0x40, pattern(254)));
  m_.ether.advance_us(2'000);
  for (int i = 0; i < 4 * 20; ++i) a().service();
  EXPECT_EQ(a().occupancy_permille(), std::optional<std::uint16_t>(20 * 1000 / 80));
  // Quiet again; the 600th sample closes the window.
  m_.ether.advance_us(1'000'000);
  for (int i = 0; i < 4 * 519; ++i) a().service();
  EXPECT_EQ(a().occupancy_permille(), std::optional<std::uint16_t>(20 * 1000 / 599));
  for (int i = 0; i < 4; ++i) a().service();
  EXPECT_EQ(a().occupancy_permille(), std::optional<std::uint16_t>(20 * 1000 / 600));
  // A new bandwidth forgets the noise samples but not the occupancy.
  ASSERT_TRUE(a().set_param(RadioParam::u32(ParamId::LoraBandwidth, 250'000)));
  EXPECT_FALSE(a().radio_stats().noise_floor.has_value());
  EXPECT_EQ(a().occupancy_permille(), std::optional<std::uint16_t>(20 * 1000 / 600));
}
