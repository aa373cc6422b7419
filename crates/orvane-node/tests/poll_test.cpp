#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "node_harness.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_node/duty.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// The longest announce interval the host can set: never due in these tests.
constexpr std::uint32_t kNeverMs = std::numeric_limits<std::uint32_t>::max();

// The stored settings: defaults but for that interval, and flags as given.
Bytes node_config(std::uint64_t epoch, std::uint8_t flags = 0) {
  Bytes b(16, 0);
  b[0] = 1;
  orvane_core::store_be64(b.data() + 1, epoch);
  orvane_core::store_be32(b.data() + 11, kNeverMs);
  b[15] = flags;
  return b;
}

class Poll : public ::testing::Test {
 protected:
  void boot(std::uint64_t now = 0) {
    ASSERT_TRUE(h.boot(now));
    // The announce schedule stays out of these tests: its interval is never
    // due. A stored record may hold it already.
    if (h.node->settings().announce_interval_ms != kNeverMs) {
      ASSERT_TRUE(h.node->set_announce_interval_ms(kNeverMs));
    }
    ASSERT_NE(h.node->announces().schedule().tick_counter(), 0u);
    h.logs.clear();
    h.trace.events.clear();
    h.platform->host_frames.clear();
  }

  // A frame the gate parks: the channel is busy when it is tried. Answers
  // the deadline the gate gave it.
  std::uint64_t park(FrameKind kind, const Bytes& bytes) {
    if (!h.node->deferral()) h.node->attach_deferral();
    h.radio.tx_script.push_back(RadioError::channel_busy());
    EXPECT_TRUE(h.node->tx_gated_from(h.radios(), 0, kind, bytes, false));
    for (const DeferredTx& s : h.node->deferral()->slots()) {
      if (!s.is_free() && Bytes(s.bytes().begin(), s.bytes().end()) == bytes) return s.deadline;
    }
    ADD_FAILURE() << "the frame was not parked";
    return 0;
  }

  // A data frame of len bytes sent on interface 0, watched with the repeats
  // the policy gives it; answers its hash as the relay logs show it.
  std::string watch(std::uint8_t repeats, std::size_t len = 40) {
    change_policy(*h.node, [&](RelayPolicy& p) { p.hop_repeat = repeats; });
    Bytes frame(len, 0);
    frame[0] = 0x08;
    h.node->hop_watch_add(h.radios(), 0, FrameKind::Data, frame);
    const auto hash = orvane_link::qvs_packet_hash(frame);
    EXPECT_TRUE(hash.ok());
    return hash.ok() ? orvane_core::hex_prefix(hash.value()) : std::string();
  }
  const HopWatchSlot& watched(std::size_t i) const { return h.node->transport().hop_watch().slots()[i]; }

  const duty::DutyCycle& own() const { return h.node->ifaces().first().duty().own_ledger(); }
  // Airtime the radio spent on its own on the own channel, taken by the next pass.
  void radio_spent(std::uint32_t ms) { h.radio.own_airtime.push_back({869'475'000, ms}); }

  NodeHarness h;
};

TEST_F(Poll, SectionsRunInTheirOrder) {
  boot();
  // A frame parked and another watched a moment before the pass at 600 s:
  // the parked one is kept 1,800 ms (twice the airtime of the largest
  // frame), the watched one is due after 1,060 ms (thrice its own).
  h.radio.airtime_fn = [](std::size_t len) { return len == 255 ? 400u : 20u; };
  h.platform->now = 598'500;
  EXPECT_EQ(park(FrameKind::Data, Bytes(20, 0x11)), 600'300u);
  const std::string watched_hash = watch(1);
  ASSERT_EQ(h.node->transport().hop_watch().slots()[0].first_due, 599'560u);
  h.logs.clear();
  h.trace.events.clear();
  h.platform->host_frames.clear();
  h.radio.own_airtime.push_back({869'475'000, 5});
  h.radio.queue_rx(Bytes(30, 0x22));
  const Bytes host{0xC0, 0x07, 0xC0};
  h.poll_at(600'000, host);

  EXPECT_TRUE(h.trace.in_order({
      "radio.set_param",                                                                    // settings push
      "radio.take_own_airtime", "radio.set_airtime_left",                                   // airtime
      "radio.poll_recv",                                                                    // receive
      "radio.transmit", "log [tx] iface0 deferred Data sent",                               // deferred frames
      "radio.transmit", "log [relay] " + watched_hash + " not heard passed on — repeated",  // hop watch
      "kv_save 4",                                                                          // persistence
      "log host KISS cmd 0x07 len 0 — ignored",                                             // host bytes
      "radio.rx_window",                                                                    // receive window
  })) << fmt::format("{}", fmt::join(h.trace.events, "\n"));
  // The deferred frame goes out as it is, without a second echo; the hop
  // watch repeat goes through the gate and is echoed.
  EXPECT_EQ(h.platform->host_frames.size(), 3u);
  EXPECT_EQ(h.radio.rx_windows, std::vector<std::uint32_t>{500});
}

TEST_F(Poll, NoInterfacesMeansNoRadioWork) {
  h.board = {};
  boot();
  h.radio.queue_rx(Bytes(30, 1));
  h.poll();
  h.poll_at(10'000);
  EXPECT_TRUE(h.radio.params_set.empty());
  EXPECT_EQ(h.radio.carrier_calls, 0u);
  EXPECT_EQ(h.radio.polite_caps_calls, 0u);
  EXPECT_TRUE(h.radio.airtime_left.empty());
  EXPECT_EQ(h.radio.is_active_calls, 0u);
  EXPECT_EQ(h.radio.poll_recv_calls, 0u);
  EXPECT_TRUE(h.radio.rx_windows.empty());
  EXPECT_TRUE(h.node->first_pass_done());
}

TEST_F(Poll, FirstPassPushesTheStoredLoRaSettingsOnce) {
  Bytes lora(16, 0);
  lora[0] = 1;
  orvane_core::store_be32(lora.data() + 1, 869'525'000);
  orvane_core::store_be32(lora.data() + 5, 250'000);
  lora[9] = 9;
  lora[10] = 6;
  lora[11] = static_cast<std::uint8_t>(-3);
  lora[12] = 0x80;  // flag 7
  lora[15] = static_cast<std::uint8_t>(-15);
  h.store->put(KvKind::LoRaConfig, lora);
  h.store->put(KvKind::NodeConfig, node_config(0, 0x40));  // frame gap on
  boot();
  ASSERT_TRUE(h.node->settings().frame_gap);
  h.poll();
  const std::vector<RadioParam> want = {
      RadioParam::u32(ParamId::LoraFrequency, 869'525'000),
      RadioParam::u32(ParamId::LoraBandwidth, 250'000),
      RadioParam::u8(ParamId::LoraSpreadingFactor, 9),
      RadioParam::u8(ParamId::LoraCodingRate, 6),
      RadioParam::i8(ParamId::LoraTxPower, -3),
      RadioParam::i8(ParamId::LoraAntennaGain, -15),
      RadioParam::u8(ParamId::LoraFrameGap, 1),
      RadioParam::u8(ParamId::LoraMultiSf, 1),
      RadioParam::u8(ParamId::LoraRxBoost, 0),
  };
  EXPECT_EQ(h.radio.params_set, want);
  // A LoRa sub-GHz interface is never asked for a carrier.
  EXPECT_EQ(h.radio.carrier_calls, 0u);
  h.poll_at(1'000);
  EXPECT_EQ(h.radio.params_set.size(), want.size());
}

TEST_F(Poll, AirtimeKeptFromTheLastBootIsHandedToTheRadioOnce) {
  Bytes rec{1, 2};
  for (const auto& [hz, ms] : {std::pair{864'000'000u, 97'150u}, std::pair{869'525'000u, 1'200u}}) {
    std::uint8_t e[9] = {0};
    orvane_core::store_be32(e + 1, hz);
    orvane_core::store_be32(e + 5, ms);
    rec.insert(rec.end(), e, e + 9);
  }
  h.store->put(KvKind::DutyLedger, rec);
  boot(1'000);
  h.poll_at(1'000);
  h.poll_at(2'000);
  ASSERT_EQ(h.radio.airtime_seeds.size(), 1u);
  std::array<std::uint32_t, kPlanSlices> want{};
  want[2] = 97'150;
  want[8] = 1'200;
  EXPECT_EQ(h.radio.airtime_seeds[0], want);
}

TEST_F(Poll, RejectedSettingsAreIgnored) {
  boot();
  h.radio.set_param_result = RadioError::bad_value();
  h.poll();
  EXPECT_EQ(h.radio.params_set.size(), 9u);
  EXPECT_TRUE(h.logs.texts(orvane_log::Level::Warn).empty());
}

TEST_F(Poll, FixedCarrierSetsTheDutyChannel) {
  h.board = {board_iface(static_cast<std::uint8_t>(IfaceKind::Dect))};
  boot();
  h.radio.kind_value = 1;
  h.radio.carrier_value = Carrier{1'880'000'000, 1'728'000, 23};
  h.poll();
  h.poll_at(1'000);
  const auto& d = h.node->ifaces().first().duty();
  EXPECT_EQ(d.channel_hz(), 1'880'000'000u);
  EXPECT_EQ(d.bandwidth_hz(), 1'728'000u);
  EXPECT_TRUE(d.plan_forced());
  EXPECT_EQ(d.power_ddbm(), std::optional<std::int16_t>(230));
  EXPECT_EQ(h.radio.carrier_calls, 1u);
  EXPECT_EQ(h.logs.count("[duty] iface0 carrier 1880000000 Hz, 1728000 Hz wide, 23 dBm: 1000‰/h"), 1u)
      << fmt::format("{}", fmt::join(h.logs.texts(), "\n"));
}

TEST_F(Poll, OwnAirtimeIsChargedWhateverTheBudget) {
  boot(1'000);
  h.set_duty_budget(1);
  h.radio.own_airtime = {{869'475'000, 3'600}, {869'475'000, 30}, {869'475'000, 30}};
  h.poll_at(1'000);
  EXPECT_EQ(own().spent_ms(1'000), 3'660u);
  EXPECT_EQ(own().overrun_ms, 60u);
  ASSERT_EQ(h.radio.airtime_left.size(), 1u);
  EXPECT_EQ(h.radio.airtime_left[0], h.node->ifaces().first().duty().airtime_left(1'000));
  EXPECT_EQ(h.radio.airtime_left[0][8], 0u);
}

TEST_F(Poll, ChangedPoliteCapsAreKept) {
  boot();
  h.radio.caps = PoliteCaps{200, -900, true};
  h.poll();
  ASSERT_TRUE(h.node->ifaces().first().duty().polite_caps().has_value());
  EXPECT_EQ(h.node->ifaces().first().duty().polite_caps()->threshold_ddbm, -900);
  h.radio.caps.reset();
  h.poll_at(10);
  EXPECT_FALSE(h.node->ifaces().first().duty().polite_caps().has_value());
}

TEST_F(Poll, InterfaceEdges) {
  boot();
  h.poll();
  // A burst sent out leaves the rotation at a place of the node's own; the
  // counter runs on from boot's.
  h.node->announce_now();
  std::uint64_t t = 0;
  while (h.node->announces().schedule().burst_left() > 0) h.poll_at(t += 500);
  ASSERT_NE(h.node->announces().schedule().cursor(), 0u);
  ASSERT_NE(h.node->announces().schedule().tick_counter(), 0u);
  const std::size_t recv_calls = h.radio.poll_recv_calls;
  const std::size_t windows = h.radio.rx_windows.size();
  h.radio.active = false;
  h.radio.queue_rx(Bytes(20, 1));
  h.poll_at(t + 1'000);
  EXPECT_TRUE(h.logs.has("[iface0] dormant — closed 0 link(s)"));
  EXPECT_FALSE(h.node->ifaces().first().active());
  EXPECT_EQ(h.radio.poll_recv_calls, recv_calls);  // the active passes only
  EXPECT_EQ(h.radio.rx_windows.size(), windows);
  h.poll_at(t + 2'000);
  EXPECT_EQ(h.logs.count("[iface0] dormant — closed 0 link(s)"), 1u);

  h.radio.active = true;
  h.poll_at(t + 3'000);
  EXPECT_TRUE(h.logs.has("[iface0] active"));
  // Reset to 0, then the schedule counts this pass's two ticks.
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), 2u);
  EXPECT_EQ(h.node->announces().schedule().cursor(), 0u);
  EXPECT_EQ(h.node->ifaces().first().rx_bytes(), 20u);
}

TEST_F(Poll, ReceiveDrainsTheQueueAndCutsLongFrames) {
  boot();
  h.radio.queue_rx(Bytes(10, 1));
  h.radio.queue_rx(Bytes(600, 2));
  h.poll();
  EXPECT_EQ(h.radio.poll_recv_calls, 3u);
  EXPECT_EQ(h.node->ifaces().first().rx_bytes(), 10u + 512u);
}

TEST_F(Poll, DeferredFrames) {
  // The pass tries the parked frame at once, or at the deadline the gate
  // gave it, or just past that.
  enum class When { AtOnce, AtDeadline, PastDeadline };
  struct Case {
    const char* name;
    When when;
    bool active;
    bool budget_short;
    std::optional<RadioStatus> radio;
    bool stays;
    std::vector<std::string> logs;
    std::uint32_t dropped;
    std::uint32_t expired;
  };
  // A frame is parked only for interface 0, the one radio a pass lends: no
  // slot names an interface without a radio.
  const std::vector<Case> cases = {
      {"sent",
       When::AtOnce,
       true,
       false,
       RadioStatus::success(),
       false,
       {"[tx] iface0 deferred LinkData sent"},
       0,
       0},
      {"retry window over",
       When::PastDeadline,
       true,
       false,
       std::nullopt,
       false,
       {"[tx] iface0 deferred LinkData dropped (retry window over)"},
       1,
       1},
      {"deadline reached is not over",
       When::AtDeadline,
       true,
       false,
       RadioStatus::success(),
       false,
       {"[tx] iface0 deferred LinkData sent"},
       0,
       0},
      {"interface gone",
       When::AtOnce,
       false,
       false,
       std::nullopt,
       false,
       {"[tx] iface0 deferred LinkData dropped (interface gone)"},
       1,
       0},
      {"budget short", When::AtOnce, true, true, std::nullopt, true, {}, 0, 0},
      {"still busy", When::AtOnce, true, false, RadioError::channel_busy(), true, {}, 0, 0},
      {"refused",
       When::AtOnce,
       true,
       false,
       RadioError::backend(-2),
       false,
       {"[tx] iface0 deferred LinkData failed: backend error -2"},
       1,
       0},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    ASSERT_TRUE(t.boot(1'000));
    t.poll();  // the first pass and its edges are behind us
    t.node->attach_deferral();
    Bytes frame(30, 0);
    frame[0] = 0x0C;
    t.radio.tx_script.push_back(RadioError::channel_busy());
    ASSERT_TRUE(t.node->tx_gated_from(t.radios(), 0, FrameKind::LinkData, frame, false)) << c.name;
    const DeferredTx& s = (*t.node->deferral())[0];
    ASSERT_FALSE(s.is_free()) << c.name;
    t.logs.clear();
    t.platform->host_frames.clear();
    const std::uint64_t at = c.when == When::AtOnce       ? 1'000
                             : c.when == When::AtDeadline ? s.deadline
                                                          : s.deadline + 1;
    t.platform->now = at;
    t.radio.airtime_ms = 25;
    const duty::DutyCycle& ledger = t.node->ifaces().first().duty().own_ledger();
    // The radio spent all but 10 ms of the budget on its own; the pass
    // takes that before it tries the parked frame.
    const std::uint32_t charged = c.budget_short ? ledger.budget_ms() - 10 : 0;
    if (charged != 0) t.radio.own_airtime.push_back({869'475'000, charged});
    const std::uint32_t spent_before = ledger.spent_ms(at) + charged;
    t.radio.active = c.active;
    if (c.radio) t.radio.tx_script.push_back(*c.radio);
    const std::size_t tx_before = t.radio.transmit_calls;

    t.node->poll(t.radios(), {});

    EXPECT_EQ(!s.is_free(), c.stays) << c.name;
    std::vector<std::string> got;
    for (const auto& l : t.logs.texts()) {
      if (l.rfind("[tx]", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.logs) << c.name;
    EXPECT_EQ(t.node->duty_gate().tx_counters().tx_dropped, c.dropped) << c.name;
    EXPECT_EQ(t.node->duty_gate().tx_counters().tx_deferral_expired, c.expired) << c.name;
    EXPECT_EQ(t.radio.transmit_calls - tx_before, c.radio ? 1u : 0u) << c.name;
    EXPECT_TRUE(t.platform->host_frames.empty()) << c.name;
    const bool sent = c.radio && c.radio->ok();
    EXPECT_EQ(ledger.spent_ms(at), spent_before + (sent ? 25u : 0u)) << c.name;
    EXPECT_EQ(t.node->ifaces().first().tx_bytes(), sent ? 30u : 0u) << c.name;
    if (sent) {
      EXPECT_EQ(s.frame[0], 0) << c.name;
    }
  }
}

TEST_F(Poll, BothSlotsAreRetriedInOrder) {
  boot(1'000);
  park(FrameKind::Data, Bytes(10, 0xA0));
  park(FrameKind::Beacon, Bytes(12, 0xB0));
  h.poll();
  ASSERT_EQ(h.radio.sent.size(), 2u);
  EXPECT_EQ(h.radio.sent[0].bytes, Bytes(10, 0xA0));
  EXPECT_EQ(h.radio.sent[1].kind, FrameKind::Beacon);
}

// A meeting of the radio holds plain sending for ten seconds, far past the
// retry window; a channel kept busy as long is given up on as ever.
TEST_F(Poll, AFrameAMeetingHoldsIsSentWhenTheMeetingIsOver) {
  for (const bool meeting : {true, false}) {
    SCOPED_TRACE(meeting);
    boot(1'000);
    h.radio.sent.clear();
    ASSERT_EQ(park(FrameKind::Data, Bytes(10, 0xA0)), 1'000 + 1'000 + 2 * h.radio.airtime_ms);
    std::uint64_t now = 1'000;
    for (; now < 11'000; now += 500) {
      h.radio.tx_script.push_back(meeting ? RadioError::meeting_holds() : RadioError::channel_busy());
      h.poll_at(now);
    }
    h.poll_at(now);
    EXPECT_EQ(h.radio.sent.size(), meeting ? 1u : 0u);
    EXPECT_EQ(h.node->duty_gate().tx_counters().tx_dropped, meeting ? 0u : 1u);
    EXPECT_EQ(h.logs.has("[tx] iface0 deferred Data sent"), meeting);
    EXPECT_EQ(h.logs.has("[tx] iface0 deferred Data dropped (retry window over)"), !meeting);
  }
}

// A frame parked or retried while a meeting held plain sending has its
// whole retry window again from the first try after the meeting, however
// long the meeting took and whether or not the node was polled during it;
// the channel busy after that runs the window out as ever.
TEST_F(Poll, AFrameHeldByAMeetingHasItsWholeWindowFromTheMeetingsEnd) {
  struct Case {
    const char* name;
    bool polled_in_meeting;
  };
  for (const Case c : {Case{"parked by the meeting, no pass until it is over", false},
                       Case{"retried through the meeting", true}}) {
    SCOPED_TRACE(c.name);
    boot(1'000);
    h.radio.sent.clear();
    if (!h.node->deferral()) h.node->attach_deferral();
    h.radio.default_tx = RadioError::meeting_holds();
    ASSERT_TRUE(h.node->tx_gated_from(h.radios(), 0, FrameKind::Data, Bytes(10, 0xA0), false));
    const std::uint64_t window = 1'000 + 2 * h.radio.airtime_ms;
    if (c.polled_in_meeting) {
      for (std::uint64_t now = 1'000; now < 5'000; now += 50) h.poll_at(now);
    }
    // The meeting is over at 5,000; the channel is busy from then on.
    const std::uint64_t over = 5'000;
    h.radio.default_tx = RadioError::channel_busy();
    for (std::uint64_t now = over; now <= over + window; now += 100) h.poll_at(now);
    EXPECT_EQ(h.node->duty_gate().tx_counters().tx_dropped, 0u);
    EXPECT_FALSE(h.logs.has("[tx] iface0 deferred Data dropped (retry window over)"));
    h.poll_at(over + window + 1);
    EXPECT_TRUE(h.logs.has("[tx] iface0 deferred Data dropped (retry window over)"));
    EXPECT_EQ(h.node->duty_gate().tx_counters().tx_deferral_expired, 1u);
  }
}

TEST_F(Poll, HopWatchRepeats) {
  boot(10'000);
  h.poll();
  // A 40-byte frame is checked 1,000 + 3 × 100 ms after it was sent, a
  // 60-byte one 1,000 + 3 × 1,000 ms after.
  h.radio.airtime_fn = [](std::size_t len) { return len == 60 ? 1'000u : 100u; };
  const std::string hash = watch(1);  // last repeat: freed once sent
  ASSERT_EQ(watch(2), hash);          // stays with one left
  watch(1, 60);                       // not yet due
  // No frame is watched with no repeats: the policy that gives none
  // watches nothing.
  h.poll_at(11'300);
  EXPECT_TRUE(watched(0).is_free());
  EXPECT_FALSE(watched(1).is_free());
  EXPECT_EQ(watched(1).repeats, 1u);
  EXPECT_EQ(watched(1).first_due, 11'300u + 1'000u + 300u);
  EXPECT_FALSE(watched(2).is_free());
  EXPECT_EQ(h.radio.sent.size(), 2u);
  EXPECT_EQ(h.logs.count("[relay] " + hash + " not heard passed on — repeated"), 2u);

  // A repeat the gate refuses keeps its count and waits again.
  h.radio.tx_script.push_back(RadioError::backend(1));
  h.poll_at(12'600);
  EXPECT_TRUE(h.logs.has("[relay] " + hash + " not heard passed on — could not repeat"));
  EXPECT_EQ(watched(1).repeats, 1u);
  EXPECT_EQ(watched(1).first_due, 12'600u + 1'300u);

  // Past its final time (five waits on for two repeats, three for one:
  // 16.5 s and 22 s) a slot is freed unsent.
  const std::size_t sent = h.radio.sent.size();
  h.poll_at(60'000);
  EXPECT_TRUE(watched(1).is_free());
  EXPECT_TRUE(watched(2).is_free());
  EXPECT_EQ(h.radio.sent.size(), sent);
}

// A watched frame is dropped when the policy turns repeats off, so the
// pass with repeats off never finds one.
TEST_F(Poll, HopWatchIsOffWithoutARepeatCount) {
  boot();
  watch(1);
  ASSERT_FALSE(watched(0).is_free());
  change_policy(*h.node, [&](RelayPolicy& p) { p.hop_repeat = 0; });
  // Its first repeat would be due by now.
  h.poll_at(1'100);
  EXPECT_TRUE(watched(0).is_free());
  EXPECT_TRUE(h.radio.sent.empty());
}

TEST_F(Poll, PathExpiry) {
  boot();
  // Learned on a roaming interface: each lapses six hours after it was learned.
  constexpr std::uint64_t kLife = 21'600'000;
  const auto dest = [](std::uint8_t b) { return peer_destination(peer_identity(b), "vesk.delivery"); };
  h.set_mode(4);
  learn_path(h, peer_identity(3), 1, 0, 4'999);
  learn_path(h, peer_identity(0), 1, 0, 5'000);
  learn_path(h, peer_identity(7), 1, 0, 5'001);
  h.logs.clear();
  h.poll_at(kLife + 5'000);
  EXPECT_EQ(h.node->paths().find(dest(0)), nullptr);
  EXPECT_EQ(h.node->paths().find(dest(3)), nullptr);
  EXPECT_NE(h.node->paths().find(dest(7)), nullptr);
  EXPECT_EQ(h.node->paths().count(), 1u);
  EXPECT_EQ(h.logs.count("[qvs] paths: 2 expired (now 1 known)"), 1u);
  h.poll_at(kLife + 5'001);
  EXPECT_EQ(h.logs.starting_with("[qvs] paths:").size(), 2u);
}

class Persist : public Poll {
 protected:
  // The wall clock starts at epoch 1,000 at node time 0.
  void SetUp() override {
    h.store->put(KvKind::NodeConfig, node_config(940));
    boot(0);
    ASSERT_EQ(h.node->wall_clock().base_s(), 1'000u);
    h.poll();
    h.store->save_log.clear();
  }

  std::size_t saves(KvKind k) const { return h.store->saves_of(k); }
  // The ledger record of the own channel's slice (869.525 MHz) alone.
  static Bytes ledger_of(std::uint32_t ms) {
    Bytes b{1, 1, 0, 0x33, 0xD3, 0xE6, 0x08, 0, 0, 0, 0};
    orvane_core::store_be32(b.data() + 7, ms);
    return b;
  }
};

// The same, with 100 ms the radio spent on its own at node time 0, taken
// (and saved) by the first pass.
class PersistSpent : public Persist {
 protected:
  void SetUp() override {
    radio_spent(100);
    Persist::SetUp();
  }
};

TEST_F(Persist, EverySixHundredSecondsOfWallClock) {
  radio_spent(100);
  h.poll_at(599'999);
  EXPECT_EQ(saves(KvKind::NodeConfig), 0u);
  h.store->save_log.clear();
  h.poll_at(600'000);
  ASSERT_EQ(h.store->save_log.size(), 2u);
  EXPECT_EQ(h.store->save_log[0].first.kind, KvKind::NodeConfig);
  EXPECT_EQ(h.store->save_log[1].first.kind, KvKind::DutyLedger);
  EXPECT_EQ(h.store->save_log[0].second, node_config(1'600));
  EXPECT_EQ(h.store->save_log[1].second, ledger_of(100));
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
  EXPECT_EQ(h.node->wall_clock().last_persist_s(), 1'600u);
  h.poll_at(1'199'999);
  EXPECT_EQ(h.store->save_log.size(), 2u);
  h.poll_at(1'200'000);
  EXPECT_EQ(h.store->save_log.size(), 4u);
}

TEST_F(Persist, TheFirstGrowthIsSavedAtOnceAndLaterOnesAMinuteAfterTheLastSave) {
  radio_spent(100);
  h.poll_at(1);
  // The ledger alone; the settings wait for their own schedule.
  ASSERT_EQ(h.store->save_log.size(), 1u);
  EXPECT_EQ(h.store->save_log[0].first.kind, KvKind::DutyLedger);
  EXPECT_EQ(h.store->save_log[0].second, ledger_of(100));
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
  // Charged soon after it: saved once a minute has passed.
  radio_spent(50);
  h.poll_at(59'999);
  EXPECT_EQ(saves(KvKind::DutyLedger), 1u);
  h.poll_at(60'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 2u);
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), ledger_of(150));
  // Nothing charged since: nothing saved.
  h.poll_at(200'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 2u);
  // Charged long after the last save: saved on the next pass.
  radio_spent(10);
  h.poll_at(200'000);
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), ledger_of(160));
  // The periodic save counts as a save of the ledger too.
  radio_spent(5);
  h.poll_at(600'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 4u);
  h.poll_at(659'999);
  EXPECT_EQ(saves(KvKind::DutyLedger), 4u);
  EXPECT_EQ(saves(KvKind::NodeConfig), 1u);
}

// The boot's announces go out a tick apart: the first is saved at once, the
// whole burst as soon as it is out, and only then does the minute's rule
// hold, so a node killed soon after each boot keeps every burst.
TEST_F(Persist, TheBootBurstIsSavedAsSoonAsItIsOut) {
  // Planned as the host plans it, with no spread: at once, at 1 s.
  change_policy(*h.node, [&](RelayPolicy& p) { p.boot_spread_ms = 1; });
  h.platform->now = 1'000;
  h.node->schedule_boot_announce();
  ASSERT_EQ(h.node->announces().schedule().boot_burst_at(), std::optional<std::uint64_t>(1'000));
  std::uint64_t t = 1'000;
  h.poll_at(t);
  ASSERT_GT(h.node->announces().schedule().burst_left(), 0u) << "a burst of one announce shows nothing here";
  const auto out = [&] {
    return !h.node->announces().schedule().boot_burst_at() &&
           h.node->announces().schedule().burst_left() == 0;
  };
  h.poll_at(++t);
  EXPECT_EQ(saves(KvKind::DutyLedger), 1u);
  while (!out() && t < 30'000) {
    t += 500;
    h.poll_at(t);
    EXPECT_EQ(saves(KvKind::DutyLedger), 1u);
  }
  ASSERT_TRUE(out());
  h.poll_at(++t);
  ASSERT_EQ(saves(KvKind::DutyLedger), 2u);
  const std::uint32_t burst = own().spent_ms(t);
  EXPECT_GE(burst, 2 * h.radio.airtime_ms);
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), ledger_of(burst));
  radio_spent(5);
  h.poll_at(t + 1'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 2u);
}

TEST_F(Persist, AFailedGrowthSaveIsTriedAgainAMinuteLater) {
  radio_spent(100);
  h.store->fail_save.insert(KvKind::DutyLedger);
  h.poll_at(60'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 1u);
  EXPECT_EQ(h.logs.count("[duty] saving the airtime ledger failed — tried again in 60 s"), 1u);
  EXPECT_FALSE(h.node->duty_gate().ledger_saves().stored());
  h.store->fail_save.clear();
  h.poll_at(119'999);
  EXPECT_EQ(saves(KvKind::DutyLedger), 1u);
  h.poll_at(120'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 2u);
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), ledger_of(100));
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
}

TEST_F(Persist, IdleLedgersWriteOnlyTheSettings) {
  h.poll_at(600'000);
  h.poll_at(1'200'000);
  EXPECT_EQ(saves(KvKind::NodeConfig), 2u);
  EXPECT_EQ(saves(KvKind::DutyLedger), 0u);
  EXPECT_EQ(h.store->save_log[0].second.size(), 16u);
}

TEST_F(PersistSpent, ALedgerThatRunsEmptyIsSavedOnceMore) {
  h.poll_at(600'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 1u);
  // An hour and a bucket later the airtime has aged out of the window.
  h.poll_at(3'900'000);
  ASSERT_EQ(saves(KvKind::DutyLedger), 2u);
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), (Bytes{1, 0}));
  EXPECT_FALSE(h.node->duty_gate().ledger_saves().stored());
  h.poll_at(4'500'000);
  EXPECT_EQ(saves(KvKind::DutyLedger), 2u);
}

TEST_F(Persist, TwelveEntriesAtMostAndNeverTheRefusedLedger) {
  // Airtime kept from the last boot in each of the plan's twelve slices...
  Bytes kept = {1, 12};
  for (const std::uint32_t centre : duty::kSliceCentreHz) {
    const Bytes entry = {0, 0, 0, 0, 0, 0, 0, 0, 7};
    kept.insert(kept.end(), entry.begin(), entry.end());
    orvane_core::store_be32(kept.data() + kept.size() - 8, centre);
  }
  h.store->put(KvKind::DutyLedger, kept);
  boot(0);
  h.poll();
  // ...and spent since off the plan and on a channel it refuses.
  h.radio.own_airtime = {{915'000'000, 7}, {868'650'000, 7}};
  h.poll_at(600'000);
  const auto rec = h.store->get(KvKind::DutyLedger);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->size(), 110u);
  EXPECT_EQ((*rec)[1], 12u);
}

TEST_F(Persist, FailedSaves) {
  radio_spent(100);
  h.store->fail_all_saves = true;
  h.poll_at(600'000);
  EXPECT_EQ(h.logs.count("[clock] periodic persist failed at epoch 1600"), 1u);
  // Nothing reached the store, so the marker stays.
  EXPECT_FALSE(h.node->duty_gate().ledger_saves().stored());
  // Retried 600 s later.
  h.store->fail_all_saves = false;
  h.poll_at(900'000);
  EXPECT_EQ(saves(KvKind::NodeConfig), 1u);
  h.poll_at(1'200'000);
  EXPECT_EQ(saves(KvKind::NodeConfig), 2u);
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
}

TEST_F(PersistSpent, LedgerMarkerMovesOnlyWithALedgerThatWasSaved) {
  h.poll_at(600'000);
  ASSERT_TRUE(h.node->duty_gate().ledger_saves().stored());
  h.store->fail_save.insert(KvKind::DutyLedger);
  h.poll_at(3'900'000);  // empty now, but the empty record does not arrive
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
  EXPECT_FALSE(h.logs.has("[clock] periodic persist failed at epoch 4900"));
  h.store->fail_save.clear();
  h.poll_at(4'500'000);
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), (Bytes{1, 0}));
  EXPECT_FALSE(h.node->duty_gate().ledger_saves().stored());
}

TEST_F(Persist, ClockSetBackwards) {
  h.poll_at(600'000);
  ASSERT_EQ(h.node->wall_clock().last_persist_s(), 1'600u);
  h.node->set_clock(100);
  h.poll_at(600'000);
  EXPECT_EQ(h.node->wall_clock().last_persist_s(), 100u);
  h.poll_at(1'199'999);
  EXPECT_EQ(saves(KvKind::NodeConfig), 1u);
  h.poll_at(1'200'000);
  EXPECT_EQ(saves(KvKind::NodeConfig), 2u);
  EXPECT_EQ(h.store->save_log.back().second, node_config(700));
}

TEST_F(Persist, NothingWhenPersistenceIsUnavailable) {
  // A boot whose store refused the settings.
  h.persist_at_boot = false;
  boot(0);
  ASSERT_TRUE(h.node->persist_unavailable());
  h.store->save_log.clear();
  h.poll_at(600'000);
  EXPECT_TRUE(h.store->save_log.empty());
}

TEST_F(Poll, AutomaticReceiveBoostWithoutABattery) {
  Bytes lora(16, 0);
  lora[0] = 1;
  orvane_core::store_be32(lora.data() + 1, 869'475'000);
  orvane_core::store_be32(lora.data() + 5, 125'000);
  lora[9] = 7;
  lora[10] = 5;
  lora[11] = 14;
  lora[12] = 0x20;  // flag 5: automatic boost
  h.store->put(KvKind::LoRaConfig, lora);
  boot();
  h.poll();
  EXPECT_TRUE(h.node->ifaces().first().config().lora.rx_boost);
  h.poll_at(5'000);
  h.poll_at(10'000);
  EXPECT_EQ(h.logs.count("[cfg] iface0 rx boost on (auto: no battery)"), 1u);
  EXPECT_EQ(h.node->next_battery_ms(), 15'000u);
}

TEST_F(Poll, NoBoostWithoutTheAutomaticFlag) {
  boot();
  h.poll();
  EXPECT_FALSE(h.node->ifaces().first().config().lora.rx_boost);
  EXPECT_TRUE(h.logs.starting_with("[cfg] iface0 rx boost").empty());
}

TEST_F(Poll, HostBytesAcrossPasses) {
  boot();
  // Codes without a case, so the dispatcher logs each frame it was handed.
  const Bytes first{0xC0, 0x07, 0x41};
  const Bytes second{0x42, 0xC0, 0xC0, 0x09, 0xC0};
  h.poll(first);
  EXPECT_TRUE(h.logs.starting_with("host KISS").empty());
  h.poll_at(10, second);
  // The second frame falls in the burst the first one opened: counted, and
  // told with the next one logged.
  EXPECT_EQ(h.logs.starting_with("host KISS"),
            (std::vector<std::string>{"host KISS cmd 0x07 len 2 — ignored"}));
  EXPECT_FALSE(h.node->host_link().answering());
  h.poll_at(20'000, Bytes{0xC0, 0x09, 0xC0});
  EXPECT_TRUE(h.logs.has("[host] 1 more frames of no known command were ignored unlogged"));
  EXPECT_EQ(h.logs.starting_with("host KISS").size(), 2u);
}

TEST_F(Poll, ReceiveWindowOnlyWhileActive) {
  boot();
  h.poll();
  h.radio.active = false;
  h.poll_at(10);
  EXPECT_EQ(h.radio.rx_windows, std::vector<std::uint32_t>{500});
}

TEST_F(Poll, RandBelow) {
  boot();
  const std::size_t draws = h.platform->random_calls;
  EXPECT_EQ(h.node->rand_below(0), 0u);
  EXPECT_EQ(h.platform->random_calls, draws);
  h.platform->script_random(std::vector<std::uint8_t>{0xFF, 0xFF});
  EXPECT_EQ(h.node->rand_below(3'000), 2'999u);
  h.platform->script_random(std::vector<std::uint8_t>{0x80, 0x00});
  EXPECT_EQ(h.node->rand_below(3'000), 1'500u);
  h.platform->script_random(std::vector<std::uint8_t>{0xFF, 0xFF});
  EXPECT_EQ(h.node->rand_below(~std::uint64_t{0}), 0xFFFEFFFFFFFFFFFFu);
  h.platform->fail_random = true;
  EXPECT_EQ(h.node->rand_below(3'000), 0u);
}

}  // namespace
