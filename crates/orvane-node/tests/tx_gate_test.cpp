/*
 * Drives the transmit gate through a booted node and checks what happens to a frame on its way to
 * the radio: refused, sent, deferred or dropped. The results show the order of the steps: the
 * dormant check and the duty budget come first and leave no echo, then the echo goes to the host,
 * then the radio is tried. A busy channel parks the frame in one of two deferral slots with a
 * deadline, and its airtime is not charged while it waits there. Results are scripted on the fake
 * radio before the send, and captured frames and logs are cleared after setup so that whole lists
 * can be compared.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "node_harness.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// The two report frames expected ahead of the data echo, in this order. Both are delimited by 0xC0
// like the echo itself.
constexpr std::array<std::uint8_t, 4> kRssi = {0xC0, 0x23, 0x9D, 0xC0};
constexpr std::array<std::uint8_t, 4> kSnr = {0xC0, 0x24, 0x00, 0xC0};

Bytes frame_of(std::size_t n, std::uint8_t fill = 0x41) { return Bytes(n, fill); }

// Builds the expected echo independently of the node: a 0xC0 opener, a zero command byte, the
// escaped packet and a closing 0xC0. Escaping both special bytes keeps 0xC0 out of the body, where
// it would read as the end of the frame.
Bytes data_echo(const Bytes& packet) {
  Bytes out{0xC0, 0x00};
  for (std::uint8_t b : packet) {
    if (b == 0xC0) {
      out.push_back(0xDB);
      out.push_back(0xDC);
    } else if (b == 0xDB) {
      out.push_back(0xDB);
      out.push_back(0xDD);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC0);
  return out;
}

// Starts a test with a node booted at 1,000 ms and both deferral slots attached. What boot itself
// sent to the host or logged is cleared, so a test sees only its own effects. The deadlines and
// ledger readings in the tests count from that 1,000.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    h.boot_ok(1'000);
    h.node->attach_deferral();
    h.platform->host_frames.clear();
    h.logs.clear();
  }

  const duty::DutyCycle& own() const { return h.node->ifaces().first().duty().own_ledger(); }

  // Sends on interface 0. With from_host left false the frame counts as the node's own and is
  // echoed to the host.
  bool send(const Bytes& p, FrameKind kind = FrameKind::Data, bool from_host = false) {
    return h.node->tx_gated_from(h.radios(), 0, kind, p, from_host);
  }

  NodeHarness h;
};

// Each row runs on its own harness, so budgets, slots and counters do not leak from one row to the
// next.
TEST_F(Gate, OutcomeTable) {
  struct Case {
    const char* name;
    bool enforce;
    std::uint32_t spent_before;  // ms already in the window of a 10‰ ledger
    bool from_host;
    std::vector<RadioStatus> radio;  // results of transmit, in order
    // Frames parked here also count in want_deferred: with one parked before, a second deferral
    // gives 2.
    int prior_busy;                  // busy frames parked before this one
    bool want_ok;
    std::size_t want_transmits;
    bool want_echo;
    std::vector<std::string> want_logs;
    std::uint32_t want_deferred;
    std::uint32_t want_dropped;
  };
  const RadioStatus ok = RadioStatus::success();
  const RadioStatus busy = RadioError::channel_busy();
  // The 10‰ budget allows 36,000 ms, which is 10‰ of an hour. With 35,990 ms spent, a 20 ms frame
  // would reach 36,010, so it is gated when enforcement is on and sent when it is off. A gated
  // frame is neither echoed nor tried, while one the radio turns down has already been echoed.
  const std::vector<Case> cases = {
      {"sent", true, 0, false, {ok}, 0, true, 1, true, {}, 0, 0},
      {"sent from the host", true, 0, true, {ok}, 0, true, 1, false, {}, 0, 0},
      {"budget short",
       true,
       35'990,
       false,
       {ok},
       0,
       false,
       0,
       false,
       {"[duty] iface0 gated: 20ms would exceed 10‰"},
       0,
       0},
      {"budget short, enforcement off", false, 35'990, false, {ok}, 0, true, 1, true, {}, 0, 0},
      {"busy into slot 0",
       true,
       0,
       false,
       {busy},
       0,
       true,
       1,
       true,
       {"[tx] iface0 channel busy — Data (30 B) deferred"},
       1,
       0},
      {"busy from the host",
       true,
       0,
       true,
       {busy},
       0,
       true,
       1,
       false,
       {"[tx] iface0 channel busy — Data (30 B) deferred"},
       1,
       0},
      {"busy into slot 1",
       true,
       0,
       false,
       {busy},
       1,
       true,
       1,
       true,
       {"[tx] iface0 channel busy — Data (30 B) deferred"},
       2,
       0},
      {"busy with both slots full",
       true,
       0,
       false,
       {busy},
       2,
       false,
       1,
       true,
       {"[tx] iface0 channel busy — deferral slots full, dropping Data"},
       2,
       1},
      {"refused by the radio",
       true,
       0,
       false,
       {RadioError::payload_too_large()},
       0,
       false,
       1,
       true,
       {"[tx] iface0 transmit failed: payload too large"},
       0,
       0},
      {"backend error",
       true,
       0,
       false,
       {RadioError::backend(-3)},
       0,
       false,
       1,
       true,
       {"[tx] iface0 transmit failed: backend error -3"},
       0,
       0},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    ASSERT_TRUE(t.boot(1'000));
    t.node->attach_deferral();
    t.set_duty_budget(10);
    if (!c.enforce) t.suspend_duty_gate();
    if (c.spent_before) t.spend_airtime({{869'475'000, c.spent_before}});
    t.radio.airtime_ms = 20;
    // Each parked frame gets its own busy result, which the send right after it uses up, so the
    // script is empty again before the row's own results are queued.
    for (int i = 0; i < c.prior_busy; ++i) {
      t.radio.tx_script.push_back(busy);
      ASSERT_TRUE(t.node->tx_gated_from(t.radios(), 0, FrameKind::Data, frame_of(30, 0x50 + i), false));
    }
    // Clears what parking the earlier frames produced. The radio's call count is not reset, hence
    // the difference taken from calls_before, and the gate's counters keep running too.
    t.platform->host_frames.clear();
    t.logs.clear();
    const std::size_t calls_before = t.radio.transmit_calls;
    for (const auto& r : c.radio) t.radio.tx_script.push_back(r);

    const Bytes packet = frame_of(30);
    const bool got = t.node->tx_gated_from(t.radios(), 0, FrameKind::Data, packet, c.from_host);

    EXPECT_EQ(got, c.want_ok) << c.name;
    EXPECT_EQ(t.radio.transmit_calls - calls_before, c.want_transmits) << c.name;
    if (c.want_echo) {
      // Asserts rather than expects, since the three frames are indexed right after.
      ASSERT_EQ(t.platform->host_frames.size(), 3u) << c.name;
      EXPECT_EQ(t.platform->host_frames[0].bytes, Bytes(kRssi.begin(), kRssi.end())) << c.name;
      EXPECT_EQ(t.platform->host_frames[1].bytes, Bytes(kSnr.begin(), kSnr.end())) << c.name;
      EXPECT_EQ(t.platform->host_frames[2].bytes, data_echo(packet)) << c.name;
      for (const auto& f : t.platform->host_frames) EXPECT_FALSE(f.in_host_command) << c.name;
    } else {
      EXPECT_TRUE(t.platform->host_frames.empty()) << c.name;
    }
    // Compares the whole list, so an extra log line fails the row as well as a missing one.
    EXPECT_EQ(t.logs.texts(), c.want_logs) << c.name;
    EXPECT_EQ(t.node->duty_gate().tx_counters().tx_deferred, c.want_deferred) << c.name;
    EXPECT_EQ(t.node->duty_gate().tx_counters().tx_dropped, c.want_dropped) << c.name;
  }
}

// A busy result shows that the echo does not wait for the outcome: the host gets it even though
// the frame has not gone out yet.
TEST_F(Gate, EchoIsSentBeforeTheRadioIsTried) {
  h.radio.tx_script.push_back(RadioError::channel_busy());
  ASSERT_TRUE(send(frame_of(10)));
  EXPECT_TRUE(h.trace.in_order({"host_send", "host_send", "host_send", "radio.transmit"}));
}

TEST_F(Gate, EchoEscapesFendAndFesc) {
  const Bytes packet{0x01, 0xC0, 0xDB, 0x02};
  ASSERT_TRUE(send(packet));
  ASSERT_EQ(h.platform->host_frames.size(), 3u);
  EXPECT_EQ(h.platform->host_frames[2].bytes, (Bytes{0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
}

// The ledger is charged with the radio's airtime estimate, 37 ms, while the byte counter takes the
// packet length, 40, without echo framing or escapes.
TEST_F(Gate, SentFrameChargesItsAirtimeAndCountsItsBytes) {
  h.radio.airtime_ms = 37;
  ASSERT_TRUE(send(frame_of(40)));
  EXPECT_EQ(own().spent_ms(1'000), 37u);
  EXPECT_EQ(h.node->ifaces().first().tx_bytes(), 40u);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_EQ(h.radio.sent[0].bytes, frame_of(40));
}

// With the gate suspended the frame is still charged: 35,990 + 20 = 36,010 ms, and the 10 ms above
// the 36,000 ms budget are recorded as overrun.
TEST_F(Gate, UnenforcedOverrunIsCounted) {
  h.set_duty_budget(10);
  h.suspend_duty_gate();
  h.spend_airtime({{869'475'000, 35'990}});
  h.radio.airtime_ms = 20;
  ASSERT_TRUE(send(frame_of(30)));
  EXPECT_EQ(own().spent_ms(1'000), 36'010u);
  EXPECT_EQ(own().overrun_ms, 10u);
}

TEST_F(Gate, DeferredSlotHoldsTheFrame) {
  h.radio.tx_script.push_back(RadioError::channel_busy());
  // Only a frame of 255 bytes, the fake radio's largest payload, costs 400 ms. The wait is
  // therefore 1,000 + 2 × 400 = 1,800 ms whatever the length of the parked frame, and it is added
  // to the clock, which also stands at 1,000.
  h.radio.airtime_fn = [](std::size_t len) { return len == 255 ? 400u : 20u; };
  ASSERT_TRUE(send(frame_of(30), FrameKind::LinkData));
  const DeferredTx& s = (*h.node->deferral())[0];
  EXPECT_EQ(s.kind, static_cast<std::uint8_t>(FrameKind::LinkData));
  EXPECT_EQ(s.len, 30u);
  EXPECT_EQ(s.iface, 0u);
  EXPECT_EQ(Bytes(s.frame.begin(), s.frame.begin() + 30), frame_of(30));
  // The slot is larger than the frame, and the bytes past len stay zero.
  EXPECT_EQ(s.frame[30], 0);
  // 1,000 + 2 × the airtime of the largest frame.
  EXPECT_EQ(s.deadline, 1'000u + 1'800u);
  EXPECT_TRUE((*h.node->deferral())[1].is_free());
  // Not charged until it goes out.
  EXPECT_EQ(own().spent_ms(1'000), 0u);
}

// A beacon waits longer the more neighbours there are: their number times twice the largest
// frame's airtime, here 800 ms each. The result is never shorter than the 1,800 ms base wait and
// never longer than the larger of the cap and that base.
TEST_F(Gate, DeferredBeaconWaitsByNeighbours) {
  struct Case {
    std::uint32_t cap;
    std::uint64_t neighbours;
    std::uint64_t want_delay;
  };
  const Case cases[] = {
      {1, 10, 1'800},       // n × 2m = 8,000 held at max(cap, base) = 1,800
      {30'000, 10, 8'000},  // inside [base, cap]
      {30'000, 0, 1'800},   // an empty table counts as one neighbour: 800, raised to base
      {5'000, 10, 5'000},   // held at the cap
  };
  for (const auto& c : cases) {
    NodeHarness t;
    ASSERT_TRUE(t.boot(1'000));
    t.node->attach_deferral();
    t.radio.airtime_fn = [](std::size_t len) { return len == 255 ? 400u : 20u; };
    // The host forces the cap and leaves the rules to the interface.
    orvane_tarvik_proto::RelayRules rules;
    rules.window_cap_ms = c.cap;
    std::array<std::uint8_t, orvane_tarvik_proto::RelayRules::kWireLen> block{};
    rules.encode(block);
    t.node->host_command(t.radios(), orvane_tarvik_proto::CMD_RELAY_RULES, block);
    // Confirms that the command took effect; otherwise the delays below would be measured against
    // another cap.
    ASSERT_EQ(t.node->window_cap_ms(), c.cap);
    // The neighbours have to be known before the send, because the deadline is read from the slot
    // that send fills.
    hear_neighbours(t, c.neighbours);
    t.radio.tx_script.push_back(RadioError::channel_busy());
    ASSERT_TRUE(t.node->tx_gated_from(t.radios(), 0, FrameKind::Beacon, frame_of(30), false));
    EXPECT_EQ((*t.node->deferral())[0].deadline, 1'000 + c.want_delay) << c.cap << " " << c.neighbours;
  }
}

// A slot holds at most 1,100 bytes, so one byte more is dropped and counted as such, and no slot
// is taken.
TEST_F(Gate, TooLargeToDeferIsRefusedEvenWithFreeSlots) {
  h.radio.tx_script.push_back(RadioError::channel_busy());
  EXPECT_FALSE(send(frame_of(1'101)));
  EXPECT_TRUE(h.logs.has("[tx] iface0 channel busy — 1101 B frame too large to defer"));
  EXPECT_EQ(h.node->duty_gate().tx_counters().tx_dropped, 1u);
  EXPECT_TRUE((*h.node->deferral())[0].is_free());
}

// The largest frame that can be deferred, at its worst for escaping: each 0xC0 becomes two bytes,
// so the echo is 2 + 2,200 + 1 = 2,203 bytes.
TEST_F(Gate, ElevenHundredBytesAreEchoedAndDeferred) {
  h.radio.tx_script.push_back(RadioError::channel_busy());
  EXPECT_TRUE(send(frame_of(1'100, 0xC0)));
  ASSERT_EQ(h.platform->host_frames.size(), 3u);
  EXPECT_EQ(h.platform->host_frames[2].bytes.size(), 2'203u);
  EXPECT_EQ((*h.node->deferral())[0].len, 1'100u);
}

// An echo that does not fit is left out without failing the send; the radio still gets the frame.
TEST_F(Gate, AFrameTooLargeForTheEchoBufferStillGoesOut) {
  // 1,101 bytes of FEND escape to 2,205 bytes: only the two report frames go.
  EXPECT_TRUE(send(frame_of(1'101, 0xC0)));
  EXPECT_EQ(h.platform->host_frames.size(), 2u);
  EXPECT_EQ(h.radio.sent.size(), 1u);
}

// Booting again replaces the fixture's node, so the slots attached in SetUp are gone and a busy
// channel means a drop.
TEST_F(Gate, WithoutDeferralSlots) {
  h.boot_ok(1'000);  // the host attached no slots to this one
  h.radio.tx_script.push_back(RadioError::channel_busy());
  EXPECT_FALSE(send(frame_of(20), FrameKind::Beacon));
  EXPECT_TRUE(h.logs.has("[tx] iface0 channel busy — no deferral slots attached, dropping Beacon"));
  EXPECT_EQ(h.node->duty_gate().tx_counters().tx_dropped, 1u);
}

// Interface 1 is refused silently, before the radio is even asked whether it is active. A dormant
// radio on interface 0 is refused with a log line, but also before any echo or transmit.
TEST_F(Gate, OtherInterfacesAndDormantRadio) {
  EXPECT_FALSE(h.node->tx_gated_from(h.radios(), 1, FrameKind::Data, frame_of(10), false));
  EXPECT_EQ(h.radio.transmit_calls, 0u);
  EXPECT_EQ(h.radio.is_active_calls, 0u);
  EXPECT_TRUE(h.logs.texts().empty());
  EXPECT_TRUE(h.platform->host_frames.empty());

  h.radio.active = false;
  EXPECT_FALSE(send(frame_of(10), FrameKind::LinkProof));
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[iface0] dormant — dropping LinkProof TX"});
  EXPECT_EQ(h.radio.transmit_calls, 0u);
  EXPECT_TRUE(h.platform->host_frames.empty());
}

TEST_F(Gate, ResourceGateDirect) {
  // Transfers build their own gate with no window cap and no neighbours.
  TxGate g = h.node->gate_for(0, 0, 0);
  h.radio.tx_script.push_back(RadioError::channel_busy());
  h.radio.airtime_fn = [](std::size_t len) { return len == 255 ? 400u : 20u; };
  EXPECT_EQ(g.transmit(h.radio, 0, FrameKind::Beacon, frame_of(10), false), TxOutcome::Deferred);
  EXPECT_EQ((*h.node->deferral())[0].deadline, 1'000u + 1'800u);
  // The single scripted busy result is used up, so this frame is sent at once although an earlier
  // one is still parked.
  EXPECT_EQ(g.transmit(h.radio, 0, FrameKind::LinkData, frame_of(10), false), TxOutcome::Sent);
  EXPECT_EQ(fmt::format("{}", TxOutcome::Refused), "Refused");
}

// Tests the slots without a node. The refused 1,101-byte frame must not use up a slot, or the two
// parks after it could not both succeed.
TEST(DeferralPair, ParksInTheFirstFreeSlotAndReleaseWipes) {
  DeferralPair d;
  EXPECT_TRUE(d.has_room());
  EXPECT_FALSE(d.park(frame_of(1'101), 0, FrameKind::Data, 5'000));
  ASSERT_TRUE(d.park(frame_of(40, 0x11), 0, FrameKind::Data, 5'000));
  ASSERT_TRUE(d.park(frame_of(1'100, 0x22), 2, FrameKind::Beacon, 6'000));
  EXPECT_FALSE(d.has_room());
  EXPECT_FALSE(d.park(frame_of(10), 0, FrameKind::Data, 7'000));
  EXPECT_EQ(d[1].iface, 2);
  EXPECT_EQ(d[1].deadline, 6'000u);
  EXPECT_EQ(d[1].bytes().size(), 1'100u);

  // Releasing slot 0 leaves slot 1 where it is. The wipe matters for reuse: the old frame was 40
  // bytes of 0x11, so without it byte 20 of the next, shorter frame's slot would still read 0x11.
  d.release(0);
  EXPECT_TRUE(d[0].is_free());
  EXPECT_EQ(d[0].bytes().size(), 0u);
  EXPECT_EQ(d[0].frame[0], 0);
  // The freed slot is the next one taken, zero past the shorter frame.
  ASSERT_TRUE(d.park(frame_of(20, 0x33), 0, FrameKind::LinkRtt, 8'000));
  EXPECT_EQ(d[0].kind, static_cast<std::uint8_t>(FrameKind::LinkRtt));
  EXPECT_EQ(d[0].frame[19], 0x33);
  EXPECT_EQ(d[0].frame[20], 0);
  // kCapacity is one past the last index. That has_room stays false shows neither slot was freed.
  d.release(DeferralPair::kCapacity);  // out of range: nothing
  EXPECT_FALSE(d.has_room());
}

}  // namespace
