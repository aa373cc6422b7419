/*
 * Checks how PONDRA_ variables turn into fields of a node's relay policy, and which log line each
 * accepted or refused value leaves behind. The fixture boots a fresh node on a fake platform for
 * each test, and apply() passes a map of variables to pondra::apply_relay_policies through a
 * lookup lambda. The tests then compare the policy, the announce schedule or the hop watch with
 * what they expect, along with the exact log text. Within one test the policy carries over from
 * call to call while the log starts empty each time, so a refused value can be seen to leave the
 * earlier one standing. The last test goes through pondra::relay_policies and the real process
 * environment instead.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_node/node.hpp"
#include "orvane_node_testsupport/fake_platform.hpp"
#include "orvane_node_testsupport/relay_policy.hpp"
#include "relay.hpp"
#include "test_util.hpp"

using pondra_test::CaptureLog;

namespace {

// A node booted on the fakes, so the policies meet the node's own fields
// and defaults.
class PondraRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto platform = std::make_unique<orvane_node_testsupport::FakePlatform>();
    // The pointer has to be taken before the move, since the unique_ptr is empty afterwards. From
    // then on platform_ is borrowed: it is used to move the fake clock and must never be deleted
    // here.
    platform_ = platform.get();
    auto node = orvane_node::Node::create(std::move(platform));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // node_, and value() below is reached only on success.
    ASSERT_TRUE(node.ok());
    node_ = std::move(node).value();
    // Drops whatever booting the node logged. apply() clears the log for itself, but the last test
    // calls pondra::relay_policies directly and compares the whole log, so it depends on this
    // line.
    log_.clear();
  }

  // Runs one round of configuration on the same node. The policy is not reset first, so a second
  // call in a test starts from what the first one left, while lines() afterwards holds the output
  // of the latest call alone.
  void apply(std::map<std::string, std::string> vars) {
    log_.clear();
    // The lambda refers to the local map, so it can be used only while this call runs. The map is
    // sorted by name, which means the order a test writes its variables in never reaches the
    // function; the order of the log lines comes from the order of the lookups.
    pondra::apply_relay_policies(*node_, [&](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      // An absent name is reported as nullopt, which is distinct from a name present with an empty
      // value: that one is returned as an empty string.
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  std::vector<std::string> lines() { return log_.lines(); }

  // A frame handed to the gate, watched as the node watches what it sends on.
  void watch(orvane_node::FrameKind kind) {
    const std::array<std::uint8_t, 20> frame{};
    // Counts the occupied slots, adding 0 for a free one and 1 for any other.
    const auto taken = [&] {
      std::size_t n = 0;
      for (const auto& s : node_->transport().hop_watch().slots()) n += s.is_free() ? 0 : 1;
      return n;
    };
    const std::size_t before = taken();
    node_->hop_watch_add({}, 0, kind, frame);
    // Requires that the frame took exactly one more slot. Without this a frame that was not taken
    // up would go unnoticed, and a later check that all slots are free would prove nothing. A
    // failure here returns from this helper only, not from the calling test.
    ASSERT_EQ(taken(), before + 1);
  }
  // Interval announces as passes make them: with an interval of one tick,
  // every pass a tick later announces once.
  void interval_announces(int n) {
    ASSERT_TRUE(node_->set_announce_interval_ms(500));
    for (int i = 0; i < n; ++i) {
      // The clock must move before the pass, by the same 500 ms as the interval, or the pass would
      // find no announce due. With n = 17 the clock moves 8500 ms and the schedule counts 17.
      platform_->now += 500;
      node_->poll({}, {});
    }
  }

  // Declared before node_, so it is built first and destroyed last: the logger is still registered
  // while the node is torn down.
  CaptureLog log_;
  orvane_node_testsupport::FakePlatform* platform_ = nullptr;
  std::unique_ptr<orvane_node::Node> node_;
};

}  // namespace

TEST_F(PondraRelay, NothingSetLogsNothingAndKeepsTheDefaults) {
  // Brings the counter to 17 so that an unwanted reset would show; at zero, a reset and no reset
  // would look the same.
  interval_announces(17);
  apply({});
  EXPECT_TRUE(lines().empty());
  const orvane_node::Node& n = *node_;
  EXPECT_EQ(n.relay_policy().relay_hold, std::nullopt);
  EXPECT_EQ(n.relay_policy().stand_down, std::nullopt);
  EXPECT_EQ(n.relay_policy().path_answer, std::nullopt);
  EXPECT_EQ(n.relay_policy().rediscover, std::nullopt);
  EXPECT_EQ(n.relay_policy().path_settle_ms, 0u);
  EXPECT_FALSE(n.relay_policy().answer_first);
  EXPECT_EQ(n.relay_policy().announce_mode, orvane_node::AnnounceMode::Delivery);
  EXPECT_TRUE(n.relay_policy().keep_delivery);
  // The same state is expected after the word "random"; switching to "snr" puts 0 in every record
  // instead.
  EXPECT_EQ(n.relay_policy().snr_order.records()[0].state, 2u);
  EXPECT_EQ(n.relay_policy().path_retry_ms, std::nullopt);
  EXPECT_EQ(n.relay_policy().next_hop_margin, std::nullopt);
  EXPECT_EQ(n.relay_policy().path_response_shorter, 0);
  // The default here is a set value, 4, not an absent one. Getting nullopt takes an explicit 1, as
  // the rotation test shows.
  EXPECT_EQ(n.relay_policy().rotate_every, std::optional<std::uint32_t>(4));
  EXPECT_FALSE(n.relay_policy().hop_repeat_proofs);
  EXPECT_EQ(n.relay_policy().hop_repeat, 0);
  EXPECT_EQ(n.relay_policy().retry_reask_ms, std::nullopt);
  EXPECT_EQ(n.relay_policy().boot_spread_ms, std::nullopt);
  EXPECT_FALSE(n.relay_policy().ratchet_delivery_only);
  EXPECT_EQ(n.relay_policy().path_reask_ms, std::nullopt);
  EXPECT_EQ(n.relay_policy().relay_priority, orvane_node::RelayPriority::Off);
  EXPECT_EQ(n.relay_policy().relay_share_permille, std::nullopt);
  EXPECT_FALSE(n.relay_policy().cap_jitter);
  // Setting PONDRA_ANNOUNCE_ROTATE_EVERY zeroes this counter, so the unchanged 17 shows that an
  // unset variable does not touch it.
  EXPECT_EQ(n.announces().schedule().interval_announces(), 17u);
}

TEST_F(PondraRelay, WordsAreMatchedExactly) {
  // Neither case nor blanks are forgiven: "News" and "news " are both refused. The warning repeats
  // the value as given, so the second one has a blank before its colon.
  apply({{"PONDRA_RELAY_HOLD", "News"}});
  EXPECT_EQ(node_->relay_policy().relay_hold, std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN [boot] PONDRA_RELAY_HOLD=News: not a rule, ignored"});
  apply({{"PONDRA_RELAY_HOLD", "news "}});
  EXPECT_EQ(node_->relay_policy().relay_hold, std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN [boot] PONDRA_RELAY_HOLD=news : not a rule, ignored"});
  // An empty value counts as unset: it changes nothing and, unlike a wrong word, gives no warning.
  apply({{"PONDRA_RELAY_HOLD", ""}});
  EXPECT_EQ(node_->relay_policy().relay_hold, std::nullopt);
  EXPECT_TRUE(lines().empty());
  // "unknown" is one of the accepted rules, not a fallback for words that are not recognised.
  apply({{"PONDRA_RELAY_HOLD", "unknown"}});
  EXPECT_EQ(node_->relay_policy().relay_hold, orvane_node::RelayHold::Unknown);
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO [boot] relay hold forced: unknown"});
}

TEST_F(PondraRelay, BothCloseWordsGiveCloseSiblingsAndTheLineRepeatsTheWord) {
  for (const char* w : {"close", "close-siblings"}) {
    // Clears the rule between rounds. Otherwise the second word would pass on the value the first
    // one had left, even if it were not accepted itself.
    orvane_node_testsupport::change_policy(*node_,
                                           [](orvane_node::RelayPolicy& p) { p.stand_down = std::nullopt; });
    apply({{"PONDRA_STAND_DOWN", w}});
    EXPECT_EQ(node_->relay_policy().stand_down, orvane_node::StandDown::CloseSiblings);
    // Both words end in the same enum value, so the line has to be built from the text given, not
    // from the stored rule.
    EXPECT_EQ(lines(), std::vector<std::string>{std::string("INFO [boot] stand-down forced: ") + w});
  }
}

TEST_F(PondraRelay, NumbersTakeAPlusButNoSignBlankOrOverflow) {
  apply({{"PONDRA_PATH_SETTLE_MS", "+250"}});
  EXPECT_EQ(node_->relay_policy().path_settle_ms, 250u);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"INFO [boot] a held message waits 250 ms after its path arrives"});
  // A minus sign, a plus without digits, a blank inside the number, and 2^64, which is one more
  // than a 64-bit unsigned value can hold.
  for (const char* bad : {"-250", "+", "2 50", "18446744073709551616"}) {
    apply({{"PONDRA_PATH_SETTLE_MS", bad}});
    // Still the 250 from the first call: a refused number leaves the field alone and does not put
    // it back to its default of 0.
    EXPECT_EQ(node_->relay_policy().path_settle_ms, 250u);
    EXPECT_EQ(lines(), std::vector<std::string>{std::string("WARN [boot] PONDRA_PATH_SETTLE_MS=") + bad +
                                                ": not a number of milliseconds, ignored"});
  }
  // This field is a plain number, so 0 is stored and logged like any other value. The optional
  // fields in the next test treat it differently.
  apply({{"PONDRA_PATH_SETTLE_MS", "0"}});
  EXPECT_EQ(node_->relay_policy().path_settle_ms, 0u);
  EXPECT_EQ(lines(),
            std::vector<std::string>{"INFO [boot] a held message waits 0 ms after its path arrives"});
}

TEST_F(PondraRelay, ZeroMeansAbsentForOptionalMilliseconds) {
  // Starts from 5, since the default is already nullopt: only a field that held something can show
  // that 0 clears it.
  orvane_node_testsupport::change_policy(*node_, [](orvane_node::RelayPolicy& p) { p.path_retry_ms = 5; });
  apply({{"PONDRA_PATH_RETRY_MS", "0"},
         {"PONDRA_RETRY_REASK_MS", "30"},
         {"PONDRA_BOOT_SPREAD_MS", "0"},
         {"PONDRA_PATH_REASK_MS", "9000"}});
  EXPECT_EQ(node_->relay_policy().path_retry_ms, std::nullopt);
  EXPECT_EQ(node_->relay_policy().retry_reask_ms, std::optional<std::uint64_t>(30));
  EXPECT_EQ(node_->relay_policy().boot_spread_ms, std::nullopt);
  EXPECT_EQ(node_->relay_policy().path_reask_ms, std::optional<std::uint64_t>(9000));
  // The lines still say 0 ms where the stored field is now empty, so the text follows the number
  // given and not the field.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO [boot] a held message waits 0 ms for its path, asking again as the throttle allows",
                "INFO [boot] a sent message without a path asks again unthrottled and retries after 30 ms",
                "INFO [boot] announce bursts at boot and after tuning spread over 0 ms",
                "INFO [boot] a held message asks for its path again every 9000 ms while it waits",
            }));
}

TEST_F(PondraRelay, NextHopMarginIsKeptInQuarterDecibels) {
  apply({{"PONDRA_NEXT_HOP_MARGIN_DB", "3"}});
  // The variable is in whole dB and the field in quarters: 3 × 4 = 12. The log line keeps the 3.
  EXPECT_EQ(node_->relay_policy().next_hop_margin, std::optional<std::int16_t>(12));
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO [boot] a next hop heard 3 dB better takes a path over"});
  // One past the highest accepted value. The 12 from the call before stays in place.
  apply({{"PONDRA_NEXT_HOP_MARGIN_DB", "256"}});
  EXPECT_EQ(node_->relay_policy().next_hop_margin, std::optional<std::int16_t>(12));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "WARN [boot] PONDRA_NEXT_HOP_MARGIN_DB=256: not a number of dB, ignored"});
  apply({{"PONDRA_NEXT_HOP_MARGIN_DB", "255"}});
  // The upper end is accepted: 255 × 4 = 1020, which fits the signed 16-bit field.
  EXPECT_EQ(node_->relay_policy().next_hop_margin, std::optional<std::int16_t>(1020));
  apply({{"PONDRA_NEXT_HOP_MARGIN_DB", "0"}});
  EXPECT_EQ(node_->relay_policy().next_hop_margin, std::nullopt);
}

TEST_F(PondraRelay, RotateEveryOfOneIsAbsentAndBothResetTheCounter) {
  apply({{"PONDRA_ANNOUNCE_ROTATE_EVERY", "1"}});
  // Making every announce the rotation's is stored as no value at all, although the log line still
  // names the 1.
  EXPECT_EQ(node_->relay_policy().rotate_every, std::nullopt);
  EXPECT_EQ(node_->announces().schedule().interval_announces(), 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "INFO [boot] with delivery-only interval announces, every 1th is the rotation's"});
  // Moves the counter off zero, so that the zero expected after the next call can only come from a
  // reset.
  interval_announces(9);
  apply({{"PONDRA_ANNOUNCE_ROTATE_EVERY", "5"}});
  EXPECT_EQ(node_->relay_policy().rotate_every, std::optional<std::uint32_t>(5));
  EXPECT_EQ(node_->announces().schedule().interval_announces(), 0u);
  // 2^32 is one more than the 32-bit field can hold, so it is refused and the 5 stays.
  apply({{"PONDRA_ANNOUNCE_ROTATE_EVERY", "4294967296"}});
  EXPECT_EQ(node_->relay_policy().rotate_every, std::optional<std::uint32_t>(5));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "WARN [boot] PONDRA_ANNOUNCE_ROTATE_EVERY=4294967296: not a count, ignored"});
}

TEST_F(PondraRelay, HopRepeatOfZeroFreesTheWatchSlots) {
  // Repeats must be on before watch() is called, or the frames would take no slot and its
  // assertion would fail. Two watched frames then make sure that turning repeats off frees more
  // than the first slot.
  orvane_node_testsupport::change_policy(*node_, [](orvane_node::RelayPolicy& p) { p.hop_repeat = 2; });
  watch(orvane_node::FrameKind::LinkRtt);
  watch(orvane_node::FrameKind::LinkRequest);
  apply({{"PONDRA_HOP_REPEAT", "0"}});
  EXPECT_EQ(node_->relay_policy().hop_repeat, 0);
  for (const auto& s : node_->transport().hop_watch().slots()) EXPECT_TRUE(s.is_free());
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                "INFO [boot] a data frame or proof not heard passed on is repeated up to 0 time(s)"});
  // Nothing is watched while repeats are off; a new count keeps what is.
  apply({{"PONDRA_HOP_REPEAT", "1"}});
  watch(orvane_node::FrameKind::LinkRtt);
  // Going from 1 to 2 must not clear the watch as 0 does: the frame added just above is still
  // expected in the first slot.
  apply({{"PONDRA_HOP_REPEAT", "2"}});
  EXPECT_EQ(node_->relay_policy().hop_repeat, 2);
  EXPECT_EQ(node_->transport().hop_watch().slots()[0].kind, 3);
}

TEST_F(PondraRelay, SharePermilleRange) {
  // Both ends of the range are accepted. The order matters: 1000 comes last and is the value the
  // refused ones below must leave standing.
  for (const char* ok : {"1", "1000"}) {
    apply({{"PONDRA_RELAY_SHARE_PERMILLE", ok}});
    EXPECT_EQ(node_->relay_policy().relay_share_permille, std::optional<std::uint16_t>(std::stoi(ok)));
    EXPECT_EQ(lines(), std::vector<std::string>{std::string("INFO [boot] rebroadcasts may use ") + ok +
                                                " per mille of a duty budget"});
  }
  // The nearest values outside the range on either side, and one too large for the 16-bit field.
  // Zero is refused here with a warning, where the optional milliseconds take it to mean absent.
  for (const char* bad : {"0", "1001", "70000"}) {
    apply({{"PONDRA_RELAY_SHARE_PERMILLE", bad}});
    EXPECT_EQ(node_->relay_policy().relay_share_permille, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(lines(), std::vector<std::string>{std::string("WARN [boot] PONDRA_RELAY_SHARE_PERMILLE=") +
                                                bad + ": not 1 to 1000, ignored"});
  }
}

TEST_F(PondraRelay, NeutralValuesAreAcceptedSilently) {
  // Each of these asks for what the policy already does by default, and none of them is announced
  // in the log. That is not so for the counts and times, where a 0 is logged.
  apply({{"PONDRA_ANSWER_FIRST", "0"},
         {"PONDRA_RATCHET", "all"},
         {"PONDRA_REBROADCAST_ORDER", "random"},
         {"PONDRA_HOP_REPEAT_PROOFS", "0"},
         {"PONDRA_CAP_JITTER", "0"},
         {"PONDRA_RELAY_PRIORITY", "off"}});
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(node_->relay_policy().relay_priority, orvane_node::RelayPriority::Off);
  EXPECT_FALSE(node_->relay_policy().answer_first);
  EXPECT_FALSE(node_->relay_policy().ratchet_delivery_only);
  EXPECT_EQ(node_->relay_policy().snr_order.records()[0].state, 2u);
}

TEST_F(PondraRelay, EveryVariableInTableOrder) {
  apply({
      {"PONDRA_RELAY_HOLD", "all"},
      {"PONDRA_STAND_DOWN", "sparing-news"},
      {"PONDRA_PATH_ANSWER", "nearest"},
      {"PONDRA_PATH_SETTLE_MS", "10"},
      {"PONDRA_ANSWER_FIRST", "1"},
      {"PONDRA_ANNOUNCE", "rotate"},
      {"PONDRA_PATH_KEEP", "oldest"},
      {"PONDRA_REBROADCAST_ORDER", "snr"},
      {"PONDRA_PATH_RETRY_MS", "20"},
      {"PONDRA_NEXT_HOP_MARGIN_DB", "2"},
      {"PONDRA_PATH_RESPONSE_SHORTER", "+3"},
      {"PONDRA_ANNOUNCE_ROTATE_EVERY", "6"},
      {"PONDRA_HOP_REPEAT_PROOFS", "1"},
      {"PONDRA_HOP_REPEAT", "2"},
      {"PONDRA_RETRY_REASK_MS", "40"},
      {"PONDRA_BOOT_SPREAD_MS", "50"},
      {"PONDRA_RATCHET", "delivery"},
      {"PONDRA_PATH_REASK_MS", "60"},
      {"PONDRA_RELAY_PRIORITY", "only"},
      {"PONDRA_RELAY_SHARE_PERMILLE", "700"},
      {"PONDRA_CAP_JITTER", "1"},
      {"PONDRA_REDISCOVER", "never"},
  });
  // The map hands the variables over sorted by name, so this order can only come from the function
  // under test. A new variable needs its line at the place where it is looked up, not at the end.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "INFO [boot] relay hold forced: all",
                "INFO [boot] stand-down forced: sparing-news",
                "INFO [boot] path answer forced: nearest",
                "INFO [boot] a held message waits 10 ms after its path arrives",
                "INFO [boot] a path response may take a pending rebroadcast's row",
                "INFO [boot] interval announces rotate through every destination",
                "INFO [boot] full path and identity tables give up the oldest entry",
                "INFO [boot] rebroadcasts placed weakest-heard first",
                "INFO [boot] a held message waits 20 ms for its path, asking again as the throttle allows",
                "INFO [boot] a next hop heard 2 dB better takes a path over",
                "INFO [boot] a path response 3 hops shorter takes a path over",
                "INFO [boot] with delivery-only interval announces, every 6th is the rotation's",
                "INFO [boot] this station's own proofs are watched for a repeat too",
                "INFO [boot] a data frame or proof not heard passed on is repeated up to 2 time(s)",
                "INFO [boot] a sent message without a path asks again unthrottled and retries after 40 ms",
                "INFO [boot] announce bursts at boot and after tuning spread over 50 ms",
                "INFO [boot] only the vesk.delivery announce carries the ratchet",
                "INFO [boot] a held message asks for its path again every 60 ms while it waits",
                "INFO [boot] delivery announces first in the rebroadcast budget: only",
                "INFO [boot] rebroadcasts may use 700 per mille of a duty budget",
                "INFO [boot] announce-cap windows jittered",
                "INFO [boot] rediscover forced: never",
            }));
  EXPECT_EQ(node_->relay_policy().relay_hold, orvane_node::RelayHold::All);
  EXPECT_EQ(node_->relay_policy().stand_down, orvane_node::StandDown::SparingNews);
  EXPECT_EQ(node_->relay_policy().path_answer, orvane_node::PathAnswer::NearestFirst);
  EXPECT_EQ(node_->relay_policy().path_settle_ms, 10u);
  EXPECT_TRUE(node_->relay_policy().answer_first);
  EXPECT_EQ(node_->relay_policy().announce_mode, orvane_node::AnnounceMode::Rotate);
  // "oldest" turns off a flag that is on by default, so this is a real change, as are the other
  // expectations below.
  EXPECT_FALSE(node_->relay_policy().keep_delivery);
  for (const auto& r : node_->relay_policy().snr_order.records()) EXPECT_EQ(r.state, 0u);
  EXPECT_EQ(node_->relay_policy().path_retry_ms, std::optional<std::uint64_t>(20));
  // 2 dB in quarter steps: 2 × 4 = 8.
  EXPECT_EQ(node_->relay_policy().next_hop_margin, std::optional<std::int16_t>(8));
  EXPECT_EQ(node_->relay_policy().path_response_shorter, 3);
  EXPECT_EQ(node_->relay_policy().rotate_every, std::optional<std::uint32_t>(6));
  EXPECT_TRUE(node_->relay_policy().hop_repeat_proofs);
  EXPECT_EQ(node_->relay_policy().hop_repeat, 2);
  EXPECT_EQ(node_->relay_policy().retry_reask_ms, std::optional<std::uint64_t>(40));
  EXPECT_EQ(node_->relay_policy().boot_spread_ms, std::optional<std::uint64_t>(50));
  EXPECT_TRUE(node_->relay_policy().ratchet_delivery_only);
  EXPECT_EQ(node_->relay_policy().path_reask_ms, std::optional<std::uint64_t>(60));
  EXPECT_EQ(node_->relay_policy().relay_priority, orvane_node::RelayPriority::Only);
  EXPECT_EQ(node_->relay_policy().relay_share_permille, std::optional<std::uint16_t>(700));
  EXPECT_TRUE(node_->relay_policy().cap_jitter);
  EXPECT_EQ(node_->relay_policy().rediscover, orvane_node::Rediscover::Never);
}

TEST_F(PondraRelay, EachRejectedValueHasItsWarning) {
  // One call carries all the bad values, so a refusal must not stop the variables after it from
  // being read. PONDRA_HOP_REPEAT gets 256, just past the range of a byte, and the flags get "2"
  // and "yes", as only 0 and 1 will do. The variables not listed here have their refusals checked
  // in the tests above.
  apply({
      {"PONDRA_STAND_DOWN", "x"},
      {"PONDRA_PATH_ANSWER", "x"},
      {"PONDRA_ANSWER_FIRST", "2"},
      {"PONDRA_ANNOUNCE", "x"},
      {"PONDRA_PATH_KEEP", "x"},
      {"PONDRA_REBROADCAST_ORDER", "x"},
      {"PONDRA_PATH_RETRY_MS", "x"},
      {"PONDRA_PATH_RESPONSE_SHORTER", "x"},
      {"PONDRA_HOP_REPEAT_PROOFS", "x"},
      {"PONDRA_HOP_REPEAT", "256"},
      {"PONDRA_RETRY_REASK_MS", "x"},
      {"PONDRA_BOOT_SPREAD_MS", "x"},
      {"PONDRA_RATCHET", "x"},
      {"PONDRA_PATH_REASK_MS", "x"},
      {"PONDRA_RELAY_PRIORITY", "x"},
      {"PONDRA_CAP_JITTER", "yes"},
      {"PONDRA_REDISCOVER", "x"},
  });
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN [boot] PONDRA_STAND_DOWN=x: not a rule, ignored",
                         "WARN [boot] PONDRA_PATH_ANSWER=x: not a rule, ignored",
                         "WARN [boot] PONDRA_ANSWER_FIRST=2: not 0 or 1, ignored",
                         "WARN [boot] PONDRA_ANNOUNCE=x: not delivery or rotate, ignored",
                         "WARN [boot] PONDRA_PATH_KEEP=x: not delivery or oldest, ignored",
                         "WARN [boot] PONDRA_REBROADCAST_ORDER=x: not snr or random, ignored",
                         "WARN [boot] PONDRA_PATH_RETRY_MS=x: not a number of milliseconds, ignored",
                         "WARN [boot] PONDRA_PATH_RESPONSE_SHORTER=x: not a number of hops, ignored",
                         "WARN [boot] PONDRA_HOP_REPEAT_PROOFS=x: not 0 or 1, ignored",
                         "WARN [boot] PONDRA_HOP_REPEAT=256: not a count, ignored",
                         "WARN [boot] PONDRA_RETRY_REASK_MS=x: not a number of milliseconds, ignored",
                         "WARN [boot] PONDRA_BOOT_SPREAD_MS=x: not a number of milliseconds, ignored",
                         "WARN [boot] PONDRA_RATCHET=x: not delivery or all, ignored",
                         "WARN [boot] PONDRA_PATH_REASK_MS=x: not a number of milliseconds, ignored",
                         "WARN [boot] PONDRA_RELAY_PRIORITY=x: not off, hold or only, ignored",
                         "WARN [boot] PONDRA_CAP_JITTER=yes: not 0 or 1, ignored",
                         "WARN [boot] PONDRA_REDISCOVER=x: not a rule, ignored",
                     }));
  // A sample of one rule, one count and one flag: each still has its default after the refusal.
  EXPECT_EQ(node_->relay_policy().stand_down, std::nullopt);
  EXPECT_EQ(node_->relay_policy().hop_repeat, 0);
  EXPECT_FALSE(node_->relay_policy().cap_jitter);
}

TEST_F(PondraRelay, StartUpReadsTheProcessEnvironment) {
  // The variable keeps this value until the test ends and then gets its former one back, so the
  // object must outlive the call below.
  pondra_test::ScopedEnv hold("PONDRA_RELAY_HOLD", "drop");
  pondra_test::ScopedEnv bad("PONDRA_CAP_JITTER", "\xFF");  // not UTF-8: unset
  pondra::relay_policies(*node_);
  EXPECT_EQ(node_->relay_policy().relay_hold, orvane_node::RelayHold::Drop);
  EXPECT_FALSE(node_->relay_policy().cap_jitter);
  // The comparison covers the whole log, so the unreadable value must not even give a warning. It
  // also needs the process to have no other relay variable set that would log a line of its own.
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO [boot] relay hold forced: drop"});
}
