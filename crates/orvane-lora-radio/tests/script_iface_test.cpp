// The interface over a scripted chip: exact commands for chosen interrupt
// words, detections that never complete, chosen RSSI readings, settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane_node/radio_phy.hpp"
#include "script_chip.hpp"

using namespace script;
using orvane_node::CadPair;
using orvane_node::FrameKind;
using orvane_node::ParamId;
using orvane_node::RadioError;
using orvane_node::RadioParam;
using orvane_node::SweepPoint;
using orvane_node::SweepSpec;

namespace {

// SetRx with the 24-bit timeout at its top value, which the SX1262 takes as receive without end.
// Tests compare the last command with it to see that the radio went back to listening.
const Bytes kSetRxContinuous = {0x82, 0xFF, 0xFF, 0xFF};

// The mask goes out high byte first, so clear_irq(0x001C) is 02 00 1C. The scripted chip takes
// exactly these bits out of its interrupt word.
Bytes clear_irq(std::uint16_t mask) {
  return {0x02, static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
}

// Turns an outcome into an optional error, so that success compares equal to std::nullopt and a
// failure can be checked by value in one EXPECT_EQ.
template <class Status>
std::optional<RadioError> failure(const Status& s) {
  if (s.ok()) return std::nullopt;
  return s.error();
}

// Puts the interface in continuous receive and forgets those commands.
void receiving(Rig& rig) {
  // The interface does not receive before its first window. Once the list is cleared, the first
  // recorded command is the first one the test itself causes, which the exact comparisons rely on.
  rig.iface->rx_window(500);
  rig.chip->clear();
}

}  // namespace

// Each word gets a fresh rig, so a latch or an error count left by one case cannot reach the next.
TEST(Drain, InterruptWordsGiveExactlyTheirCommands) {
  struct Case {
    const char* name;
    std::uint16_t irq;
    std::uint8_t mode;
    std::vector<Bytes> commands;
    bool arriving;
    std::uint32_t rx_errors;
  };
  // Only written bytes are recorded: the opcode and one filler byte. The two bytes of the
  // interrupt word are read afterwards and do not show up here.
  const Bytes get_irq = {0x12, 0x00};
  const Bytes get_status = {0xC0};
  // The rows fix the order of clears as well. For 0x0091 the header group 0x001C is cleared first,
  // then what is left of the word: 0x0091 without 0x0010 is 0x0081. The word 0x0042 is RxDone with
  // a CRC error, and it alone raises the error count.
  const Case cases[] = {
      {"nothing", 0x0000, 5, {get_irq}, false, 0},
      {"a preamble stays for listen-before-talk", 0x0004, 5, {get_irq}, false, 0},
      {"a header sets the latch", 0x0014, 5, {get_irq, clear_irq(0x001C)}, true, 0},
      {"stray flags are cleared", 0x0091, 5, {get_irq, clear_irq(0x001C), clear_irq(0x0081)}, true, 0},
      {"a CRC error leaves a receiving chip alone",
       0x0042,
       5,
       {get_irq, clear_irq(0x0042), get_status},
       false,
       1},
      {"a CRC error restarts a chip that left receive",
       0x0042,
       2,
       {get_irq, clear_irq(0x0042), get_status, kSetRxContinuous},
       false,
       1},
      {"a header error needs no restart", 0x0020, 5, {get_irq, clear_irq(0x0020)}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    receiving(rig);
    rig.chip->irq = c.irq;
    // Has to come after receiving(), because the SetRx sent there puts the scripted chip in mode 5
    // and would overwrite a 2.
    rig.chip->mode = c.mode;
    rig.iface->drain_radio();
    EXPECT_EQ(rig.chip->commands, c.commands);
    EXPECT_EQ(rig.iface->radio().arriving(), c.arriving);
    EXPECT_EQ(rig.iface->radio().rx_errors(), c.rx_errors);
  }
}

TEST(Drain, AFrameReadFromAReceivingChipIsNotFollowedBySetRx) {
  Rig rig;
  receiving(rig);
  rig.chip->mode = 5;
  rig.chip->irq = 0x0002;
  // The leading 0x50 is taken off as framing, so five bytes in the buffer come out as a payload of
  // four.
  rig.chip->rx = {0x50, 1, 2, 3, 4};
  rig.iface->drain_radio();
  EXPECT_EQ(rig.chip->count(0x82), 0u);
  EXPECT_EQ(rig.iface->counters().rx_frames, 1u);
  std::array<std::uint8_t, 512> buf{};
  const auto info = rig.iface->poll_recv(buf);
  EXPECT_EQ(info.len, 4u);
  // Signal values stay in the chip's own steps: raw 120 is -60 dBm, given as -120 half dB, and an
  // SNR of 20 is 5 dB in quarters.
  EXPECT_EQ(info.rssi, -120);
  EXPECT_EQ(info.snr, 20);
}

TEST(Drain, AFramesEndClearsWhatWasReadAndNotesAPreambleReadWithIt) {
  // The preamble may be the next frame's, detected once this one ended.
  Rig rig;
  receiving(rig);
  rig.chip->mode = 5;
  // RxDone (0x0002), preamble (0x0004) and valid header (0x0010) in one word. All three go in a
  // single clear, the second command after the read of the word.
  rig.chip->irq = 0x0016;
  rig.chip->rx = {0x50, 1, 2, 3};
  rig.iface->drain_radio();
  ASSERT_GE(rig.chip->commands.size(), 2u);
  EXPECT_EQ(rig.chip->commands[1], clear_irq(0x0016));
  EXPECT_EQ(rig.iface->counters().rx_frames, 1u);
  EXPECT_TRUE(rig.iface->radio().preamble_noted());
  // The clear has emptied the chip's interrupt word, so this lock can only come from the driver's
  // note.
  EXPECT_EQ(rig.iface->read_rx_lock(), orvane_sx1262::Sx1262Radio::kRxPreamble);

  // A frame's end without one forgets the note; so does any clear of the flag.
  rig.chip->irq = 0x0002;
  // The script never empties rx, so this drain and the later ones with RxDone read the same frame
  // again.
  rig.iface->drain_radio();
  EXPECT_FALSE(rig.iface->radio().preamble_noted());
  rig.chip->irq = 0x0006;
  rig.iface->drain_radio();
  ASSERT_TRUE(rig.iface->radio().preamble_noted());
  ASSERT_TRUE(rig.iface->clear_flags(0x000C));
  EXPECT_FALSE(rig.iface->radio().preamble_noted());

  // A note no header followed is forgotten after about a preamble and a
  // header: 62 ms at SF7, 125 kHz.
  rig.chip->irq = 0x0006;
  rig.iface->drain_radio();
  // delayed_ns is the clock of the interface in this rig, so adding to it lets time pass without
  // any command. At 61 ms the note still stands; one more millisecond drops it.
  rig.delayed_ns += 61'000'000;
  rig.iface->drain_radio();
  EXPECT_TRUE(rig.iface->radio().preamble_noted());
  rig.delayed_ns += 1'000'000;
  rig.iface->drain_radio();
  EXPECT_FALSE(rig.iface->radio().preamble_noted());
}

TEST(Drain, ALonePreambleIsNotedOnceItsHeaderIsOverdue) {
  // At SF7, 125 kHz its header comes within 41 ms of the detection.
  Rig rig;
  receiving(rig);
  rig.chip->mode = 5;
  rig.chip->irq = 0x0004;
  rig.iface->drain_radio();
  // A first look only reads the word. The flag stays set in the chip, where listen-before-talk can
  // still see it, and no note is made yet.
  EXPECT_EQ(rig.chip->commands, std::vector<Bytes>{Bytes({0x12, 0x00})});
  EXPECT_FALSE(rig.iface->radio().preamble_noted());
  const auto look = rig.iface->lone_preamble_look();
  ASSERT_TRUE(look.has_value());
  EXPECT_EQ(look->due_in_ms, 41u);
  // A two-byte frame takes 48 ms: one that ended unseen is still read in time.
  EXPECT_EQ(look->latest_in_ms, 47u);
  // One millisecond before the header is overdue: still no clear, and the time left has shrunk
  // from 41 to 1.
  rig.delayed_ns += 40'000'000;
  rig.iface->drain_radio();
  EXPECT_EQ(rig.chip->count(0x02), 0u);
  EXPECT_EQ(rig.iface->lone_preamble_look()->due_in_ms, 1u);

  // At 41 ms the flag moves from the chip into the note: it is cleared there and noted here, and
  // with no flag left waiting there is no further look to plan.
  rig.delayed_ns += 1'000'000;
  rig.iface->drain_radio();
  EXPECT_EQ(rig.chip->commands.back(), clear_irq(0x0004));
  EXPECT_EQ(rig.chip->irq, 0u);
  EXPECT_TRUE(rig.iface->radio().preamble_noted());
  EXPECT_FALSE(rig.iface->lone_preamble_look().has_value());
  // The note lasts as the flag would have, not as one read with a frame's end.
  rig.delayed_ns += 500'000'000;
  // 500 ms is far past the 62 ms after which a note read with a frame's end is dropped, so the two
  // kinds of note must be kept apart.
  rig.iface->drain_radio();
  EXPECT_EQ(rig.iface->read_rx_lock(), orvane_sx1262::Sx1262Radio::kRxPreamble);
  // A header clears it as it clears the flag.
  rig.chip->irq = 0x0014;
  rig.iface->drain_radio();
  EXPECT_FALSE(rig.iface->radio().preamble_noted());
  EXPECT_TRUE(rig.iface->radio().arriving());
}

// A foreign frame still counts as received but never reaches poll_recv. Logging only at 1, 2, 4
// and so on keeps a busy foreign network from flooding the log, which is why the third frame
// leaves no line.
TEST(Drain, ForeignFramesAreCountedAndLoggedAtPowersOfTwo) {
  Capture log;
  Rig rig;
  receiving(rig);
  rig.chip->mode = 5;
  for (int i = 0; i < 4; ++i) {
    rig.chip->rx = {0xC2, 9, 9};
    // Set anew in each round, since the drain before it cleared the flag.
    rig.chip->irq = 0x0002;
    rig.iface->drain_radio();
  }
  EXPECT_EQ(rig.iface->counters().rx_foreign, 4u);
  EXPECT_EQ(rig.iface->counters().rx_frames, 4u);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "iface: 1 frame(s) dropped — first byte 0xc2 is not our framing",
                           "iface: 2 frame(s) dropped — first byte 0xc2 is not our framing",
                           "iface: 4 frame(s) dropped — first byte 0xc2 is not our framing",
                       }));
  std::array<std::uint8_t, 512> buf{};
  EXPECT_EQ(rig.iface->poll_recv(buf).kind, orvane_node::kNoFrame);
}

// Six attempts are made, each giving up on its detection with one log line and counting one
// back-off. The call ends as busy without a SetTx, because a channel that could not be checked is
// not taken as free.
TEST(ScriptedLbt, ADetectionThatNeverCompletesIsLoggedAndCountsAsBusy) {
  Capture log;
  Rig rig;
  rig.chip->cad_flags.reset();
  EXPECT_EQ(failure(rig.iface->transmit(FrameKind::Data, Bytes(30, 1))), RadioError::channel_busy());
  EXPECT_EQ(rig.iface->counters().tx_backoffs, 6u);
  EXPECT_EQ(rig.iface->counters().tx_busy, 1u);
  EXPECT_EQ(rig.chip->count(0x83), 0u);  // nothing sent
  ASSERT_EQ(log.lines.size(), 6u);
  // Status 0x22 is the script's GetStatus answer, mode 2 shifted left by four plus 0x02. The error
  // word is zero because the script answers zeros to opcodes it does not list.
  EXPECT_EQ(log.lines[0], "[lora] CAD never settled after 1000 polls — status 0x22 mode 2 errors 0x0000");
}

TEST(ScriptedLbt, DetectionOutcomes) {
  struct Case {
    const char* name;
    std::uint16_t cad;
    bool busy;
  };
  // Only CadDone (0x0080) together with CadDetected (0x0100) makes the channel busy. A timeout
  // (0x0200) ends the detection and lets the frame go, even with the detected bit beside it.
  const Case cases[] = {
      {"done, nothing detected", 0x0080, false},
      {"done and detected", 0x0180, true},
      {"timeout only", 0x0200, false},
      {"timeout with a detection flag", 0x0300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.chip->cad_flags = c.cad;
    const auto r = rig.iface->transmit(FrameKind::Data, Bytes(30, 1));
    if (c.busy) {
      EXPECT_EQ(failure(r), RadioError::channel_busy());
      EXPECT_EQ(rig.iface->counters().tx_backoffs, 6u);
      EXPECT_EQ(rig.chip->count(0xC5), 6u);
    } else {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(rig.iface->counters().tx_backoffs, 0u);
      EXPECT_EQ(rig.chip->count(0x83), 1u);
      EXPECT_EQ(rig.iface->counters().tx_frames, 1u);
    }
    // Always back in continuous receive.
    EXPECT_EQ(rig.chip->commands.back(), kSetRxContinuous);
  }
}

// The flag holds the transmission back at first. Once the hold is over, one detection finds the
// channel free and one frame goes out.
TEST(ScriptedLbt, ANotedLonePreambleHoldsTheChannelOnlyAsLongAsItsFlagWould) {
  // Held past the limit (62 ms at SF7, 125 kHz), a detection decides.
  Rig rig;
  receiving(rig);
  rig.chip->mode = 5;
  rig.chip->irq = 0x0004;
  rig.chip->cad_flags = 0x0080;
  const std::uint64_t start = rig.delayed_ns;
  EXPECT_TRUE(rig.iface->transmit(FrameKind::Data, Bytes(30, 1)).ok());
  EXPECT_EQ(rig.chip->count(0xC5), 1u);
  EXPECT_EQ(rig.chip->count(0x83), 1u);
  EXPECT_GE(rig.delayed_ns - start, 62'000'000u);
  // The second search starts at the first hit, so it proves the order: the lone flag is cleared
  // into a note, and only later is 0x000C cleared, which forgets that note.
  const auto noted = std::find(rig.chip->commands.begin(), rig.chip->commands.end(), clear_irq(0x0004));
  ASSERT_NE(noted, rig.chip->commands.end());
  EXPECT_NE(std::find(noted, rig.chip->commands.end(), clear_irq(0x000C)), rig.chip->commands.end());
}

TEST(ScriptedLbt, BackOffsSleepWhileDio1IsLowAndSliceWhileItIsHigh) {
  struct Case {
    const char* name;
    bool dio1_high;
  };
  const Case cases[] = {{"low: one wait per back-off", false}, {"high: 5-ms slices", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.chip->cad_flags = 0x0180;  // always busy
    std::vector<std::uint32_t> asked;
    rig.iface->set_irq_wait([&](std::uint32_t ms) -> std::optional<std::uint32_t> {
      asked.push_back(ms);
      // No value stands for a DIO1 line that is already high. The interface then waits in short
      // slices and asks again, hence more than five calls.
      if (c.dio1_high) return std::nullopt;
      // The callback must move the clock by the time it claims to have slept; the check of elapsed
      // time at the end rests on it.
      rig.delayed_ns += std::uint64_t{ms} * 1'000'000;
      return ms;
    });
    const std::uint64_t start = rig.delayed_ns;
    EXPECT_EQ(failure(rig.iface->transmit(FrameKind::Data, Bytes(30, 1))), RadioError::channel_busy());
    // Six busy detections count as six back-offs, yet only five waits follow, since the last one
    // ends the call.
    EXPECT_EQ(rig.iface->counters().tx_backoffs, 6u);
    std::uint64_t total_ms = 0;
    for (const auto ms : asked) total_ms += ms;
    if (c.dio1_high) {
      EXPECT_GT(asked.size(), 5u);
    } else {
      // Five back-offs of 10..49, 40..79, 70..109, 100..139 and 130..169 ms.
      ASSERT_EQ(asked.size(), 5u);
      for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_GE(asked[i], 10 + 30 * i);
        EXPECT_LT(asked[i], 50 + 30 * i);
      }
      EXPECT_GE(rig.delayed_ns - start, total_ms * 1'000'000);
    }
  }
}

TEST(ScriptedLbt, ATransmitTimeoutIsABackendError) {
  Rig rig;
  // The detection has to find the channel free, or the call would end as channel_busy before any
  // SetTx could time out.
  rig.chip->cad_flags = 0x0080;
  rig.chip->tx_flags = 0x0200;  // the chip's transmit timer runs out
  EXPECT_EQ(failure(rig.iface->transmit(FrameKind::Data, Bytes(300, 2))), RadioError::backend(-2));
  EXPECT_EQ(rig.iface->counters().tx_failures, 1u);
  // The second frame of the split packet is not sent.
  EXPECT_EQ(rig.chip->count(0x83), 1u);
  EXPECT_EQ(rig.chip->commands.back(), kSetRxContinuous);
}

// The census moves through spreading factors 7 to 12, so its error path too must put back the
// settings and continuous receive, or the node would stay deaf to its own network.
TEST(Census, ADetectionThatNeverCompletesRestoresTheRadio) {
  Rig rig;
  receiving(rig);
  const auto before = rig.iface->radio().settings();
  rig.chip->cad_flags.reset();
  std::array<CadPair, 6> pairs{};
  const auto r = rig.iface->cad_census(2, pairs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 3);
  EXPECT_EQ(rig.iface->radio().settings(), before);
  EXPECT_TRUE(rig.iface->radio().receiving());
  EXPECT_EQ(rig.chip->commands.back(), kSetRxContinuous);
}

// Four rounds give four detections per spreading factor when CadDone and CadDetected come
// together, otherwise none. A timeout counts as nothing heard, not as an error, unlike a detection
// that never completes.
TEST(Census, OnlyDoneAndDetectedCounts) {
  for (std::uint16_t cad : {0x0080, 0x0200, 0x0180}) {
    SCOPED_TRACE(cad);
    Rig rig;
    rig.chip->cad_flags = cad;
    std::array<CadPair, 6> pairs{};
    const auto r = rig.iface->cad_census(4, pairs);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 6);
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_EQ(pairs[k].sf, 7 + k);
      EXPECT_EQ(pairs[k].detections, cad == 0x0180 ? 4 : 0);
    }
  }
}

TEST(Survey, ReadingsGiveMinMaxAndTruncatedMean) {
  Rig rig;
  receiving(rig);
  // Three readings serve the first point and two the second, whose third falls back to
  // rssi_default. Results are in tenths of a dBm: raw 102 is -51.0 dBm, or -510.
  rig.chip->rssi = {100, 102, 101, 7, 8};
  std::array<SweepPoint, 64> points{};
  // 4,294,000,000 plus the step of 1,000,000 is 4,295,000,000, above the u32 limit of
  // 4,294,967,295. Plain 32-bit addition would wrap to 32,704 Hz.
  const auto r = rig.iface->survey(SweepSpec{4'294'000'000u, 1'000'000u, 2, 3}, points);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(points[0].min, -510);
  EXPECT_EQ(points[0].max, -500);
  EXPECT_EQ(points[0].mean, -505);
  EXPECT_EQ(points[0].samples, 3);
  // -35, -40 and the default -1170: (-1245) / 3 truncates toward zero.
  EXPECT_EQ(points[1].mean, -415);
  // The second frequency passes the top of the u32 range: measured at the top.
  std::vector<Bytes> freqs;
  for (const auto& c : rig.chip->commands) {
    // c[0] needs no length check, as the scripted chip does not record empty commands.
    if (c[0] == 0x86) freqs.push_back(c);
  }
  ASSERT_EQ(freqs.size(), 3u);  // two points, then the way back
  // The SX1262 takes its frequency as Hz times 2^25 over its 32 MHz clock. The shift needs 64 bits
  // before the division.
  const std::uint32_t top_word =
      static_cast<std::uint32_t>((std::uint64_t{4'294'967'295u} << 25) / 32'000'000);
  EXPECT_EQ(freqs[1],
            (Bytes{0x86, static_cast<std::uint8_t>(top_word >> 24), static_cast<std::uint8_t>(top_word >> 16),
                   static_cast<std::uint8_t>(top_word >> 8), static_cast<std::uint8_t>(top_word)}));
  EXPECT_EQ(rig.iface->get_param(4).as_u32(), 869'475'000u);
}

TEST(Upkeep, ASampleExactlyTenDbAboveTheFloorIsNotBusy) {
  Rig rig;
  receiving(rig);
  rig.chip->mode = 5;
  // One queued reading and four service() calls make one sample. The counts below depend on this
  // ratio.
  const auto sample = [&](std::uint8_t raw) {
    rig.chip->rssi.push_back(raw);
    for (int i = 0; i < 4; ++i) rig.iface->service();
  };
  for (int i = 0; i < 60; ++i) sample(234);  // a seed and 59 quiet samples at -117 dBm
  // The seed sets the floor and is not counted. With 59 samples there is no figure yet; the 60th
  // brings the first.
  EXPECT_FALSE(rig.iface->occupancy_permille().has_value());
  sample(234);
  EXPECT_EQ(rig.iface->occupancy_permille(), std::optional<std::uint16_t>(0));
  sample(214);  // -107.0 dBm: 10 dB above
  EXPECT_EQ(rig.iface->occupancy_permille(), std::optional<std::uint16_t>(0));
  sample(213);  // -106.5 dBm
  // One busy sample among 62 gives 1000 / 62 = 16 permille in whole numbers. The limit is strict:
  // 10.5 dB above the floor counts, exactly 10 dB does not.
  EXPECT_EQ(rig.iface->occupancy_permille(), std::optional<std::uint16_t>(1000 / 62));
  EXPECT_EQ(rig.iface->radio_stats().noise_floor, std::optional<std::int16_t>(-234));
}

TEST(Params, GetAndSet) {
  Rig rig;
  auto& i = *rig.iface;
  EXPECT_EQ(i.get_param(4), RadioParam::u32(ParamId::LoraFrequency, 869'475'000));
  EXPECT_EQ(i.get_param(5), RadioParam::u32(ParamId::LoraBandwidth, 125'000));
  EXPECT_EQ(i.get_param(6), RadioParam::u8(ParamId::LoraSpreadingFactor, 7));
  EXPECT_EQ(i.get_param(7), RadioParam::u8(ParamId::LoraCodingRate, 5));
  EXPECT_EQ(i.get_param(8), RadioParam::i8(ParamId::LoraTxPower, 14));
  EXPECT_EQ(i.get_param(9), RadioParam::i8(ParamId::LoraAntennaGain, 0));
  EXPECT_EQ(i.get_param(10), RadioParam::u8(ParamId::LoraFrameGap, 0));
  // An id the interface does not answer comes back as a parameter with id 255.
  for (std::uint8_t id : {0, 11, 12, 17, 200}) EXPECT_EQ(i.get_param(id).id, 255) << int(id);

  struct Case {
    const char* name;
    RadioParam p;
    std::optional<RadioError> want;
    bool touches_radio;
  };
  // The rows share one rig, so accepted values pile up from row to row. Frame gap and antenna gain
  // are accepted without a command to the chip, and the checks after the loop show that they
  // lasted.
  const Case cases[] = {
      {"SF 13", RadioParam::u8(ParamId::LoraSpreadingFactor, 13), RadioError::bad_value(), false},
      {"CR 9", RadioParam::u8(ParamId::LoraCodingRate, 9), RadioError::bad_value(), false},
      {"power 23", RadioParam::i8(ParamId::LoraTxPower, 23), RadioError::bad_value(), false},
      {"a bandwidth not in the list", RadioParam::u32(ParamId::LoraBandwidth, 125'001),
       RadioError::bad_value(), false},
      {"below the frequency range", RadioParam::u32(ParamId::LoraFrequency, 136'999'999),
       RadioError::bad_value(), false},
      {"multi-SF", RadioParam::u8(ParamId::LoraMultiSf, 1), RadioError::unsupported_param(), false},
      {"receive boost", RadioParam::u8(ParamId::LoraRxBoost, 1), RadioError::unsupported_param(), false},
      {"a DECT setting", RadioParam::u16(ParamId::DectCarrier, 5), RadioError::unsupported_param(), false},
      {"frame gap", RadioParam::u8(ParamId::LoraFrameGap, 1), std::nullopt, false},
      {"antenna gain", RadioParam::i8(ParamId::LoraAntennaGain, -25), std::nullopt, false},
      {"SF 9", RadioParam::u8(ParamId::LoraSpreadingFactor, 9), std::nullopt, true},
      {"power -9", RadioParam::i8(ParamId::LoraTxPower, -9), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.chip->clear();
    // A copy from before the call, so that a refused value can be shown to have changed nothing.
    const auto settings = i.radio().settings();
    EXPECT_EQ(failure(i.set_param(c.p)), c.want);
    EXPECT_EQ(!rig.chip->commands.empty(), c.touches_radio);
    if (c.touches_radio) {
      EXPECT_EQ(i.get_param(c.p.id), c.p);
      EXPECT_EQ(rig.chip->commands.back(), kSetRxContinuous);
      EXPECT_TRUE(i.radio().receiving());
    } else if (c.want) {
      EXPECT_EQ(i.radio().settings(), settings);
    }
  }
  EXPECT_EQ(i.get_param(10).as_u8(), 1);
  EXPECT_EQ(i.get_param(9).as_i8(), -25);
}

TEST(Iface, ConstantAnswersAndTheRandomState) {
  Rig zero(0);
  // A zero seed is taken as 1: the first draw is xorshift32 of 1.
  EXPECT_EQ(zero.iface->next_random(), 270'369u);
  Rig rig;
  auto& i = *rig.iface;
  EXPECT_EQ(i.kind(), 2);
  EXPECT_TRUE(i.is_active());
  EXPECT_EQ(i.max_payload(), 500u);
  EXPECT_FALSE(i.carrier().has_value());
  EXPECT_FALSE(i.polite_caps().has_value());
  EXPECT_FALSE(i.take_own_airtime().has_value());
  EXPECT_FALSE(i.radio().receiving());  // not until the first receive window
  // The rig forgets its bring-up, so an empty list shows that none of the questions above reached
  // the chip.
  EXPECT_TRUE(rig.chip->commands.empty());

  i.rx_window(200);
  i.rx_window(500);
  i.rx_window(300);
  // The longest window asked for since the last take wins, not the latest, and taking it resets it
  // to zero.
  EXPECT_EQ(i.take_rx_window_ms(), 500u);
  EXPECT_EQ(i.take_rx_window_ms(), 0u);
}
