// Chips on a virtual ether: IRQ timing of transmission, reception and CAD,
// DIO1 edges, what a receiver hears and what it loses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calvor/sim.hpp"
#include "radio.hpp"

namespace {

namespace irq = calvor::irq;
using calvor::Mode;
using calvor::testing::LoRa;
using calvor::testing::outcome;

// One SF7 symbol at 125 kHz; a 10-byte frame with 24 preamble symbols lasts
// 57,600 us: detection after 4 symbols, sync word over at 28.25 symbols,
// header at 36.25.
constexpr std::int64_t kSym = 1024;
constexpr std::int64_t kDetect = 4 * kSym;
// 24 preamble symbols, 4.25 of sync word and 8 of header: 37,120 us.
constexpr std::int64_t kHeader = 36 * kSym + 256;
constexpr std::int64_t kFrame10 = 57'600;

// Three stations at SF7 and 125 kHz, with the default loss of 120 dB between them unless a test
// sets links. They start in standby, so a test that wants a frame heard has to call listen first.
// The clock moves only through the advance calls; commands take no time.
class Air : public ::testing::Test {
 protected:
  void SetUp() override {
    a = ether.add(1);
    b = ether.add(2);
    c = ether.add(3);
    b->on_pin([this](int, int level) { b_edges.push_back(level); });
    calvor::testing::setup(*a);
    calvor::testing::setup(*b);
    calvor::testing::setup(*c);
  }

  // The outcome in the trace of one frame at station 2. Each sender counts its own frames from 1,
  // so the first frame of a and the first of c both have seq 1.
  std::string at_b(std::int32_t sender, std::uint32_t seq = 1) {
    return outcome(ether.trace(), 2, sender, seq);
  }

  calvor::VirtualEther ether;
  calvor::SimChip* a = nullptr;
  calvor::SimChip* b = nullptr;
  calvor::SimChip* c = nullptr;
  // Levels of DIO1 on b in the order they came, from before its setup on: 1 for a rise, 0 for a
  // fall.
  std::vector<int> b_edges;
  LoRa lora;
};

TEST_F(Air, TxDoneAfterExactlyTheTimeOnAir) {
  std::vector<int> edges;
  a->on_pin([&](int pin, int level) {
    EXPECT_EQ(pin, 1);
    edges.push_back(level);
  });
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  EXPECT_EQ(a->view().mode, Mode::Tx);
  // The time until the chip next does something by itself: the whole frame now, 1 us just before
  // its end, 0 in standby.
  EXPECT_EQ(a->quiet_for_us(), kFrame10);
  ether.advance_us(kFrame10 - 1);
  EXPECT_EQ(calvor::testing::irq(*a), 0);
  EXPECT_EQ(a->quiet_for_us(), 1);
  EXPECT_TRUE(edges.empty());
  ether.advance_us(1);
  // The status comes in the second answer byte, while the byte after the opcode goes out.
  EXPECT_EQ(a->command({0xC0, 0x00})[1], 0x2C);  // standby, command status: TX done
  EXPECT_EQ(calvor::testing::irq(*a), irq::TxDone);
  EXPECT_EQ(a->view().mode, Mode::StandbyRc);
  EXPECT_EQ(a->quiet_for_us(), 0);
  calvor::testing::clear(*a);
  // One rise at TxDone and one fall at the clear; starting the transmission moved nothing.
  EXPECT_EQ(edges, (std::vector<int>{1, 0}));
}

TEST_F(Air, TimedTxEndsWithTimeoutAndCutsTheFrame) {
  calvor::testing::listen(*b);
  // The timeout counts in steps of 15.625 us: 640 of them are 10,000 us, far short of the 57,600
  // us the frame needs.
  calvor::testing::send(*a, lora, calvor::testing::payload(10), 640);  // 10 ms
  ether.advance_us(10'000 - 1);
  EXPECT_EQ(calvor::testing::irq(*a), 0);
  ether.advance_us(1);
  EXPECT_EQ(calvor::testing::irq(*a), irq::Timeout);
  // Runs past the moment the whole frame would have ended, to show that TxDone does not follow the
  // timeout. The cut at 10,000 us lies between detection at 4,096 us and the end of the sync word
  // at 28,928 us, which is why b has one flag.
  ether.advance_us(kFrame10);
  EXPECT_EQ(calvor::testing::irq(*a) & irq::TxDone, 0);
  // The receiver had locked onto the preamble; the sync word never came.
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected);
  EXPECT_EQ(at_b(1), "cut");
}

// Each milestone is looked at 1 us before it is due and again when it is due, which pins it to the
// microsecond. The flags add up, because nothing clears them in between.
TEST_F(Air, ReceptionMilestonesAndFrame) {
  calvor::testing::listen(*b);
  auto data = calvor::testing::payload(10);
  std::int64_t t0 = ether.now_us();
  calvor::testing::send(*a, lora, data);
  ether.advance_to(t0 + kDetect - 1);
  EXPECT_EQ(calvor::testing::irq(*b), 0);
  ether.advance_to(t0 + kDetect);
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected);
  ether.advance_to(t0 + kHeader - 1);
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected);
  ether.advance_to(t0 + kHeader);
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected | irq::HeaderValid);
  ether.advance_to(t0 + kFrame10 - 1);
  EXPECT_EQ(calvor::testing::irq(*b) & irq::RxDone, 0);
  ether.advance_to(t0 + kFrame10);
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected | irq::HeaderValid | irq::RxDone);
  EXPECT_EQ(calvor::testing::read_frame(*b), data);
  auto ps = calvor::testing::packet_status(*b);
  // Levels come as negated half dB and the SNR as quarter dB: 106 * 2 = 212, 11 * 4 = 44. Signal
  // and noise add as powers, so -106 and -117 dBm make about -105.7 dBm, which gives 211.
  EXPECT_EQ(ps.signal, 212);  // 14 dBm over the default 120 dB: -106 dBm
  EXPECT_EQ(ps.rssi, 211);    // with the noise, -105.7 dBm
  EXPECT_EQ(ps.snr, 44);      // 11 dB above the -117 dBm floor
  // Continuous receive goes on; DIO1 rose once and stays high until cleared.
  EXPECT_EQ(b->view().mode, Mode::Rx);
  EXPECT_EQ(b_edges, (std::vector<int>{1}));
  EXPECT_EQ(at_b(1), "decoded");
}

// The pin is high while an enabled flag is set, so an edge needs a change between none and some.
// The header raises it again after the first clear; RxDone comes while it is high and adds no
// edge.
TEST_F(Air, Dio1FollowsEveryRealChange) {
  calvor::testing::listen(*b);
  std::int64_t t0 = ether.now_us();
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_to(t0 + kDetect);
  calvor::testing::clear(*b, irq::PreambleDetected);
  calvor::testing::clear(*b, irq::PreambleDetected);  // already low: no edge
  ether.advance_to(t0 + kHeader);
  ether.advance_to(t0 + kFrame10);
  calvor::testing::clear(*b);
  EXPECT_EQ(b_edges, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(Air, IrqsOnlyWhenEnabled) {
  // Only RxDone is enabled, and only Timeout drives DIO1.
  b->command({0x08, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10);
  // An exact match: the frame also passed detection and header, and those flags must stay out of
  // the register.
  EXPECT_EQ(calvor::testing::irq(*b), irq::RxDone);
  EXPECT_FALSE(b->dio1());
  EXPECT_TRUE(b_edges.empty());
}

TEST_F(Air, ForeignSyncWordRaisesOnlyPreambleDetected) {
  // The preamble is the same whatever sync word follows, so b still locks on and learns of the
  // mismatch only when the word has passed.
  calvor::testing::sync_word(*b, 0x3444);
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10 + 1000);
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected);
  EXPECT_EQ(at_b(1), "foreign_sync");
  // The same word as the sender's is heard.
  calvor::testing::clear(*b);
  // The receiver is not started again: continuous receive outlives a foreign frame, and the second
  // one is heard in the same listening period.
  calvor::testing::sync_word(*a, 0x3444);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10);
  EXPECT_EQ(calvor::testing::irq(*b) & irq::RxDone, irq::RxDone);
  EXPECT_EQ(at_b(1, 2), "decoded");
}

// The losses are those of the links to b, so their difference is the lead of one frame over the
// other in dB. The start of c is counted from the start of a.
struct CollisionCase {
  std::string name;
  double loss_a;
  double loss_c;
  std::int64_t c_starts_after;
  std::uint8_t c_sf;
  std::string a_outcome;
  std::string c_outcome;
};

// Power decides by a margin of 6 dB: losses of 70 and 80 dB put the first frame 10 dB ahead and it
// survives, while 77 and 80 leave 3 dB and both are lost.
class Collisions : public Air, public ::testing::WithParamInterface<CollisionCase> {};

TEST_P(Collisions, CaptureRule) {
  const auto& p = GetParam();
  // a and c are cut off from each other, so they leave no lines about each other in the trace.
  ether.set_links("1 2 " + std::to_string(p.loss_a) + "\n3 2 " + std::to_string(p.loss_c) + "\n1 3 off\n");
  LoRa lc = lora;
  lc.sf = p.c_sf;
  calvor::testing::modulation(*c, lc);
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10, 1));
  ether.advance_us(p.c_starts_after);
  calvor::testing::send(*c, lc, calvor::testing::payload(10, 2));
  // Long enough for the slower SF9 frames to end as well; an outcome is looked up only after both
  // frames are over.
  ether.advance_us(2'000'000);
  EXPECT_EQ(at_b(1), p.a_outcome);
  EXPECT_EQ(at_b(3), p.c_outcome);
}

// Starting at 40,000 us, the later preamble runs to 64,576 us. The first frame ends at 57,600,
// which leaves b almost 7 symbols, more than the 4 it needs. Starting at 2,000 us, the stronger
// frame comes before b has detected the first one at 4,096. A frame at SF9 is not_tuned for b
// whatever its power, yet 30 dB of lead still spoils the one at SF7.
INSTANTIATE_TEST_SUITE_P(
    Air, Collisions,
    ::testing::Values(
        CollisionCase{"EqualPowerOverlap", 80, 80, 10'000, 7, "collision", "collision"},
        CollisionCase{"FirstTenDbStronger", 70, 80, 10'000, 7, "decoded", "collision"},
        CollisionCase{"ThreeDbIsNotEnough", 77, 80, 10'000, 7, "collision", "collision"},
        // The receiver is free again in time to catch the end of the later preamble.
        CollisionCase{"StrongerLateFrameSpoilsPayload", 80, 70, 40'000, 7, "collision", "decoded"},
        CollisionCase{"StrongerPreambleCaptures", 80, 70, 2'000, 7, "collision", "decoded"},
        CollisionCase{"NoOverlap", 80, 80, 60'000, 7, "decoded", "decoded"},
        CollisionCase{"OtherSfIsNearlyOrthogonal", 80, 80, 10'000, 9, "decoded", "not_tuned"},
        CollisionCase{"MuchStrongerOtherSfStillHurts", 100, 70, 10'000, 9, "collision", "not_tuned"}),
    [](const auto& info) { return info.param.name; });

struct OverlapCase {
  std::string name;
  std::int32_t offset_hz;  // of the interferer's channel from the receiver's
  std::string outcome;     // of the frame the receiver locked onto
};

// Keeps both powers equal and moves c in frequency, so the share of the channel it covers is the
// one thing that varies.
class PartialOverlap : public Air, public ::testing::WithParamInterface<OverlapCase> {};

// An equal-power interferer counts with the share of the receiver's channel
// it covers: 20% of it is 7 dB down, clear of the 6-dB capture margin.
TEST_P(PartialOverlap, InterfererCountsWithTheShareOfTheChannelItCovers) {
  const auto& p = GetParam();
  ether.set_links("1 2 100\n3 2 100\n1 3 off\n");
  LoRa lc = lora;
  // Added as signed 64-bit, since the offset may be negative and the frequency is unsigned.
  lc.freq_hz = static_cast<std::uint32_t>(static_cast<std::int64_t>(lora.freq_hz) + p.offset_hz);
  calvor::testing::frequency(*c, lc.freq_hz);
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10, 1));
  ether.advance_us(10'000);
  calvor::testing::send(*c, lc, calvor::testing::payload(10, 2));
  ether.advance_us(2'000'000);
  EXPECT_EQ(at_b(1), p.outcome);
}

// At 62,500 Hz half of the 125 kHz channel is covered, 3 dB down and inside the margin, on either
// side. At 100,000 Hz a fifth is left, and at 125,000 Hz nothing.
INSTANTIATE_TEST_SUITE_P(Air, PartialOverlap,
                         ::testing::Values(OverlapCase{"SameChannel", 0, "collision"},
                                           OverlapCase{"HalfTheChannel", 62'500, "collision"},
                                           OverlapCase{"HalfTheChannelBelow", -62'500, "collision"},
                                           OverlapCase{"FifthOfTheChannel", 100'000, "decoded"},
                                           OverlapCase{"Adjacent", 125'000, "decoded"}),
                         [](const auto& info) { return info.param.name; });

// The packet status reports the SNR as the chip does: saturated at +12 dB,
// below that falling with the link's loss (14 dBm, noise floor -117.0 dBm).
TEST_F(Air, ReportedSnrFallsWithTheLossUntilItSaturates) {
  struct Row {
    int loss_db;
    int snr_quarter_db;
  };
  // The SNR is 14 - loss + 117 dB. A loss of 115 dB gives 16, reported as 12, so 48 quarters; 120
  // gives 11, so 44; 130 gives 1, so 4.
  const Row rows[] = {{90, 48}, {100, 48}, {110, 48}, {115, 48}, {120, 44}, {125, 24}, {130, 4}};
  std::uint32_t seq = 0;
  for (const Row& r : rows) {
    ether.set_links("1 2 " + std::to_string(r.loss_db) + "\n");
    calvor::testing::listen(*b);
    calvor::testing::send(*a, lora, calvor::testing::payload(10));
    ether.advance_us(2 * kFrame10);
    // All rows share one ether, so the sender's frame number goes up with each row and has to be
    // followed here.
    ++seq;
    ASSERT_EQ(at_b(1, seq), "decoded") << r.loss_db;
    EXPECT_EQ(calvor::testing::packet_status(*b).snr, r.snr_quarter_db) << r.loss_db << " dB";
    calvor::testing::clear(*a);
    calvor::testing::clear(*b);
  }
}

TEST_F(Air, CollisionEndsInCrcErrorWithRxDone) {
  // The second frame arrives 50 dB stronger than the first, which keeps the default loss of 120
  // dB.
  ether.set_links("3 2 70\n1 3 off\n");
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10, 1));
  // Past the header at 37,120 us, so b already knows the length and receives to the end; the
  // damage shows in the CRC.
  ether.advance_us(40'000);
  calvor::testing::send(*c, lora, calvor::testing::payload(10, 2));
  ether.advance_us(kFrame10);
  EXPECT_EQ(calvor::testing::irq(*b) & (irq::RxDone | irq::CrcErr), irq::RxDone | irq::CrcErr);
  // Counts the first frame alone. The flags stay set until cleared, so the later frame does not
  // wipe out CrcErr.
  EXPECT_EQ(b->view().crc_errors, 1u);
}

// An empty result means that the trace has no line at all for the frame at b, as happens when the
// link is off. That differs from below_floor, where the frame was sent to b and was too weak.
struct LossCase {
  std::string name;
  std::string links;
  std::uint8_t sf;
  std::string result;
  int rssi_half_db;  // 0 when nothing is received
};

class LinkLoss : public Air, public ::testing::WithParamInterface<LossCase> {};

// A loss of 138 dB leaves -124 dBm, 7 dB under the noise, which SF7 still decodes; 139 makes it 8
// and is too much. SF12 copes with 139, but at 152 dB the frame is 21 dB under the noise and lost.
// A line with a blank between the stations holds both ways, one with > in that direction alone.
TEST_P(LinkLoss, RssiAndFloor) {
  const auto& p = GetParam();
  ether.set_links(p.links);
  lora.sf = p.sf;
  // Set for both ends below, as a receiver that disagrees about it gets a CRC error.
  lora.ldro = p.sf >= 12;
  lora.preamble = 18;
  calvor::testing::modulation(*a, lora);
  calvor::testing::modulation(*b, lora);
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  // A 10-byte frame at SF12 with 18 preamble symbols takes about 1.3 s.
  ether.advance_us(3'000'000);
  EXPECT_EQ(at_b(1), p.result);
  if (p.rssi_half_db != 0) {
    EXPECT_EQ(calvor::testing::irq(*b) & irq::RxDone, irq::RxDone);
    EXPECT_EQ(calvor::testing::packet_status(*b).signal, p.rssi_half_db);
  } else {
    // A frame under the floor does not even raise PreambleDetected.
    EXPECT_EQ(calvor::testing::irq(*b), 0);
  }
}

// Noise floor at 125 kHz is -117 dBm; SF7 needs -7.5 dB SNR, SF12 -20 dB.
INSTANTIATE_TEST_SUITE_P(Air, LinkLoss,
                         ::testing::Values(LossCase{"DefaultLoss", "", 7, "decoded", 212},
                                           LossCase{"Loss120", "1 2 120", 7, "decoded", 212},
                                           LossCase{"OtherWayRound138", "2 1 138", 7, "decoded", 248},
                                           LossCase{"Sf7Floor", "1 2 139", 7, "below_floor", 0},
                                           LossCase{"Sf12Hears139", "1 2 139", 12, "decoded", 250},
                                           LossCase{"Sf12Floor", "1 2 152", 12, "below_floor", 0},
                                           LossCase{"Off", "1 2 off", 7, "", 0},
                                           LossCase{"OffOneWay", "1>2 off", 7, "", 0},
                                           LossCase{"OffTheOtherWay", "2>1 off", 7, "decoded", 212},
                                           LossCase{"LaterLineWins", "1 2 90\n1 2 100", 7, "decoded", 172}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Air, DropsAreSeededAndRepeatable) {
  // Each run builds a new ether, so frame numbers start at 1 again and the seed is the one thing
  // that differs between runs.
  auto run = [&](std::uint64_t seed) {
    calvor::VirtualEther e;
    e.set_seed(seed);
    e.set_links("1 2 80 drop=0.5\n");
    auto* x = e.add(1);
    auto* y = e.add(2);
    calvor::testing::setup(*x);
    calvor::testing::setup(*y);
    calvor::testing::listen(*y);
    std::string pattern;
    for (std::uint32_t i = 1; i <= 40; ++i) {
      calvor::testing::send(*x, lora, calvor::testing::payload(10));
      e.advance_us(kFrame10 + 1000);
      // One frame goes out per turn, so the loop counter is also its seq.
      pattern += outcome(e.trace(), 2, 1, i) == "decoded" ? '1' : '0';
    }
    return pattern;
  };
  std::string first = run(7);
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first, run(8));
  // With half the frames dropped, 40 should show both outcomes; a pattern of one kind would make
  // the comparisons above say little.
  EXPECT_NE(first.find('0'), std::string::npos);
  EXPECT_NE(first.find('1'), std::string::npos);
}

struct SfCase {
  std::uint8_t rx_sf;
  bool multi;
  std::uint8_t tx_sf;
  bool heard;
};

class MultiSf : public ::testing::TestWithParam<SfCase> {};

// With multi_sf the receiver also hears SFs below its own, but not those above: set to SF9 it
// hears 6, 8 and 9 and misses 5 and 10. Without it, SF8 is lost on an SF9 receiver.
TEST_P(MultiSf, HeardSet) {
  const auto& p = GetParam();
  calvor::VirtualEther e;
  auto* tx = e.add(1);
  calvor::ChipOptions options;
  options.multi_sf = p.multi;
  auto* rx = e.add(2, options);
  LoRa l;
  l.preamble = 18;
  l.sf = p.tx_sf;
  calvor::testing::setup(*tx, l);
  l.sf = p.rx_sf;
  calvor::testing::setup(*rx, l);
  calvor::testing::listen(*rx);
  // l still holds the receiver's SF from its setup; the frame has to go out with the sender's.
  l.sf = p.tx_sf;
  calvor::testing::send(*tx, l, calvor::testing::payload(10));
  e.advance_us(1'000'000);
  EXPECT_EQ(outcome(e.trace(), 2, 1), p.heard ? "decoded" : "not_tuned");
}

INSTANTIATE_TEST_SUITE_P(Air, MultiSf,
                         ::testing::Values(SfCase{9, true, 6, true}, SfCase{9, true, 8, true},
                                           SfCase{9, true, 9, true}, SfCase{9, true, 5, false},
                                           SfCase{9, true, 10, false}, SfCase{7, true, 5, true},
                                           SfCase{9, false, 8, false}, SfCase{9, false, 9, true}),
                         [](const auto& info) {
                           const SfCase& c = info.param;
                           // The test framework wants names of letters and digits that do not
                           // repeat, so the name is built from the three inputs. to_string prints
                           // the SF as a number, where streaming a uint8_t would give a character.
                           return "Rx" + std::to_string(c.rx_sf) + (c.multi ? "Multi" : "") + "Tx" +
                                  std::to_string(c.tx_sf);
                         });

struct TuneCase {
  std::string name;
  std::int32_t offset_hz;
  std::uint8_t rx_bw;
  bool rx_iq_inverted;
  std::string result;
};

class Tuning : public Air, public ::testing::WithParamInterface<TuneCase> {};

// A quarter of 125 kHz is 31,250 Hz and still counts as tuned, above or below; 31,260 does not.
// Bandwidth and IQ must match exactly, with no tolerance.
TEST_P(Tuning, WithinAQuarterOfTheBandwidth) {
  const auto& p = GetParam();
  LoRa rx = lora;
  rx.freq_hz = static_cast<std::uint32_t>(static_cast<std::int64_t>(lora.freq_hz) + p.offset_hz);
  rx.bw = p.rx_bw;
  rx.invert_iq = p.rx_iq_inverted;
  // A full setup over the fixture's own, since frequency, bandwidth and IQ may all change. The
  // sender keeps the defaults.
  calvor::testing::setup(*b, rx);
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(1'000'000);
  EXPECT_EQ(at_b(1), p.result);
}

INSTANTIATE_TEST_SUITE_P(Air, Tuning,
                         ::testing::Values(TuneCase{"Exact", 0, 0x04, false, "decoded"},
                                           TuneCase{"QuarterAbove", 31'250, 0x04, false, "decoded"},
                                           TuneCase{"QuarterBelow", -31'250, 0x04, false, "decoded"},
                                           TuneCase{"PastAQuarter", 31'260, 0x04, false, "not_tuned"},
                                           TuneCase{"OtherBandwidth", 0, 0x05, false, "not_tuned"},
                                           TuneCase{"InvertedIq", 0, 0x04, true, "not_tuned"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Air, HalfDuplex) {
  // Standby, transmitting and CAD hear nothing.
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10 + 1000);
  EXPECT_EQ(at_b(1, 1), "not_listening");

  ether.set_links("1 3 off\n");
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  // Both start at the same moment and b has 40 bytes to send against 10, so it is still
  // transmitting when the frame from a ends.
  calvor::testing::send(*b, lora, calvor::testing::payload(40));
  ether.advance_us(200'000);
  EXPECT_EQ(at_b(1, 2), "not_listening");

  // The search takes 16,384 us and covers the start of the frame; after it b falls back to standby
  // and does not hear the rest.
  b->command({0x88, 0x04, 20, 10, 0x00, 0x00, 0x00, 0x00});  // 16 symbols
  b->command({0xC5});
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10 + 1000);
  EXPECT_EQ(at_b(1, 3), "not_listening");
  EXPECT_EQ(calvor::testing::irq(*b) & irq::RxDone, 0);
}

// Detection needs 4 symbols of preamble after receive starts. Joining after 15 of the 24 leaves 9,
// joining after 22 leaves 2.
TEST_F(Air, JoiningDuringThePreamble) {
  std::int64_t t0 = ether.now_us();
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(15 * kSym);
  calvor::testing::listen(*b);  // nine preamble symbols are left: enough
  ether.advance_to(t0 + kFrame10);
  EXPECT_EQ(at_b(1, 1), "decoded");

  t0 = ether.now_us();
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  calvor::testing::clear(*b);
  // b is still in continuous receive from the first part and must leave it. No time has passed
  // since the send, so it has heard nothing of this frame yet.
  b->command({0x80, 0x00});
  ether.advance_us(22 * kSym);
  calvor::testing::listen(*b);  // two are left: too few to lock
  ether.advance_to(t0 + kFrame10 + 1000);
  EXPECT_EQ(at_b(1, 2), "not_listening");
  // Not even PreambleDetected: with too little preamble left, the frame passes without a mark on
  // the chip.
  EXPECT_EQ(calvor::testing::irq(*b), 0);
}

TEST_F(Air, ReceiveLeftAfterTheFramesPreambleWasDetected) {
  // Back in receive with enough preamble symbols left, the chip finds the
  // frame again; once the sync word or the header has passed, it has none.
  enum class Leave { Standby, SetRx, Cad };
  // Both times are counted from the start of the frame. decoded also stands for RxDone, as both
  // are checked against it.
  struct Case {
    const char* name;
    Leave leave;
    std::int64_t leave_at;  // from the frame's start
    std::int64_t back_at;
    bool decoded;
  };
  // Of the 24 symbols, 14 are left on coming back at 10 and 3 at 21, one short of a detection. The
  // sync word is over at 28.25 symbols, so leaving at 30 loses the frame even though b is back 100
  // us later.
  const Case cases[] = {
      {"standby, back with 14 symbols left", Leave::Standby, 6 * kSym, 10 * kSym, true},
      {"receive started again", Leave::SetRx, 8 * kSym, 8 * kSym, true},
      {"a two-symbol detection in between", Leave::Cad, 6 * kSym, 8 * kSym, true},
      {"back with 3 symbols left", Leave::Standby, 6 * kSym, 21 * kSym, false},
      {"left after the sync word", Leave::Standby, 30 * kSym, 30 * kSym + 100, false},
      {"left after the header", Leave::Standby, kHeader + kSym, kHeader + 2 * kSym, false},
  };
  std::uint32_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calvor::testing::clear(*b);
    calvor::testing::listen(*b);
    const std::int64_t t0 = ether.now_us();
    calvor::testing::send(*a, lora, calvor::testing::payload(10));
    ++seq;
    ether.advance_to(t0 + c.leave_at);
    // Makes sure that b had locked on before it leaves; without that the case would only test a
    // late start.
    ASSERT_NE(calvor::testing::irq(*b) & irq::PreambleDetected, 0);
    switch (c.leave) {
      case Leave::Standby: b->command({0x80, 0x00}); break;
      // Nothing to do here: the listen call below starts receive again while the chip is still in
      // it.
      case Leave::SetRx: break;
      case Leave::Cad:
        b->command({0x88, 0x01, 20, 10, 0x00, 0x00, 0x00, 0x00});
        b->command({0xC5});
        break;
    }
    ether.advance_to(t0 + c.back_at);
    // Takes away the flags of the first lock, so that RxDone at the end can only come from the
    // renewed receive.
    calvor::testing::clear(*b);
    calvor::testing::listen(*b);
    ether.advance_to(t0 + kFrame10 + 1000);
    EXPECT_EQ(at_b(1, seq), c.decoded ? "decoded" : "not_listening");
    EXPECT_EQ((calvor::testing::irq(*b) & irq::RxDone) != 0, c.decoded);
  }
}

// The timeout counts in steps of 15.625 us: 6,400 are 100,000 us and 3,200 are 50,000 us.
TEST_F(Air, TimedReceive) {
  // Nothing arrives: Timeout at the end, then standby.
  calvor::testing::listen(*b, 6400);  // 100 ms
  ether.advance_us(100'000 - 1);
  EXPECT_EQ(calvor::testing::irq(*b), 0);
  ether.advance_us(1);
  EXPECT_EQ(calvor::testing::irq(*b), irq::Timeout);
  EXPECT_EQ(b->view().mode, Mode::StandbyRc);

  // A frame whose sync word matches stops the timer; the chip leaves receive
  // after it.
  calvor::testing::clear(*b);
  // The sync word is over at 28,928 us, before the 50,000 us run out. That stops the timer, and
  // the frame may end at 57,600 us.
  calvor::testing::listen(*b, 3200);  // 50 ms, shorter than the frame
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10);
  EXPECT_EQ(calvor::testing::irq(*b) & (irq::RxDone | irq::Timeout), irq::RxDone);
  EXPECT_EQ(b->view().mode, Mode::StandbyRc);

  // A foreign sync word does not stop it.
  calvor::testing::clear(*b);
  calvor::testing::sync_word(*a, 0x3444);
  calvor::testing::listen(*b, 3200);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10);
  // Detecting the preamble does not stop the timer, and neither does the wrong word, so it runs
  // out at 50,000 us in the middle of the frame.
  EXPECT_EQ(calvor::testing::irq(*b), irq::PreambleDetected | irq::Timeout);
}

TEST_F(Air, Cad) {
  b->command({0x88, 0x01, 20, 10, 0x00, 0x00, 0x00, 0x00});  // 2 symbols, CAD only
  // Starts a frame with the given SF and bandwidth, searches for two symbols from 1,000 us into it
  // and returns the flags. b stays at SF7 and 125 kHz, so a frame with another SF or bandwidth
  // ends in CadDone without CadDetected.
  auto cad = [&](std::uint8_t tx_sf, std::uint8_t tx_bw) {
    LoRa l = lora;
    l.sf = tx_sf;
    l.bw = tx_bw;
    calvor::testing::modulation(*a, l);
    calvor::testing::send(*a, l, calvor::testing::payload(10));
    ether.advance_us(1000);
    calvor::testing::clear(*b);
    b->command({0xC5});
    EXPECT_EQ(b->view().mode, Mode::Cad);
    EXPECT_EQ(b->quiet_for_us(), 2 * kSym);
    ether.advance_us(2 * kSym - 1);
    EXPECT_EQ(calvor::testing::irq(*b), 0);
    ether.advance_us(1);
    // Read before the long wait that follows, which lets the frame end so that the next call finds
    // a quiet channel.
    std::uint16_t flags = calvor::testing::irq(*b);
    EXPECT_EQ(b->view().mode, Mode::StandbyRc);
    EXPECT_EQ(b->quiet_for_us(), 0);
    ether.advance_us(3'000'000);
    return flags;
  };
  EXPECT_EQ(cad(7, 0x04), irq::CadDone | irq::CadDetected);
  EXPECT_EQ(cad(9, 0x04), irq::CadDone);
  EXPECT_EQ(cad(7, 0x05), irq::CadDone);
  // Nothing on air.
  calvor::testing::clear(*b);
  b->command({0xC5});
  ether.advance_us(2 * kSym);
  EXPECT_EQ(calvor::testing::irq(*b), irq::CadDone);
}

TEST_F(Air, CadThenReceive) {
  // The fifth byte chooses what follows: 0x01 goes on into receive after a detection, where 0x00
  // returns to standby.
  b->command({0x88, 0x01, 20, 10, 0x01, 0x00, 0x00, 0x00});  // CAD, then receive on detection
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(500);
  b->command({0xC5});
  ether.advance_us(2 * kSym);
  // The search ends 2,548 us into the frame. Receive begins at that moment, so PreambleDetected
  // cannot be there yet.
  EXPECT_EQ(calvor::testing::irq(*b), irq::CadDone | irq::CadDetected);
  EXPECT_EQ(b->view().mode, Mode::Rx);
}

TEST_F(Air, RssiInstSeesTheCarrier) {
  calvor::testing::listen(*b);
  // In negated half dB: 234 is the noise floor of -117 dBm, and 211 is noise and frame together,
  // about -105.7 dBm. The value follows the air as it is now and drops back once the frame is
  // over.
  EXPECT_EQ(calvor::testing::rssi_inst(*b), 234);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(1000);
  EXPECT_EQ(calvor::testing::rssi_inst(*b), 211);
  ether.advance_us(kFrame10);
  EXPECT_EQ(calvor::testing::rssi_inst(*b), 234);
}

TEST_F(Air, AbortedTransmission) {
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(45'000);  // inside the payload
  // Standby in the middle of a frame gives it up. b has had a valid header by 37,120 us, so it
  // ends with RxDone and CrcErr, unlike a frame cut before its sync word, which leaves
  // PreambleDetected alone.
  a->command({0x80, 0x00});
  ether.advance_us(kFrame10);
  EXPECT_EQ(at_b(1), "cut");
  EXPECT_EQ(calvor::testing::irq(*b) & (irq::RxDone | irq::CrcErr), irq::RxDone | irq::CrcErr);
  // The cut event is the sender's own line; what b made of the frame is a separate rx line with
  // the outcome cut.
  EXPECT_EQ(calvor::testing::count_events(ether.trace(), {{"event", "cut"}}), 1u);
  EXPECT_EQ(calvor::testing::irq(*a), 0);  // no TxDone for a frame given up
}

// rx_len matters when the receiver is implicit: no header tells it the length, so it takes its own
// setting.
struct HeaderCase {
  std::string name;
  bool tx_implicit;
  bool rx_implicit;
  std::uint8_t rx_len;
  bool tx_ldro;
  std::string result;
};

class HeaderModes : public Air, public ::testing::WithParamInterface<HeaderCase> {};

// Two implicit ends still have to agree on the length: 10 bytes sent and 12 expected end in a CRC
// error. A receiver waiting for a header that was not sent reports a header error instead. With
// low data rate set at the sender alone, the header gets through and the payload does not.
TEST_P(HeaderModes, MustAgree) {
  const auto& p = GetParam();
  LoRa tx = lora;
  tx.implicit = p.tx_implicit;
  tx.ldro = p.tx_ldro;
  LoRa rx = lora;
  rx.implicit = p.rx_implicit;
  rx.len = p.rx_len;
  calvor::testing::modulation(*a, tx);
  calvor::testing::setup(*b, rx);
  calvor::testing::listen(*b);
  calvor::testing::send(*a, tx, calvor::testing::payload(10));
  ether.advance_us(1'000'000);
  EXPECT_EQ(at_b(1), p.result);
}

INSTANTIATE_TEST_SUITE_P(
    Air, HeaderModes,
    ::testing::Values(HeaderCase{"BothImplicit", true, true, 10, false, "decoded"},
                      HeaderCase{"ImplicitWrongLength", true, true, 12, false, "crc_error"},
                      HeaderCase{"ExplicitToImplicit", false, true, 10, false, "crc_error"},
                      HeaderCase{"ImplicitToExplicit", true, false, 255, false, "header_error"},
                      HeaderCase{"LowDataRateMismatch", false, false, 255, true, "crc_error"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Air, TraceLines) {
  calvor::testing::listen(*b);
  calvor::testing::send(*a, lora, calvor::testing::payload(10));
  ether.advance_us(kFrame10);
  auto trace = ether.trace();
  // One tx line and one rx line for each of the two other stations. c is in standby, but its link
  // is on, so it reports the frame too.
  ASSERT_GE(trace.size(), 3u);
  for (const auto& j : calvor::testing::parse_trace(trace)) EXPECT_TRUE(j.is_object()) << j;
  // Compared as parsed JSON, so the order of the keys does not matter, but a missing or extra key
  // fails. The time is the start of the default clock, as setup and listen take none.
  EXPECT_EQ(nlohmann::json::parse(trace[0]), (nlohmann::json{{"time_us", 1000000},
                                                             {"event", "tx"},
                                                             {"sender", 1},
                                                             {"seq", 1},
                                                             {"freq_hz", 869475000},
                                                             {"bw_hz", 125000},
                                                             {"sf", 7},
                                                             {"cr", 5},
                                                             {"sync", "0x1424"},
                                                             {"preamble", 24},
                                                             {"len", 10},
                                                             {"airtime_us", 57600},
                                                             {"power_dbm", 14},
                                                             {"implicit", false},
                                                             {"iq_inverted", false}}));
  EXPECT_EQ(calvor::testing::count_events(trace, {{"event", "rx"}, {"node", 2}, {"sender", 1}, {"seq", 1}}),
            1u);
  // 14 dBm over the default 120 dB; the noise floor at 125 kHz is -117.0 dBm.
  EXPECT_EQ(calvor::testing::count_events(trace, {{"time_us", 1057600},
                                                  {"event", "rx"},
                                                  {"node", 2},
                                                  {"outcome", "decoded"},
                                                  {"rssi_dbm", -106.0},
                                                  {"snr_db", 11.0}}),
            1u);
}

}  // namespace

// A sender and a listening receiver whose chip gives its host grace_us.
struct GraceRig {
  // Members are initialised in the order they are declared, so ether has to stand before tx. rx
  // waits for the constructor body, where its options are known.
  calvor::VirtualEther ether;
  calvor::SimChip* tx = ether.add(1);
  calvor::SimChip* rx;
  LoRa lora;
  explicit GraceRig(std::int64_t grace_us) {
    calvor::ChipOptions options;
    options.host_grace_us = grace_us;
    rx = ether.add(2, options);
    calvor::testing::setup(*tx, lora);
    calvor::testing::setup(*rx, lora);
    calvor::testing::listen(*rx);
  }
  void send(const std::vector<std::uint8_t>& frame) {
    // Clears the TxDone of the frame before, so each send starts from an empty register.
    calvor::testing::clear(*tx);
    calvor::testing::send(*tx, lora, frame);
  }
};

// A frame that ends while the host has not read the last one: written over
// it, as a chip does, unless the chip gives its host a grace; then it waits
// for the host to clear the last one and ask again, or for the grace to end.
// A host that cleared the flags has still to read the buffer.
TEST(HostGrace, AFrameEndingOverAnUnreadOneWaitsForTheHost) {
  constexpr std::int64_t kGrace = 50'000;
  struct Case {
    const char* name;
    std::int64_t grace;
    // At 20,000 us the host is well inside the 50,000 us of grace; at kGrace + 1,000 it is 1 ms
    // too late.
    std::int64_t host_late;  // after the second frame's end
    bool both_read;
    bool cleared_first = false;  // status and clear before the second frame, the read after
  };
  for (const Case c : {Case{"no grace", 0, 1'000, false}, Case{"within the grace", kGrace, 20'000, true},
                       Case{"past the grace", kGrace, kGrace + 1'000, false},
                       Case{"cleared, not read, within the grace", kGrace, 20'000, true, true},
                       Case{"cleared, not read, no grace", 0, 1'000, false, true}}) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so nothing held or unread carries over and the two frames have seq
    // 1 and 2 every time.
    GraceRig r(c.grace);
    auto& ether = r.ether;
    calvor::SimChip* rx = r.rx;
    const auto first = calvor::testing::payload(10, 1);
    const auto second = calvor::testing::payload(10, 2);
    r.send(first);
    ether.advance_us(kFrame10);
    // The host reads as a node's drain does: status, clear, buffer, again.
    if (c.cleared_first) {
      ASSERT_NE(calvor::testing::irq(*rx) & irq::RxDone, 0);
      calvor::testing::clear(*rx);
    }
    // Goes out while the first frame is still in the buffer unread, whether its flags were cleared
    // or not.
    r.send(second);
    ether.advance_us(kFrame10 + c.host_late);

    if (!c.cleared_first) {
      ASSERT_NE(calvor::testing::irq(*rx) & irq::RxDone, 0);
      calvor::testing::clear(*rx);
    }
    const auto got = calvor::testing::read_frame(*rx);
    if (c.both_read) {
      EXPECT_EQ(got, first);
      // The held frame raises its flags here, after the clear and the read; had it been written
      // earlier, the read above would have returned it.
      ASSERT_NE(calvor::testing::irq(*rx) & irq::RxDone, 0) << "the held frame ends once asked again";
      calvor::testing::clear(*rx);
      EXPECT_EQ(calvor::testing::read_frame(*rx), second);
    } else {
      EXPECT_EQ(got, second) << "written over the unread one";
      // Its flags came after the clear.
      if (c.cleared_first) calvor::testing::clear(*rx);
    }
    EXPECT_EQ(calvor::testing::irq(*rx), 0);
    // Either way the air saw both decoded.
    EXPECT_EQ(outcome(ether.trace(), 2, 1, 1), "decoded");
    EXPECT_EQ(outcome(ether.trace(), 2, 1, 2), "decoded");
  }
}

// A host done with a frame, read or not (a frame with a bad CRC is only
// cleared), holds up no later one: the next frame's end raises its flags.
TEST(HostGrace, AFrameAfterOneTheHostIsDoneWithIsNotHeld) {
  // Covers both ways of being done with a frame. In the second, the buffer is left unread and the
  // status request alone has to tell the chip that the host has moved on.
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read, then its status asked" : "cleared, then its status asked");
    GraceRig r(50'000);
    auto& ether = r.ether;
    calvor::SimChip* rx = r.rx;
    const auto first = calvor::testing::payload(10, 1);
    const auto second = calvor::testing::payload(10, 2);
    r.send(first);
    ether.advance_us(kFrame10);
    ASSERT_NE(calvor::testing::irq(*rx) & irq::RxDone, 0);
    calvor::testing::clear(*rx);
    if (read) {
      EXPECT_EQ(calvor::testing::read_frame(*rx), first);
      (void)calvor::testing::packet_status(*rx);
    }
    // What a driver asks before it restarts receive.
    (void)rx->command({0xC0, 0x00});
    r.send(second);
    // 1 ms after the end and far inside the grace of 50 ms, so a frame that was held would still
    // be waiting now.
    ether.advance_us(kFrame10 + 1'000);
    // Looks through view instead of a command, because asking the chip for its flags could itself
    // release a held frame and hide the difference.
    EXPECT_NE(rx->view().irq & irq::RxDone, 0) << "raised at the frame's end, not held";
    EXPECT_EQ(calvor::testing::read_frame(*rx), second);
  }
}
