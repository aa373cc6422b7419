/*
 * Runs the sense command, both the level sweep and the --cad census, against a fake node and
 * checks its printed table, its errors and the exact requests it sends. Radio plays the board's
 * radio: it records what is asked and replies from queues a test fills beforehand. Bench ties
 * Radio to a SurveyBoard and a FakeNode, so a test sets up board and radio first, then calls run,
 * then reads the outcome and the recorded requests. A few tests go below the tool, calling
 * parse_sense, sense_on or level_bar directly.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "orvane_tarvik_proto/channel_sense.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/survey.hpp"
#include "survey_node.hpp"

using namespace testing_support;
using orvane_tarvik_proto::SweepPoint;

namespace {

// Appends a string, not a char, because the block character takes several bytes in UTF-8. n
// therefore counts blocks on screen, not bytes.
std::string bar(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "█";
  return s;
}

// One sweep request as Radio decodes it: first frequency and spacing in Hz, number of points,
// readings per point. The defaulted equality lets a test compare the whole request log with a
// literal list.
struct SweepAsk {
  std::uint32_t start;
  std::uint32_t step;
  std::uint8_t n;
  std::uint8_t samples;

  bool operator==(const SweepAsk&) const = default;
};

// The radio behind the board: the levels a sweep reads, the statuses it
// answers first, and the census replies in turn.
struct Radio {
  // Reply to the one-byte probe that comes before a sweep. A second byte of 1 lets the sweep go
  // on; 0, or no second byte, ends the run with the "no instant RSSI" error.
  Bytes probe = {5, 1};
  std::deque<std::uint8_t> statuses;  // one per sweep request before any data
  std::deque<Bytes> census;           // whole replies; then [6, 0, 0]
  // The point read at a frequency on its k-th visit; none: no reading.
  std::function<std::optional<SweepPoint>(std::uint32_t hz, std::size_t visit)> level = [](std::uint32_t,
                                                                                           std::size_t) {
    // Levels are in tenths of a dBm. The third value is the level column and the second the peak,
    // so this default point prints as -120.0 and -110.0; the first is not printed.
    return SweepPoint{-1300, -1100, -1200, 8};
  };

  std::vector<SweepAsk> sweeps;
  std::vector<Bytes> census_asks;
  // Counts the data-bearing sweeps over each frequency, which is how a level function can give a
  // different value on each pass.
  std::map<std::uint32_t, std::size_t> visits;

  // Tells requests apart by first byte and length: 6 is a census, a lone byte is the probe, and 11
  // bytes are a sweep (code, 4-byte start, 4-byte step, count, samples). Other lengths are refused
  // with error 1, so a malformed sweep request shows up as a failed run.
  Reply answer(const Bytes& d) {
    if (d[0] == 6) {
      census_asks.push_back(d);
      if (census.empty()) return testing_support::answer(proto::CMD_RADIO_OPT, {6, 0, 0});
      Bytes r = census.front();
      census.pop_front();
      return testing_support::answer(proto::CMD_RADIO_OPT, r);
    }
    if (d.size() == 1) return testing_support::answer(proto::CMD_RADIO_OPT, probe);
    if (d.size() != 11) return refuse(1);
    const SweepAsk a{orvane_core::load_le32(d.data() + 1), orvane_core::load_le32(d.data() + 5), d[9], d[10]};
    // Logged before the status queue is looked at, so attempts answered with busy or an error
    // count too. The busy tests rely on this to see repeats.
    sweeps.push_back(a);
    if (!statuses.empty()) {
      const std::uint8_t s = statuses.front();
      statuses.pop_front();
      // A queued 0 uses up its place and falls through to real data. {0, 3} thus serves the first
      // chunk and fails the second.
      if (s != 0) return testing_support::answer(proto::CMD_RADIO_OPT, {5, s, 0});
    }
    Bytes out = {5, 0, a.n};
    for (std::size_t i = 0; i < a.n; ++i) {
      const std::uint32_t f = a.start + a.step * static_cast<std::uint32_t>(i);
      // A frequency seen for the first time starts at 0, so visit is zero-based. Requests answered
      // with a bad status never get here and leave the count alone.
      const auto p = level(f, visits[f]++);
      std::array<std::uint8_t, SweepPoint::kWireLen> w{};
      // A missing reading goes out with a count of 0 but a peak of 500, that is +50.0 dBm. If the
      // tool ignored the count, that peak would stand out in the table.
      p.value_or(SweepPoint{0, 500, 0, 0}).encode(w);
      out.insert(out.end(), w.begin(), w.end());
    }
    return testing_support::answer(proto::CMD_RADIO_OPT, out);
  }
};

// Everything one run needs. The board and radio exist from construction and the node only from
// start, which leaves a test room to change the first two before anything is served.
struct Bench {
  std::shared_ptr<SurveyBoard> board = std::make_shared<SurveyBoard>();
  std::shared_ptr<Radio> radio = std::make_shared<Radio>();
  std::unique_ptr<FakeNode> node;

  Bench() {
    // The lambda holds its own shared_ptr, so the Radio lives as long as the handler does. Tests
    // that need malformed or late replies replace this handler before they run.
    board->sense = [r = radio](const Bytes& d) { return r->answer(d); };
  }
  FakeNode& start() {
    node = std::make_unique<FakeNode>(survey_script(board));
    return *node;
  }
  // Starts the node on first use and puts the command name and the node's path in front of the
  // given words. Tests pass only the options they are about.
  Outcome run(std::vector<std::string> words) {
    if (!node) start();
    words.insert(words.begin(), {"sense", node->path()});
    return run_tool(words);
  }
  // Counts by outer command only: a radio request sent inside an interface wrap counts as
  // CMD_IFACE_WRAP, not CMD_RADIO_OPT. It reads the node's log, so the node must have been
  // started.
  std::size_t asked(std::uint8_t cmd) const {
    std::size_t n = 0;
    for (const auto& f : node->commands()) n += f.cmd == cmd ? 1 : 0;
    return n;
  }
};

// Splits newline-terminated output without leaving an empty entry at the end: "a\nb\n" gives two
// lines. Tests can therefore count rows exactly and use back() for the last printed line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

constexpr const char* kLoudestTail =
    " dBm. Levels are the radio's own, uncalibrated: compare channels, not boards.\n";

}  // namespace

// Five channels cover the row forms at once: weak, loud, unread, too weak for a bar, and a tie for
// loudest.
TEST(SenseSweep, TableOfLevelsBarsAndTheLoudestChannel) {
  Bench b;
  b.radio->level = [](std::uint32_t f, std::size_t) -> std::optional<SweepPoint> {
    switch (f) {
      case 868'000'000: return SweepPoint{-1300, -1175, -1200, 8};
      // Same level as 868.5 MHz below. The summary names 868.125, so on a tie the lower frequency,
      // met first, is kept.
      case 868'125'000: return SweepPoint{-1000, -875, -900, 8};
      // -1281 is one tenth under the -1280 at which the first block appears, so the row keeps its
      // two spaces and has an empty bar.
      case 868'375'000: return SweepPoint{-1300, -1256, -1281, 8};
      case 868'500'000: return SweepPoint{-1000, -875, -900, 8};
      // Reached by 868.25 MHz, the one channel of the range not listed above.
      default: return std::nullopt;
    }
  };
  const auto r = b.run({"--from", "868", "--to", "868.5", "--step", "125"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "868 to 868.5 MHz, 125 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of interface 0\n"
      "      MHz    level   peak (dBm)\n"
      "   868.000  -120.0  -117.5  " +
          bar(5) +
          "\n"
          "   868.125   -90.0   -87.5  " +
          bar(20) +
          "  ◀ this node's channel\n"
          "   868.250   no reading\n"
          "   868.375  -128.1  -125.6  \n"
          "   868.500   -90.0   -87.5  " +
          bar(20) + "\n" + "loudest: 868.125 MHz at -90.0" + kLoudestTail);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(b.radio->sweeps, (std::vector<SweepAsk>{{868'000'000, 125'000, 5, 8}}));
  // Without --iface nothing goes wrapped.
  EXPECT_EQ(b.asked(proto::CMD_IFACE_WRAP), 0u);
  // The probe has to be the first command, before any settings are read or any sweep is sent.
  EXPECT_EQ(b.node->commands().at(0).data, Bytes{5});
}

// 862 to 870 MHz in 125 kHz steps is 8000 / 125 + 1 = 65 points. At 8 readings a point a request
// carries at most 64 here, so the last point goes alone in a second request.
TEST(SenseSweep, DefaultRangeOfALoraChannel) {
  Bench b;
  const auto r = b.run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.radio->sweeps,
            (std::vector<SweepAsk>{{862'000'000, 125'000, 64, 8}, {870'000'000, 125'000, 1, 8}}));
  const auto lines = lines_of(r.out);
  // Two heading lines, 65 channel rows and the loudest line.
  ASSERT_EQ(lines.size(), 2u + 65u + 1u);
  EXPECT_EQ(lines[0],
            "862 to 870 MHz, 125 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of interface 0");
  std::size_t marked = 0;
  for (const auto& l : lines) marked += l.find("◀") != std::string::npos ? 1 : 0;
  EXPECT_EQ(marked, 1u);
  // (868.125 - 862) / 0.125 = 49, counted after the two heading lines.
  EXPECT_EQ(lines[2 + 49], "   868.125  -120.0  -110.0  " + bar(5) + "  ◀ this node's channel");
  // All channels read the same level, so the first one is named. lines_of dropped the newline,
  // which is put back for the comparison.
  EXPECT_EQ(lines.back() + "\n", std::string("loudest: 862.000 MHz at -120.0") + kLoudestTail);
}

// Checks how the range, step and receiver width are chosen when words leave them out. BLE gets
// fixed values. LoRa at 862 to 869 MHz, both tests of the upper end included, gets 862 to 870;
// elsewhere it starts 1 MHz below the node's frequency and ends 1 MHz above. 869.525 MHz at 250
// kHz thus gives 868.525 to 870.525 and 2000 / 250 + 1 = 9 channels.
TEST(SenseSweep, DefaultRangeByInterface) {
  struct Case {
    const char* name;
    // A count, then two bytes per interface; the first of the two is 5 for the BLE cases. Empty
    // stands for a refused list, and the run then goes on with the LoRa defaults.
    Bytes list;
    std::uint32_t freq;
    std::uint32_t bw;
    std::vector<std::string> words;
    std::string summary;
    std::size_t channels;
    bool marker;
  };
  // Some ranges do not fall on the grid. 2424 to 2425.8125 MHz in 812.5 kHz steps has room for
  // 2424, 2424.8125 and 2425.625, three channels, and the upper end itself is not read. With a 250
  // kHz step from 862, the node's 868.1 MHz lies between two channels, yet a row is still marked.
  const std::vector<Case> cases = {
      {"BLE",
       {1, 5, 1},
       0,
       0,
       {},
       "2400 to 2483 MHz, 1000 kHz apart, 8 reading(s) a channel, in the 1000 kHz receiver of interface 0",
       84,
       false},
      {"BLE as interface 1",
       {2, 2, 1, 5, 1},
       0,
       0,
       {"--iface", "1"},
       "2400 to 2483 MHz, 1000 kHz apart, 8 reading(s) a channel, in the 1000 kHz receiver of interface 1",
       84,
       false},
      {"above the 862-869 test",
       {1, 2, 1},
       869'525'000,
       250'000,
       {},
       "868.525 to 870.525 MHz, 250 kHz apart, 8 reading(s) a channel, in the 250 kHz receiver of interface "
       "0",
       9,
       true},
      {"at its top",
       {1, 2, 1},
       869'000'000,
       125'000,
       {},
       "862 to 870 MHz, 125 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of interface 0",
       65,
       true},
      {"list refused",
       {},
       868'100'000,
       500'000,
       {"--step", "250"},
       "862 to 870 MHz, 250 kHz apart, 8 reading(s) a channel, in the 500 kHz receiver of interface 0",
       33,
       true},
      {"LoRa 2.4 GHz",
       {1, 3, 1},
       2'425'000'000,
       812'500,
       {"--to", "2425.8125"},
       "2424 to 2425.8125 MHz, 812.5 kHz apart, 8 reading(s) a channel, in the 812 kHz receiver of interface "
       "0",
       3,
       true},
  };
  for (const auto& c : cases) {
    Bench b;
    b.board->iface_list = c.list;
    b.board->freq_hz = c.freq;
    b.board->bw_hz = c.bw;
    const auto r = b.run(c.words);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    const auto lines = lines_of(r.out);
    // The 3 are the two heading lines and the loudest line.
    ASSERT_EQ(lines.size(), 3u + c.channels) << c.name << r.out;
    EXPECT_EQ(lines[0], c.summary) << c.name;
    EXPECT_EQ(r.out.find("◀") != std::string::npos, c.marker) << c.name;
    // The second byte from the end is the kind of the last interface, the one each BLE case
    // sweeps. The size test comes first because the refused list is empty.
    const bool ble = c.list.size() > 1 && c.list[c.list.size() - 2] == 5;
    // LoRa runs must ask for settings, plain or wrapped. A BLE run without words must do neither,
    // while BLE with --iface still wraps its radio requests, hence the test on words.
    EXPECT_EQ(b.asked(proto::CMD_LORA_FREQ) + b.asked(proto::CMD_IFACE_WRAP) > 0, !ble || !c.words.empty())
        << c.name;
    if (ble) {
      EXPECT_EQ(b.asked(proto::CMD_LORA_FREQ), 0u) << c.name;
    }
  }
}

// With --iface, the interface list is the one request that still goes out bare. The rest travel
// inside a wrap whose first data byte is the interface number, so no bare radio request may be
// logged.
TEST(SenseSweep, GivenInterfaceWrapsEveryRadioRequestAndTheSettings) {
  Bench b;
  b.board->iface_list = {1, 2, 1};
  const auto r = b.run({"--iface", "0", "--from", "868", "--to", "868", "sweep"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out)[0],
            "868 to 868 MHz, 125 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of interface 0");
  for (const auto& f : b.node->commands()) {
    if (f.cmd == proto::CMD_IFACE_LIST) continue;
    EXPECT_EQ(f.cmd, proto::CMD_IFACE_WRAP);
    EXPECT_EQ(f.data.at(0), 0);
  }
  EXPECT_EQ(b.asked(proto::CMD_RADIO_OPT), 0u);
}

TEST(SenseSweep, PassesAverageTheReadingsTheyGot) {
  Bench b;
  b.radio->level = [](std::uint32_t f, std::size_t visit) -> std::optional<SweepPoint> {
    // Indexed by visit, which runs 0 to 2 because the run makes three passes.
    const std::int16_t first[] = {-1000, -1003, -1004};
    // The peaks are -975, -978 and -979. The row shows -97.5, so peaks are combined by taking the
    // highest, not by averaging as the levels are.
    if (f == 868'000'000)
      return SweepPoint{-1400, static_cast<std::int16_t>(first[visit] + 25), first[visit], 8};
    // Read on the second pass only. The row shows -120.0 because the sum is divided by the one
    // reading obtained, not by three passes.
    if (visit == 1) return SweepPoint{-1400, -1175, -1200, 8};
    return std::nullopt;  // a loud peak in a point without a reading counts for nothing
  };
  const auto r = b.run({"--from", "868", "--to", "868.125", "--step", "125", "--repeat", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // (-1000 - 1003 - 1004) / 3 is -1002.33: cut toward zero.
  EXPECT_EQ(r.out,
            "868 to 868.125 MHz, 125 kHz apart, 8 reading(s) a channel, 3 passes, in the 125 kHz receiver of "
            "interface 0\n"
            "      MHz    level   peak (dBm)\n"
            "   868.000  -100.2   -97.5  " +
                bar(14) +
                "\n"
                "   868.125  -120.0  -117.5  " +
                bar(5) + "  ◀ this node's channel\n" + "loudest: 868.000 MHz at -100.2" + kLoudestTail);
  EXPECT_EQ(b.radio->sweeps.size(), 3u);

  Bench once;
  // --repeat 0 still makes one pass, and the heading then leaves out the pass count.
  const auto zero = once.run({"--from", "868", "--to", "868", "--repeat", "0"});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_EQ(once.radio->sweeps.size(), 1u);
  EXPECT_EQ(lines_of(zero.out)[0],
            "868 to 868 MHz, 125 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of interface 0");
}

// A sweep that hears nothing is still a success with status 0. The node's own channel keeps its
// marker even on a row without a reading.
TEST(SenseSweep, NoReadingAnywhereHasNoLoudestLine) {
  Bench b;
  b.radio->level = [](std::uint32_t, std::size_t) { return std::optional<SweepPoint>(); };
  const auto r = b.run({"--from", "868", "--to", "868.125", "--step", "125"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "868 to 868.125 MHz, 125 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of interface 0\n"
      "      MHz    level   peak (dBm)\n"
      "   868.000   no reading\n"
      "   868.125   no reading  ◀ this node's channel\n");
}

// Feeds raw sweep replies whose count and length disagree. The run must succeed each time, using
// only points that are whole, within the stated count and within the number asked for.
TEST(SenseSweep, ShortAndOddReplies) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string row;
  };
  // Points the reply does not hold whole, or beyond its count or the chunk,
  // are not read.
  const Bytes point = {0x50, 0xFB, 0x84, 0xFB, 0x6A, 0xFB, 4};  // -1200, -1148, -1174
  // Lets a case spell its reply as a header followed by points in braces, which are joined into
  // one byte string.
  auto with = [&](std::initializer_list<Bytes> parts) { return concat(parts); };
  const std::vector<Case> cases = {
      {"count and length agree", with({{5, 0, 1}, point}), "   868.000  -117.4  -114.8  " + bar(6)},
      {"cut point", with({{5, 0, 1}, Bytes(point.begin(), point.end() - 1)}), "   868.000   no reading"},
      {"count 0", with({{5, 0, 0}, point}), "   868.000   no reading"},
      {"no count", {5, 0}, "   868.000   no reading"},
      {"more than asked", with({{5, 0, 2}, point, point}), "   868.000  -117.4  -114.8  " + bar(6)},
  };
  for (const auto& c : cases) {
    Bench b;
    // Bypasses Radio, which can build only well-formed replies. The probe still gets a good answer
    // so that the run reaches the sweep.
    b.board->sense = [reply = c.reply](const Bytes& d) {
      if (d.size() == 1) return answer(proto::CMD_RADIO_OPT, {5, 1});
      return answer(proto::CMD_RADIO_OPT, reply);
    };
    const auto r = b.run({"--from", "868", "--to", "868"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    // Index 2 is the first channel row, after the two heading lines.
    EXPECT_EQ(lines_of(r.out).at(2), c.row) << c.name;
  }
}

// 868 to 868.055 MHz in 1 kHz steps is 56 points. At 32 readings each, a request carries 55 of
// them instead of the 64 seen at 8 readings, so one point is left over.
TEST(SenseSweep, ChunksFollowTheSamples) {
  Bench b;
  const auto r = b.run({"--from", "868", "--to", "868.055", "--step", "1", "--samples", "32"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.radio->sweeps,
            (std::vector<SweepAsk>{{868'000'000, 1'000, 55, 32}, {868'055'000, 1'000, 1, 32}}));
  EXPECT_EQ(lines_of(r.out).size(), 2u + 56u + 1u);
}

// 862 to 863.999 MHz in 1 kHz steps is exactly 2000 points, the most accepted. One step more is
// refused before any sweep is sent.
TEST(SenseSweep, PointCountLimit) {
  Bench b;
  const auto most = b.run({"--from", "862", "--to", "863.999", "--step", "1"});
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_EQ(b.radio->sweeps.size(), 32u);
  // 31 full requests cover 31 × 64 = 1984 points, so the last starts at 863.984 MHz and holds the
  // remaining 16.
  EXPECT_EQ(b.radio->sweeps.back(), (SweepAsk{863'984'000, 1'000, 16, 8}));

  Bench c;
  const auto over = c.run({"--from", "862", "--to", "864", "--step", "1"});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, "error: sense: 2001 points is too many; take a larger --step\n");
  EXPECT_TRUE(c.radio->sweeps.empty());

  // A bandwidth of 0 steps by 1 Hz.
  Bench z;
  z.board->bw_hz = 0;
  const auto hz = z.run({});
  EXPECT_EQ(hz.err, "error: sense: 8000001 points is too many; take a larger --step\n");

  Bench d;
  const auto below = d.run({"--from", "868", "--to", "867.9"});
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(below.err, "error: sense: --to is below --from\n");
}

// 4294.967295 MHz is 2^32 - 1 Hz, the highest frequency 32 bits can hold. From 4294.9 MHz, 10 kHz
// steps give seven points up to 4294.960; an eighth would be past the limit and wrap round to 2704
// Hz.
TEST(SenseSweep, TopOfTheU32Range) {
  Bench b;
  const auto r = b.run({"--from", "4294.9", "--to", "4294.967295", "--step", "10"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.radio->sweeps, (std::vector<SweepAsk>{{4'294'900'000, 10'000, 7, 8}}));
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u + 7u + 1u);
  EXPECT_EQ(lines[0],
            "4294.9 to 4294.967295 MHz, 10 kHz apart, 8 reading(s) a channel, in the 125 kHz receiver of "
            "interface 0");
  EXPECT_EQ(lines[8], "  4294.960  -120.0  -110.0  " + bar(5));
  // Little-endian on the wire.
  for (const auto& f : b.node->commands()) {
    if (f.cmd == proto::CMD_RADIO_OPT && f.data.size() == 11) {
      // 4,294,900,000 is 0xFFFEF920 and 10,000 is 0x2710, each sent low byte first, followed by 7
      // points and 8 readings.
      EXPECT_EQ(f.data, (Bytes{5, 0x20, 0xF9, 0xFE, 0xFF, 0x10, 0x27, 0x00, 0x00, 7, 8}));
    }
  }
}

TEST(SenseSweep, BusyRadioIsAskedAgain) {
  Bench b;
  // Status 2 means busy. Two of them and then data make three requests, which must be identical:
  // the same chunk is asked again, not skipped.
  b.radio->statuses = {2, 2};
  const auto r = b.run({"--from", "868", "--to", "868"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.radio->sweeps, (std::vector<SweepAsk>(3, SweepAsk{868'000'000, 125'000, 1, 8})));
  EXPECT_EQ(lines_of(r.out).at(2), "   868.000  -120.0  -110.0  " + bar(5));
  EXPECT_EQ(r.err, "");
}

// Calls sense_on directly with a sleep function that only records, so the ten seconds of waiting,
// 20 × 500 ms, cost no real time.
TEST(SenseSweep, BusyAllowanceIsTwentyForTheWholeRun) {
  struct Case {
    const char* name;
    std::deque<std::uint8_t> statuses;
    bool ok;
  };
  // Ten busy replies, data for the first chunk, then eleven more. That is 21 in total though
  // neither chunk alone goes over 20, so the case fails only if the allowance is not renewed per
  // chunk.
  std::deque<std::uint8_t> split(10, 2);
  split.push_back(0);
  split.insert(split.end(), 11, 2);
  const std::vector<Case> cases = {
      {"twenty", std::deque<std::uint8_t>(20, 2), true},
      {"twenty-one", std::deque<std::uint8_t>(21, 2), false},
      {"over two chunks", split, false},
  };
  for (const auto& c : cases) {
    Bench b;
    b.radio->statuses = c.statuses;
    FakeNode& node = b.start();
    auto port = qvcfg::open_port(node.path());
    ASSERT_TRUE(port);
    auto options = qvcfg::parse_sense(
        std::vector<std::string>{"--from", "868", "--to", "868.055", "--step", "1", "--samples", "32"});
    ASSERT_TRUE(options);
    std::vector<std::chrono::milliseconds> slept;
    // Must exist before sense_on runs, so that a failed run can be shown to have printed nothing.
    Capture cap;
    const auto done =
        qvcfg::sense_on(**port, *options, [&](std::chrono::milliseconds d) { slept.push_back(d); });
    EXPECT_EQ(done.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(done.error().message, "sense: the radio stayed busy for ten seconds; try again") << c.name;
      EXPECT_EQ(cap.out(), "") << c.name;
    }
    // Holds for the failing cases as well: the 21st busy reply ends the run at once, without
    // another sleep.
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(500))) << c.name;
  }
}

// Each way a sweep can fail must give status 1, its own message and no table. Refusal 2 of the
// probe is reported as old firmware, while other refusals are passed on as the device's error.
TEST(SenseSweep, Failures) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no level", [](Bench& b) { b.radio->statuses = {1}; }, "sense: this interface reads no level"},
      {"does not tune",
       [](Bench& b) {
         // The first chunk succeeds and the second, a single point at 868.055 MHz, is turned down.
         // The message names that chunk's frequency.
         b.radio->statuses = {0, 3};
       },
       "sense: the radio does not tune to 868.055 MHz (or not on this antenna path)"},
      {"other status", [](Bench& b) { b.radio->statuses = {9}; }, "sense: the radio failed (status Some(9))"},
      {"no status",
       [](Bench& b) {
         b.board->sense = [](const Bytes& d) {
           return answer(proto::CMD_RADIO_OPT, d.size() == 1 ? Bytes{5, 1} : Bytes{5});
         };
       },
       "sense: the radio failed (status None)"},
      {"sweep refused",
       [](Bench& b) {
         // Answers the probe properly, so the refusal falls on the sweep itself and gets the plain
         // device error.
         b.board->sense = [](const Bytes& d) {
           return d.size() == 1 ? answer(proto::CMD_RADIO_OPT, {5, 1}) : refuse(1);
         };
       },
       "device rejected: error 0x01"},
      {"old firmware", [](Bench& b) { b.board->sense = [](const Bytes&) { return refuse(2); }; },
       "sense: this board's firmware has no sweep; update it"},
      {"probe refused otherwise", [](Bench& b) { b.board->sense = [](const Bytes&) { return refuse(5); }; },
       "device rejected: error 0x05"},
      {"no instant level",
       [](Bench& b) {
         b.radio->probe = {5, 0};
       },
       "sense: this interface reads no level (its radio has no instant RSSI)"},
      {"probe cut", [](Bench& b) { b.radio->probe = {5}; },
       "sense: this interface reads no level (its radio has no instant RSSI)"},
      {"settings unreadable", [](Bench& b) { b.board->lora_refusal = 2; },
       "device rejected: bad value (out of range / capability ceiling) (0x02)"},
  };
  for (const auto& c : cases) {
    Bench b;
    c.setup(b);
    // The settings case is run without range words, so that the range and step have to come from
    // the settings the board refuses to give.
    const bool range_given = std::string_view(c.name) != "settings unreadable";
    const auto r = range_given ? b.run({"--from", "868", "--to", "868.055", "--step", "1", "--samples", "32"})
                               : b.run({});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "error: " + c.err + "\n") << c.name;
    // What earlier chunks gathered is not shown.
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Each bad word list is tried twice: on the parser alone for its message, then through the tool,
// to show that nothing at all was sent to the node.
TEST(SenseWords, ErrorsBeforeThePortIsOpened) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::string usage = std::string(qvcfg::kSenseUsageText);
  // The samples range is checked after all words are read, so 40 followed by 9 is accepted, while
  // 256 does not fit the byte and fails by itself. 4294.967296 MHz is 2^32 Hz, one more than fits.
  // "nan" and "-868" do parse as numbers and are turned down by the range check, which is why
  // their message differs from that for "abc".
  const std::vector<Case> cases = {
      {{"--samples", "0"}, "--samples takes 1 to 32"},
      {{"--samples", "33"}, "--samples takes 1 to 32"},
      {{"--samples", "256"}, "value out of u8 range: 256"},
      {{"--samples", "x"}, "invalid number: x"},
      {{"--samples", "40", "--samples", "9"}, ""},
      {{"--from", "abc"}, "'abc' is not a frequency in MHz"},
      {{"--from", "0.5"}, "0.5 MHz is not a frequency a radio here tunes to"},
      {{"--to", "6001"}, "6001 MHz is not a frequency a radio here tunes to"},
      {{"--to", "4294.967296"}, "4294.967296 MHz is not a frequency a radio here tunes to"},
      {{"--to", "nan"}, "nan MHz is not a frequency a radio here tunes to"},
      {{"--from", ""}, "'' is not a frequency in MHz"},
      {{"--from", "0x1p3"}, "'0x1p3' is not a frequency in MHz"},
      {{"--from", "+-868"}, "'+-868' is not a frequency in MHz"},
      {{"--from", "-868"}, "-868 MHz is not a frequency a radio here tunes to"},
      {{"--from", "868 "}, "'868 ' is not a frequency in MHz"},
      {{"--step", "x"}, "'x' is not a step in kHz"},
      {{"--step", "0.5"}, "a 0.5 kHz step is out of range (1 to 10000)"},
      {{"--step", "10001"}, "a 10001 kHz step is out of range (1 to 10000)"},
      {{"--repeat", "4294967296"}, "value out of u32 range: 4294967296"},
      {{"--iface", "256"}, "value out of u8 range: 256"},
      {{"--tries", "256"}, "value out of u8 range: 256"},
      {{"--from"}, "missing value for flag"},
      {{"--samples", "4", "--to"}, "missing value for flag"},
      {{"--bogus"}, usage},
      {{"cad"}, usage},
      {{"--from", "868", "868.5"}, usage},
  };
  for (const auto& c : cases) {
    auto parsed = qvcfg::parse_sense(c.words);
    // An empty error marks words that must parse; there is no failure to look for, so the tool run
    // is left out.
    if (c.err.empty()) {
      EXPECT_TRUE(parsed) << c.words[0];
      continue;
    }
    ASSERT_FALSE(parsed) << c.words[0];
    EXPECT_EQ(parsed.error().message, c.err);
    Bench b;
    const auto r = b.run(c.words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    // requests, unlike commands, also shows the traffic of opening the port, so an empty log means
    // the port was not opened.
    EXPECT_TRUE(b.node->requests().empty()) << c.err;
  }
}

TEST(SenseWords, ValuesAndDefaults) {
  auto d = qvcfg::parse_sense(std::vector<std::string>{});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->iface);
  EXPECT_FALSE(d->from_hz || d->to_hz || d->step_hz);
  EXPECT_EQ(d->samples, 8);
  EXPECT_EQ(d->tries, 4);
  EXPECT_EQ(d->passes, 1u);
  EXPECT_FALSE(d->census);

  // Covers the accepted spellings: a leading plus, an exponent, a fraction and a hexadecimal
  // interface number. 869.5250005 MHz is 869,525,000.5 Hz, the half that shows the rounding.
  auto o = qvcfg::parse_sense(std::vector<std::string>{
      "sweep", "--from", "+868.1", "--to", "8.68e2", "--step", "62.5", "--repeat", "4294967295", "--iface",
      "0x02", "--samples", "32", "--cad", "--tries", "9", "--from", "869.5250005"});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->from_hz, 869'525'001u);  // rounded half away from zero; the later flag wins
  EXPECT_EQ(o->step_hz, 62'500u);
  EXPECT_EQ(o->passes, 4'294'967'295u);
  EXPECT_EQ(o->iface, 2);
  EXPECT_EQ(o->samples, 32);
  EXPECT_EQ(o->tries, 9);
  EXPECT_TRUE(o->census);
  // Lower than from_hz, and still accepted here: the order of the two ends is checked later, when
  // the sweep is run.
  EXPECT_EQ(o->to_hz, 868'000'000u);
}

// The bar grows one block per 2 dB, starting with one at -128.0 dBm: (level + 1280) / 20 + 1.
// -1261 gives 19 / 20 + 1 = 1 and -1260 gives 2. It is held at 40 from -500 up and at 0 below
// -1280, so the extremes of 16 bits give no negative or oversized bar.
TEST(SenseWords, LevelBar) {
  const std::vector<std::pair<std::int16_t, std::size_t>> cases = {
      {-32768, 0}, {-1281, 0}, {-1280, 1}, {-1261, 1}, {-1260, 2},  {-1200, 5},
      {-510, 39},  {-500, 40}, {-400, 40}, {0, 40},    {32767, 40},
  };
  for (const auto& [level, blocks] : cases) EXPECT_EQ(qvcfg::level_bar(level), bar(blocks)) << level;
}

// ---- census ----

TEST(SenseCensus, DetectionsPerSpreadingFactor) {
  Bench b;
  // After the code, the status and a count of five come pairs of spreading factor and detections.
  // Factors 5 and 13 have no row and are dropped; 8, 10 and 11 are missing and print as 0. A bar
  // is the share of the tries over 40 blocks, so 3 of 4 gives 30.
  b.radio->census = {{6, 0, 5, 7, 3, 9, 0, 12, 4, 5, 2, 13, 9}};
  const auto r = b.run({"--cad"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "LoRa preambles on the channel, 4 detections at each spreading factor:\n"
            "  SF7      3  " +
                bar(30) +
                "\n"
                "  SF8      0  \n"
                "  SF9      0  \n"
                "  SF10     0  \n"
                "  SF11     0  \n"
                "  SF12     4  " +
                bar(40) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(b.radio->census_asks, (std::vector<Bytes>{{6, 4}}));
  // A census reads neither the interface list nor the settings.
  EXPECT_EQ(b.node->commands().size(), 1u);
}

TEST(SenseCensus, PassesAddUpAndBusyPassesAreSkipped) {
  Bench b;
  // The middle pass is busy. Unlike a sweep, a census does not ask again: the pass is dropped, its
  // 3 tries are left out of the total, and the two remaining passes give 3 + 3 = 6.
  b.radio->census = {{6, 0, 2, 7, 1, 8, 1}, {6, 2, 0}, {6, 0, 1, 7, 1}};
  const auto r = b.run({"--cad", "--tries", "3", "--repeat", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  // 2 of 6 is 13.3 blocks, 1 of 6 is 6.7: both round up.
  EXPECT_EQ(lines_of(r.out)[0], "LoRa preambles on the channel, 6 detections at each spreading factor:");
  EXPECT_EQ(lines_of(r.out)[1], "  SF7      2  " + bar(14));
  EXPECT_EQ(lines_of(r.out)[2], "  SF8      1  " + bar(7));
  EXPECT_EQ(r.err, "(pass 2: the radio was busy; skipped)\n");
  EXPECT_EQ(b.radio->census_asks, (std::vector<Bytes>(3, Bytes{6, 3})));
}

// With no pass counted, the total of tries is 0. The bars must come out empty rather than divide
// by it, and the run still ends with status 0.
TEST(SenseCensus, AllPassesBusy) {
  Bench b;
  b.radio->census = {{6, 2, 0}, {6, 2, 0}};
  const auto r = b.run({"--cad", "--repeat", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "LoRa preambles on the channel, 0 detections at each spreading factor:\n"
            "  SF7      0  \n"
            "  SF8      0  \n"
            "  SF9      0  \n"
            "  SF10     0  \n"
            "  SF11     0  \n"
            "  SF12     0  \n");
  EXPECT_EQ(r.err, "(pass 1: the radio was busy; skipped)\n(pass 2: the radio was busy; skipped)\n");
}

// The count in the reply is trusted only as far as whole pairs follow it, and at most six pairs
// are read, one for each factor from 7 to 12. A detection number above the tries is printed as
// received, but its bar stops at 40 blocks.
TEST(SenseCensus, PairsAsFarAsTheReplyHoldsThem) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string sf7;
  };
  const std::vector<Case> cases = {
      {"a seventh pair is not read", {6, 0, 7, 8, 1, 8, 1, 8, 1, 8, 1, 8, 1, 8, 1, 7, 4}, "  SF7      0  "},
      {"count beyond the reply", {6, 0, 3, 7, 2}, "  SF7      2  " + bar(20)},
      {"cut pair", {6, 0, 2, 7, 2, 7}, "  SF7      2  " + bar(20)},
      {"no count", {6, 0}, "  SF7      0  "},
      {"more than tried", {6, 0, 1, 7, 255}, "  SF7    255  " + bar(40)},
  };
  for (const auto& c : cases) {
    Bench b;
    b.radio->census = {c.reply};
    // Picks out the last case by its reply: five bytes ending in 255. The size is tested first
    // because the shortest reply has no fifth byte.
    const auto r = b.run({"--cad", "--tries", c.reply.size() == 5 && c.reply[4] == 255 ? "1" : "4"});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(lines_of(r.out).at(1), c.sf7) << c.name;
  }
}

TEST(SenseCensus, Failures) {
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no CAD",
       [](Bench& b) {
         b.radio->census = {{6, 1, 0}};
       },
       {},
       "sense --cad: this interface has no channel-activity detection"},
      {"other status",
       [](Bench& b) {
         b.radio->census = {{6, 5, 0}};
       },
       {},
       "sense --cad: the census failed (Some(5))"},
      {"no status", [](Bench& b) { b.radio->census = {{6}}; }, {}, "sense --cad: the census failed (None)"},
      {"old firmware",
       [](Bench& b) { b.board->sense = [](const Bytes&) { return refuse(2); }; },
       {},
       "sense --cad: this board's firmware has no census; update it"},
      {"refused otherwise",
       [](Bench& b) { b.board->sense = [](const Bytes&) { return refuse(1); }; },
       {},
       "device rejected: error 0x01"},
      {"a later pass fails",
       [](Bench& b) {
         // The first pass finds detections and the second fails. The whole run must fail without
         // printing the first pass's counts.
         b.radio->census = {{6, 0, 1, 7, 4}, {6, 9, 0}};
       },
       {"--repeat", "2"},
       "sense --cad: the census failed (Some(9))"},
  };
  for (const auto& c : cases) {
    Bench b;
    c.setup(b);
    std::vector<std::string> words = {"--cad"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const auto r = b.run(words);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "error: " + c.err + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// 0 and 9 get through the parser, which checks only that the value fits a byte. The 1 to 8 limit
// is applied after opening, so the node sees requests but no command.
TEST(SenseCensus, TriesAreCheckedOnceThePortIsOpen) {
  for (const char* tries : {"0", "9"}) {
    Bench b;
    const auto r = b.run({"--tries", tries, "--cad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: --tries takes 1 to 8\n");
    EXPECT_FALSE(b.node->requests().empty()) << "the port was opened";
    EXPECT_TRUE(b.node->commands().empty());
  }
  // A sweep does not care.
  Bench s;
  const auto r = s.run({"--tries", "9", "--from", "868", "--to", "868"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SenseCensus, GivenInterfaceWraps) {
  Bench b;
  b.radio->census = {{6, 0, 1, 7, 4}};
  const auto r = b.run({"--cad", "--iface", "0", "--tries", "8"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(b.node->commands().size(), 1u);
  EXPECT_EQ(b.node->commands()[0].cmd, proto::CMD_IFACE_WRAP);
  // The wrap holds the interface number, then the inner command, then that command's own data:
  // census code 6 and 8 tries.
  EXPECT_EQ(b.node->commands()[0].data, (Bytes{0, proto::CMD_RADIO_OPT, 6, 8}));
}

// ---- timeouts ----

namespace {

// A reply that comes about `ms` late: empty writes 30 ms apart go first.
Reply late(Reply r, int ms) {
  // The count is rounded down, so 600 ms becomes 20 empty pieces. They carry no bytes and only
  // delay the reply's real pieces, which follow unchanged.
  std::vector<Bytes> pieces(static_cast<std::size_t>(ms / 30), Bytes{});
  pieces.insert(pieces.end(), r.pieces.begin(), r.pieces.end());
  return Reply{pieces};
}

}  // namespace

TEST(SenseTimeouts, EachRequestWaitsAsLongAsItsWorkTakes) {
  // Shortens the plain timeout so that a reply 600 ms late is too late for it, yet well within the
  // longer waits given to a sweep or a census.
  EnvVar quick("QVCFG_TIMEOUT_MS", "200");
  // 55 points of 32 readings may take 200 + 55 × 36 ms; a census 5 s.
  for (const bool census : {false, true}) {
    Bench b;
    b.board->sense = [r = b.radio](const Bytes& d) {
      // The probe is answered promptly, since it gets only the plain 200 ms. Delaying it too would
      // end the run before the request under test.
      return d.size() == 1 ? r->answer(d) : late(r->answer(d), 600);
    };
    // 868 to 868.054 MHz is 55 points, which fit one request. It may take 200 + 1980 = 2180 ms.
    const auto run = census ? b.run({"--cad"})
                            : b.run({"--from", "868", "--to", "868.054", "--step", "1", "--samples", "32"});
    EXPECT_EQ(run.status, 0) << census << run.err;
  }
  // The probe waits the plain timeout.
  Bench b;
  // Here the probe is late as well, and 600 ms against 200 ms must end in a timeout.
  b.board->sense = [r = b.radio](const Bytes& d) { return late(r->answer(d), 600); };
  const auto r = b.run({"--from", "868", "--to", "868"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: timeout waiting for reply cmd 0xbe\n");
}

// The work is 5 × (8 + 4) = 60 ms, and adding it to this timeout in 64 bits gives exactly 0. The
// sweep reply comes 300 ms late, so the run succeeds only if the sum is kept from wrapping.
TEST(SenseTimeouts, TheLongestTimeoutIsNotWrappedByTheWorkAddedToIt) {
  // Five points of 8 readings add 60 ms: 2^64 - 60 ms would come round to no
  // wait at all.
  EnvVar longest("QVCFG_TIMEOUT_MS", "18446744073709551556");
  Bench b;
  b.board->sense = [r = b.radio](const Bytes& d) {
    return d.size() == 1 ? r->answer(d) : late(r->answer(d), 300);
  };
  const auto run = b.run({"--from", "868", "--to", "868.004", "--step", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(b.radio->sweeps.size(), 1u);
}
