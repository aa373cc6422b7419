/*
 * Checks the 16-byte settings record and the node's wall clock. The record tests call the encoder
 * and decoder directly, without a node. The clock tests boot a node through the harness, move the
 * fake platform's milliseconds by hand and compare what the node reports with what it left in the
 * fake store. The last test boots twice on one store, so the store alone carries the airtime from
 * the first node to the second.
 */
#include <gtest/gtest.h>
#include <array>

#include "node_harness.hpp"
#include "orvane_node/node_settings.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// Each case changes at most one setting from the defaults, so byte 15 shows that setting alone.
// Duty enforcement and the page node are kept inverted: 0x10 and 0x80 mean off, which is why the
// defaults encode as 0x00.
TEST(NodeSettingsRecord, FlagsByte) {
  struct Case {
    const char* name;
    void (*set)(NodeSettings&);
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"defaults", [](NodeSettings&) {}, 0x00},
      {"status page safe", [](NodeSettings& s) { s.status_page_mode = 1; }, 0x01},
      {"status page full", [](NodeSettings& s) { s.status_page_mode = 2; }, 0x02},
      {"public", [](NodeSettings& s) { s.status_page_public = true; }, 0x04},
      {"BLE", [](NodeSettings& s) { s.ble_enabled = true; }, 0x08},
      {"enforcement off", [](NodeSettings& s) { s.duty_enforced = false; }, 0x10},
      {"probe", [](NodeSettings& s) { s.probe_enabled = true; }, 0x20},
      {"frame gap", [](NodeSettings& s) { s.frame_gap = true; }, 0x40},
      {"page node off", [](NodeSettings& s) { s.page_node_enabled = false; }, 0x80},
  };
  for (const auto& c : cases) {
    NodeSettings s;
    c.set(s);
    const auto rec = encode_node_config(s, 0);
    EXPECT_EQ(rec[15], c.flags) << c.name;
    const auto back = decode_node_config(rec);
    ASSERT_TRUE(back.has_value()) << c.name;
    // Encoding the decoded settings again compares all 16 bytes, so a setting that decoding loses
    // shows up here.
    EXPECT_EQ(encode_node_config(back->settings, 0), rec) << c.name;
  }
}

TEST(NodeSettingsRecord, Layout) {
  NodeSettings s;
  s.transport_enabled = true;
  s.announce_interval_ms = 0x01020304;
  const auto rec = encode_node_config(s, 0x1122334455667788);
  // Byte 0 is 1, bytes 1 to 8 hold the epoch with the high byte first, byte 9 is the transport
  // switch, bytes 11 to 14 hold the interval with the high byte first, and byte 15 holds the
  // flags.
  const std::array<std::uint8_t, 16> want = {1,    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 1,    0,    0x01, 0x02, 0x03, 0x04, 0};
  EXPECT_EQ(rec, want);
  const auto back = decode_node_config(rec);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epoch_s, 0x1122334455667788u);
  EXPECT_TRUE(back->settings.transport_enabled);
  EXPECT_EQ(back->settings.announce_interval_ms, 0x01020304u);
}

TEST(NodeSettingsRecord, DecodeRefuses) {
  auto rec = encode_node_config(NodeSettings{}, 5);
  // Each refusal changes one byte of a fresh copy of a good record, so that byte alone explains
  // the result.
  auto bad = rec;
  bad[0] = 0;
  EXPECT_FALSE(decode_node_config(bad));
  bad = rec;
  bad[9] = 2;
  EXPECT_FALSE(decode_node_config(bad));
  bad = rec;
  bad[10] = 0xFF;
  EXPECT_FALSE(decode_node_config(bad));
  bad = rec;
  bad[15] = 0x03;
  EXPECT_FALSE(decode_node_config(bad));
  // The low two bits are the status page mode: 0x03 above is mode 3 and refused, while 0xFE ends
  // in binary 10, mode 2.
  bad[15] = 0xFE;  // every other bit is a setting
  EXPECT_TRUE(decode_node_config(bad));
}

TEST(NodeSettingsRecord, Names) {
  EXPECT_EQ(status_page_mode_name(0), "off");
  EXPECT_EQ(status_page_mode_name(1), "safe");
  EXPECT_EQ(status_page_mode_name(2), "full");
  EXPECT_EQ(status_page_mode_name(3), "?");
  // The values fit rounding to the nearest 500 ms with a floor of one tick: 1'249 / 500 = 2.498
  // gives 2, 1'250 / 500 = 2.5 gives 3, and 249 gives 1 instead of 0.
  EXPECT_EQ(interval_ticks_for(0), 1u);
  EXPECT_EQ(interval_ticks_for(249), 1u);
  EXPECT_EQ(interval_ticks_for(1'249), 2u);
  EXPECT_EQ(interval_ticks_for(1'250), 3u);
}

TEST(WallClock, UnixNowSetClockAndPersist) {
  NodeHarness h;
  ASSERT_TRUE(h.boot(2'000));
  Node& n = *h.node;
  EXPECT_EQ(n.unix_now(), 0u);
  h.platform->now = 7'999;
  // Until the host sets it, the clock counts whole seconds since boot: 7'999 - 2'000 = 5'999 ms,
  // cut to 5.
  EXPECT_EQ(n.unix_now(), 5u);
  EXPECT_EQ(n.set_clock(1'000'000), 1'000'000u);
  EXPECT_TRUE(n.wall_clock().set_by_host());
  h.platform->now = 10'500;
  // 10'500 - 7'999 = 2'501 ms since the clock was set, so two seconds are added. Subtracting whole
  // platform seconds, 10 - 7, would give three.
  EXPECT_EQ(n.unix_now(), 1'000'002u);

  // A setting of the host's, so the record is not all defaults.
  ASSERT_TRUE(n.set_probe_enabled(true));
  ASSERT_TRUE(n.persist_clock());
  const auto rec = h.store->get(KvKind::NodeConfig);
  ASSERT_TRUE(rec.has_value());
  std::array<std::uint8_t, 16> arr{};
  std::copy(rec->begin(), rec->end(), arr.begin());
  // Platform time has not moved since the last reading, so the saved epoch is that same 1'000'002.
  EXPECT_EQ(arr, encode_node_config(n.settings(), 1'000'002));

  h.store->fail_save.insert(KvKind::NodeConfig);
  EXPECT_FALSE(n.persist_clock());

  // Near the top of the range the clock holds at its maximum.
  n.set_clock(~std::uint64_t{0} - 1);
  // Plain 64-bit addition would wrap here: two below 2^64 plus 5 gives 3.
  h.platform->now += 5'000;
  EXPECT_EQ(n.unix_now(), ~std::uint64_t{0});
}

TEST(WallClock, ResetSaveKeepsTheLedger) {
  // A host reset saves the settings and the airtime before the process ends.
  NodeHarness h;
  ASSERT_TRUE(h.boot(0));
  h.spend_airtime({{869'475'000, 250}});
  // Clears out the saves made during boot and the airtime pass, so the count below covers the
  // reset save alone.
  h.store->save_log.clear();
  EXPECT_TRUE(h.node->persist_with_ledger());
  ASSERT_EQ(h.store->save_log.size(), 2u);
  EXPECT_EQ(h.store->save_log[1].first.kind, KvKind::DutyLedger);
  EXPECT_TRUE(h.node->duty_gate().ledger_saves().stored());
  // The next boot takes the airtime back.
  h.logs.clear();
  // boot() destroys the first node before it makes the second.
  ASSERT_TRUE(h.boot(10));
  EXPECT_EQ(h.node->ifaces().first().duty().own_ledger().spent_ms(10), 250u);
  EXPECT_TRUE(h.logs.has("[duty] 250 ms of airtime kept from the last boot, in 1 band(s)"));
}

}  // namespace
