// Host commands of the network roles: transport, propagation and probe
// switches, announces and their interval, and the relay rules.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <vector>

#include "host_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;
using orvane_log::Level;

namespace {

// Gives empty bytes when the store holds no settings record, so a later `.at()` throws and fails
// the test instead of reading past the end.
Bytes stored_settings(const HostHarness& h) { return h.store->get(KvKind::NodeConfig).value_or(Bytes{}); }

// ---- on/off switches ----

struct Switch {
  const char* name;
  std::uint8_t cmd;
  Bytes on_reply;   // the answer while on
  Bytes off_reply;  // the answer while off
  // Where the stored settings record carries the switch.
  std::size_t byte;
  // Picks the switch's bit out of that byte, so the checks say nothing about other bits there.
  std::uint8_t mask;
  // A pointer to member lets one loop read the live setting of whichever switch the row describes.
  bool NodeSettings::*field;
};

// The order matters: StoreRefusalKeepsTheNewValue pairs its warnings with these rows by index. A
// new row needs an entry there too, or that test reads past the end of its array.
const Switch kSwitches[] = {
    {"transport", tp::CMD_TRANSPORT, {1}, {0}, 9, 0x01, &NodeSettings::transport_enabled},
    {"propagation",
     tp::CMD_PROPAGATION,
     {1, 0, 0, 0, 0},
     {0, 0, 0, 0, 0},
     10,
     0x01,
     &NodeSettings::propagation_enabled},
    {"probe", tp::CMD_PROBE, {1}, {0}, 15, 0x20, &NodeSettings::probe_enabled},
};

// Each switch gets a harness of its own and goes through off, refused, on, restarted and off
// again. An empty payload reads the switch and one byte sets it. A value other than 0 or 1 is
// answered with refusal 2, a wrong length with refusal 1, so {1, 0} fails on its length although
// its first byte is valid.
TEST(HostNetSwitches, GetSetAndRefusals) {
  for (const Switch& s : kSwitches) {
    HostHarness h;
    EXPECT_EQ(h.send(s.cmd), std::vector<Bytes>{kiss(s.cmd, s.off_reply)}) << s.name;
    EXPECT_EQ(h.send(s.cmd, {2}), std::vector<Bytes>{refusal(2)}) << s.name;
    EXPECT_EQ(h.send(s.cmd, {1, 0}), std::vector<Bytes>{refusal(1)}) << s.name;
    // Neither refused request may have touched the live setting.
    EXPECT_FALSE(h.node->settings().*s.field) << s.name;

    EXPECT_EQ(h.send(s.cmd, {1}), std::vector<Bytes>{kiss(s.cmd, s.on_reply)}) << s.name;
    EXPECT_EQ(h.send(s.cmd), std::vector<Bytes>{kiss(s.cmd, s.on_reply)}) << s.name;
    // The reply and the live field could both be right without a save, so the stored bit is
    // checked on its own.
    EXPECT_EQ(stored_settings(h).at(s.byte) & s.mask, s.mask) << s.name;

    // The stored record brings it back after a restart.
    h.boot_ok(5'000);
    EXPECT_EQ(h.send(s.cmd), std::vector<Bytes>{kiss(s.cmd, s.on_reply)}) << s.name;

    EXPECT_EQ(h.send(s.cmd, {0}), std::vector<Bytes>{kiss(s.cmd, s.off_reply)}) << s.name;
    // Switching off must clear the bit in the store as well, or the next boot would bring the
    // switch back on.
    EXPECT_EQ(stored_settings(h).at(s.byte) & s.mask, 0) << s.name;
  }
}

// A failed save is answered with refusal 3, yet the switch stays at the value asked for and reads
// back as on. The announce interval does the opposite and goes back to its old value, see
// FailedSaveRevertsTheInterval.
TEST(HostNetSwitches, StoreRefusalKeepsTheNewValue) {
  // Runs parallel to kSwitches. The null entry leaves the probe's log unchecked here;
  // SwitchingOnQueuesABurstOfEveryDestination looks at its line for a failed save.
  const char* warns[] = {"[qvs] transport flag set but not persisted",
                         "[prop] propagation flag set but not persisted", nullptr};
  for (std::size_t i = 0; i < std::size(kSwitches); ++i) {
    const Switch& s = kSwitches[i];
    HostHarness h;
    h.store->fail_save.insert(KvKind::NodeConfig);
    EXPECT_EQ(h.send(s.cmd, {1}), std::vector<Bytes>{refusal(3)}) << s.name;
    EXPECT_TRUE(h.node->settings().*s.field) << s.name;
    EXPECT_EQ(h.send(s.cmd), std::vector<Bytes>{kiss(s.cmd, s.on_reply)}) << s.name;
    if (warns[i]) {
      // Compares the whole list of warnings, so a second warning would fail as well.
      EXPECT_EQ(h.logs.texts(Level::Warn), std::vector<std::string>{warns[i]}) << s.name;
    }
  }
}

TEST(HostNetSwitches, TransportAndPropagationLogLines) {
  HostHarness h;
  h.send(tp::CMD_TRANSPORT, {1});
  EXPECT_TRUE(h.logs.has("[qvs] transport enabled=true"));
  h.send(tp::CMD_PROPAGATION, {1});
  // The line carries two separate values: the switch is on while propagation_node is still false.
  EXPECT_TRUE(h.logs.has("[prop] enabled=true (propagation_node=false)"));
}

// Covers the probe's side effects: a real change to on queues announces, while repeating the
// current value or switching off queues none.
TEST(HostNetProbe, SwitchingOnQueuesABurstOfEveryDestination) {
  HostHarness h;
  const std::string probe = orvane_core::hex_prefix(h.node->destinations().probe());
  // Drops what boot logged, because the check below compares the complete list of lines.
  h.logs.clear();
  // Straight to the dispatcher: the pass would start sending the burst.
  h.direct(tp::CMD_PROBE, {1});
  // orvane.node, vesk.delivery, veldergrid.node and now the probe.
  EXPECT_EQ(h.node->announces().schedule().burst_left(), 4);
  // The order counts too: the burst is queued before the probe reports how many announces it
  // queued.
  EXPECT_EQ(h.logs.texts(),
            (std::vector<std::string>{
                "[qvs] announce burst queued (4 destinations)",
                fmt::format("[probe] responding on {} (persisted) (4 announces queued)", probe),
            }));

  // Asking again for what is already set changes and stores nothing.
  // Passes send the queued burst out first.
  for (int i = 0; i < 8 && h.node->announces().schedule().burst_left() > 0; ++i)
    h.poll_at(h.platform->now + 500);
  // The loop above gives up after eight passes. The burst has to be empty here, or the later check
  // for zero could not tell a new burst from the rest of the old one.
  ASSERT_EQ(h.node->announces().schedule().burst_left(), 0);
  const std::size_t saves = h.store->save_log.size();
  h.logs.clear();
  // The repeated request is still answered like a successful change; only the save, the burst and
  // the log line are left out.
  EXPECT_EQ(h.direct(tp::CMD_PROBE, {1}), std::vector<Bytes>{kiss(tp::CMD_PROBE, {1})});
  EXPECT_EQ(h.store->save_log.size(), saves);
  EXPECT_EQ(h.node->announces().schedule().burst_left(), 0);
  EXPECT_TRUE(h.logs.texts().empty());

  // From here on saves of the settings fail. The probe still goes off in RAM, and the refusal and
  // the log line report that it was not stored.
  h.store->fail_save.insert(KvKind::NodeConfig);
  EXPECT_EQ(h.direct(tp::CMD_PROBE, {0}), std::vector<Bytes>{refusal(3)});
  EXPECT_TRUE(h.logs.has("[probe] off (NOT persisted)"));
  EXPECT_FALSE(h.node->settings().probe_enabled);
  EXPECT_EQ(h.node->announces().schedule().burst_left(), 0);
}

// ---- announces ----

Bytes be32(std::uint32_t v) {
  // Most significant byte first: 10'000 is 0x2710 and becomes {0, 0, 0x27, 0x10}.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Builds the five-byte set form, a 2 followed by the interval in milliseconds: 10'000 gives {2, 0,
// 0, 0x27, 0x10}.
Bytes set_interval(std::uint32_t ms) {
  Bytes p{2};
  const Bytes v = be32(ms);
  p.insert(p.end(), v.begin(), v.end());
  return p;
}

// The first payload byte picks the form: 0 announces now, 1 reads the interval, 2 sets it. Each
// form has one exact length, and any other length or first byte is answered with refusal 1.
TEST(HostNetAnnounce, NowAndTheIntervalForms) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes want;  // the whole frame
    // The interval in ticks of 500 ms; the default of 1'800'000 ms is 3600 ticks.
    std::uint32_t ticks_after;
    // Holds the value as it was asked for, before rounding, and 0 when the default applies.
    std::uint32_t stored_ms;  // bytes 11..14 of the settings record after it
    // Null means that the log is not checked for this case.
    const char* log;
  };
  // The reply is the tick count times 500, not the request. 1'249 ms is 2.498 ticks, so 2 ticks
  // and a reply of 1'000. 100 ms would round to 0 ticks and is raised to 1, so the reply is 500.
  // 0xFFFF'FFFF ms rounds up to 8'589'935 ticks, which is 4'294'967'500 ms and too large for 32
  // bits, so the reply stops at 4'294'967'295.
  const Case cases[] = {
      {"now", {0}, kiss(0xA3, {3}), 3600, 0, "[qvs] announce burst queued (3 destinations)"},
      {"interval", {1}, kiss(0xA3, be32(1'800'000)), 3600, 0, nullptr},
      {"set 0 is the default", set_interval(0), kiss(0xA3, be32(1'800'000)), 3600, 0,
       "[qvs] announce interval set: 1800000 ms (3600 ticks) (default)"},
      {"set 10 s", set_interval(10'000), kiss(0xA3, be32(10'000)), 20, 10'000,
       "[qvs] announce interval set: 10000 ms (20 ticks)"},
      {"rounded to the nearest tick", set_interval(1'249), kiss(0xA3, be32(1'000)), 2, 1'249,
       "[qvs] announce interval set: 1000 ms (2 ticks)"},
      {"never below one tick", set_interval(100), kiss(0xA3, be32(500)), 1, 100,
       "[qvs] announce interval set: 500 ms (1 ticks)"},
      {"the reply saturates", set_interval(0xFFFF'FFFF), kiss(0xA3, be32(0xFFFF'FFFF)), 8'589'935,
       0xFFFF'FFFF, "[qvs] announce interval set: 4294967295 ms (8589935 ticks)"},
      {"empty", {}, refusal(1), 3600, 0, nullptr},
      {"unknown form", {3}, refusal(1), 3600, 0, nullptr},
      {"now, too long", {0, 0}, refusal(1), 3600, 0, nullptr},
      {"interval, too long", {1, 0}, refusal(1), 3600, 0, nullptr},
      {"set, too short", {2, 0, 0, 0}, refusal(1), 3600, 0, nullptr},
      {"set, too long", {2, 0, 0, 0, 0, 0}, refusal(1), 3600, 0, nullptr},
  };
  for (const Case& c : cases) {
    HostHarness h;
    EXPECT_EQ(h.send(tp::CMD_ANNOUNCE, c.payload), std::vector<Bytes>{c.want}) << c.name;
    EXPECT_EQ(h.node->settings().interval_ticks, c.ticks_after) << c.name;
    const Bytes rec = stored_settings(h);
    // The full record is expected even after a read or a refusal. The check also has to stop the
    // test, because the next line builds iterators up to byte 15.
    ASSERT_EQ(rec.size(), 16u) << c.name;
    EXPECT_EQ(Bytes(rec.begin() + 11, rec.begin() + 15), be32(c.stored_ms)) << c.name;
    if (c.log) {
      EXPECT_TRUE(h.logs.has(c.log)) << c.name;
    }
  }
}

// The second boot runs on the same harness, so the 60'000 ms can only come back from its store.
TEST(HostNetAnnounce, IntervalSurvivesARestart) {
  HostHarness h;
  h.send(tp::CMD_ANNOUNCE, set_interval(60'000));
  h.boot_ok(9'000);
  EXPECT_EQ(h.send(tp::CMD_ANNOUNCE, {1}), std::vector<Bytes>{kiss(0xA3, be32(60'000))});
}

TEST(HostNetAnnounce, FailedSaveRevertsTheInterval) {
  HostHarness h;
  // This save succeeds and gives the test an older value that differs from the default, so a
  // revert can be told from a reset.
  h.send(tp::CMD_ANNOUNCE, set_interval(60'000));
  // A counter the 10-tick interval would fold, had it been kept.
  const std::uint32_t counter = h.node->announces().schedule().tick_counter();
  // Holds only for a counter of 10 or more. With a smaller one, folding by 10 would change nothing
  // and the check of the counter below would prove nothing.
  ASSERT_NE(counter % 10, counter);
  h.store->fail_save.insert(KvKind::NodeConfig);
  // Goes to the dispatcher directly, since a pass could move the counter. 5'000 ms would be 10
  // ticks.
  EXPECT_EQ(h.direct(tp::CMD_ANNOUNCE, set_interval(5'000)), std::vector<Bytes>{refusal(3)});
  EXPECT_TRUE(h.logs.has("[qvs] announce interval save failed — reverted"));
  EXPECT_EQ(h.node->settings().announce_interval_ms, 60'000u);
  // 60'000 ms at 500 ms a tick. The milliseconds and the derived ticks have to go back together.
  EXPECT_EQ(h.node->settings().interval_ticks, 120u);
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), counter);
  EXPECT_EQ(h.send(tp::CMD_ANNOUNCE, {1}), std::vector<Bytes>{kiss(0xA3, be32(60'000))});
}

TEST(HostNetAnnounce, ChangedIntervalFoldsTheTickCounter) {
  // Straight to the dispatcher, so no tick of a pass follows.
  HostHarness h;
  // Boot starts the counter at a place of the node's own, past 20 ticks.
  const std::uint32_t counter = h.node->announces().schedule().tick_counter();
  // Below 20 the remainder equals the counter, and the fold could not be seen.
  ASSERT_GE(counter, 20u);
  h.direct(tp::CMD_ANNOUNCE, set_interval(10'000));  // 20 ticks
  // The fold keeps the remainder: a counter of 47 would become 7.
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), counter % 20);
  // Passes carry the counter past the interval's length; the same tick
  // count again leaves it running.
  h.poll();
  // Moves the clock on by 26 tick lengths, more than the 20 of the interval.
  h.poll_at(h.platform->now + 26 * 500);
  const std::uint32_t running = h.node->announces().schedule().tick_counter();
  ASSERT_GE(running, 20u);
  // 10'100 ms is 20.2 ticks and rounds to the same 20. The milliseconds change but the tick count
  // does not, so the counter is not folded.
  h.direct(tp::CMD_ANNOUNCE, set_interval(10'100));
  EXPECT_EQ(h.node->announces().schedule().tick_counter(), running);
}

// ---- relay rules ----

Bytes rules(std::uint8_t hold, std::uint8_t stand_down, std::uint8_t rediscover, std::uint8_t answer,
            std::uint32_t cap) {
  // Eight bytes, the same layout in request and reply: four one-byte codes, then the cap in
  // milliseconds, most significant byte first.
  Bytes b{hold, stand_down, rediscover, answer};
  const Bytes c = be32(cap);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// An empty payload reads the rules and eight bytes force them. The reply carries the rules in
// effect: 255 in a code byte, or a cap of 0, comes back as the default it stands for.
TEST(HostNetRelayRules, EffectiveBlock) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes want;  // the whole frame
    // Null here means that no [relay] line may appear at all, which is stricter than in the
    // announce cases.
    const char* log;
  };
  // The accepted cases reach both ends of each code's range, up to 3, 3, 2 and 2. Each
  // out-of-range case puts one field a single step past its top and leaves the others valid, so
  // the refusal can only come from that field.
  const Case cases[] = {
      {"get: the narrow-link defaults", {}, kiss(0xBC, rules(1, 1, 1, 2, 10'000)), nullptr},
      {"all defaults", rules(255, 255, 255, 255, 0), kiss(0xBC, rules(1, 1, 1, 2, 10'000)),
       "[relay] rules forced from the host: hold=Unknown stand-down=Siblings rediscover=SecondFailure "
       "answer=NearestFirst window-cap=10000ms (RAM only)"},
      {"hold news", rules(2, 0, 0, 0, 3'000), kiss(0xBC, rules(2, 0, 0, 0, 3'000)),
       "[relay] rules forced from the host: hold=News stand-down=Canon rediscover=Canon answer=Canon "
       "window-cap=3000ms (RAM only)"},
      {"top values", rules(3, 3, 2, 2, 0xFFFF'FFFF), kiss(0xBC, rules(3, 3, 2, 2, 0xFFFF'FFFF)),
       "[relay] rules forced from the host: hold=All stand-down=SparingNews rediscover=Never "
       "answer=NearestFirst window-cap=4294967295ms (RAM only)"},
      {"drop, close siblings, one is enough", rules(0, 2, 1, 1, 1), kiss(0xBC, rules(0, 2, 1, 1, 1)),
       "[relay] rules forced from the host: hold=Drop stand-down=CloseSiblings rediscover=SecondFailure "
       "answer=OneIsEnough window-cap=1ms (RAM only)"},
      {"hold out of range", rules(4, 0, 0, 0, 0), refusal(2), nullptr},
      {"stand-down out of range", rules(0, 4, 0, 0, 0), refusal(2), nullptr},
      {"rediscover out of range", rules(0, 0, 3, 0, 0), refusal(2), nullptr},
      {"answer out of range", rules(0, 0, 0, 3, 0), refusal(2), nullptr},
      {"short", {1, 1, 1, 1, 0, 0, 0}, refusal(1), nullptr},
      {"long", {1, 1, 1, 1, 0, 0, 0, 0, 0}, refusal(1), nullptr},
  };
  for (const Case& c : cases) {
    // A fresh harness for each case keeps rules forced by one from showing up in the next.
    HostHarness h;
    EXPECT_EQ(h.send(tp::CMD_RELAY_RULES, c.payload), std::vector<Bytes>{c.want}) << c.name;
    if (c.log) {
      EXPECT_EQ(h.logs.starting_with("[relay]"), std::vector<std::string>{c.log}) << c.name;
    } else {
      EXPECT_TRUE(h.logs.starting_with("[relay]").empty()) << c.name;
    }
  }
}

// The hold codes are translated in both directions: on the wire 1 is Unknown and 2 is News, and a
// News set inside the node reads back as 2.
TEST(HostNetRelayRules, HoldIsSwappedBetweenWireAndEngine) {
  HostHarness h;
  h.send(tp::CMD_RELAY_RULES, rules(2, 255, 255, 255, 0));           // wire news
  EXPECT_EQ(h.node->relay_policy().relay_hold, RelayHold::News);     // engine News
  h.send(tp::CMD_RELAY_RULES, rules(1, 255, 255, 255, 0));           // wire unknown
  EXPECT_EQ(h.node->relay_policy().relay_hold, RelayHold::Unknown);  // engine Unknown
  h.send(tp::CMD_RELAY_RULES, rules(255, 255, 255, 255, 0));
  // 255 removes the rule forced just before, instead of leaving Unknown in place.
  EXPECT_EQ(h.node->relay_policy().relay_hold, std::nullopt);

  // What the environment forced reads back in wire codes.
  change_policy(*h.node, [](RelayPolicy& p) {
    p.relay_hold = RelayHold::News;
    p.stand_down = StandDown::SparingNews;
    p.rediscover = Rediscover::Never;
    p.path_answer = PathAnswer::Canon;
  });
  ASSERT_TRUE(force_window_cap(*h.node, h.radios(), 4'000));
  EXPECT_EQ(h.send(tp::CMD_RELAY_RULES), std::vector<Bytes>{kiss(0xBC, rules(2, 3, 2, 0, 4'000))});
}

// Forced rules and the window cap take effect at once but are never saved, so a restart drops
// them.
TEST(HostNetRelayRules, RamOnly) {
  HostHarness h;
  const std::size_t saves = h.store->save_log.size();
  h.send(tp::CMD_RELAY_RULES, rules(3, 2, 2, 0, 2'500));
  EXPECT_EQ(h.store->save_log.size(), saves);
  EXPECT_EQ(h.node->window_cap_ms(), 2'500u);
  h.boot_ok(4'000);
  EXPECT_EQ(h.node->relay_policy().relay_hold, std::nullopt);
  EXPECT_EQ(h.node->relay_policy().stand_down, std::nullopt);
  EXPECT_EQ(h.node->window_cap_ms(), 10'000u);
}

// Without forced rules the reply depends on which interface is asked. The wrap command's first
// byte is the interface index and the wrapped command follows it.
TEST(HostNetRelayRules, DefaultsFollowTheAddressedInterface) {
  HostHarness h({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))});
  // Over TCP the hold, stand-down and rediscover defaults are 0; the answer and the cap are the
  // same as on LoRa.
  const Bytes wide = kiss(0xBC, rules(0, 0, 0, 2, 10'000));
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_RELAY_RULES}), std::vector<Bytes>{wide});
  EXPECT_EQ(h.send(tp::CMD_IFACE_WRAP, {0, tp::CMD_RELAY_RULES}),
            std::vector<Bytes>{kiss(0xBC, rules(1, 1, 1, 2, 10'000))});
  // BLE is a narrow link too.
  HostHarness ble({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Ble))});
  EXPECT_EQ(ble.send(tp::CMD_IFACE_WRAP, {1, tp::CMD_RELAY_RULES}),
            std::vector<Bytes>{kiss(0xBC, rules(1, 1, 1, 2, 10'000))});
}

}  // namespace
