// The settings part on its own, over a fake store and a port that records
// what it was asked: what reaches the rest of the node, and when not.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvane_node/settings.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "stub_services.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
using orvane_node_tests::StubServices;

namespace {

// Each call that would act on the node leaves a count or a value behind instead, so a test can
// tell one call from none. The fixed 3 from announce_now feeds no check here.
class StubPort final : public SettingsPort {
 public:
  std::uint8_t announce_now() override {
    ++bursts;
    return 3;
  }
  void announce_interval_changed(std::uint32_t ticks) override { interval_told.push_back(ticks); }
  const OwnDestinations& destinations() const override { return destinations_; }
  const Interfaces& ifaces() const override { return ifaces_; }
  RadioPhy* radio_of(Radios, std::uint64_t) const override { return nullptr; }
  bool page_is_default() const override { return page_default; }
  void make_default_page() override { ++pages_made; }
  const MailboxRules& mailbox_rules() const override { return rules_; }
  bool set_mailbox_rules(const MailboxRules& rules) override {
    rules_ = rules;
    return true;
  }

  int bursts = 0;
  std::vector<std::uint32_t> interval_told;
  bool page_default = true;
  int pages_made = 0;

 private:
  OwnDestinations destinations_{};
  Interfaces ifaces_{};
  MailboxRules rules_{};
};

struct SettingsPart : ::testing::Test {
  FakePlatform platform;
  StubServices services;
  StubPort port;
  // Must stay the last of these members: it is built on the three above, and members are destroyed
  // in reverse order, so they outlive it.
  Settings part{platform, services, port};

  void fail_saves(bool on) { platform.store->fail_all_saves = on; }
};

TEST_F(SettingsPart, IntervalReachesTheScheduleOnlyWhenStoredAndChanged) {
  // Taken before the first call, so the check after the failed save compares with the real
  // starting count.
  const std::uint32_t ticks = part.settings().interval_ticks;
  fail_saves(true);
  EXPECT_FALSE(part.set_announce_interval_ms(60'000));
  // A failed save puts both forms of the interval back, the ticks and the milliseconds, and the
  // port hears nothing.
  EXPECT_EQ(part.settings().interval_ticks, ticks);
  EXPECT_EQ(part.settings().announce_interval_ms, 0u);
  EXPECT_TRUE(port.interval_told.empty());

  fail_saves(false);
  // The default spelled out is the same count: nothing to tell.
  EXPECT_TRUE(part.set_announce_interval_ms(kDefaultAnnounceIntervalMs));
  EXPECT_TRUE(port.interval_told.empty());
  EXPECT_TRUE(part.set_announce_interval_ms(60'000));
  // 60'000 ms becomes 120 ticks, so a tick is 500 ms. The single entry also shows that neither
  // earlier call told the port.
  EXPECT_EQ(port.interval_told, std::vector<std::uint32_t>{120});
}

TEST_F(SettingsPart, SwitchingOnAnnouncesAndAFailedSaveKeepsTheValue) {
  fail_saves(true);
  // Unlike the interval, the switch is not rolled back: false reports the failed save, yet the
  // probe is on and the burst has gone out.
  EXPECT_FALSE(part.set_probe_enabled(true));
  EXPECT_TRUE(part.settings().probe_enabled);
  EXPECT_EQ(port.bursts, 1);
  // Already on: no store write, no second burst.
  EXPECT_TRUE(part.set_probe_enabled(true));
  EXPECT_EQ(port.bursts, 1);

  fail_saves(false);
  // Switching off is stored without a burst, so the count moves again only when the page node
  // comes back on.
  EXPECT_TRUE(part.set_page_node_enabled(false));
  EXPECT_EQ(port.bursts, 1);
  EXPECT_TRUE(part.set_page_node_enabled(true));
  EXPECT_EQ(port.bursts, 2);
}

TEST_F(SettingsPart, EachSetterWritesTheWholeRecord) {
  ASSERT_TRUE(part.set_transport_enabled(true));
  ASSERT_TRUE(part.set_frame_gap(true));
  ASSERT_TRUE(part.set_duty_enforced(false));
  ASSERT_TRUE(part.set_status_page(2, 1).ok());
  part.set_greet(true);  // not in the record
  const auto rec = platform.store->get(KvKind::NodeConfig);
  ASSERT_TRUE(rec.has_value());
  ASSERT_EQ(rec->size(), kNodeConfigLen);
  // 1'000 is the time StubServices::unix_now stands at. The record is compared byte for byte, so
  // the two must stay equal.
  std::array<std::uint8_t, kNodeConfigLen> want_rec = encode_node_config(part.settings(), 1'000);
  EXPECT_TRUE(std::equal(rec->begin(), rec->end(), want_rec.begin()));
  // One save for each of the four setters above; set_greet changes its value without adding a
  // fifth.
  EXPECT_EQ(platform.store->saves_of(KvKind::NodeConfig), 4u);
  EXPECT_TRUE(part.settings().greet);

  // A refused status page goes back to the mode and access it had.
  fail_saves(true);
  EXPECT_FALSE(part.set_status_page(1, 0).ok());
  // The reply holds mode, then access: still the 2 and 1 stored earlier, not the refused 1 and 0.
  EXPECT_EQ(part.status_page_reply(), (std::array<std::uint8_t, 2>{2, 1}));
}

TEST_F(SettingsPart, ANewNameRemakesOnlyTheGeneratedPage) {
  const std::uint8_t name[] = {'k', 'e', 's', 't'};
  ASSERT_TRUE(part.set_node_name(name).ok());
  EXPECT_EQ(port.pages_made, 1);
  // With the page no longer the generated one, a stored name must leave it alone.
  port.page_default = false;
  ASSERT_TRUE(part.set_node_name(name).ok());
  EXPECT_EQ(port.pages_made, 1);
  fail_saves(true);
  // The page counts as generated again, so the failed save alone explains why it is not remade.
  port.page_default = true;
  EXPECT_FALSE(part.set_node_name(name).ok());
  EXPECT_EQ(port.pages_made, 1);
}

}  // namespace
