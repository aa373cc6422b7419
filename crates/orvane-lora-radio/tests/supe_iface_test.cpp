// The rendezvous on two interfaces over the simulated medium: announces,
// a hail and its answer, a burst at a faster rate whose split packet loses
// its first half and is repaired whole, and the return to the calling
// settings. The test plays the driver tick's part with the hook's own
// operations; every frame goes over the air.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/hex.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_supe/plan.hpp"
#include "script_chip.hpp"
#include "sim_bench.hpp"
#include "supe_fake_hash.hpp"

using namespace bench;
using orvane_lora_radio::iface::supe_hook::IfaceHost;
using orvane_lora_radio::iface::supe_hook::SupeRendezvous;
using orvane_node::FrameKind;
using orvane_node::RadioError;
using orvane_supe::RateStep;
using orvane_supe::Tag;
using orvane_supe::driver::State;
using script::Capture;
namespace fr = orvane_supe::frame;
using P = orvane_supe::engine::Phase::Kind;
using K = orvane_supe::meeting::Step::Kind;

namespace {

constexpr orvane_supe::peers::Entry kEntryA{0xA1, 0xA2, 0xA3, 0xA4};
constexpr orvane_supe::peers::Entry kEntryB{0xB1, 0xB2, 0xB3, 0xB4};
constexpr Tag kA{0xA1, 0xA2, 0xA3};
constexpr Tag kB{0xB1, 0xB2, 0xB3};
constexpr std::uint8_t kCalling = 0x12;

// A unicast data packet to a destination whose hash begins with the tag.
Bytes packet_to(const Tag& t, std::size_t len, std::uint8_t salt = 0) {
  Bytes p = pattern(len, salt);
  p[0] = 0x00;  // one address, single destination, data
  p[1] = 0;     // hop count
  std::copy(t.begin(), t.end(), p.begin() + 2);
  p[18] = 0;  // context
  return p;
}

Bytes encoded(const fr::Frame& f) {
  std::array<std::uint8_t, fr::kBufLen> buf{};
  const auto n = f.encode(buf);
  EXPECT_TRUE(n.ok());
  return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.ok() ? *n : 0));
}

bool has_line(const Capture& log, const std::string& line) {
  return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// One interface with the rendezvous state installed and turned on.
struct Node {
  Station* st = nullptr;
  SupeRendezvous* rv = nullptr;

  LoRaIface& iface() { return *st->iface; }
  State& s() { return rv->state(); }
  auto& engine() { return s().driver().engine(); }
  calvor::ChipView chip() { return st->chip->view(); }

  // The hook as one tick of the driver sees it now.
  IfaceHost host() {
    const auto& r = iface().radio().settings();
    const std::uint8_t fits = s().burst_fit(r, RateStep{r.bandwidth, r.spreading_factor, false});
    return IfaceHost(*rv, {rv->now(), IfaceHost::header_margin_ms(r), s().held_now(), fits});
  }
};

class SupeOnAir : public ::testing::Test {
 protected:
  Node add(std::int32_t id, std::uint32_t seed, const orvane_supe::peers::Entry& entry, std::uint8_t plan,
           calvor::ChipOptions options = {}) {
    Node n;
    n.st = &m_.add_iface(id, seed, options);
    EXPECT_TRUE(n.st->iface);
    auto rv = std::make_unique<SupeRendezvous>(0, fake_sha256);
    n.rv = rv.get();
    n.st->iface->prepare_rendezvous(std::move(rv));
    n.s().turn_on(plan, entry, 14, 0);
    n.st->iface->rx_window(500);
    return n;
  }

  void pass_ms(std::uint32_t ms) {
    m_.ether.advance_us(std::int64_t{ms} * 1000);
    m_.pump(nullptr);
  }

  // Sends a control frame through the hook and lets the medium carry it.
  bool send(Node& from, const Bytes& frame) {
    const bool sent = from.host().send(frame);
    pass_ms(1);
    return sent;
  }

  void announce(Node& from) {
    std::array<std::uint8_t, fr::kBufLen> buf{};
    const std::size_t n = from.host().build_announce(buf);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(send(from, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))));
    pass_ms(150);  // past the plan's reuse gap
  }

  Medium m_;
};

std::string snr_db_text(LoRaIface& i) { return std::to_string(*i.radio_stats().last_snr * 10 / 4 / 10); }

}  // namespace

TEST_F(SupeOnAir, AMeetingRepairsASplitPacketWhoseFirstHalfWasLost) {
  Capture log;
  Node a = add(1, 0x1234, kEntryA, orvane_supe::plan::kSingleIndex);
  Node b = add(2, 0x9876, kEntryB, orvane_supe::plan::kSingleIndex);
  const auto calling = a.chip();

  // Announces make each the other's peer with a known top step.
  announce(a);
  EXPECT_TRUE(has_line(log, "supe: peer a1a2a3 fam=0 top=2 snr=" + snr_db_text(b.iface()) + "dB"));
  announce(b);
  ASSERT_NE(a.s().peers().known(kB, a.rv->node_now(a.rv->now())), nullptr);

  // A unicast for B is held, and a hail to B is started for it.
  const Bytes packet = packet_to(kB, 300);
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet).ok());
  EXPECT_EQ(a.s().slot().slot(0).len, 300u);
  EXPECT_EQ(a.engine().partner(), kB);
  ASSERT_TRUE(a.engine().hail_retry().has_value());

  // The hail, and B's READY.
  {
    auto host = a.host();
    orvane_supe::driver::Xorshift32 rng{5};
    std::array<std::uint8_t, fr::kBufLen> buf{};
    const auto turn = orvane_supe::driver::hail(
        a.s(), host, rng, {a.iface().radio().settings(), 0, a.rv->node_now(a.rv->now())}, kB, false, buf);
    EXPECT_EQ(turn, orvane_supe::driver::Turn::with_tag(orvane_supe::driver::Turn::Kind::Hailed, kB));
  }
  pass_ms(1);
  EXPECT_TRUE(has_line(log, "supe: hailed at b1b2b3, answering at rate step 2"));
  ASSERT_TRUE(b.engine().phase().is(P::Answering));
  const auto hail = b.engine().phase().hail;
  fr::Ready ready{hail.id, 14, hail.step, hail.frames, -60, 40};
  ASSERT_TRUE(send(b, encoded(fr::Frame{ready})));
  b.engine().on_ready_sent(hail, false);
  const auto step = b.host().resolve_step(kA, hail.step);
  ASSERT_TRUE(step.has_value());
  ASSERT_TRUE(b.host().tune(0, kCalling, step));

  // A opens its burst at SF5 and retunes to it.
  EXPECT_TRUE(
      has_line(log, "supe: answered — rate step 2, at most 2 frames                      (we hold 2)"));
  EXPECT_TRUE(has_line(log, "supe: rate step 2 agreed — SF5 BW125000 for the burst"));
  ASSERT_TRUE(a.engine().retune().has_value());
  ASSERT_TRUE(a.host().tune(0, kCalling, a.engine().retune()));
  EXPECT_EQ(a.chip().sf, 5);
  pass_ms(60);

  // With a meeting appointment too close, the packet waits and nothing is
  // stored for the burst.
  orvane_supe::driver::Appointment soon;
  soon.answering = 1;
  soon.at = a.rv->now() + 5;
  a.s().appoint(soon);
  EXPECT_EQ(a.rv->release_held(0, true), SupeRendezvous::Release::PutBack);
  EXPECT_EQ(a.s().burst().count(), 0);
  EXPECT_EQ(a.s().burst().frame(0).len, 0);
  EXPECT_EQ(a.s().slot().slot(0).len, 300u);
  a.s().drop_appointment();

  // The burst: both halves fly back to back, and B reads only the second.
  m_.pump_enabled = false;
  EXPECT_EQ(a.rv->release_held(0, true), SupeRendezvous::Release::Sent);
  m_.pump_enabled = true;
  EXPECT_TRUE(has_line(log, "supe: burst frame 2 away"));
  EXPECT_EQ(a.s().burst().count(), 2);
  ASSERT_TRUE(a.engine().sender().step.is(K::SendRepair));
  pass_ms(1);
  ASSERT_TRUE(b.engine().receiver().has_value());
  ASSERT_EQ(b.engine().receiver()->heard_count, 1u);
  EXPECT_EQ(b.engine().receiver()->heard_ids[0], a.s().burst().ids()[1]);
  EXPECT_TRUE(b.st->tapped.empty());

  // END: B misses frame 0 and asks for it.
  fr::End end{14, 1, -60, 40, a.s().burst().ids()};
  ASSERT_TRUE(send(a, encoded(fr::Frame{end})));
  a.engine().on_end_sent();
  EXPECT_TRUE(has_line(log, "supe: END over 2 frames, 1 missing → SendResend"));
  EXPECT_EQ(b.engine().receiver()->repair_frames_expected(), 2);  // both halves come back
  std::array<std::uint8_t, 2> mask{};
  const std::size_t mask_len = b.engine().receiver()->write_mask(mask);
  ASSERT_EQ(mask_len, 1u);
  EXPECT_EQ(mask[0], 0x01);
  ASSERT_TRUE(send(b, encoded(fr::Frame{fr::Resend{std::span<const std::uint8_t>(mask.data(), mask_len)}})));

  // The repair round flies both halves, charged like control frames.
  EXPECT_TRUE(has_line(log, "supe: RESEND — flying the repair round, 2 frame(s)"));
  EXPECT_EQ(a.engine().sender().step, orvane_supe::meeting::Step::of(K::SendResend));
  pass_ms(11);
  const std::uint32_t hour_before = a.s().ledgers()[0].hour_ms();
  const std::uint32_t own_before = a.s().own_airtime()[0].ms;
  const std::size_t tx_before = transmissions(m_.ether).size();
  ASSERT_TRUE(a.host().send_repair_frame());
  m_.pump(nullptr);
  EXPECT_TRUE(b.iface().half_waiting());  // the first half waits for its second
  ASSERT_TRUE(a.host().send_repair_frame());
  EXPECT_FALSE(a.host().send_repair_frame());
  pass_ms(1);
  EXPECT_TRUE(has_line(log, "supe: burst frame 1 away (repair, position 0)"));
  EXPECT_TRUE(has_line(log, "supe: burst frame 2 away (repair, position 1)"));
  // Booked for the time they flew, each rounded up to the millisecond.
  const auto tx = transmissions(m_.ether);
  ASSERT_EQ(tx.size(), tx_before + 2);
  std::uint32_t repair_ms = 0;
  for (std::size_t i = tx_before; i < tx.size(); ++i)
    repair_ms += static_cast<std::uint32_t>((tx[i].airtime_us + 999) / 1000);
  EXPECT_EQ(a.s().ledgers()[0].hour_ms() - hour_before, repair_ms);
  EXPECT_EQ(a.s().own_airtime()[0].ms - own_before, repair_ms);
  EXPECT_EQ(a.engine().sender().step, orvane_supe::meeting::Step::of(K::SendBye));

  // B has the packet whole, and nothing is missing any more.
  ASSERT_EQ(b.st->tapped.size(), 1u);
  EXPECT_EQ(b.st->tapped[0].packet, packet);
  EXPECT_EQ(b.engine().receiver()->missing_now(), 0);

  // B says BYE only with everything here.
  ASSERT_TRUE(send(b, encoded(fr::Frame{fr::Bye{}})));
  EXPECT_TRUE(has_line(log, "supe: BYE — the peer has everything"));
  EXPECT_EQ(a.s().stats().lost_unconfirmed, 0u);
  EXPECT_EQ(a.engine().sender().step,
            orvane_supe::meeting::Step::closed(orvane_supe::meeting::Close::whole()));

  // Both go home to the calling settings exactly.
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->host().tune(0, kCalling, std::nullopt));
    const auto v = n->chip();
    EXPECT_EQ(v.freq_hz, calling.freq_hz);
    EXPECT_EQ(v.sf, calling.sf);
    EXPECT_EQ(v.bw_hz, calling.bw_hz);
    EXPECT_EQ(v.sync_word, 0x1424);
    EXPECT_EQ(v.mode, calvor::Mode::Rx);
  }
}

TEST_F(SupeOnAir, TuningToAMeetingAndBackRestoresTheCallingSettingsExactly) {
  Node n = add(1, 0x1234, kEntryA, orvane_supe::plan::kEu863Index);
  const auto calling = n.chip();
  ASSERT_EQ(calling.sync_word, 0x1424);

  // Refused tunings touch nothing: a channel the plan lacks, and a rate
  // step too wide for the calling channel's slice.
  const auto refused = [&](std::uint8_t channel, std::optional<RateStep> step) {
    const auto before = n.chip();
    EXPECT_FALSE(n.host().tune(channel, 0x56, step));
    const auto after = n.chip();
    EXPECT_EQ(after.transfers, before.transfers);
  };
  refused(10, std::nullopt);
  refused(0, RateStep{500'000, 7, false});
  EXPECT_FALSE(n.s().meeting_return().has_value());
  ASSERT_TRUE(n.host().tune(0, kCalling, std::nullopt));
  EXPECT_EQ(n.chip().transfers, calling.transfers);  // home already: nothing to undo

  // Channel 4 of the plan at a faster step, with a meeting's sync word.
  ASSERT_TRUE(n.host().tune(4, 0x56, RateStep{500'000, 6, false}));
  auto away = n.chip();
  EXPECT_EQ(away.freq_hz, orvane_supe::plan::EU863_CHANS[3].frequency);
  EXPECT_EQ(away.bw_hz, 500'000u);
  EXPECT_EQ(away.sf, 6);
  EXPECT_EQ(away.sync_word, 0x5464);
  EXPECT_EQ(away.power_dbm, 14);
  EXPECT_EQ(n.s().channel(), 4);
  ASSERT_TRUE(n.s().meeting_return().has_value());
  EXPECT_TRUE(n.iface().radio().preamble_override().has_value());

  // A refused tuning while away leaves the meeting as it is.
  refused(12, RateStep{125'000, 5, false});
  EXPECT_EQ(n.chip().freq_hz, away.freq_hz);
  EXPECT_EQ(n.s().channel(), 4);

  ASSERT_TRUE(n.host().tune(0, kCalling, std::nullopt));
  const auto home = n.chip();
  EXPECT_EQ(home.freq_hz, calling.freq_hz);
  EXPECT_EQ(home.bw_hz, calling.bw_hz);
  EXPECT_EQ(home.sf, calling.sf);
  EXPECT_EQ(home.cr, calling.cr);
  EXPECT_EQ(home.power_dbm, calling.power_dbm);
  EXPECT_EQ(home.preamble, calling.preamble);
  EXPECT_EQ(home.sync_word, 0x1424);
  EXPECT_EQ(home.mode, calvor::Mode::Rx);
  EXPECT_EQ(n.s().channel(), 0);
  EXPECT_FALSE(n.iface().radio().preamble_override().has_value());
  EXPECT_FALSE(n.iface().radio().tx_sf().has_value());

  // A meeting channel holds the power to 14 dBm e.r.p.; home gives it back.
  for (const auto& [gain, dbm] : {std::pair<std::int8_t, std::int8_t>{0, 14}, {25, 11}}) {
    SCOPED_TRACE(gain);
    ASSERT_TRUE(
        n.iface().set_param(orvane_node::RadioParam::i8(orvane_node::ParamId::LoraAntennaGain, gain)));
    ASSERT_TRUE(n.iface().set_param(orvane_node::RadioParam::i8(orvane_node::ParamId::LoraTxPower, 22)));
    ASSERT_TRUE(n.host().tune(2, 0x56, std::nullopt));
    EXPECT_EQ(n.chip().power_dbm, dbm);
    EXPECT_EQ(n.chip().bw_hz, calling.bw_hz);
    ASSERT_TRUE(n.host().tune(0, kCalling, std::nullopt));
    EXPECT_EQ(n.chip().power_dbm, 22);
    EXPECT_FALSE(n.s().meeting_return().has_value());
  }

  // A meeting that kept the calling rate but took another sync word is
  // undone as well.
  ASSERT_TRUE(n.host().tune(0, 0x56, std::nullopt));
  EXPECT_EQ(n.chip().sync_word, 0x5464);
  ASSERT_TRUE(n.host().tune(0, kCalling, std::nullopt));
  EXPECT_EQ(n.chip().sync_word, 0x1424);
  EXPECT_EQ(n.chip().sf, calling.sf);
}

TEST_F(SupeOnAir, UnicastsForAPeerAreHeldUntilTheSlotsAreFullThenWaitNeverPlain) {
  Node a = add(1, 0x1234, kEntryA, orvane_supe::plan::kSingleIndex);
  Node b = add(2, 0x9876, kEntryB, orvane_supe::plan::kSingleIndex);
  announce(b);

  // Nothing binds a packet for a node the rendezvous does not know.
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to({9, 9, 9}, 60)).ok());
  EXPECT_TRUE(a.s().slot().slot(0).empty());
  EXPECT_FALSE(a.engine().hail_retry().has_value());
  const auto frames_before = a.iface().counters().tx_frames;

  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to(kB, 60, 1)).ok());
  ASSERT_TRUE(a.engine().hail_retry().has_value());
  EXPECT_EQ(a.s().hail_target(), (orvane_supe::hook::Target{orvane_supe::hook::Target::Direct, kB}));
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to(kB, 300, 2)).ok());
  EXPECT_EQ(a.s().slot().slot(0).len, 60u);
  EXPECT_EQ(a.s().slot().slot(1).len, 300u);
  EXPECT_EQ(a.s().held_now(), 3);
  EXPECT_EQ(a.iface().counters().tx_frames, frames_before);

  // Every slot in use: sent plainly it would cross the hail being arranged,
  // so the node is told to try again later; nothing goes on the air.
  constexpr std::size_t kSlots = orvane_supe::hook::SupeSlot::kHeldSlots;
  for (std::size_t i = 2; i < kSlots; ++i)
    ASSERT_TRUE(
        a.iface().transmit(FrameKind::Data, packet_to(kB, 60, static_cast<std::uint8_t>(3 + i))).ok());
  EXPECT_FALSE(a.s().slot().slot(kSlots - 1).empty());
  const auto full = a.iface().transmit(FrameKind::Data, packet_to(kB, 60, 99));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), orvane_node::RadioError::meeting_holds());
  EXPECT_EQ(a.iface().counters().tx_frames, frames_before);
  // The slots give their packets up in the order they were held.
  EXPECT_EQ(a.s().slot().oldest_first()[0], 0u);
  EXPECT_EQ(a.s().slot().oldest_first()[kSlots - 1], kSlots - 1);

  // A packet for another node waits too while our hail awaits its answer:
  // its frame would deafen us to the READY.
  orvane_supe::engine::HailSent hail;
  hail.at = a.rv->now();
  hail.window_ms = 600;
  a.engine().on_hail_sent(hail);
  const auto other = a.iface().transmit(FrameKind::Data, packet_to({9, 9, 9}, 60));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), orvane_node::RadioError::meeting_holds());
  EXPECT_EQ(a.iface().counters().tx_frames, frames_before);
  // Its answer window over, the hail holds nothing back.
  EXPECT_FALSE(a.engine().time_passes(hail.at + hail.window_ms));
  ASSERT_TRUE(a.engine().phase().is(P::Quiet));
  ASSERT_TRUE(a.iface().transmit(FrameKind::Data, packet_to({9, 9, 9}, 60)).ok());
  EXPECT_EQ(a.iface().counters().tx_frames, frames_before + 1);
  (void)b;
}

TEST_F(SupeOnAir, AStepTheReceiverAlreadyHearsIsSentInPlace) {
  for (bool multi : {true, false}) {
    SCOPED_TRACE(multi);
    Capture log;
    calvor::ChipOptions options;
    options.multi_sf = multi;
    Node n = add(multi ? 1 : 2, 0x1234, kEntryA, orvane_supe::plan::kSingleIndex, options);
    ASSERT_TRUE(
        n.iface().set_param(orvane_node::RadioParam::u8(orvane_node::ParamId::LoraSpreadingFactor, 9)));
    const auto transfers = n.chip().transfers;
    ASSERT_TRUE(n.host().tune(0, kCalling, RateStep{125'000, 7, false}));
    if (multi) {
      EXPECT_EQ(n.iface().radio().tx_sf(), std::optional<std::uint8_t>(7));
      EXPECT_EQ(n.chip().sf, 9);
      EXPECT_EQ(n.chip().transfers, transfers);
      EXPECT_EQ(log.lines, std::vector<std::string>{
                               "supe: SF7 in place — sent at, heard as it is; the receiver stays at SF9"});
    } else {
      EXPECT_FALSE(n.iface().radio().tx_sf().has_value());
      EXPECT_EQ(n.chip().sf, 7);
    }
    // Home again: the calling SF for sending too.
    ASSERT_TRUE(n.host().tune(0, kCalling, std::nullopt));
    EXPECT_FALSE(n.iface().radio().tx_sf().has_value());
    EXPECT_EQ(n.chip().sf, 9);
  }
}
