// Host commands of the interface settings: LoRa parameters under the band
// plan, the radio options, DECT NR+ and BLE parameters, the interface mode,
// the TCP peer, the greet flag, and saving and forgetting a record.

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <array>
#include <vector>

#include "host_harness.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;
using orvane_log::Level;

namespace {

// Most significant byte first, the order in which the settings commands carry their numbers both
// ways: be16(1001) gives 0x03, 0xE9. The casts drop the higher bits, which is what picks out the
// low byte.
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// The four-byte form of the same order, used for frequencies, bandwidths and the DECT network id:
// be32(125'000) gives 0x00, 0x01, 0xE8, 0x48.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Least significant byte first, for the sweep request, whose start and step run the other way
// round from the other settings. le32(868'000'000) gives 0x00, 0xA1, 0xBC, 0x33; passing such a
// field through be32 would ask for a quite different frequency.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
// The first part is taken by value, so a temporary can be extended and handed on without touching
// the caller's bytes; that is what lets calls be nested to build a longer payload.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Gives a signed setting its wire byte in two's complement: u8(-25) is 0xE7. It is needed inside
// braces as well, since a negative constant in a list of bytes would be a narrowing error.
std::uint8_t u8(int v) { return static_cast<std::uint8_t>(v); }

// A radio whose pushes of chosen settings fail, and whose census and
// survey answer what the test scripts.
class SettingsRadio : public FakeRadio {
 public:
  // Ids of the settings whose push fails, as the numeric value of ParamId. A listed setting fails
  // at every push until the test changes the set, so a push that tries to restore it fails too.
  std::set<std::uint8_t> failing;
  // Multi-SF reception and the receive boost exist only when listed here,
  // as on a radio that has them.
  std::set<std::uint8_t> optional_present;

  // What cad_census returns: a number of pairs, or a SenseError. The tests set a count that
  // matches the pairs they script, since nothing here ties the two together.
  SenseResult census_answer = std::uint8_t{0};
  std::array<CadPair, kCadPairs> census_pairs{};
  // The tries of the latest census, empty until one reaches the radio.
  std::optional<std::uint8_t> census_tries;

  SenseResult survey_answer = std::uint8_t{0};
  std::array<SweepPoint, kSweepPoints> survey_points{};
  // The request of the latest survey. Empty means the radio was not asked at all, which is how a
  // test tells a request refused by the node from one the radio turned down.
  std::optional<SweepSpec> survey_spec;

  // A failed attempt does not reach FakeRadio, so both failing branches write it into params_set
  // themselves; without that the list would hide the very push that failed. The failing set is
  // looked at first, so an optional setting the radio does have can still be made to fail with a
  // backend error instead of being reported as unsupported.
  RadioStatus set_param(const RadioParam& p) override {
    if (failing.count(p.id)) {
      params_set.push_back(p);
      return RadioError::backend(-1);
    }
    if (is_optional(p.id) && !optional_present.count(p.id)) {
      params_set.push_back(p);
      return RadioError::unsupported_param();
    }
    return FakeRadio::set_param(p);
  }
  // Must agree with set_param on which settings exist: an optional one that is not listed reads as
  // unsupported here and is refused there.
  RadioParam get_param(std::uint8_t id) override {
    if (is_optional(id) && !optional_present.count(id)) return RadioParam::unsupported();
    const RadioParam p = FakeRadio::get_param(id);
    // An answer with id 255 for an optional setting that is present is replaced by the setting's
    // own id and value 0, so that a radio listed as having it does not look as if it lacked it
    // before the first push.
    return p.id == 255 && is_optional(id) ? RadioParam{id, 0} : p;
  }
  // The whole array is copied whatever the scripted count is; both sides have kCadPairs entries,
  // so the copy fits. The tries have no influence on the answer.
  SenseResult cad_census(std::uint8_t tries, std::span<CadPair, kCadPairs> out) override {
    census_tries = tries;
    std::copy(census_pairs.begin(), census_pairs.end(), out.begin());
    return census_answer;
  }
  // The one list of settings that a radio may lack, shared by set_param and get_param so that the
  // two cannot drift apart.
  static bool is_optional(std::uint8_t id) {
    return id == static_cast<std::uint8_t>(ParamId::LoraMultiSf) ||
           id == static_cast<std::uint8_t>(ParamId::LoraRxBoost);
  }

  // The request is kept before the answer is given, so it can be inspected even when the scripted
  // answer is an error.
  SenseResult survey(const SweepSpec& asked, std::span<SweepPoint, kSweepPoints> out) override {
    survey_spec = asked;
    std::copy(survey_points.begin(), survey_points.end(), out.begin());
    return survey_answer;
  }
};

// A node whose first pass has pushed its settings, with the radio's record
// of pushes cleared.
struct Settings : HostHarness {
  // Constructed after the HostHarness base, whose constructor already boots the node. The boot
  // therefore cannot use this radio, and first_pass has to put it in place afterwards.
  SettingsRadio r;

  Settings() { first_pass(); }
  // On a board of these interfaces.
  explicit Settings(std::vector<BoardIface> ifaces) : HostHarness(std::move(ifaces)) { first_pass(); }

  // The order matters: the radio is installed before the poll, so the start-up pushes go to it,
  // and the records are cleared after the poll. What a test then finds in params_set and logs
  // comes from its own commands, which is why lists can be compared whole.
  void first_pass() {
    radio_list[0] = &r;
    poll();
    r.params_set.clear();
    logs.clear();
  }

  // A reference into the running node. A test that wants the state before a command has to copy
  // it, or it would compare the record with itself.
  const Interface& iface0() const { return node->ifaces().first(); }
  const tp::LoRaConfig& lora() const { return iface0().config().lora; }
  // The ledger governing interface 0's channel.
  std::uint16_t own_budget() const { return iface0().duty().own_ledger().budget_permille; }
};

// Interface 0 of kind kind, holding the record cfg.
BoardIface with_record(std::uint8_t kind, const IfaceConfig& cfg) {
  // Kind and record are set separately, and nothing here checks that they match; the helpers below
  // pass pairs that do.
  BoardIface b;
  b.kind = kind;
  b.config = cfg;
  return b;
}
BoardIface dect_iface(const DectConfig& d) {
  IfaceConfig cfg;
  // The variant says which of the config's records is the one in use, so it is set together with
  // that record.
  cfg.variant = IfaceConfig::kDect;
  cfg.dect = d;
  return with_record(static_cast<std::uint8_t>(IfaceKind::Dect), cfg);
}
BoardIface ble_iface(const BleConfig& b) {
  IfaceConfig cfg;
  cfg.variant = IfaceConfig::kBle;
  cfg.ble = b;
  return with_record(static_cast<std::uint8_t>(IfaceKind::Ble), cfg);
}
BoardIface tcp_iface(std::uint8_t mode = 0) {
  IfaceConfig cfg;
  cfg.variant = IfaceConfig::kTcp;
  // Mode 0 is a record whose mode was not set. Other values go in unchecked, which lets a test
  // start from a mode that the host command would refuse.
  cfg.tcp.mode = mode;
  return with_record(static_cast<std::uint8_t>(IfaceKind::Tcp), cfg);
}

const std::vector<Bytes> none;
// The expected result of a request with one answer. Comparing whole lists means that a missing
// frame or an extra one fails the test as well as a wrong byte.
std::vector<Bytes> one(Bytes f) { return {std::move(f)}; }

// ---- LoRa parameters ----

TEST(IfaceLora, GetsAnswerTheRunningRecordDirectAndWrapped) {
  Settings h;
  const struct {
    std::uint8_t cmd;
    Bytes want;
  } cases[] = {
      {tp::CMD_LORA_FREQ, be32(869'475'000)},
      {tp::CMD_LORA_BW, be32(125'000)},
      {tp::CMD_LORA_TXPWR, {14}},
      {tp::CMD_LORA_SF, {7}},
      {tp::CMD_LORA_CR, {5}},
      // No operator figure: the budget of the slice the channel lies in.
      {tp::CMD_LORA_DUTY, be16(100)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.send(c.cmd), one(kiss(c.cmd, c.want))) << int{c.cmd};
    // The wrap's payload is the interface index followed by the inner command and its payload. The
    // answer carries the inner command byte, so a host sees the same frame either way.
    EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {0, c.cmd}), one(kiss(c.cmd, c.want))) << int{c.cmd};
  }
  // Reading a setting is served from the record and pushes nothing.
  EXPECT_TRUE(h.r.params_set.empty());
}

TEST(IfaceLora, RangeAndLengthRefusalsTouchNothing) {
  // Code 1 stands for a payload of the wrong length, code 2 for a value out of range. The values
  // sit just outside the accepted range where there is an edge to test: 125'626 Hz is refused here
  // while 125'625 Hz still snaps to 125'000 in the bandwidth test. A coding rate of 5 sent as four
  // bytes is refused for its length although the value is good.
  const struct {
    const char* name;
    std::uint8_t cmd;
    Bytes payload;
    std::uint8_t code;
  } cases[] = {
      {"freq, 3 bytes", tp::CMD_LORA_FREQ, {1, 2, 3}, 1},
      {"freq, 5 bytes", tp::CMD_LORA_FREQ, {0, 0, 0, 0, 1}, 1},
      {"bw, 2 bytes", tp::CMD_LORA_BW, {1, 2}, 1},
      {"power, 2 bytes", tp::CMD_LORA_TXPWR, {1, 2}, 1},
      {"sf, 2 bytes", tp::CMD_LORA_SF, {7, 7}, 1},
      {"cr, 4 bytes", tp::CMD_LORA_CR, be32(5), 1},
      {"duty, 1 byte", tp::CMD_LORA_DUTY, {1}, 1},
      {"duty, 3 bytes", tp::CMD_LORA_DUTY, {0, 0, 1}, 1},
      {"freq below the chip", tp::CMD_LORA_FREQ, be32(136'999'999), 2},
      {"freq above the chip", tp::CMD_LORA_FREQ, be32(2'500'000'001), 2},
      {"bw far from any LoRa width", tp::CMD_LORA_BW, be32(100'000), 2},
      {"bw just past the snap", tp::CMD_LORA_BW, be32(125'626), 2},
      {"sf 4", tp::CMD_LORA_SF, {4}, 2},
      {"sf 13", tp::CMD_LORA_SF, {13}, 2},
      {"cr 4", tp::CMD_LORA_CR, {4}, 2},
      {"cr 9", tp::CMD_LORA_CR, {9}, 2},
      {"power -10", tp::CMD_LORA_TXPWR, {u8(-10)}, 2},
      {"power 23", tp::CMD_LORA_TXPWR, {23}, 2},
      {"duty 1001", tp::CMD_LORA_DUTY, be16(1001), 2},
  };
  for (const auto& c : cases) {
    // A fresh node for each case, so that no setting or planned announce carries over to the next.
    Settings h;
    const tp::LoRaConfig before = h.lora();
    EXPECT_EQ(h.send(c.cmd, c.payload), one(refusal(c.code))) << c.name;
    EXPECT_EQ(h.lora(), before) << c.name;
    EXPECT_TRUE(h.r.params_set.empty()) << c.name;
    // A retune plans an announce on the new channel; a refused command must not leave one behind.
    EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value()) << c.name;
  }
}

TEST(IfaceLora, BandwidthSnapsToTheChipsSteps) {
  // A width within half a percent of a LoRa step is taken as that step. For 125'000 Hz that is 625
  // Hz either way, so 124'375 and 125'625 are the outermost values. 62'812 is 312 Hz from 62'500,
  // where half a percent is 312.5.
  const struct {
    std::uint32_t asked;
    std::uint32_t taken;
  } cases[] = {
      {125'005, 125'000}, {124'375, 125'000}, {125'625, 125'000}, {62'812, 62'500}, {41'500, 41'670}};
  for (const auto& c : cases) {
    Settings h;
    // A narrow channel keeps clear of the alarm slices either side.
    EXPECT_EQ(h.send(tp::CMD_LORA_BW, be32(c.asked)), one(kiss(tp::CMD_LORA_BW, be32(c.taken)))) << c.asked;
    EXPECT_EQ(h.lora().bandwidth, c.taken) << c.asked;
    // The answer names the width taken, not the one asked for. A push follows when the value
    // differs from the running one: 125'005 snaps to the 125'000 already in force, so the radio
    // hears nothing.
    const std::vector<RadioParam> pushed = {RadioParam::u32(ParamId::LoraBandwidth, c.taken)};
    EXPECT_EQ(h.r.params_set, c.taken == 125'000 ? std::vector<RadioParam>{} : pushed) << c.asked;
  }
}

// Each way a channel breaks the plan: refusal 5 with the rule's reason and
// the slice's citation, and nothing changed.
TEST(IfaceLora, TheBandPlanRefusesWithItsReason) {
  // The channel is judged by its full width, not its centre. At 869'525'000 Hz a width of 125'000
  // reaches from 869'462'500 to 869'587'500 and is accepted; 500'000 reaches from 869'275'000 to
  // 869'775'000 and touches an alarm slice. In the same way 862'000'000 begins 62'500 Hz below its
  // centre, outside the plan. The power limit counts the antenna too: 14 dBm passes at
  // 868'300'000, but 15 dBm does not, nor does 14 dBm with +0.5 dBd.
  const struct {
    const char* name;
    std::uint32_t start_hz;  // where the channel is first put
    std::uint8_t cmd;
    Bytes payload;
    std::string line;
  } cases[] = {
      {"an alarm slice", 869'475'000, tp::CMD_LORA_FREQ, be32(868'650'000),
       "[cfg] iface0 868650000 Hz, 125000 Hz wide, 14 dBm, +0.0 dBd antenna refused: the slice is for other "
       "uses "
       "(alarms), not for a node (Vfg. 91/2025 Tabelle 2 Band 49 (reliable alarm systems only))"},
      {"past the band's edge", 869'475'000, tp::CMD_LORA_FREQ, be32(870'000'000),
       "[cfg] iface0 870000000 Hz, 125000 Hz wide, 14 dBm, +0.0 dBd antenna refused: the channel runs past "
       "the edge "
       "of the plan (-)"},
      {"starts below a slice", 869'475'000, tp::CMD_LORA_FREQ, be32(862'000'000),
       "[cfg] iface0 862000000 Hz, 125000 Hz wide, 14 dBm, +0.0 dBd antenna refused: the channel runs past "
       "the edge "
       "of the plan (-)"},
      {"starts below the 433 slice", 869'475'000, tp::CMD_LORA_FREQ, be32(433'050'000),
       "[cfg] iface0 433050000 Hz, 125000 Hz wide, 14 dBm, +0.0 dBd antenna refused: the channel runs past "
       "the edge "
       "of the plan (-)"},
      {"wide enough to reach an alarm slice", 869'525'000, tp::CMD_LORA_BW, be32(500'000),
       "[cfg] iface0 869525000 Hz, 500000 Hz wide, 14 dBm, +0.0 dBd antenna refused: the slice is for other "
       "uses "
       "(alarms), not for a node (Vfg. 91/2025 Tabelle 2 Bands 51-53 (social and reliable alarms only))"},
      {"wider than the slice allows", 862'500'000, tp::CMD_LORA_BW, be32(500'000),
       "[cfg] iface0 862500000 Hz, 500000 Hz wide, 14 dBm, +0.0 dBd antenna refused: the channel is wider "
       "than the "
       "slice allows (Vfg. 91/2025 Tabelle 2 Band 87 (25 mW, 0.1 %, <= 350 kHz))"},
      {"power above the slice's ceiling",
       868'300'000,
       tp::CMD_LORA_TXPWR,
       {15},
       "[cfg] iface0 868300000 Hz, 125000 Hz wide, 15 dBm, +0.0 dBd antenna refused: the power is above "
       "every "
       "ceiling the slice offers (Vfg. 91/2025 Tabelle 2 Band 48 (25 mW, polite access or 1 %))"},
      {"an antenna that lifts the power above it",
       868'300'000,
       tp::CMD_RADIO_OPT,
       {1, 5},
       "[cfg] iface0 868300000 Hz, 125000 Hz wide, 14 dBm, +0.5 dBd antenna refused: the power is above "
       "every "
       "ceiling the slice offers (Vfg. 91/2025 Tabelle 2 Band 48 (25 mW, polite access or 1 %))"},
  };
  for (const auto& c : cases) {
    Settings h;
    // A case that starts on the boot channel needs no retune. Where one is needed it has to
    // succeed, or the refusal that follows would be measured from the wrong channel.
    if (c.start_hz != h.lora().frequency) {
      ASSERT_EQ(h.send(tp::CMD_LORA_FREQ, be32(c.start_hz)), one(kiss(tp::CMD_LORA_FREQ, be32(c.start_hz))))
          << c.name;
    }
    // The retune's announces go out first.
    if (const auto at = h.node->announces().schedule().channel_burst_at()) h.poll_at(*at);
    while (h.node->announces().schedule().burst_left() > 0) h.poll_at(h.platform->now + 500);
    // If the preparing retune's announce were still planned, the check at the end could not tell
    // it from one planned by the refused command.
    ASSERT_FALSE(h.node->announces().schedule().channel_burst_at().has_value()) << c.name;
    // The preparation's own pushes and log lines go too, so the lists below hold what the refused
    // command caused.
    h.r.params_set.clear();
    h.logs.clear();
    const tp::LoRaConfig before = h.lora();
    // Copied as a number: own_budget follows the channel, so a refused command that moved the
    // ledger all the same would show up as a different figure.
    const std::uint16_t budget = h.own_budget();

    EXPECT_EQ(h.send(c.cmd, c.payload), one(refusal(5))) << c.name;
    EXPECT_EQ(h.logs.texts(Level::Warn), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(h.lora(), before) << c.name;
    EXPECT_TRUE(h.r.params_set.empty()) << c.name;
    EXPECT_EQ(h.own_budget(), budget) << c.name;
    EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value()) << c.name;
    // The host, too, still reads the old frequency after the refusal.
    EXPECT_EQ(h.send(tp::CMD_LORA_FREQ), one(kiss(tp::CMD_LORA_FREQ, be32(c.start_hz)))) << c.name;
  }
}

TEST(IfaceLora, AChannelOutsideThePlanIsAcceptedWithABudgetOfItsOwn) {
  Settings h;
  // Read before the retune, to show later that the operator's 50‰ goes to the ledger of channels
  // outside the plan and leaves ledger 8 as it was.
  const std::uint16_t in_plan = h.iface0().duty().ledger(8).budget_permille;
  EXPECT_EQ(h.send(tp::CMD_LORA_FREQ, be32(915'000'000)), one(kiss(tp::CMD_LORA_FREQ, be32(915'000'000))));
  // A frequency the plan does not cover is not refused; it is booked on a ledger kept for such
  // channels. This differs from 870'000'000 Hz above, where the channel straddles the plan's edge.
  EXPECT_EQ(h.iface0().duty().slot_for(915'000'000), duty::kOtherLedger);
  // The other ledger's own figure, not the slice's it left.
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY), one(kiss(tp::CMD_LORA_DUTY, be16(10))));

  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY, be16(50)), one(kiss(tp::CMD_LORA_DUTY, be16(50))));
  EXPECT_TRUE(h.logs.has("[cfg] iface0 duty budget 50‰ of 1 h"));
  // The figure is held in two places: the ledger, which it binds, and the record, which is what a
  // save writes out.
  EXPECT_EQ(h.iface0().duty().ledger(duty::kOtherLedger).budget_permille, 50);
  EXPECT_EQ(h.iface0().duty().ledger(8).budget_permille, in_plan);
  EXPECT_EQ(h.lora().duty_permille, 50);
  // The figure binds the ledger; the radio hears nothing of it.
  EXPECT_EQ(h.r.params_set, (std::vector<RadioParam>{RadioParam::u32(ParamId::LoraFrequency, 915'000'000)}));
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY), one(kiss(tp::CMD_LORA_DUTY, be16(50))));
}

TEST(IfaceLora, DutyZeroAnswersTheBandsFigureAndAChannelThePlanRefusesStaysSilent) {
  Settings h;
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY, be16(30)), one(kiss(tp::CMD_LORA_DUTY, be16(30))));
  EXPECT_EQ(h.own_budget(), 30);
  // Zero is not a budget of nothing: it withdraws the operator's figure. The record keeps 0, the
  // ledger goes back to the band's 100‰, and the answer gives the budget in force and not the
  // value sent.
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY, be16(0)), one(kiss(tp::CMD_LORA_DUTY, be16(100))));
  EXPECT_EQ(h.lora().duty_permille, 0);
  EXPECT_EQ(h.own_budget(), 100);
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY), one(kiss(tp::CMD_LORA_DUTY, be16(100))));

  // A stored channel the plan refuses: no figure of the operator's opens it.
  tp::LoRaConfig refused;
  // The host command would refuse this channel with code 5, so the record is put straight into the
  // store and taken up by a second boot. That is the way to get a node running on a channel the
  // plan forbids.
  refused.frequency = 868'650'000;
  h.store_lora(refused);
  h.boot_ok(2'000);
  h.poll();
  ASSERT_EQ(h.iface0().duty().slot_for(868'650'000), duty::kRefusedLedger);
  // The host is told the budget in force, now and when it asks again.
  for (const std::uint16_t asked : {500, 0}) {
    h.logs.clear();
    EXPECT_EQ(h.send(tp::CMD_LORA_DUTY, be16(asked)), one(kiss(tp::CMD_LORA_DUTY, be16(0)))) << asked;
    // The log, like the answer, states the budget in force: asking for 500‰ is reported as 0‰.
    EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[cfg] iface0 duty budget 0‰ of 1 h"}) << asked;
    EXPECT_EQ(h.iface0().duty().ledger(duty::kRefusedLedger).budget_permille, 0);
    // The record keeps the figure asked for even though it has no effect here, so that it can
    // apply after a move.
    EXPECT_EQ(h.lora().duty_permille, asked);
    EXPECT_EQ(h.send(tp::CMD_LORA_DUTY), one(kiss(tp::CMD_LORA_DUTY, be16(0)))) << asked;
  }

  // The figure kept on the refused channel binds once the node is moved.
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY, be16(40)), one(kiss(tp::CMD_LORA_DUTY, be16(0))));
  // Without the stored 40 the budget here would be the band's 10‰, so the 40 read back proves that
  // the figure came along.
  EXPECT_EQ(h.send(tp::CMD_LORA_FREQ, be32(868'300'000)), one(kiss(tp::CMD_LORA_FREQ, be32(868'300'000))));
  EXPECT_EQ(h.own_budget(), 40);
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY), one(kiss(tp::CMD_LORA_DUTY, be16(40))));
}

TEST(IfaceLora, ARetuneSchedulesTheAnnounceAndMovesTheLedger) {
  Settings h;
  // The base for the expected announce times below, which are counted from the clock at the moment
  // of the command.
  const std::uint64_t now = h.platform->now;
  // A boot announce is planned on purpose, so that the retune can be seen to replace it:
  // afterwards the channel burst is set and the boot burst is gone.
  h.node->schedule_boot_announce();
  ASSERT_TRUE(h.node->announces().schedule().boot_burst_at().has_value());
  h.logs.clear();
  EXPECT_EQ(h.send(tp::CMD_LORA_FREQ, be32(868'300'000)), one(kiss(tp::CMD_LORA_FREQ, be32(868'300'000))));
  EXPECT_EQ(h.r.params_set, (std::vector<RadioParam>{RadioParam::u32(ParamId::LoraFrequency, 868'300'000)}));
  EXPECT_EQ(h.node->announces().schedule().channel_burst_at(), std::optional<std::uint64_t>(now + 2'000));
  EXPECT_FALSE(h.node->announces().schedule().boot_burst_at().has_value());
  EXPECT_EQ(h.iface0().duty().channel_hz(), 868'300'000u);
  // The budget follows the band of the new channel, from 100‰ at 869'475'000 Hz to 10‰ here,
  // because no operator figure stands in the record.
  EXPECT_EQ(h.own_budget(), 10);
  EXPECT_EQ(h.logs.texts(),
            (std::vector<std::string>{"[cfg] lora freq 869475000→868300000",
                                      "[cfg] iface0 duty budget follows the band: 10‰ of 1 h"}));

  // With the boot spread on, the node's running counter spreads it.
  change_policy(*h.node, [&](RelayPolicy& p) { p.boot_spread_ms = 1000; });
  const std::uint32_t counter = h.node->announces().schedule().tick_counter();
  // With a remainder of 0 the spread would add nothing and the next check would pass without it. A
  // counter of 4321, say, puts the announce 2'000 + 321 ms after the command.
  ASSERT_NE(counter % 1000, 0u);
  h.logs.clear();
  EXPECT_EQ(h.send(tp::CMD_LORA_SF, {9}), one(kiss(tp::CMD_LORA_SF, {9})));
  EXPECT_EQ(h.node->announces().schedule().channel_burst_at(),
            std::optional<std::uint64_t>(now + 2'000 + counter % 1000));
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[cfg] lora sf 7→9"});

  // Power alone keeps the channel: no announce, a new ceiling. The planned
  // announces go out first.
  h.poll_at(*h.node->announces().schedule().channel_burst_at());
  while (h.node->announces().schedule().burst_left() > 0) h.poll_at(h.platform->now + 500);
  ASSERT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());
  h.logs.clear();
  EXPECT_EQ(h.send(tp::CMD_LORA_TXPWR, {10}), one(kiss(tp::CMD_LORA_TXPWR, {10})));
  EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());
  // The effective power is held in tenths of a dBm, antenna included: 10 dBm with no gain is 100.
  EXPECT_EQ(h.iface0().duty().power_ddbm(), std::optional<std::int16_t>(100));
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[cfg] lora txpwr 14→10"});

  // An operator figure moves with the channel.
  EXPECT_EQ(h.send(tp::CMD_LORA_DUTY, be16(5)), one(kiss(tp::CMD_LORA_DUTY, be16(5))));
  EXPECT_EQ(h.send(tp::CMD_LORA_FREQ, be32(866'000'000)), one(kiss(tp::CMD_LORA_FREQ, be32(866'000'000))));
  // The operator's 5‰ now binds the ledger of the channel moved to, while the one left behind is
  // back at its band's 10‰. Otherwise a figure meant for one channel would go on limiting another.
  EXPECT_EQ(h.iface0().duty().ledger(3).budget_permille, 5);
  EXPECT_EQ(h.iface0().duty().ledger(4).budget_permille, 10);
  EXPECT_EQ(h.send(tp::CMD_LORA_CR, {8}), one(kiss(tp::CMD_LORA_CR, {8})));
  EXPECT_TRUE(h.logs.has("[cfg] lora cr 5→8"));
}

TEST(IfaceLora, AFailedPushPutsBackEverySettingItTouched) {
  Settings h;
  h.r.failing = {static_cast<std::uint8_t>(ParamId::LoraSpreadingFactor)};
  EXPECT_EQ(h.send(tp::CMD_LORA_SF, {10}), one(refusal(2)));
  // The record changes after the push has succeeded, so a failed one leaves the old value and
  // plans no announce.
  EXPECT_EQ(h.lora().spreading_factor, 7);
  EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());

  // Several settings at once: undone newest first, the failed one with them.
  h.r.params_set.clear();
  // A copy, since lora() refers to the live record that the call is about to change.
  const tp::LoRaConfig old_cfg = h.lora();
  tp::LoRaConfig next = old_cfg;
  next.frequency = 869'525'000;
  next.bandwidth = 62'500;
  next.spreading_factor = 10;
  next.tx_power = 10;
  // Called directly because the LoRa commands used here change one setting apiece, and the order
  // of undoing shows only when several change at once.
  const auto r = h.node->lora_apply(h.radios(), 0, old_cfg, next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), 2);
  // Spreading factor 10 is in the list because failed attempts are recorded. The undo starts with
  // that setting, as the radio may have taken part of it, and this push fails as well, since the
  // id is still in the failing set; bandwidth and frequency are put back nonetheless. The power of
  // 10 dBm is missing because its turn had not come when the push failed.
  EXPECT_EQ(h.r.params_set, (std::vector<RadioParam>{
                                RadioParam::u32(ParamId::LoraFrequency, 869'525'000),
                                RadioParam::u32(ParamId::LoraBandwidth, 62'500),
                                RadioParam::u8(ParamId::LoraSpreadingFactor, 10),
                                RadioParam::u8(ParamId::LoraSpreadingFactor, 7),
                                RadioParam::u32(ParamId::LoraBandwidth, 125'000),
                                RadioParam::u32(ParamId::LoraFrequency, 869'475'000),
                            }));
  EXPECT_EQ(h.lora(), old_cfg);
  // The ledger stays with the old channel as well, so airtime goes on being booked where the radio
  // really sends.
  EXPECT_EQ(h.iface0().duty().channel_hz(), 869'475'000u);
  EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());
}

// ---- the wrap and other interfaces ----

TEST(IfaceLora, OtherInterfacesAreReachedOnlyThroughTheWrap) {
  {
    Settings h;
    // The default board has nothing to answer at index 1, and even a read is refused with code 2.
    EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_LORA_FREQ}), one(refusal(2)));
    EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, cat({0, tp::CMD_LORA_SF}, {8})), one(kiss(tp::CMD_LORA_SF, {8})));
  }
  {
    // A second interface in use with no record: nothing applies to it.
    Settings h({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))});
    for (const std::uint8_t cmd :
         {tp::CMD_LORA_FREQ, tp::CMD_LORA_DUTY, tp::CMD_IFACE_MODE, tp::CMD_IFACE_SAVE}) {
      EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, cmd}), one(refusal(2))) << int{cmd};
    }
    // Options are refused in the same way as the plain commands, so an interface without a record
    // gives one answer throughout.
    EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_RADIO_OPT, 1}), one(refusal(2)));
  }

  // A LoRa record there: readable, but no radio of this pass stands behind it.
  Settings h({lora_iface(), lora_iface()});
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_LORA_FREQ}),
            one(kiss(tp::CMD_LORA_FREQ, be32(869'475'000))));
  // A new frequency has to be pushed, and with no radio there the command is refused although the
  // channel itself is allowed.
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, cat({1, tp::CMD_LORA_FREQ}, be32(869'525'000))), one(refusal(2)));
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_RADIO_OPT, 1, 20}), one(kiss(tp::CMD_RADIO_OPT, {1, 20})));
  // Unlike the frequency, the antenna gain is accepted without a radio and kept in the record. The
  // value is in tenths of a dBd, so 20 is logged as +2.0.
  EXPECT_EQ(h.node->ifaces().find(1)->config().lora.antenna_gain, 20);
  EXPECT_TRUE(h.logs.has("[cfg] lora antenna +0.0→+2.0 dBd"));
  // Sweep and census are measurements by the radio itself, so they have nothing to fall back on
  // here, not even for the bare question whether a sweep is possible.
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_RADIO_OPT, 5}), one(refusal(2)));
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_RADIO_OPT, 6, 1}), one(refusal(2)));
  // The radio in this harness belongs to interface 0; neither it nor that interface's record may
  // be touched by commands meant for index 1.
  EXPECT_TRUE(h.r.params_set.empty());
  EXPECT_EQ(h.lora().antenna_gain, 0);

  // Saved and forgotten under its own index.
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_IFACE_SAVE}), one(kiss(0x53, {0})));
  EXPECT_TRUE(h.logs.has("[cfg] saved iface1 to NVS"));
  ASSERT_TRUE(h.store->get(KvKey{KvKind::LoRaConfig, 1}).has_value());
  // Byte 15 of the stored record is the antenna gain. Together with the next check it shows that
  // the save used index 1 and not the default index 0.
  EXPECT_EQ(h.store->get(KvKey{KvKind::LoRaConfig, 1})->at(15), 20);
  EXPECT_FALSE(h.store->get(KvKey{KvKind::LoRaConfig, 0}).has_value());
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_IFACE_FORGET}), one(kiss(0x54, {0})));
  EXPECT_FALSE(h.store->get(KvKey{KvKind::LoRaConfig, 1}).has_value());
}

TEST(IfaceSettings, CommandsOfAnotherKindAreRefused) {
  const struct {
    const char* name;
    // The variant of the record placed behind an interface whose kind stays LoraSubGhz in all
    // cases. The refusal therefore depends on the record the interface holds, not on the kind its
    // board entry names.
    std::uint16_t variant;
    std::uint8_t cmd;
    Bytes payload;
  } cases[] = {
      {"DECT carrier on LoRa", IfaceConfig::kLora, tp::CMD_DECT_CARRIER, {}},
      {"DECT MCS on LoRa", IfaceConfig::kLora, tp::CMD_DECT_MCS, {1}},
      {"BLE phy on LoRa", IfaceConfig::kLora, tp::CMD_BLE_PHY, {}},
      {"BLE interval on LoRa", IfaceConfig::kLora, tp::CMD_BLE_INTERVAL, be16(100)},
      {"TCP peer on LoRa", IfaceConfig::kLora, tp::CMD_TCP_PEER, {}},
      {"LoRa frequency on DECT", IfaceConfig::kDect, tp::CMD_LORA_FREQ, {}},
      {"LoRa duty on BLE", IfaceConfig::kBle, tp::CMD_LORA_DUTY, {}},
      {"antenna on TCP", IfaceConfig::kTcp, tp::CMD_RADIO_OPT, {1}},
      {"multi-SF on DECT", IfaceConfig::kDect, tp::CMD_RADIO_OPT, {3}},
      {"BLE repeats on DECT", IfaceConfig::kDect, tp::CMD_BLE_REPEATS, {}},
      {"DECT id on TCP", IfaceConfig::kTcp, tp::CMD_DECT_NETID, {}},
  };
  for (const auto& c : cases) {
    Settings h({board_iface(static_cast<std::uint8_t>(IfaceKind::LoraSubGhz), c.variant)});
    // The refusal is code 2 for reads and sets alike, and for payloads that would be valid on the
    // right kind of record.
    EXPECT_EQ(h.send(c.cmd, c.payload), one(refusal(2))) << c.name;
  }
}

// ---- radio options ----

TEST(IfaceRadioOpt, FormsAndRefusals) {
  // The first payload byte picks the option; alone it reads the value, with one more byte it sets
  // it. The answer repeats the option byte before the value. The census has no value to read, so
  // its option byte alone counts as a wrong length.
  const struct {
    const char* name;
    Bytes payload;
    std::vector<Bytes> want;
  } cases[] = {
      {"empty", {}, {refusal(1)}},
      {"unknown option", {7}, {refusal(2)}},
      {"option 0", {0}, {refusal(2)}},
      {"antenna get", {1}, {kiss(0xBE, {1, 0})}},
      {"antenna, 2 bytes", {1, 1, 2}, {refusal(1)}},
      {"frame gap get", {2}, {kiss(0xBE, {2, 0})}},
      {"frame gap 2", {2, 2}, {refusal(2)}},
      {"frame gap, 2 bytes", {2, 1, 1}, {refusal(1)}},
      // The radio reports neither multi-SF nor the receive boost.
      {"multi-SF, radio without it", {3}, {refusal(2)}},
      {"multi-SF set, radio without it", {3, 1}, {refusal(2)}},
      {"rx boost, radio without it", {4, 1}, {refusal(2)}},
      {"census, no tries", {6}, {refusal(1)}},
      {"census, 0 tries", {6, 0}, {refusal(2)}},
      {"census, 9 tries", {6, 9}, {refusal(2)}},
      {"census, 2 bytes", {6, 1, 1}, {refusal(1)}},
  };
  for (const auto& c : cases) {
    Settings h;
    EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, c.payload), c.want) << c.name;
  }
}

TEST(IfaceRadioOpt, AntennaGainPassesThePlanAndReachesTheRadio) {
  Settings h;
  // The gain travels as a signed byte in tenths of a dBd: -25 is sent as 0xE7 and means -2.5.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {1, u8(-25)}), one(kiss(0xBE, {1, u8(-25)})));
  EXPECT_EQ(h.r.params_set, (std::vector<RadioParam>{RadioParam::i8(ParamId::LoraAntennaGain, -25)}));
  EXPECT_EQ(h.lora().antenna_gain, -25);
  // 14 dBm is 140 tenths, less 25 for the antenna, which leaves 115.
  EXPECT_EQ(h.iface0().duty().power_ddbm(), std::optional<std::int16_t>(115));
  EXPECT_TRUE(h.logs.has("[cfg] lora antenna +0.0→-2.5 dBd"));
  // The gain alters the radiated power but not the channel, so neighbours need no new announce.
  EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {1}), one(kiss(0xBE, {1, u8(-25)})));
}

TEST(IfaceRadioOpt, FrameGapIsStoredAtOnce) {
  Settings h;
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {2, 1}), one(kiss(0xBE, {2, 1})));
  EXPECT_EQ(h.r.params_set, (std::vector<RadioParam>{RadioParam::u8(ParamId::LoraFrameGap, 1)}));
  EXPECT_TRUE(h.logs.has(
      "[cfg] frame gap on: each LoRa packet is followed by a listen an RN2483 can use (persisted)"));
  // If the record were missing, the sixteen zero bytes put in its place would make this check fail
  // cleanly where reading an empty value would throw. The flag is bit 0x40 of the last byte.
  EXPECT_EQ(h.store->get(KvKind::NodeConfig).value_or(Bytes(16)).at(15) & 0x40, 0x40);
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {2}), one(kiss(0xBE, {2, 1})));

  // The store refuses: the node keeps the new value and says so.
  h.store->fail_save.insert(KvKind::NodeConfig);
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {2, 0}), one(refusal(3)));
  EXPECT_TRUE(h.logs.has("[cfg] frame gap off (NOT persisted)"));
  // Refusal 3 means not stored; it does not mean not applied. The running value is already off,
  // and the older one in the store is what a later boot would find.
  EXPECT_FALSE(h.node->settings().frame_gap);
}

TEST(IfaceRadioOpt, MultiSfAndReceiveBoostOnARadioThatHasThem) {
  Settings h;
  h.r.optional_present = {static_cast<std::uint8_t>(ParamId::LoraMultiSf),
                          static_cast<std::uint8_t>(ParamId::LoraRxBoost)};
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {3}), one(kiss(0xBE, {3, 0})));
  // Multi-SF is a plain switch, so 2 is out of range here, while the receive boost below accepts 2
  // for automatic.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {3, 2}), one(refusal(2)));
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {3, 1}), one(kiss(0xBE, {3, 1})));
  EXPECT_TRUE(h.lora().multi_sf);
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {3}), one(kiss(0xBE, {3, 1})));

  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {4}), one(kiss(0xBE, {4, 0})));
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {4, 3}), one(refusal(2)));
  // Automatic without a battery reading: the boost goes on.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {4, 2}), one(kiss(0xBE, {4, 2})));
  EXPECT_TRUE(h.lora().rx_boost_auto);
  EXPECT_TRUE(h.lora().rx_boost);
  // The read gives the operator's choice, 2 for automatic, and not the state it led to, although
  // the boost is on at this point.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {4}), one(kiss(0xBE, {4, 2})));
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {4, 0}), one(kiss(0xBE, {4, 0})));
  EXPECT_FALSE(h.lora().rx_boost_auto);
  EXPECT_FALSE(h.lora().rx_boost);
  // The radio knows on and off only: automatic is pushed as the 1 it resolved to, and the 2 stays
  // in the record. Reads and the two refused values have left nothing in the list.
  EXPECT_EQ(h.r.params_set, (std::vector<RadioParam>{RadioParam::u8(ParamId::LoraMultiSf, 1),
                                                     RadioParam::u8(ParamId::LoraRxBoost, 1),
                                                     RadioParam::u8(ParamId::LoraRxBoost, 0)}));
  // Neither changes the channel.
  EXPECT_FALSE(h.node->announces().schedule().channel_burst_at().has_value());

  // A radio that refuses the boost leaves the record as it was.
  h.r.failing = {static_cast<std::uint8_t>(ParamId::LoraRxBoost)};
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {4, 1}), one(refusal(2)));
  EXPECT_FALSE(h.lora().rx_boost);
}

TEST(IfaceRadioOpt, SweepChecksItsRequestAndAnswersLittleEndian) {
  // A full request is 11 bytes: the option, start and step in four bytes each, the number of
  // points and the readings per point. The refused cases of 5 and 12 bytes are wrong in length,
  // and the others break one limit at a time.
  auto request = [](std::uint32_t start, std::uint32_t step, std::uint8_t count, std::uint8_t readings) {
    return cat(cat(cat({5}, le32(start)), le32(step)), {count, readings});
  };
  const struct {
    const char* name;
    Bytes payload;
    std::uint8_t code;
  } refused[] = {
      {"count 0", request(868'000'000, 100'000, 0, 4), 2},
      {"count 65", request(868'000'000, 100'000, 65, 4), 2},
      {"readings 0", request(868'000'000, 100'000, 8, 0), 2},
      {"readings 33", request(868'000'000, 100'000, 8, 33), 2},
      {"too much work", request(868'000'000, 100'000, 64, 28), 2},
      {"start 0", request(0, 100'000, 8, 4), 2},
      {"short", {5, 1, 2, 3, 4}, 1},
      {"long", cat(request(868'000'000, 1, 1, 1), {0}), 1},
  };
  for (const auto& c : refused) {
    Settings h;
    EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, c.payload), one(refusal(c.code))) << c.name;
    // The request is checked before the radio is involved, so a refused sweep takes no receive
    // time.
    EXPECT_FALSE(h.r.survey_spec.has_value()) << c.name;
  }

  Settings h;
  // The count of points measured, which decides how many entries of the array go into the answer.
  h.r.survey_answer = std::uint8_t{2};
  h.r.survey_points[0] = {-1200, -1100, -1150, 4, 0};
  h.r.survey_points[1] = {-900, 300, -255, 3, 0};
  // After the option byte come status 0 and the count 2, then seven bytes a point: three signed
  // 16-bit levels, low byte first, and the number of readings. -1200 is 0xFB50 and goes out as
  // 0x50, 0xFB; 300 is 0x012C and goes out as 0x2C, 0x01. The last field of a SweepPoint is not
  // sent.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, request(868'100'000, 25'000, 2, 4)),
            one(kiss(0xBE, {5, 0, 2, 0x50, 0xFB, 0xB4, 0xFB, 0x82, 0xFB, 4, 0x7C, 0xFC, 0x2C, 0x01, 0x01,
                            0xFF, 3})));
  ASSERT_TRUE(h.r.survey_spec);
  EXPECT_EQ(h.r.survey_spec->start_hz, 868'100'000u);
  EXPECT_EQ(h.r.survey_spec->step_hz, 25'000u);
  EXPECT_EQ(h.r.survey_spec->points, 2);
  EXPECT_EQ(h.r.survey_spec->samples, 4);
  EXPECT_TRUE(h.logs.has("[sense] iface0 2 point(s) from 868100000 Hz, 25000 Hz apart: status 0"));
  // The most work a sweep may ask for, and one point more.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, request(868'100'000, 25'000, 62, 28)).size(), 1u);
  EXPECT_EQ(h.r.survey_spec->points, 62);
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, request(868'100'000, 25'000, 63, 28)), one(refusal(2)));

  // An error is answered as its code plus one, because 0 is taken by success: SenseError{1}
  // becomes status 2. The frame is still a normal answer with a count of 0, not a refusal.
  h.r.survey_answer = SenseError{1};
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, request(868'100'000, 25'000, 8, 4)), one(kiss(0xBE, {5, 2, 0})));
  EXPECT_TRUE(h.logs.has("[sense] iface0 0 point(s) from 868100000 Hz, 25000 Hz apart: status 2"));

  // [5] alone asks whether the radio can sweep at all.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {5}), one(kiss(0xBE, {5, 0})));
  h.r.survey_answer = std::uint8_t{0};
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {5}), one(kiss(0xBE, {5, 1})));
  // The question is put to the radio as a survey of no points, so asking it measures nothing.
  EXPECT_EQ(h.r.survey_spec->points, 0);
  EXPECT_EQ(h.r.survey_spec->start_hz, 0u);
}

TEST(IfaceRadioOpt, CensusAnswersItsPairs) {
  Settings h;
  h.r.census_answer = std::uint8_t{3};
  h.r.census_pairs[0] = {7, 2};
  h.r.census_pairs[1] = {8, 0};
  h.r.census_pairs[2] = {9, 5};
  // Status 0, the count 3, then two bytes for each pair in the order the radio gave them. A pair
  // with a second value of 0 is sent like the others.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {6, 5}), one(kiss(0xBE, {6, 0, 3, 7, 2, 8, 0, 9, 5})));
  EXPECT_EQ(h.r.census_tries, std::optional<std::uint8_t>(5));
  h.r.census_answer = SenseError{3};
  // Errors follow the sweep's rule: SenseError{3} becomes status 4 with a count of 0. Eight tries
  // is the largest number accepted; nine is refused above.
  EXPECT_EQ(h.send(tp::CMD_RADIO_OPT, {6, 8}), one(kiss(0xBE, {6, 4, 0})));
}

// ---- DECT NR+, BLE, mode, TCP peer, greet ----

TEST(IfaceDect, GetsSetsAndTheirChecks) {
  const BoardIface dect = dect_iface(DectConfig{0x12345678, 1000, 10, 2, 0, 1});
  const struct {
    const char* name;
    std::uint8_t cmd;
    Bytes payload;
    std::vector<Bytes> want;
    // Empty for reads and refusals alike, and then the loop demands that the radio heard nothing.
    // A set has to give this one push and the one log line.
    std::optional<RadioParam> pushed;
    std::string line;
  } cases[] = {
      {"carrier get", tp::CMD_DECT_CARRIER, {}, one(kiss(0x82, be16(1000))), {}, ""},
      {"netid get", tp::CMD_DECT_NETID, {}, one(kiss(0x83, be32(0x12345678))), {}, ""},
      {"power get", tp::CMD_DECT_TXPWR, {}, one(kiss(0x84, {10})), {}, ""},
      {"mcs get", tp::CMD_DECT_MCS, {}, one(kiss(0x85, {2})), {}, ""},
      {"carrier set", tp::CMD_DECT_CARRIER, be16(1700), one(kiss(0x82, be16(1700))),
       RadioParam::u16(ParamId::DectCarrier, 1700), "[cfg] carrier 1000→1700"},
      {"netid set", tp::CMD_DECT_NETID, be32(0xAB), one(kiss(0x83, be32(0xAB))),
       RadioParam::u32(ParamId::DectNetworkId, 0xAB), "[cfg] netid 0x12345678→0x000000ab"},
      {"power set",
       tp::CMD_DECT_TXPWR,
       {12},
       one(kiss(0x84, {12})),
       RadioParam::u8(ParamId::DectTxPower, 12),
       "[cfg] txpwr 10→12"},
      {"mcs set",
       tp::CMD_DECT_MCS,
       {4},
       one(kiss(0x85, {4})),
       RadioParam::u8(ParamId::DectMcs, 4),
       "[cfg] mcs 2→4"},
      {"carrier 0", tp::CMD_DECT_CARRIER, be16(0), one(refusal(2)), {}, ""},
      {"carrier 65535", tp::CMD_DECT_CARRIER, be16(65535), one(refusal(2)), {}, ""},
      {"netid 0", tp::CMD_DECT_NETID, be32(0), one(refusal(2)), {}, ""},
      {"power 13", tp::CMD_DECT_TXPWR, {13}, one(refusal(2)), {}, ""},
      {"mcs 5", tp::CMD_DECT_MCS, {5}, one(refusal(2)), {}, ""},
      {"carrier, 1 byte", tp::CMD_DECT_CARRIER, {1}, one(refusal(1)), {}, ""},
      {"netid, 2 bytes", tp::CMD_DECT_NETID, be16(1), one(refusal(1)), {}, ""},
      {"mcs, 2 bytes", tp::CMD_DECT_MCS, {1, 1}, one(refusal(1)), {}, ""},
  };
  for (const auto& c : cases) {
    Settings h({dect});
    // A reference to the live record, with a copy taken before the command, so the two can differ
    // if a refused value slips in.
    const DectConfig& now = h.iface0().config().dect;
    const DectConfig before = now;
    EXPECT_EQ(h.send(c.cmd, c.payload), c.want) << c.name;
    if (c.pushed) {
      EXPECT_EQ(h.r.params_set, std::vector<RadioParam>{*c.pushed}) << c.name;
      EXPECT_EQ(h.logs.texts(), std::vector<std::string>{c.line}) << c.name;
    } else {
      EXPECT_TRUE(h.r.params_set.empty()) << c.name;
      EXPECT_EQ(now.carrier, before.carrier) << c.name;
      EXPECT_EQ(now.network_id, before.network_id) << c.name;
    }
  }
  // A failed push keeps the record.
  Settings h({dect});
  h.r.failing = {static_cast<std::uint8_t>(ParamId::DectMcs)};
  EXPECT_EQ(h.send(tp::CMD_DECT_MCS, {3}), one(refusal(2)));
  // The push comes before the record is written, so the record goes on describing what the radio
  // last accepted.
  EXPECT_EQ(h.iface0().config().dect.mcs, 2);
}

TEST(IfaceBle, GetsSetsAndTheirChecks) {
  // Chosen so that every set below changes the value and is therefore pushed. The interval has a
  // gap in its range: 0 is accepted, 19 is not, and 10'240 is the largest value taken.
  const BoardIface ble = ble_iface(BleConfig{100, 1, -4, 0, 3});
  const struct {
    const char* name;
    std::uint8_t cmd;
    Bytes payload;
    std::vector<Bytes> want;
    std::optional<RadioParam> pushed;
    std::string line;
  } cases[] = {
      {"phy get", tp::CMD_BLE_PHY, {}, one(kiss(0xA0, {1})), {}, ""},
      {"power get", tp::CMD_BLE_TXPWR, {}, one(kiss(0xA1, {u8(-4)})), {}, ""},
      {"repeats get", tp::CMD_BLE_REPEATS, {}, one(kiss(0xA8, {3})), {}, ""},
      {"interval get", tp::CMD_BLE_INTERVAL, {}, one(kiss(0xA9, be16(100))), {}, ""},
      {"phy set",
       tp::CMD_BLE_PHY,
       {4},
       one(kiss(0xA0, {4})),
       RadioParam::u8(ParamId::BlePhy, 4),
       "[cfg] iface0 ble phy 1→4"},
      {"power set",
       tp::CMD_BLE_TXPWR,
       {u8(-40)},
       one(kiss(0xA1, {u8(-40)})),
       RadioParam::i8(ParamId::BleTxPower, -40),
       "[cfg] iface0 ble txpwr -4→-40 dBm"},
      {"repeats set",
       tp::CMD_BLE_REPEATS,
       {32},
       one(kiss(0xA8, {32})),
       RadioParam::u8(ParamId::BleRepeats, 32),
       "[cfg] iface0 ble fragment repeats 3→32"},
      {"interval set", tp::CMD_BLE_INTERVAL, be16(10'240), one(kiss(0xA9, be16(10'240))),
       RadioParam::u16(ParamId::BleInterval, 10'240), "[cfg] iface0 ble repeat interval 100→10240 ms"},
      {"interval 0", tp::CMD_BLE_INTERVAL, be16(0), one(kiss(0xA9, be16(0))),
       RadioParam::u16(ParamId::BleInterval, 0), "[cfg] iface0 ble repeat interval 100→0 ms"},
      {"phy 5", tp::CMD_BLE_PHY, {5}, one(refusal(2)), {}, ""},
      {"power 4", tp::CMD_BLE_TXPWR, {4}, one(refusal(2)), {}, ""},
      {"power -41", tp::CMD_BLE_TXPWR, {u8(-41)}, one(refusal(2)), {}, ""},
      {"repeats 33", tp::CMD_BLE_REPEATS, {33}, one(refusal(2)), {}, ""},
      {"interval 19", tp::CMD_BLE_INTERVAL, be16(19), one(refusal(2)), {}, ""},
      {"interval 10241", tp::CMD_BLE_INTERVAL, be16(10'241), one(refusal(2)), {}, ""},
      {"interval, 1 byte", tp::CMD_BLE_INTERVAL, {1}, one(refusal(1)), {}, ""},
      {"phy, 2 bytes", tp::CMD_BLE_PHY, {1, 1}, one(refusal(1)), {}, ""},
  };
  for (const auto& c : cases) {
    Settings h({ble});
    EXPECT_EQ(h.send(c.cmd, c.payload), c.want) << c.name;
    if (c.pushed) {
      EXPECT_EQ(h.r.params_set, std::vector<RadioParam>{*c.pushed}) << c.name;
      EXPECT_EQ(h.logs.texts(), std::vector<std::string>{c.line}) << c.name;
    } else {
      EXPECT_TRUE(h.r.params_set.empty()) << c.name;
    }
  }
  // Another interface has no radio to take it.
  Settings h({ble, ble});
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_BLE_PHY}), one(kiss(0xA0, {1})));
  // A read comes from the record and works for the second interface; a set needs a radio to push
  // to and is refused.
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_BLE_PHY, 2}), one(refusal(2)));
}

TEST(IfaceMode, GetSetAndRefusals) {
  Settings h;
  EXPECT_EQ(h.send(tp::CMD_IFACE_MODE), one(kiss(0x92, {1})));  // unset reads as full
  // The accepted modes run from 1 to 6. An unset record reads as 1, yet 0 itself cannot be sent to
  // bring it back to unset.
  for (const std::uint8_t bad : {0, 7, 255})
    EXPECT_EQ(h.send(tp::CMD_IFACE_MODE, {bad}), one(refusal(2))) << int{bad};
  EXPECT_EQ(h.send(tp::CMD_IFACE_MODE, {3, 3}), one(refusal(1)));
  EXPECT_EQ(h.send(tp::CMD_IFACE_MODE, {3}), one(kiss(0x92, {3})));
  // One change writes two lines, the new mode first and then the step from old to new. The unset
  // mode appears as full, just as it is read.
  EXPECT_EQ(h.logs.texts(), (std::vector<std::string>{"[cfg] iface0 mode → accesspoint",
                                                      "[cfg] iface0 mode full→accesspoint"}));
  // In a LoRa record the mode is kept in the field option, in a TCP record in one called mode; the
  // command hides the difference.
  EXPECT_EQ(h.lora().option, 3);
  EXPECT_EQ(h.send(tp::CMD_IFACE_MODE), one(kiss(0x92, {3})));
  // The mode is the record's, never the radio's.
  EXPECT_TRUE(h.r.params_set.empty());

  Settings tcp({tcp_iface()});
  EXPECT_EQ(tcp.send(tp::CMD_IFACE_MODE, {6}), one(kiss(0x92, {6})));
  EXPECT_EQ(tcp.iface0().config().tcp.mode, 6);
  Settings bare({board_iface(static_cast<std::uint8_t>(IfaceKind::WifiMesh))});
  // Without a record there is no mode to report, so the read is refused and does not fall back to
  // full.
  EXPECT_EQ(bare.send(tp::CMD_IFACE_MODE), one(refusal(2)));
}

TEST(IfaceTcp, PeerGetSetAndRefusals) {
  Settings h({tcp_iface()});
  // A record with no peer answers port 0 and an empty host. The same two bytes cannot be sent back
  // as a set, since port 0 is refused.
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER), one(kiss(0x93, be16(0))));
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, {1}), one(refusal(1)));
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, be16(0)), one(refusal(2)));
  // The host may have up to 64 bytes after the two of the port; 65 is counted as a wrong length,
  // code 1, not as a bad value.
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, cat(be16(4242), Bytes(65, 'h'))), one(refusal(1)));

  const Bytes peer = cat(be16(4242), {'h', 'u', 'b', '.', 'l', 'a', 'n'});
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, peer), one(kiss(0x93, peer)));
  EXPECT_TRUE(h.logs.has("[cfg] iface0 tcp peer → hub.lan:4242"));
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER), one(kiss(0x93, peer)));

  const Bytes longest = cat(be16(1), Bytes(64, 'x'));
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, longest), one(kiss(0x93, longest)));
  // The host is kept and answered byte for byte, even when it is not valid text. Just the log line
  // replaces it, so that it stays printable.
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, cat(be16(9), {0xFF, 0xFE})),
            one(kiss(0x93, cat(be16(9), {0xFF, 0xFE}))));
  EXPECT_TRUE(h.logs.has("[cfg] iface0 tcp peer → <non-utf8>:9"));
  // A port alone clears the host.
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER, be16(7)), one(kiss(0x93, be16(7))));
  EXPECT_EQ(h.send(tp::CMD_TCP_PEER), one(kiss(0x93, be16(7))));

  // A record whose mode is out of range takes no peer.
  Settings odd({tcp_iface(7)});
  // The same peer was accepted above, so the refusal comes from the record's mode of 7, which lies
  // outside 1 to 6.
  EXPECT_EQ(odd.send(tp::CMD_TCP_PEER, peer), one(refusal(2)));
}

TEST(IfaceGreet, GetSetAndRefusals) {
  Settings h;
  EXPECT_EQ(h.send(tp::CMD_GREET), one(kiss(0x8E, {0})));
  EXPECT_EQ(h.send(tp::CMD_GREET, {2}), one(refusal(2)));
  EXPECT_EQ(h.send(tp::CMD_GREET, {1, 1}), one(refusal(1)));
  EXPECT_EQ(h.send(tp::CMD_GREET, {1}), one(kiss(0x8E, {1})));
  EXPECT_TRUE(h.logs.has("[cfg] greet 0→1"));
  // The flag belongs to the node's settings and not to the LoRa record of this interface.
  EXPECT_TRUE(h.node->settings().greet);
  EXPECT_EQ(h.send(tp::CMD_GREET), one(kiss(0x8E, {1})));

  // A DECT record carries a copy of the flag.
  Settings dect({dect_iface(DectConfig{0x12345678, 1000, 10, 2, 1, 1})});
  // The record starts with the flag at 1, so sending 0 and then 1 shows that the copy follows in
  // both directions.
  EXPECT_EQ(dect.send(tp::CMD_GREET, {0}), one(kiss(0x8E, {0})));
  EXPECT_EQ(dect.iface0().config().dect.greet, 0);
  EXPECT_EQ(dect.send(tp::CMD_GREET, {1}), one(kiss(0x8E, {1})));
  EXPECT_EQ(dect.iface0().config().dect.greet, 1);
}

// ---- saving and forgetting ----

TEST(IfaceSave, EachVariantWritesItsOwnRecord) {
  Settings h;
  // Every field set here differs from its default, so a value that the save dropped or put in the
  // wrong place could not pass unnoticed.
  ASSERT_EQ(h.send(tp::CMD_LORA_FREQ, be32(869'525'000)).size(), 1u);
  ASSERT_EQ(h.send(tp::CMD_LORA_SF, {9}).size(), 1u);
  ASSERT_EQ(h.send(tp::CMD_RADIO_OPT, {1, u8(-12)}).size(), 1u);
  ASSERT_EQ(h.send(tp::CMD_LORA_DUTY, be16(50)).size(), 1u);
  ASSERT_EQ(h.send(tp::CMD_IFACE_MODE, {5}).size(), 1u);
  h.logs.clear();
  EXPECT_EQ(h.send(tp::CMD_IFACE_SAVE), one(kiss(0x53, {0})));
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[cfg] saved iface0 to NVS"});
  // After the leading 1 the 16 bytes are frequency and bandwidth, high byte first, spreading
  // factor 9, coding rate 5, power 14, mode 5, the duty figure in two bytes and the antenna gain.
  // 869'525'000 is 0x33D3E608.
  EXPECT_EQ(h.store->get(KvKey{KvKind::LoRaConfig, 0}),
            (Bytes{1, 0x33, 0xD3, 0xE6, 0x08, 0, 1, 0xE8, 0x48, 9, 5, 14, 5, 0, 50, u8(-12)}));
  EXPECT_FALSE(h.store->has(KvKind::TcpUplink));

  // The next boot takes it back.
  h.boot_ok(10'000);
  EXPECT_EQ(h.iface0().config().lora.frequency, 869'525'000u);
  EXPECT_EQ(h.iface0().config().lora.spreading_factor, 9);
  EXPECT_EQ(h.iface0().config().lora.antenna_gain, -12);
  EXPECT_EQ(h.iface0().config().mode(), 5);
  EXPECT_EQ(h.iface0().duty().own_ledger().budget_permille, 50);

  // Forgetting deletes the record and leaves the running one.
  EXPECT_EQ(h.send(tp::CMD_IFACE_FORGET), one(kiss(0x54, {0})));
  EXPECT_FALSE(h.store->get(KvKey{KvKind::LoRaConfig, 0}).has_value());
  // The node stays on its channel until the next boot, which finds no record and starts from the
  // defaults.
  EXPECT_EQ(h.iface0().config().lora.frequency, 869'525'000u);
  h.boot_ok(20'000);
  EXPECT_EQ(h.iface0().config().lora, tp::LoRaConfig{});
}

TEST(IfaceSave, OtherVariantsAndAStoreThatRefuses) {
  {
    Settings h({dect_iface(DectConfig{0x01020304, 0x0506, 7, 3, 0, 2})});
    ASSERT_EQ(h.send(tp::CMD_GREET, {1}), one(kiss(tp::CMD_GREET, {1})));
    EXPECT_EQ(h.send(tp::CMD_IFACE_SAVE), one(kiss(0x53, {0})));
    // DECT and BLE records lie under the same store key as LoRa ones, filled up with zeros to 16
    // bytes. Here the carrier comes first, then the network id, power 7, MCS 3 and the greet flag,
    // which is 1 because the greet command has also updated the record's copy.
    EXPECT_EQ(h.store->get(KvKey{KvKind::LoRaConfig, 0}),
              (Bytes{1, 0x05, 0x06, 1, 2, 3, 4, 7, 3, 1, 2, 0, 0, 0, 0, 0}));
  }
  {
    Settings h({ble_iface(BleConfig{0x0102, 2, -3, 4, 9})});
    EXPECT_EQ(h.send(tp::CMD_IFACE_SAVE), one(kiss(0x53, {0})));
    // The BLE layout puts the PHY and the power before the interval: 0x0102 stands in the fifth
    // and sixth bytes and the repeats, 9, follow it.
    EXPECT_EQ(h.store->get(KvKey{KvKind::LoRaConfig, 0}),
              (Bytes{1, 2, u8(-3), 4, 1, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  {
    Settings h({tcp_iface()});
    // Emptied first, so what is found afterwards was written by the commands below.
    h.store->records.clear();
    ASSERT_EQ(h.send(tp::CMD_TCP_PEER, cat(be16(80), {'a', 'b'})).size(), 1u);
    ASSERT_EQ(h.send(tp::CMD_IFACE_MODE, {1}).size(), 1u);
    EXPECT_EQ(h.send(tp::CMD_IFACE_SAVE), one(kiss(0x53, {0})));
    Bytes tcp = {1, 0, 80, 1, 2, 'a', 'b'};
    // The record has a fixed length: five bytes for the leading 1, the port, the mode and the
    // host's length, then 64 for the host. The length byte tells the two letters from the padding.
    tcp.resize(69, 0);
    EXPECT_EQ(h.store->get(KvKind::TcpUplink), tcp);
    EXPECT_FALSE(h.store->get(KvKey{KvKind::LoRaConfig, 0}).has_value());
  }
  {
    // A refused write keeps the running record in force.
    Settings h;
    // Just this kind of record fails to save, so the command that changes the spreading factor is
    // not affected and the refusal comes from the save.
    h.store->fail_save.insert(KvKind::LoRaConfig);
    ASSERT_EQ(h.send(tp::CMD_LORA_SF, {8}).size(), 1u);
    EXPECT_EQ(h.send(tp::CMD_IFACE_SAVE), one(refusal(3)));
    EXPECT_EQ(h.lora().spreading_factor, 8);
  }
  Settings h({board_iface(static_cast<std::uint8_t>(IfaceKind::WifiMesh))});
  EXPECT_EQ(h.send(tp::CMD_IFACE_SAVE), one(refusal(2)));
}

// ---- the automatic receive boost of the service pass ----

TEST(IfaceRadioOpt, TheAutomaticBoostRunsThroughTheSameApply) {
  tp::LoRaConfig cfg;
  cfg.rx_boost_auto = true;
  Settings h({lora_iface(cfg)});
  // The automatic choice is made in the node's own pass, without a host command. This first pass
  // meets a radio that reports no boost.
  h.poll_at(6'000);
  // The radio has no boost: nothing changes and nothing is said of it.
  EXPECT_FALSE(h.lora().rx_boost);
  EXPECT_TRUE(h.logs.texts().empty());
  // The radio gains the boost between two passes, and the later one picks it up: the missing
  // setting did not switch the automatic mode off.
  h.r.optional_present = {static_cast<std::uint8_t>(ParamId::LoraRxBoost)};
  h.poll_at(12'000);
  EXPECT_TRUE(h.lora().rx_boost);
  EXPECT_TRUE(h.logs.has("[cfg] iface0 rx boost on (auto: no battery)"));
}

}  // namespace
