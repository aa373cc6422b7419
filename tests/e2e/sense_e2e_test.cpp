// qvcfg sense against a running node while a second node on the same
// channel sends packet after packet at another spreading factor: the sweep
// finds that channel louder than the channels beside it, and the census
// finds preambles at the sender's spreading factor and at no other.

#include <algorithm>
#include <atomic>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

// A data packet for a destination nobody has, so that no node answers or
// carries it; long enough that the sender is on the air most of the time.
Bytes packet() {
  Bytes p = {0x00, 0x00};
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xB0 + i));
  p.push_back(0x00);
  for (int i = 0; i < 100; ++i) p.push_back(static_cast<std::uint8_t>(i * 13));
  return p;
}

// One row of the sweep table.
struct Row {
  std::string mhz;
  double level;
  double peak;
  bool own;
};

std::optional<Row> row(const std::string& line) {
  static const std::regex pattern(
      "  ([ 0-9]{3}[0-9]\\.[0-9]{3})  ([ \\-0-9]{4}\\.[0-9])  ([ \\-0-9]{4}\\.[0-9])  ((?:█)*)(  ◀ this "
      "node's "
      "channel)?");
  std::smatch m;
  if (!std::regex_match(line, m, pattern)) return std::nullopt;
  std::string mhz = m[1].str();
  mhz.erase(0, mhz.find_first_not_of(' '));
  return Row{mhz, std::stod(m[2].str()), std::stod(m[3].str()), m[5].matched};
}

class Sense : public PondraTest {
 protected:
  Pondra& start_one(std::int32_t id, fs::path& dir) {
    dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, dir);
    o.env["PONDRA_DOOR"] = "unix";
    return start_node(o);
  }

  Ran qvcfg(const fs::path& dir, const std::string& sub, std::vector<std::string> words) {
    Options o;
    o.program = qvcfg_path();
    o.args = {sub, (dir / "kiss").string()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    // Replies may be slow on a loaded machine; nothing here is about the
    // tool giving up.
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    auto r = run(o);
    return r ? *r : Ran{};
  }

  // Node 2 sends until stopped, each packet as soon as the last is out.
  void keep_sending(std::unique_ptr<Kiss> door) {
    sender_ = std::jthread([this, door = std::move(door)](const std::stop_token& stop) {
      const Bytes p = packet();
      while (!stop.stop_requested()) {
        if (!door->send(tp::CMD_DATA, p) || !door->recv_cmd(tp::CMD_DATA_ACK)) return;
        sent_.fetch_add(1);
      }
    });
  }

  // True once node 2 has sent n packets since the start; false at the deadline.
  bool sent_at_least(unsigned n) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (sent_.load() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(Millis(20));
    }
    return true;
  }

  std::atomic<unsigned> sent_{0};
  // Stopped and joined before the nodes are.
  std::jthread sender_;
};

TEST_F(Sense, SweepFindsTheBusyChannelAndTheCensusItsSpreadingFactor) {
  fs::path d1;
  fs::path d2;
  Pondra& n1 = start_one(1, d1);
  Pondra& n2 = start_one(2, d2);
  // Node 1 cannot lock onto frames at another spreading factor, so its
  // sensing never waits for them to end: it looks while they are on the air.
  const Ran sf = qvcfg(d2, "set", {"--sf", "9"});
  ASSERT_TRUE(sf.exit.ok(0)) << describe(sf) << "\n" << n2.transcript();

  auto door = Kiss::connect_socket(d2 / "kiss");
  ASSERT_TRUE(door);
  const Bytes hello = {tp::DETECT_HANDSHAKE};
  ASSERT_TRUE(door->request(tp::CMD_DETECT, hello)) << n2.transcript();
  keep_sending(std::move(door));
  ASSERT_TRUE(sent_at_least(1)) << n2.transcript();
  const auto tables = [&] { return n1.transcript() + "\n----\n" + n2.transcript(); };

  // The node's channel and one channel on each side, wholly apart from it;
  // over five passes a sweep cannot miss a sender that is almost never
  // silent.
  const Ran sweep =
      qvcfg(d1, "sense", {"--from", "869.225", "--to", "869.725", "--step", "125", "--repeat", "5"});
  ASSERT_TRUE(sweep.exit.ok(0)) << describe(sweep) << "\n" << tables();
  EXPECT_EQ(sweep.err, "");
  const std::string shown = fmt::format("{}", fmt::join(sweep.out, "\n"));
  ASSERT_EQ(sweep.out.size(), 8u) << shown;
  EXPECT_EQ(
      sweep.out[0],
      "869.225 to 869.725 MHz, 125 kHz apart, 8 reading(s) a channel, 5 passes, in the 125 kHz receiver of "
      "interface 0");
  EXPECT_EQ(sweep.out[1], "      MHz    level   peak (dBm)");
  std::vector<Row> rows;
  for (std::size_t i = 2; i < 7; ++i) {
    const auto r = row(sweep.out[i]);
    ASSERT_TRUE(r) << sweep.out[i];
    rows.push_back(*r);
  }
  const std::vector<std::string> mhz = {"869.225", "869.350", "869.475", "869.600", "869.725"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].mhz, mhz[i]);
    EXPECT_EQ(rows[i].own, i == 2) << sweep.out[i + 2];
    if (i == 2) continue;
    EXPECT_GT(rows[2].level, rows[i].level) << shown;
    EXPECT_GT(rows[2].peak, rows[i].peak) << shown;
  }
  EXPECT_EQ(sweep.out[7], fmt::format("loudest: 869.475 MHz at {:.1f} dBm. Levels are the radio's own, "
                                      "uncalibrated: compare channels, not boards.",
                                      rows[2].level));

  // Four tries at each spreading factor in each of five passes: the
  // sender's factor shows, and no other can.
  const Ran census = qvcfg(d1, "sense", {"--cad", "--repeat", "5"});
  ASSERT_TRUE(census.exit.ok(0)) << describe(census) << "\n" << tables();
  EXPECT_EQ(census.err, "");
  ASSERT_EQ(census.out.size(), 7u) << describe(census);
  EXPECT_EQ(census.out[0], "LoRa preambles on the channel, 20 detections at each spreading factor:");
  EXPECT_EQ(census.out[1], "  SF7      0  ");
  EXPECT_EQ(census.out[2], "  SF8      0  ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(census.out[3], m, std::regex("  SF9   ([ 0-9]{3}[0-9])  ((?:█)*)")))
      << census.out[3];
  const int found = std::stoi(m[1].str());
  EXPECT_GT(found, 0);
  EXPECT_LE(found, 20);
  // Forty blocks when every try found one, in proportion below, rounded up.
  EXPECT_EQ(m[2].length(), static_cast<std::size_t>((found * 40 + 19) / 20) * std::string("█").size());
  EXPECT_EQ(census.out[4], "  SF10     0  ");
  EXPECT_EQ(census.out[5], "  SF11     0  ");
  EXPECT_EQ(census.out[6], "  SF12     0  ");

  // Both looks left node 1 on its own channel and settings.
  const Ran get = qvcfg(d1, "get", {});
  ASSERT_TRUE(get.exit.ok(0)) << describe(get);
  EXPECT_NE(std::find(get.out.begin(), get.out.end(), "freq    : 869475000 Hz"), get.out.end());
  EXPECT_NE(std::find(get.out.begin(), get.out.end(), "sf      : 7"), get.out.end());
}

}  // namespace
}  // namespace orvane_e2e
