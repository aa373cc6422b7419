// qvcfg's get, set and config against one running node: a set shows in the
// next get and config, a channel the band plan refuses changes nothing, and
// across a restart only what a finished set saved is back.

#include <algorithm>

#include <fmt/format.h>

#include "pondra_harness.hpp"
#include "qvcfg_cases.hpp"

namespace orvane_e2e {
namespace {

const std::string kBandPlan =
    "device rejected: not allowed by the band plan (an alarm slice, past the band's edge, too wide, or "
    "too loud) (0x05)";

// What `get` prints for these settings on the simulator, whose radio has no
// multi-SF reception or receive boost.
std::vector<std::string> lora_lines(std::uint32_t freq, std::uint8_t sf, int dbm) {
  return {fmt::format("freq    : {} Hz", freq),
          "bw      : 125000 Hz",
          fmt::format("sf      : {}", sf),
          "cr      : 4/5",
          fmt::format("txpower : {} dBm", dbm),
          "antenna : a dipole (+0.0 dBd, 2.15 dBi)",
          fmt::format("e.r.p.  : {}.0 dBm", dbm),
          "frame gap: off (packets back to back, as stock Tarvik)",
          "mode    : full (paths expire after 1 week)"};
}

std::vector<std::string> lora_keys(std::uint32_t freq, std::uint8_t sf, int dbm) {
  return {fmt::format("iface.0.lora.freq_hz: {}", freq), "iface.0.lora.bandwidth_hz: 125000",
          fmt::format("iface.0.lora.spreading_factor: {}", sf), "iface.0.lora.coding_rate: 4/5",
          fmt::format("iface.0.lora.txpower_dbm: {}", dbm)};
}

std::vector<std::string> iface_keys(std::uint32_t freq, std::uint8_t sf, int dbm) {
  std::vector<std::string> out = {"iface.0.kind: LoRa sub-GHz", "iface.0.active: on", "iface.0.mode: full"};
  for (std::string& k : lora_keys(freq, sf, dbm)) out.push_back(std::move(k));
  return out;
}

using Case = ToolCase;

class QvcfgSettings : public ToolOnOneNode {};

// config asks the node many times over one port: a bad setting is said
// once in the run, and the listing has the keys the default gives (some
// values, such as the uptime, move).
TEST_F(QvcfgSettings, ABadToolSettingIsWarnedOnceARun) {
  const auto keys = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(l.substr(0, l.find(": ")));
    return out;
  };
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Ran good = qvcfg("config", {});
  ASSERT_TRUE(good.exit.ok(0)) << describe(good) << "\n" << node_->transcript();
  ASSERT_GT(good.out.size(), 10u) << describe(good);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"QVCFG_TIMEOUT_MS", "abc"}, {"QVCFG_BAUD", "abc"},
      {"QVCFG_BAUD", "12x"},       {"QVCFG_BAUD", ""},
      {"QVCFG_BAUD", "0"},         {"QVCFG_BAUD", "-1"},
      {"QVCFG_BAUD", "1.5"},       {"QVCFG_BAUD", "99999999999999999999"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name + "=" + value);
    const Ran r = qvcfg("config", {}, {{name, value}});
    EXPECT_TRUE(r.exit.ok(0)) << describe(r) << "\n" << node_->transcript();
    EXPECT_EQ(keys(r.out), keys(good.out));
    EXPECT_EQ(r.err,
              fmt::format("warning: {}=\"{}\" is not a positive integer — using the default\n", name, value));
  }
}

TEST_F(QvcfgSettings, SetShowsInGetAndConfigAndOnlyASavedOneOutlivesARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string p = port();

  // The whole listing: every key the node answers, interface 0 last.
  const Ran all = qvcfg("config", {});
  ASSERT_TRUE(all.exit.ok(0)) << describe(all) << "\n" << node_->transcript();
  EXPECT_EQ(all.err, "");
  EXPECT_NE(std::find(all.out.begin(), all.out.end(), "node.name: emcomm orvane node"), all.out.end())
      << describe(all);
  const std::vector<std::string> home = iface_keys(869'475'000, 7, 14);
  ASSERT_GE(all.out.size(), home.size()) << describe(all);
  EXPECT_EQ(std::vector<std::string>(all.out.end() - static_cast<std::ptrdiff_t>(home.size()), all.out.end()),
            home);

  check({
      {"get", {}, 0, lora_lines(869'475'000, 7, 14), ""},
      // The filter matches anywhere in the key.
      {"config", {"lora"}, 0, lora_keys(869'475'000, 7, 14), ""},
      {"config", {"^iface\\."}, 0, home, ""},
      {"config",
       {"^nothing$"},
       0,
       {},
       fmt::format("no key matched (the node answered {} setting(s); try `qvcfg config {}` with no pattern)",
                   all.out.size(), p)},
      {"config", {"("}, 1, {}, "error: bad key pattern \"(\": missing ): ("},
      {"config", {"(", "more"}, 1, {}, "error: bad key pattern \"(\": missing ): ("},
      {"config", {"lora", "more"}, 1, {}, "error: config: one optional KEY_REGEX argument"},

      {"set",
       {"--freq-hz", "869525000", "--sf", "9"},
       0,
       {"freq    : 869475000 Hz → 869525000 Hz", "sf      : 7 → 9", "(saved to NVS)"},
       ""},
      {"get", {}, 0, lora_lines(869'525'000, 9, 14), ""},
      {"get", {"--iface", "0"}, 0, lora_lines(869'525'000, 9, 14), ""},
      {"get", {"--iface", "1"}, 1, {}, "error: iface 1 out of range (device reports 1 interfaces)"},
      {"config", {"lora"}, 0, lora_keys(869'525'000, 9, 14), ""},

      // Channels the band plan refuses: an alarm slice, and a bandwidth
      // wide enough to reach the alarm slices on both sides.
      {"set", {"--freq-hz", "868650000"}, 1, {}, "error: " + kBandPlan},
      {"set", {"--iface", "0", "--bw-hz", "500000"}, 1, {}, "error: " + kBandPlan},
      {"get", {}, 0, lora_lines(869'525'000, 9, 14), ""},

      // The gain would take the e.r.p. over the slice's ceiling; what was
      // written before it runs, unsaved.
      {"set",
       {"--sf", "10", "--txpower-dbm", "22", "--antenna-dbi", "14.85"},
       1,
       {"sf      : 9 → 10", "txpower : 14 dBm → 22 dBm"},
       "error: antenna: " + kBandPlan +
           "\n  (at this power the gain puts the e.r.p. over the channel's ceiling: lower --txpower-dbm "
           "first)"},
      {"get", {}, 0, lora_lines(869'525'000, 10, 22), ""},
  });
  ASSERT_FALSE(HasFailure());

  node_->stop();
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(node_->wait_for("[cfg] boot iface0 lora freq=869525000 bw=125000 sf=9 cr=5 pow=14 (nvs)"))
      << node_->transcript();

  check({
      {"get", {}, 0, lora_lines(869'525'000, 9, 14), ""},
      {"config", {"^iface\\."}, 0, iface_keys(869'525'000, 9, 14), ""},
  });
}

}  // namespace
}  // namespace orvane_e2e
