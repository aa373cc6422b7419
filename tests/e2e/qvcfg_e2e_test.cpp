// The qvcfg program against a running node over either door: what the
// board, status, clock and log commands print from a live node, a clock
// that outlives a reboot, and a log follow that runs until it is
// interrupted.

#include <signal.h>

#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

constexpr std::uint64_t kSet = 1'700'000'000;
// How far a clock may run on during a test, however slow the machine.
constexpr std::uint64_t kSlack = 3600;
constexpr std::uint64_t kBootGap = 60;

bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t span) { return v >= lo && v - lo < span; }

// The first group of a full match, or none.
std::optional<std::string> match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
  return m.size() > 1 ? m[1].str() : std::string();
}

class Qvcfg : public PondraTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool socket() const { return GetParam(); }

  Options options(std::int32_t id, const fs::path& dir) {
    Options o = node(id, dir);
    if (socket()) o.env["PONDRA_DOOR"] = "unix";
    return o;
  }

  Pondra& start_host() {
    dir_ = node_dir("host");
    host_ = &start_node(options(1, dir_));
    return *host_;
  }

  // A second station on the ether; node 1 hears its boot burst.
  void start_peer() {
    Options peer = node(2, node_dir("peer"));
    peer.env["PONDRA_DOOR"] = "unix";
    start_node(peer);
  }

  std::string port() const { return (dir_ / "kiss").string(); }

  Options tool(std::vector<std::string> args) {
    Options o;
    o.program = qvcfg_path();
    o.args = std::move(args);
    // Replies may be slow on a loaded machine; no test here is about the
    // tool giving up.
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    return o;
  }

  // qvcfg SUBCOMMAND PORT WORDS... against node 1.
  Ran qvcfg(const std::string& sub, std::vector<std::string> words = {}) {
    std::vector<std::string> args{sub, port()};
    args.insert(args.end(), words.begin(), words.end());
    auto r = run(tool(std::move(args)));
    return r ? *r : Ran{};
  }

  // A run that ended with status 0 and said nothing on standard error.
  ::testing::AssertionResult ok(const Ran& r) {
    if (r.exit.ok(0) && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(r) << "\n" << (host_ ? host_->transcript() : "");
  }

  fs::path dir_;
  Pondra* host_ = nullptr;
};

TEST_P(Qvcfg, BoardCommandsDescribeTheNode) {
  Pondra& p = start_host();

  const auto version = run(tool({"version"}));
  ASSERT_TRUE(version);
  ASSERT_TRUE(ok(*version));
  ASSERT_EQ(version->out.size(), 1u);
  const auto build = match(version->out[0], "qvcfg ([0-9a-f]{12})");
  ASSERT_TRUE(build) << version->out[0];

  // pondra and qvcfg come from the same tree, so the node's build text is
  // the tool's own.
  const Ran detect = qvcfg("detect");
  ASSERT_TRUE(ok(detect));
  const std::vector<std::string> board = {
      fmt::format("DETECT   : ok (0x{:02x})", tp::DETECT_ANSWER),
      "Tarvik   : protocol level 1.52 (what a canonical TarvikInterface sees; not Tarvik firmware)",
      "Platform : 0x91",
      "MCU      : 0x91",
      "Build    : " + *build,
      "Board    : unknown (board glue did not declare an id) (0x00)",
  };
  EXPECT_EQ(detect.out, board);

  // The hashes are the ones the node logged at boot, at full length.
  const Ran addr = qvcfg("addr");
  ASSERT_TRUE(ok(addr));
  ASSERT_EQ(addr.out.size(), 6u) << describe(addr);
  const std::string h = "([0-9a-f]{32})";
  const auto fp =
      match(addr.out[0], "identity fp       : " + h + "   \\(qvstatus -R / qvpath -R take this one\\)");
  const auto node = match(addr.out[1], "orvane.node       : " + h + "   \\(qvprobe orvane.node <this>\\)");
  const auto delivery = match(addr.out[2], "vesk.delivery     : " + h);
  const auto velder = match(addr.out[3], "veldergrid.node   : " + h);
  const auto prop = match(addr.out[4], "vesk.propagation  : " + h);
  const auto mgmt = match(
      addr.out[5], "management        : " + h + "   \\(exists only while `qvcfg mgmt` lists someone\\)");
  ASSERT_TRUE(fp && node && delivery && velder && prop && mgmt) << describe(addr);
  EXPECT_TRUE(p.wait_for("[qvs] identity ready fp=" + fp->substr(0, 16), Millis(0))) << *fp;
  EXPECT_TRUE(p.wait_for("[vesk] delivery dest=" + delivery->substr(0, 8), Millis(0))) << *delivery;
  EXPECT_TRUE(p.wait_for("[page] velder node dest=" + velder->substr(0, 8), Millis(0))) << *velder;
  EXPECT_TRUE(p.wait_for("[prop] propagation dest=" + prop->substr(0, 8), Millis(0))) << *prop;
  const Ran id = qvcfg("id");
  ASSERT_TRUE(ok(id));
  EXPECT_EQ(id.out, addr.out);

  // One LoRa interface, live; the mode is whatever the node reports.
  const Ran ifaces = qvcfg("ifaces");
  ASSERT_TRUE(ok(ifaces));
  ASSERT_EQ(ifaces.out.size(), 1u) << describe(ifaces);
  EXPECT_TRUE(
      match(ifaces.out[0],
            "iface 0: LoRa sub-GHz \\(0x02\\) — active — mode [a-z]+ \\(paths expire after 1 week\\)"))
      << ifaces.out[0];
}

TEST_P(Qvcfg, StatusAndStatsCountWhatTheNodeSentAndHeard) {
  Pondra& p = start_host();
  ASSERT_TRUE(p.wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << p.transcript();
  start_peer();
  ASSERT_TRUE(p.wait_for("[qvs] rx announce peer-fp=")) << p.transcript();

  const Ran status = qvcfg("status");
  ASSERT_TRUE(ok(status));
  // No battery in the simulator and no airtime over budget: the two
  // optional lines are left out.
  ASSERT_EQ(status.out.size(), 13u) << describe(status);
  const auto& s = status.out;
  EXPECT_TRUE(match(s[0], "uptime      : 0d 00:[0-5][0-9]:[0-5][0-9] \\([0-9]+ s\\)")) << s[0];
  EXPECT_EQ(s[1], "boot        : #1 (last reset: unknown)");
  EXPECT_EQ(s[2], "roles       : transport off | propagation off | status page off (private)");
  EXPECT_TRUE(match(s[3], "links       : 0/[1-9][0-9]* open, 0 accepted, 0 requests")) << s[3];
  const auto known = match(s[4], "paths       : ([0-9]+)/[1-9][0-9]* known, [0-9]+ path requests");
  ASSERT_TRUE(known) << s[4];
  EXPECT_GE(std::stoul(*known), 1u) << "the peer's destinations are known";
  const auto received =
      match(s[5], "announces   : [1-9][0-9]* sent, 0 skipped by duty gate, ([0-9]+) received");
  ASSERT_TRUE(received) << s[5];
  EXPECT_GE(std::stoul(*received), 1u);
  EXPECT_TRUE(match(
      s[6],
      "tx          : [0-9]+ frame\\(s\\) deferred on a busy channel, [0-9]+ lost after the retry window"))
      << s[6];
  EXPECT_TRUE(match(s[7], "transport   : 0 announces relayed, 0 packets forwarded")) << s[7];
  EXPECT_TRUE(match(s[8], "requests    : [0-9]+ served")) << s[8];
  // Duty enforcement is on by default: no gate-off mark.
  EXPECT_TRUE(match(s[9], "duty        : [0-9]+\\.[0-9]% used of [0-9]+\\.[0-9]% over [0-9]+ s")) << s[9];
  EXPECT_TRUE(match(s[10], "traffic     : [1-9][0-9]* B rx, [1-9][0-9]* B tx \\(interface 0\\)")) << s[10];
  EXPECT_TRUE(match(
      s[11], "store       : [0-9]+ / [0-9]+ B, 0 message\\(s\\) in the mailbox, [0-9]+ page slot\\(s\\)"))
      << s[11];
  EXPECT_TRUE(match(s[12], "log ring    : [0-9]+ B buffered, 0 B dropped since last read")) << s[12];

  const Ran stats = qvcfg("stats");
  ASSERT_TRUE(ok(stats));
  ASSERT_EQ(stats.out.size(), 12u) << describe(stats);
  const auto& t = stats.out;
  EXPECT_EQ(t[0], "iface: 0 (LoRa sub-GHz)");
  EXPECT_TRUE(match(t[1], "rx frames: [1-9][0-9]*")) << t[1];
  EXPECT_TRUE(match(t[2], "rx headers: [1-9][0-9]*")) << t[2];
  EXPECT_TRUE(match(t[3], "rx drops: [0-9]+")) << t[3];
  EXPECT_TRUE(match(t[4], "tx frames: [1-9][0-9]*")) << t[4];
  EXPECT_TRUE(match(t[5], "tx failures: [0-9]+")) << t[5];
  EXPECT_TRUE(match(t[6], "busy looks: [0-9]+")) << t[6];
  // The frames heard carried a signal report.
  const std::string num = "-?[0-9]+(\\.[0-9]+)?";
  EXPECT_TRUE(match(t[7], "last rssi: " + num + " dBm")) << t[7];
  EXPECT_TRUE(match(t[8], "last snr: " + num + " dB")) << t[8];
  EXPECT_TRUE(match(t[9], "noise: (" + num + " dBm|n/a)")) << t[9];
  EXPECT_TRUE(match(t[10], "busy: ([0-9]+\\.[0-9] %|n/a)")) << t[10];
  EXPECT_TRUE(match(t[11], "decode rate: [0-9]+\\.[0-9] %")) << t[11];

  // The node has one interface; another is refused in the tool's words.
  const Ran other = qvcfg("stats", {"--iface", "1"});
  EXPECT_TRUE(other.exit.ok(1)) << describe(other);
  EXPECT_TRUE(other.out.empty()) << describe(other);
  EXPECT_EQ(other.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
}

TEST_P(Qvcfg, TheClockSetSurvivesAReboot) {
  Pondra& p = start_host();

  // A fresh node's clock counts from zero, and says so.
  const Ran fresh = qvcfg("time");
  ASSERT_TRUE(ok(fresh));
  ASSERT_EQ(fresh.out.size(), 5u) << describe(fresh);
  const auto early = match(fresh.out[0], "epoch   : ([0-9]+)");
  ASSERT_TRUE(early) << fresh.out[0];
  const std::uint64_t e = std::stoull(*early);
  ASSERT_LT(e, 86400u);
  EXPECT_EQ(fresh.out[1],
            fmt::format("utc     : 1970-01-01 {:02}:{:02}:{:02} UTC", e / 3600, e / 60 % 60, e % 60));
  EXPECT_EQ(fresh.out[2], "source  : free-running counter (NOT real time — no RTC, no host has set it)");
  EXPECT_EQ(fresh.out[3], "          announce ordering is correct; VESK timestamps are not.");
  EXPECT_EQ(fresh.out[4], "          run `qvcfg time <PORT> set now` to fix.");

  // This computer's clock, by default.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const Ran now = qvcfg("time", {"set"});
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(ok(now));
  ASSERT_EQ(now.out.size(), 5u) << describe(now);
  EXPECT_TRUE(match(now.out[0], "was     : [0-9]+ \\(1970-01-01 [0-9:]{8} UTC\\)")) << now.out[0];
  const auto pushed = match(now.out[1], "epoch   : ([0-9]+)");
  ASSERT_TRUE(pushed) << now.out[1];
  EXPECT_GE(std::stoull(*pushed), before);
  EXPECT_LE(std::stoull(*pushed), after);
  EXPECT_EQ(now.out[3], "source  : host-set (real wall time)");
  EXPECT_EQ(now.out[4], "(persisted immediately)");

  // A given time, earlier than the one just set: the node warns.
  const Ran set = qvcfg("time", {"set", std::to_string(kSet)});
  ASSERT_TRUE(ok(set));
  ASSERT_EQ(set.out.size(), 5u) << describe(set);
  EXPECT_TRUE(match(set.out[0], "was     : [0-9]+ \\([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC\\)"))
      << set.out[0];
  EXPECT_EQ(set.out[1], fmt::format("epoch   : {}", kSet));
  EXPECT_EQ(set.out[2], "utc     : 2023-11-14 22:13:20 UTC");
  EXPECT_EQ(set.out[3], "source  : host-set (real wall time)");
  EXPECT_EQ(set.out[4], "(persisted immediately)");
  EXPECT_TRUE(p.wait_for(fmt::format("→{} — peers may ignore our path refresh", kSet))) << p.transcript();

  const Ran get = qvcfg("time", {"get"});
  ASSERT_TRUE(ok(get));
  ASSERT_EQ(get.out.size(), 3u) << describe(get);
  const auto read = match(get.out[0], "epoch   : ([0-9]+)");
  ASSERT_TRUE(read) << get.out[0];
  EXPECT_TRUE(within(std::stoull(*read), kSet, kSlack)) << get.out[0];
  EXPECT_EQ(get.out[2], "source  : host-set (real wall time)");

  const Ran reboot = qvcfg("reboot");
  ASSERT_TRUE(ok(reboot));
  EXPECT_EQ(reboot.out, std::vector<std::string>{"reboot acknowledged — device resetting"});
  const auto exit = p.wait_exit();
  ASSERT_TRUE(exit) << p.transcript();
  EXPECT_TRUE(exit->ok(0)) << describe(*exit) << "\n" << p.transcript();

  // The next boot resumes past the stored clock, free-running again until a
  // host sets it.
  host_ = &start_node(options(1, dir_));
  const auto boot = host_->wait_message("[clock] boot epoch=");
  ASSERT_TRUE(boot) << host_->transcript();
  const auto resumed = match(*boot, "\\[clock\\] boot epoch=([0-9]+) \\(resumed \\+gap\\)");
  ASSERT_TRUE(resumed) << *boot;
  EXPECT_TRUE(within(std::stoull(*resumed), kSet + kBootGap, kSlack)) << *boot;

  const Ran later = qvcfg("time");
  ASSERT_TRUE(ok(later));
  ASSERT_EQ(later.out.size(), 5u) << describe(later);
  const auto kept = match(later.out[0], "epoch   : ([0-9]+)");
  ASSERT_TRUE(kept) << later.out[0];
  EXPECT_TRUE(within(std::stoull(*kept), std::stoull(*resumed), kSlack)) << later.out[0];
  EXPECT_EQ(later.out[2], "source  : free-running counter (NOT real time — no RTC, no host has set it)");

  const Ran status = qvcfg("status");
  ASSERT_TRUE(ok(status));
  ASSERT_GE(status.out.size(), 2u) << describe(status);
  EXPECT_EQ(status.out[1].rfind("boot        : #2 (last reset: ", 0), 0u) << status.out[1];
}

TEST_P(Qvcfg, LogReadFollowAndClear) {
  Pondra& p = start_host();
  ASSERT_TRUE(p.wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << p.transcript();

  const Ran stats = qvcfg("log", {"stats"});
  ASSERT_TRUE(ok(stats));
  ASSERT_EQ(stats.out.size(), 2u) << describe(stats);
  const auto buffered = match(stats.out[0], "buffered: ([0-9]+) B");
  ASSERT_TRUE(buffered) << stats.out[0];
  EXPECT_GT(std::stoul(*buffered), 0u);
  EXPECT_EQ(stats.out[1], "dropped : 0 B (overwritten before being read)");

  // The ring from the banner on, one record a line.
  const Ran read = qvcfg("log");
  ASSERT_TRUE(ok(read));
  ASSERT_GT(read.out.size(), 20u) << describe(read);
  EXPECT_TRUE(std::regex_match(read.out[0], std::regex("[0-9]+ I pondra .*"))) << read.out[0];
  const std::regex record("[0-9]+ [EWIDT] .*");
  for (const auto& l : read.out) EXPECT_TRUE(std::regex_match(l, record)) << l;
  bool burst = false;
  for (const auto& l : read.out)
    burst = burst || l.find(" I [qvs] tx veldergrid.node (announce broadcast)") != l.npos;
  EXPECT_TRUE(burst) << describe(read);

  // follow prints what the node logs from now on: here the announces of a
  // station that starts meanwhile, whose frames also reach the door.
  Options follow_options = tool({"log", port(), "follow"});
  follow_options.stderr_path = tree_.root() / "follow.stderr";
  Pondra& follow = start(follow_options);
  start_peer();
  const auto heard = p.wait_message("[qvs] rx announce peer-fp=");
  ASSERT_TRUE(heard) << p.transcript();
  const auto printed = follow.wait_for([&](const std::string& l) { return l.ends_with(" I " + *heard); });
  EXPECT_TRUE(printed) << follow.transcript();
  EXPECT_TRUE(follow.running());
  ASSERT_TRUE(follow.signal(SIGINT));
  const auto stopped = follow.wait_exit();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->exited) << describe(*stopped);
  EXPECT_EQ(stopped->status, SIGINT) << describe(*stopped);
  const Bytes note = read_file(follow_options.stderr_path);
  EXPECT_EQ(std::string(note.begin(), note.end()), fmt::format("(following {} — Ctrl-C to stop)\n", port()));

  // An interrupted tool leaves its exclusive hold on the terminal behind;
  // the node lets it go once that host has been quiet a while.
  if (!socket()) {
    EXPECT_TRUE(p.wait_for("[kiss] released an exclusive hold idle for ")) << p.transcript();
  }

  const Ran clear = qvcfg("log", {"clear"});
  ASSERT_TRUE(ok(clear));
  EXPECT_EQ(clear.out, std::vector<std::string>{"log cleared"});
  const Ran after = qvcfg("log");
  ASSERT_TRUE(ok(after));
  ASSERT_FALSE(after.out.empty());
  if (after.out != std::vector<std::string>{"(log empty — nothing buffered since the last read)"}) {
    // Whatever the peer's frames made the node log since the clear.
    for (const auto& l : after.out) EXPECT_TRUE(std::regex_match(l, record)) << l;
  }
  for (const auto& l : after.out) EXPECT_EQ(l.find("pondra "), l.npos) << l;
  const Ran cleared = qvcfg("log", {"stats"});
  ASSERT_TRUE(ok(cleared));
  ASSERT_GE(cleared.out.size(), 2u) << describe(cleared);
  EXPECT_EQ(cleared.out[1], "dropped : 0 B (overwritten before being read)");
}

INSTANTIATE_TEST_SUITE_P(Doors, Qvcfg, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "Pty"; });

}  // namespace
}  // namespace orvane_e2e
