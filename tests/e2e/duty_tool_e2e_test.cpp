// qvcfg duty against a running node: the airtime its announces spent shows
// in its own band's ledger; under a tight budget the node's gate refuses and
// the tool's figures show why; suspended, the node sends past the budget and
// the tool reports the overrun; on and clear put the gate back.

#include <regex>
#include <string>

#include <fmt/format.h>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

// The board's default channel, its slice of the band plan and its terms.
constexpr const char* kBandLine =
    "band       : g3 at 869.475 MHz, 14 dBm — 100‰/h, ≤27.0 dBm e.r.p. [Vfg. 91/2025 Tabelle 2 Band 54 (500 "
    "mW, "
    "polite access or 10 %)]";

// The first group of a full match, or none.
std::optional<std::string> group(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_match(text, m, std::regex(pattern))) return std::nullopt;
  return m.size() > 1 ? m[1].str() : std::string();
}

// The milliseconds of "airtime    : S.MMM s of ..." and of its allowance.
struct Airtime {
  std::uint64_t spent_ms;
  std::uint64_t allowance_ms;
};
std::optional<Airtime> airtime(const std::vector<std::string>& out) {
  const std::regex pattern(
      "airtime    : ([0-9]+)\\.([0-9]{3}) s of ([0-9]+)\\.([0-9]{3}) s in the trailing window");
  for (const auto& l : out) {
    std::smatch m;
    if (!std::regex_match(l, m, pattern)) continue;
    return Airtime{std::stoull(m[1]) * 1000 + std::stoull(m[2]),
                   std::stoull(m[3]) * 1000 + std::stoull(m[4])};
  }
  return std::nullopt;
}

bool has_line(const std::vector<std::string>& out, const std::string& line) {
  return std::find(out.begin(), out.end(), line) != out.end();
}

bool has_prefix(const std::vector<std::string>& out, std::string_view prefix) {
  return std::any_of(out.begin(), out.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class DutyTool : public PondraTest {
 protected:
  Pondra& start_host() {
    dir_ = node_dir("host");
    Options o = node(1, dir_);
    o.env["PONDRA_DOOR"] = "unix";
    host_ = &start_node(o);
    return *host_;
  }

  std::string port() const { return (dir_ / "kiss").string(); }

  Ran qvcfg(const std::string& sub, std::vector<std::string> words = {}) {
    Options o;
    o.program = qvcfg_path();
    o.args = {sub, port()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    // Replies may be slow on a loaded machine; no test here is about the
    // tool giving up.
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    auto r = run(o);
    return r ? *r : Ran{};
  }

  ::testing::AssertionResult ok(const Ran& r) {
    if (r.exit.ok(0) && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(r) << "\n" << host_->transcript();
  }

  // The node's channel and its verdict under the band plan.
  void expect_band_line(const std::vector<std::string>& out) {
    std::size_t seen = 0;
    for (const auto& l : out) {
      if (l.starts_with("band       : ")) {
        EXPECT_EQ(l, kBandLine);
        ++seen;
      }
    }
    EXPECT_EQ(seen, 1u) << "one band line";
  }

  // Waits until n announces queued after line `from` have gone out or been
  // refused at the gate; answers how many were refused.
  std::optional<std::size_t> announces_done(std::size_t n, std::size_t from) {
    std::size_t refused = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto i = host_->wait_index("(announce broadcast)", kWait, from);
      if (!i) return std::nullopt;
      if (host_->lines()[*i].find(" skipped iface0") != std::string::npos) ++refused;
      from = *i + 1;
    }
    return refused;
  }

  // One `qvcfg announce now` and its announces; how many were refused.
  std::optional<std::size_t> announce_round() {
    const std::size_t from = host_->line_count();
    const Ran now = qvcfg("announce", {"now"});
    if (!ok(now) || now.out.empty()) {
      ADD_FAILURE() << describe(now);
      return std::nullopt;
    }
    const auto n = group(now.out[0], "announce: queued ([0-9]+) destination\\(s\\).*");
    if (!n) {
      ADD_FAILURE() << now.out[0];
      return std::nullopt;
    }
    return announces_done(std::stoul(*n), from);
  }

  fs::path dir_;
  Pondra* host_ = nullptr;
};

TEST_F(DutyTool, AirtimeGateAndOverrunAsTheNodeKeepsThem) {
  Pondra& p = start_host();
  const auto queued = p.wait_index("[qvs] announce burst queued (");
  ASSERT_TRUE(queued) << p.transcript();
  const auto burst = group(p.lines()[*queued], ".*announce burst queued \\(([0-9]+).*");
  ASSERT_TRUE(burst) << p.lines()[*queued];
  ASSERT_EQ(announces_done(std::stoul(*burst), *queued + 1), 0u) << p.transcript();

  // The boot burst's airtime, in the ledger of the channel's own slice.
  const Ran first = qvcfg("duty");
  ASSERT_TRUE(ok(first));
  ASSERT_GE(first.out.size(), 4u);
  EXPECT_TRUE(group(first.out[0], "used [0-9]+\\.0‰ of 100‰ \\(window 3600 s\\)()")) << first.out[0];
  const auto spent = airtime(first.out);
  ASSERT_TRUE(spent) << first.out[1];
  EXPECT_GT(spent->spent_ms, 0u);
  EXPECT_EQ(spent->allowance_ms, 360'000u);
  EXPECT_EQ(first.out[2], "monitoring : on (always — there is no switch for it)");
  EXPECT_EQ(first.out[3], "enforcement: on (default)");
  EXPECT_FALSE(has_prefix(first.out, "bands      : ")) << "one band carries airtime";
  EXPECT_FALSE(has_prefix(first.out, "overrun    : "));
  expect_band_line(first.out);

  // A budget of 1‰ an hour: announces go out until the next would pass it.
  auto door = Kiss::connect_socket(dir_ / "kiss");
  ASSERT_TRUE(door);
  const std::uint8_t tight[] = {0, 10};
  ASSERT_TRUE(door->request(tp::CMD_DUTY_BUDGET_CENTI, tight)) << p.transcript();
  door.reset();
  std::size_t refused = 0;
  for (int round = 0; round < 20 && refused == 0; ++round) {
    const auto r = announce_round();
    ASSERT_TRUE(r) << p.transcript();
    refused = *r;
  }
  ASSERT_GT(refused, 0u) << p.transcript();
  const auto gated = p.wait_for("[duty] iface0 gated: ", Millis(0));
  ASSERT_TRUE(gated) << p.transcript();
  const auto wanted = group(*gated, ".*gated: ([0-9]+)ms would exceed 1‰");
  ASSERT_TRUE(wanted) << *gated;

  // What is left of the allowance is less than the packet the gate refused.
  const Ran full = qvcfg("duty");
  ASSERT_TRUE(ok(full));
  EXPECT_TRUE(group(full.out.at(0), "used [0-9]+\\.0‰ of 1‰ \\(window 3600 s\\)()")) << full.out[0];
  const auto at_gate = airtime(full.out);
  ASSERT_TRUE(at_gate) << fmt::format("{}", fmt::join(full.out, "\n"));
  EXPECT_EQ(at_gate->allowance_ms, 3'600u);
  EXPECT_LE(at_gate->spent_ms, at_gate->allowance_ms);
  EXPECT_LT(at_gate->allowance_ms - at_gate->spent_ms, std::stoull(*wanted));
  EXPECT_TRUE(has_line(full.out, "enforcement: on (default)"));
  expect_band_line(full.out);

  // Suspended, the gate lets announces past the budget, and the tool warns
  // and counts them.
  const Ran suspended = qvcfg("duty", {"suspend"});
  ASSERT_TRUE(ok(suspended));
  const std::vector<std::string> warning = {
      "",
      "  This node may transmit past its legal airtime budget.",
      "  ERC/REC 70-03 Annex 1 sets the EU limits; what binds you is your",
      "  national implementation of it (BNetzA in Germany). Complying is",
      "  the operator's responsibility, not the firmware's.",
      "  Monitoring continues, so the node keeps a record either way.",
      "  Re-arm with: qvcfg duty " + port() + " on",
      "",
  };
  const auto off = std::find(suspended.out.begin(), suspended.out.end(),
                             "enforcement: OFF until the next boot (suspended; nothing saved)");
  ASSERT_NE(off, suspended.out.end()) << fmt::format("{}", fmt::join(suspended.out, "\n"));
  EXPECT_EQ(std::vector<std::string>(off + 1, std::min(off + 1 + warning.size(), suspended.out.end())),
            warning);
  EXPECT_FALSE(has_prefix(suspended.out, "overrun    : "));

  ASSERT_EQ(announce_round(), 0u) << p.transcript();
  const Ran over = qvcfg("duty");
  ASSERT_TRUE(ok(over));
  const auto past = airtime(over.out);
  ASSERT_TRUE(past);
  EXPECT_GT(past->spent_ms, past->allowance_ms);
  bool overrun = false;
  for (const auto& l : over.out) {
    if (group(l, "overrun    : OVER BUDGET by [0-9]+\\.[0-9]{3} s in [0-9]+ transmissions?()"))
      overrun = true;
  }
  EXPECT_TRUE(overrun) << fmt::format("{}", fmt::join(over.out, "\n"));

  // Re-armed, then the ledger dropped: the gate is on with nothing spent.
  const Ran on = qvcfg("duty", {"on"});
  ASSERT_TRUE(ok(on));
  EXPECT_TRUE(has_line(on.out, "enforcement: on (default)"));
  EXPECT_FALSE(has_line(on.out, warning[1]));
  const Ran cleared = qvcfg("duty", {"clear"});
  ASSERT_TRUE(ok(cleared));
  const auto none = airtime(cleared.out);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->spent_ms, 0u);
  EXPECT_TRUE(has_line(cleared.out, "enforcement: on (default)"));
}

}  // namespace
}  // namespace orvane_e2e
