// Host commands of the duty gate: enforcement on, off and suspended, the
// ledger clear, the duty record and the host's airtime lock.
//
// Requests go straight to the dispatcher where a pass around them could
// send an announce and so charge the ledgers under test.

#include <string>

#include <gtest/gtest.h>
#include <vector>

#include "host_harness.hpp"
#include "orvane_node/duty.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;
using orvane_log::Level;

namespace {

// The default channel, 869.475 MHz at 125 kHz, lies in the 10 % slice.
constexpr std::size_t kOwnSlice = 8;
constexpr std::uint32_t kOwnHz = 869'475'000;
// Airtime there lands in the ledger of refused channels, whose budget is 0.
constexpr std::uint32_t kAlarmHz = 868'650'000;

bool all_enforce(const Node& n, bool on) {
  for (const duty::DutyCycle& l : n.ifaces().first().duty().ledgers()) {
    if (l.enforce != on) return false;
  }
  return true;
}

std::uint8_t stored_flags(const HostHarness& h) { return h.store->get(KvKind::NodeConfig).value().at(15); }

const std::vector<std::string> kOffWarnings = {
    "[duty] ENFORCEMENT OFF — this node may transmit past its legal",
    "[duty] airtime budget. ERC/REC 70-03 Annex 1 compliance is the",
    "[duty] operator's responsibility. Monitoring continues.",
};

TEST(HostNetDutyGate, OffAndOnArePersisted) {
  HostHarness h;
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE), std::vector<Bytes>{kiss(0xB8, {1})});

  h.logs.clear();
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {0}), std::vector<Bytes>{kiss(0xB8, {0})});
  EXPECT_EQ(h.logs.texts(Level::Warn), kOffWarnings);
  EXPECT_TRUE(all_enforce(*h.node, false));
  EXPECT_EQ(stored_flags(h) & 0x10, 0x10);

  // The next boot keeps the gate open, in every ledger.
  h.boot_ok(3'000);
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE), std::vector<Bytes>{kiss(0xB8, {0})});
  EXPECT_TRUE(all_enforce(*h.node, false));

  h.logs.clear();
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {1}), std::vector<Bytes>{kiss(0xB8, {1})});
  EXPECT_EQ(h.logs.texts(), std::vector<std::string>{"[duty] enforcement ON (persisted)"});
  EXPECT_TRUE(all_enforce(*h.node, true));
  EXPECT_EQ(stored_flags(h) & 0x10, 0);
}

TEST(HostNetDutyGate, StoreRefusalLeavesTheChangeInForce) {
  HostHarness h;
  h.store->fail_save.insert(KvKind::NodeConfig);
  h.logs.clear();
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {0}), std::vector<Bytes>{refusal(3)});
  std::vector<std::string> want = kOffWarnings;
  want.push_back("[duty] (not persisted — enforcement returns at the next boot)");
  EXPECT_EQ(h.logs.texts(Level::Warn), want);
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE), std::vector<Bytes>{kiss(0xB8, {0})});
  EXPECT_TRUE(all_enforce(*h.node, false));

  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {1}), std::vector<Bytes>{refusal(3)});
  EXPECT_TRUE(h.logs.has("[duty] enforcement ON (NOT persisted)"));
  EXPECT_TRUE(all_enforce(*h.node, true));
}

TEST(HostNetDutyGate, SuspensionLastsUntilOnOrOffAndIsNotStored) {
  HostHarness h;
  const std::size_t saves = h.store->save_log.size();
  h.logs.clear();
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {2}), std::vector<Bytes>{kiss(0xB8, {2})});
  EXPECT_EQ(h.logs.texts(Level::Warn),
            (std::vector<std::string>{
                "[duty] ENFORCEMENT SUSPENDED until the next boot — this node may",
                "[duty] transmit past its legal airtime budget. ERC/REC 70-03 Annex 1",
                "[duty] compliance is the operator's responsibility. Monitoring continues;",
                "[duty] nothing is persisted, and any reboot re-arms the gate as stored.",
            }));
  EXPECT_EQ(h.store->save_log.size(), saves);
  EXPECT_TRUE(all_enforce(*h.node, false));
  EXPECT_TRUE(h.node->settings().duty_enforced);
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE), std::vector<Bytes>{kiss(0xB8, {2})});

  // A restart re-arms the gate as stored.
  h.boot_ok(2'000);
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE), std::vector<Bytes>{kiss(0xB8, {1})});
  EXPECT_TRUE(all_enforce(*h.node, true));

  h.direct(tp::CMD_DUTY_GATE, {2});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {1}), std::vector<Bytes>{kiss(0xB8, {1})});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE), std::vector<Bytes>{kiss(0xB8, {1})});
  EXPECT_TRUE(all_enforce(*h.node, true));
}

TEST(HostNetDutyGate, Refusals) {
  HostHarness h;
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {4}), std::vector<Bytes>{refusal(2)});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {0xFF}), std::vector<Bytes>{refusal(2)});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {0, 0}), std::vector<Bytes>{refusal(1)});
  EXPECT_TRUE(all_enforce(*h.node, true));
}

TEST(HostNetDutyGate, ClearForgetsTheAirtimeButNotTheBudgets) {
  HostHarness h;
  Node& n = *h.node;
  const std::uint64_t now = h.platform->now;
  h.spend_airtime({{kOwnHz, 1'200}, {kAlarmHz, 34}});  // the second over its zero budget
  const duty::DutyBands& d = n.ifaces().first().duty();
  const std::uint8_t alarm = d.slot_for(kAlarmHz);
  ASSERT_TRUE(n.persist_with_ledger());
  ASSERT_TRUE(n.duty_gate().ledger_saves().stored());
  const std::uint16_t budget = d.ledger(kOwnSlice).budget_permille;

  h.logs.clear();
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {3}), std::vector<Bytes>{kiss(0xB8, {1})});
  EXPECT_EQ(
      h.logs.texts(Level::Warn),
      std::vector<std::string>{
          "[duty] the host dropped the airtime ledger: 1234 ms forgotten; the gate counts from nothing"});
  EXPECT_FALSE(h.store->has(KvKind::DutyLedger));
  EXPECT_FALSE(n.duty_gate().ledger_saves().stored());
  for (const duty::DutyCycle& l : d.ledgers()) EXPECT_EQ(l.spent_ms(now), 0u);
  EXPECT_EQ(d.ledger(kOwnSlice).budget_permille, budget);
  EXPECT_EQ(d.ledger(alarm).overrun_count, 1);
  EXPECT_EQ(d.ledger(alarm).overrun_ms, 34u);
  EXPECT_TRUE(all_enforce(n, true));

  // While suspended the clear answers the suspended state.
  h.direct(tp::CMD_DUTY_GATE, {2});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {3}), std::vector<Bytes>{kiss(0xB8, {2})});
}

TEST(HostNetDutyGate, ClearWhoseDeleteFailsKeepsTheStoredMark) {
  HostHarness h;
  h.spend_airtime({{kOwnHz, 500}});
  ASSERT_TRUE(h.node->persist_with_ledger());
  ASSERT_TRUE(h.node->duty_gate().ledger_saves().stored());
  h.store->fail_save.insert(KvKind::DutyLedger);
  EXPECT_EQ(h.direct(tp::CMD_DUTY_GATE, {3}), std::vector<Bytes>{kiss(0xB8, {1})});
  EXPECT_TRUE(h.logs.has(
      "[duty] the host dropped the airtime ledger: 500 ms forgotten; the gate counts from nothing"));
  // The old record still holds airtime: the next save must replace it.
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
  h.store->fail_save.clear();
  EXPECT_TRUE(h.node->persist_with_ledger());
  EXPECT_EQ(h.store->get(KvKind::DutyLedger), (Bytes{1, 0}));
  EXPECT_FALSE(h.node->duty_gate().ledger_saves().stored());
}

// ---- the duty record ----

TEST(HostNetDutyStats, RecordOfTheGoverningLedger) {
  HostHarness h;
  h.spend_airtime({{kOwnHz, 7'200}, {kAlarmHz, 100}});
  const Bytes want = {
      0x00, 0x02,              // 7.2 s of an hour: 2 per mille
      0x00, 0x64,              // 10 %
      0x00, 0x00, 0x0E, 0x10,  // 3600 s
      0x01,                    // enforced
      0x00, 0x00, 0x00, 0x64,  // 100 ms over, on the alarm channel
      0x00, 0x01,              // once
      0x00, 0x00, 0x1C, 0x20,  // 7200 ms in the window
      0x02,                    // two ledgers hold airtime
  };
  EXPECT_EQ(h.direct(tp::CMD_DUTY_STATS, {0}), std::vector<Bytes>{kiss(0x9A, want)});

  h.direct(tp::CMD_DUTY_GATE, {2});
  const Bytes f = h.direct(tp::CMD_DUTY_STATS, {0}).at(0);
  EXPECT_EQ(f.at(2 + 8), 0x00);  // the ledger no longer enforces
}

TEST(HostNetDutyStats, Refusals) {
  HostHarness h;
  EXPECT_EQ(h.direct(tp::CMD_DUTY_STATS), std::vector<Bytes>{refusal(1)});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_STATS, {0, 0}), std::vector<Bytes>{refusal(1)});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_STATS, {1}), std::vector<Bytes>{refusal(2)});
  EXPECT_EQ(h.direct(tp::CMD_DUTY_STATS, {4}), std::vector<Bytes>{refusal(2)});
}

// ---- the host's airtime lock ----

TEST(HostNetDutyBudget, HundredthsOfAPercent) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<Bytes> want;
    std::uint16_t ledger_budget;  // of the governing ledger afterwards
    std::uint16_t record_duty;    // the interface record's duty field afterwards
  };
  const Case cases[] = {
      {"1 %", {0x00, 0x64}, {kiss(0x0C, {0x00, 0x64})}, 10, 10},
      {"0.1 %, the smallest", {0x00, 0x0A}, {kiss(0x0C, {0x00, 0x0A})}, 1, 1},
      {"truncated to whole per mille", {0x00, 0x6B}, {kiss(0x0C, {0x00, 0x6B})}, 10, 10},
      {"100 %", {0x27, 0x10}, {kiss(0x0C, {0x27, 0x10})}, 1000, 1000},
      {"0 takes the band plan's figure", {0x00, 0x00}, {kiss(0x0C, {0x00, 0x00})}, 100, 0},
      {"below 0.1 % would read as 0", {0x00, 0x09}, {refusal(2)}, 100, 0},
      {"0.01 %", {0x00, 0x01}, {refusal(2)}, 100, 0},
      {"above 100 %", {0x27, 0x1A}, {refusal(2)}, 100, 0},
      {"short", {0x00}, {refusal(1)}, 100, 0},
      {"long", {0x00, 0x64, 0x00}, {refusal(1)}, 100, 0},
  };
  for (const Case& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.direct(tp::CMD_DUTY_BUDGET_CENTI, c.payload), c.want) << c.name;
    EXPECT_EQ(h.node->ifaces().first().duty().ledger(kOwnSlice).budget_permille, c.ledger_budget) << c.name;
    EXPECT_EQ(h.node->ifaces().first().config().lora.duty_permille, c.record_duty) << c.name;
  }

  HostHarness h;
  h.logs.clear();
  h.direct(tp::CMD_DUTY_BUDGET_CENTI, {0x00, 0x64});
  EXPECT_EQ(h.logs.texts(),
            std::vector<std::string>{"[cfg] iface0 duty budget 10‰ of 1 h (host airtime lock)"});
  // Nothing is stored: the lock lasts until the interface record is saved.
  EXPECT_FALSE(h.store->has(KvKind::LoRaConfig));
}

TEST(HostNetDutyBudget, NeedsAValidLoRaRecord) {
  {
    HostHarness h({board_iface(2, IfaceConfig::kTcp)});
    EXPECT_EQ(h.direct(tp::CMD_DUTY_BUDGET_CENTI, {0x00, 0x64}), std::vector<Bytes>{refusal(2)});
  }
  {
    // A board whose settings no store record replaces.
    tp::LoRaConfig bad;
    bad.spreading_factor = 13;
    HostHarness h({lora_iface(bad)});
    EXPECT_EQ(h.direct(tp::CMD_DUTY_BUDGET_CENTI, {0x00, 0x64}), std::vector<Bytes>{refusal(2)});
    EXPECT_EQ(h.node->ifaces().first().config().lora.duty_permille, 0);
  }
}

TEST(HostNetDutyBudget, FollowsTheRecordsChannelAndPower) {
  {
    // Ledgers moved off the record by a carrier the radio reports: the lock
    // moves them back to the record's channel first.
    HostHarness h({lora_iface({}, static_cast<std::uint8_t>(IfaceKind::Lora24))});
    h.radio.carrier_value = Carrier{2'441'000'000, 812'500, 10};
    h.poll();
    ASSERT_EQ(h.node->ifaces().first().duty().channel_hz(), 2'441'000'000u);
    h.direct(tp::CMD_DUTY_BUDGET_CENTI, {0x00, 0x00});
    EXPECT_EQ(h.node->ifaces().first().duty().channel_hz(), h.node->ifaces().first().config().lora.frequency);
  }

  HostHarness h;
  tp::LoRaConfig cfg;
  cfg.frequency = 868'300'000;
  h.store_lora(cfg);
  h.boot_ok(1'000);
  h.direct(tp::CMD_DUTY_BUDGET_CENTI, {0x00, 0x00});
  EXPECT_EQ(h.node->ifaces().first().duty().channel_hz(), 868'300'000u);
  EXPECT_EQ(h.node->ifaces().first().duty().own_ledger().budget_permille, 10);  // the 1 % slice g1

  // A channel the plan refuses stays silent whatever the host asks.
  cfg.frequency = 868'650'000;
  h.store_lora(cfg);
  h.boot_ok(2'000);
  EXPECT_EQ(h.direct(tp::CMD_DUTY_BUDGET_CENTI, {0x03, 0xE8}), std::vector<Bytes>{kiss(0x0C, {0x03, 0xE8})});
  EXPECT_EQ(h.node->ifaces().first().duty().slot_for(868'650'000), duty::kRefusedLedger);
  EXPECT_EQ(h.node->ifaces().first().duty().ledger(duty::kRefusedLedger).budget_permille, 0);
}

}  // namespace
