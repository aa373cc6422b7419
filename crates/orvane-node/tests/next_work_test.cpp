// When the node's next pass can act: the prediction must never name a time
// after work that a pass does, and each timer's own time is found exactly.
// Each case sets one timer going, then runs passes at uneven steps up to the
// predicted time: none of them may act, and a pass at that time must.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "list_commands.hpp"
#include "mail_maker.hpp"
#include "node_harness.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"
#include "transport_fixture.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ol = orvane_link;

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Everything a pass can do that counts as acting: a log line, a store
// write, a frame to the host, a transmission.
struct Acts {
  const LogCapture& logs;
  const FakePlatform& platform;
  const FakeRadio& radio;

  std::size_t count() const {
    return logs.lines().size() + platform.store->save_log.size() + platform.host_frames.size() +
           radio.transmit_calls;
  }
  std::string last_log() const {
    const auto t = logs.texts();
    return t.empty() ? std::string() : t.back();
  }
};

// Passes from now at uneven steps (some far shorter than a wait window)
// until just before the predicted time; answers the prediction. With
// tight, the pass at that time must act.
std::uint64_t quiet_until_due(Node& node, FakePlatform& platform, Radios radios, const Acts& acts,
                              bool tight = true, bool airtime_may_grow = false) {
  const std::uint64_t start = platform.now;
  const std::optional<std::uint64_t> due = node.next_work_due(start, airtime_may_grow);
  EXPECT_TRUE(due.has_value());
  if (!due) return 0;
  static constexpr std::uint64_t kSteps[] = {1, 7, 113, 499, 501, 2, 1999, 250};
  std::size_t k = 0;
  // Far from the due time the steps grow, so a timer days away is reached
  // in a few hundred passes; near it they are short again.
  auto step = [&](std::uint64_t t) {
    const std::uint64_t left = *due - t;
    return kSteps[++k % std::size(kSteps)] + (left > 60'000 ? left / 16 : 0);
  };
  for (std::uint64_t t = start + kSteps[0]; t < *due; t += step(t)) {
    platform.now = t;
    const std::size_t before = acts.count();
    node.poll(radios, {});
    if (acts.count() != before) {
      ADD_FAILURE() << "a pass at " << t << " acted (" << acts.last_log() << "); predicted from " << start
                    << " nothing before " << *due;
      return *due;
    }
  }
  if (tight && *due != kNever) {
    platform.now = std::max(*due, start);
    const std::size_t before = acts.count();
    node.poll(radios, {});
    EXPECT_GT(acts.count(), before) << "nothing happened at the predicted " << *due << " (from " << start
                                    << ")";
  }
  return *due;
}

class NextWork : public TransportNode {
 protected:
  void SetUp() override { start(); }

  // Boots the node on its store as every case finds it.
  void start() {
    TransportNode::SetUp();
    // Only the timer a case sets goes off.
    node().settings().interval_ticks = std::numeric_limits<std::uint32_t>::max();
    node().schedule().start_ticks(1);
    node().mark_persist_unavailable(true);
    h.logs.clear();
  }

  std::uint64_t run(bool tight = true) {
    return quiet_until_due(node(), *h.platform, h.radios(), Acts{h.logs, *h.platform, h.radio}, tight);
  }
  std::optional<std::uint64_t> due() const { return h.node->next_work_due(now(), false); }
};

TEST_F(NextWork, NothingPendingGivesTheFarthestTime) {
  // The schedule's next multiple of an interval of 2^32 - 1 ticks.
  const std::uint64_t d = *due();
  EXPECT_GT(d, now() + 2'000'000'000'000ull);
}

TEST_F(NextWork, AnnounceTicksAreFoundWhateverThePassesCarry) {
  struct Case {
    const char* name;
    std::uint32_t interval;
    std::uint32_t counter;
    std::uint32_t carry;
    std::uint32_t holdoff;
  };
  const Case cases[] = {
      {"ten past a multiple", 600, 610, 0, 0},
      {"on a multiple", 6, 12, 0, 0},
      {"just before one", 6, 11, 0, 0},
      {"with carry", 6, 8, 499, 0},
      {"with hold-off", 6, 8, 120, 3'000},
      {"interval of one", 1, 5, 250, 0},
      {"interval of zero counts as one", 0, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case after a pass that ran the schedule now.
    h.poll_at(now() + 10);
    node().settings().interval_ticks = c.interval;
    node().schedule().start_ticks(c.counter);
    node().schedule().keep_carry(c.carry);
    node().schedule().hold_off(c.holdoff);
    h.logs.clear();
    run();
    // The announce went out.
    EXPECT_TRUE(h.radio.sent.size() > 0);
    node().settings().interval_ticks = std::numeric_limits<std::uint32_t>::max();
    node().schedule().start_ticks(1);
  }
}

TEST_F(NextWork, TenTicksPastAMultipleOfSixHundred) {
  h.poll_at(now() + 10);
  node().settings().interval_ticks = 600;
  node().schedule().start_ticks(6'010);
  node().schedule().keep_carry(0);
  node().schedule().hold_off(0);
  EXPECT_EQ(due(), now() + 295'500);
}

TEST_F(NextWork, TimersOfTheTablesAreFoundExactly) {
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  const Hash16 a = fill16(0xA1);
  const Hash16 b = fill16(0xB2);
  const std::vector<Case> cases = {
      {"path expiry", [&] { add_path(a, b, 2); }},
      {"reverse entry", [&] { node().reverse_table().insert(a, 0, 0, now() - 1'000); }},
      {"unproven transported link",
       [&] {
         orvane_transport::TransportLinkEntry e;
         e.link_id = a;
         e.destination = b;
         e.last_used_ms = now();
         e.proof_deadline_ms = now() + 7'000;
         e.validated = 0;
         node().transport_links().insert(e);
       }},
      {"idle transported link",
       [&] {
         orvane_transport::TransportLinkEntry e;
         e.link_id = a;
         e.last_used_ms = now() - 5'000;
         e.validated = 1;
         node().transport_links().insert(e);
       }},
      {"queued rebroadcast",
       [&] {
         auto e = queued(make_announce(peer_identity(0x44), PeerAnnounce{}), 2);
         e.due = now() + 1'234;
         node().announce_table().insert(e);
       }},
      {"tried-out rebroadcast",
       [&] {
         auto e = queued(make_announce(peer_identity(0x45), PeerAnnounce{}), 2);
         e.due = now() + 50'000;
         e.retries = 2;
         node().announce_table().insert(e);
       }},
      {"greeting waiting for its link", [&] { node().greet_slots().open(a, b, b, now() - 3); }},
      {"greeting sent",
       [&] {
         node().greet_slots().open(a, b, b, now());
         node().greet_slots().greeting_sent(0, Hash32{}, now() + 100);
       }},
      {"hop watch",
       [&] {
         change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
         const Bytes frame(40, 0x11);
         node().hop_watch().watch(frame, a, FrameKind::Data, 0, 1, now(), 3'000);
       }},
      {"channel burst", [&] { node().schedule().plan_channel_burst(now() + 4'321); }},
      {"boot burst", [&] { node().schedule().plan_boot_burst(now() + 321); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.poll_at(now() + 10);
    h.logs.clear();
    c.set();
    run();
    // Whatever the timer left behind must not act before its own time either.
    for (int round = 0; round < 2 && due() && *due() < now() + 120'000; ++round) run(false);
    change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 0; });
    node().schedule().drop_burst();
    node().announce_table() = {};
    node().reverse_table() = {};
    node().transport_links() = {};
    node().greet_slots() = {};
    node().hop_watch().clear();
    node().paths() = {};
  }
}

TEST_F(NextWork, SavesOfTheSettingsAndTheLedger) {
  node().mark_persist_unavailable(false);
  // The 600-s save of the settings, on the wall clock.
  h.poll_at(now() + 10);
  h.logs.clear();
  run();
  EXPECT_GT(h.store->saves_of(KvKind::NodeConfig), 0u);

  // Airtime charged since the last ledger save is saved a minute on.
  h.radio.airtime_ms = 120;
  ASSERT_TRUE(node().tx_gated_from(h.radios(), 0, FrameKind::Data, Bytes(20, 0x08), false));
  const std::uint64_t d = run();
  EXPECT_LT(d, now() + 60'001);
  EXPECT_GT(h.store->saves_of(KvKind::DutyLedger), 0u);

  // Nothing charged since: the ledger waits, unless a radio may record
  // airtime between passes, when the minute counts again.
  h.poll_at(now() + 61'000);
  const std::uint64_t quiet = *due();
  EXPECT_GT(quiet, now() + 60'000);
  EXPECT_EQ(node().next_work_due(now(), true), now());
}

TEST_F(NextWork, TheAutomaticReceiveBoostTurnsOnAtTheBatteryStep) {
  // A stored record whose boost follows the battery, on a radio that
  // refused every setting of the first pass: the boost is still off.
  orvane_tarvik_proto::LoRaConfig cfg;
  cfg.rx_boost_auto = true;
  h.store_lora(cfg);
  h.radio.set_param_result = RadioError::bad_value();
  start();
  h.radio.set_param_result = RadioStatus::success();
  ASSERT_FALSE(node().ifaces().first().config().lora.rx_boost);
  h.poll_at(now() + 10);
  h.logs.clear();
  run();
  EXPECT_TRUE(node().ifaces().first().config().lora.rx_boost);
}

TEST_F(NextWork, MessageTimersCountWhileTheirWorkWaits) {
  h.poll_at(now() + 10);
  // A mailbox command from an authorized reader whose key the node knows,
  // but no path to it.
  const MailSender reader = MailSender::make(0x77);
  reader.introduce(h);
  ASSERT_TRUE(authorize(node(), h.radios(), reader.identity_hash()));
  ASSERT_EQ(node().take_mail(reader.envelope(delivery_of(node()), "mbox status")),
            MailResult::taken(MailResult::Taken::Command));
  EXPECT_EQ(due(), now()) << "no path request made yet";
  // The pass asks for the path; the answer waits for it.
  h.poll();
  ASSERT_TRUE(node().mailbox_answer().pending());
  const std::uint64_t answer_due = node().mailbox_answer().pending()->deadline_ms;
  ASSERT_GT(answer_due, now());
  EXPECT_EQ(due(), answer_due) << "its key without a path is not enough";

  // A message to a peer the node knows waits for its proof.
  const MailSender peer = MailSender::make(0x55);
  peer.introduce(h);
  add_path(peer.source, peer.source, 1);
  node().vesk_send_now(h.radios(), 0, peer.source, text_bytes("hello"),
                       static_cast<double>(node().unix_now()), std::nullopt);
  const SentMessage& sent = node().sent_messages().slots()[0];
  ASSERT_FALSE(sent.is_free());
  ASSERT_LT(sent.next_try_ms, answer_due);
  EXPECT_EQ(due(), sent.next_try_ms);

  add_path(reader.source, reader.source, 2);
  EXPECT_EQ(due(), now()) << "its destination is known";
}

TEST_F(NextWork, WorkThatMayActAtAnyTimeLeavesNoPrediction) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"announce burst owed", [&] { node().schedule().start_burst(2); },
       [&] { node().schedule().drop_burst(); }},
      {"held message",
       [&] {
         // The host's message to a destination nobody announced.
         Bytes payload(16, 9);
         payload.insert(payload.end(), 10, 1);
         node().host_vesk_send(h.radios(), 0, payload);
         ASSERT_FALSE(node().held_message().is_free());
       },
       [&] {
         // Nobody answers for it before its deadline.
         h.poll_at(node().held_message().deadline_ms());
         ASSERT_TRUE(node().held_message().is_free());
       }},
      {"deferred frame",
       [&] { ASSERT_TRUE(node().deferral()->park(Bytes(30, 1), 0, FrameKind::Data, now() + 5)); },
       [&] { node().deferral()->release(0); }},
      {"stamp job",
       [&] {
         const Hash16 d = fill16(6);
         const Bytes content(8, 'x');
         Bytes scratch(content.size() + 64);
         auto job = StampWork::begin(d, d, content, 0, 1, scratch);
         ASSERT_TRUE(job.ok());
         node().start_stamp_work(std::move(job).value());
       },
       [&] { node().drop_stamp_work(); }},
  };
  node().attach_deferral();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(due().has_value());
    c.set();
    EXPECT_FALSE(due().has_value());
    c.undo();
  }
  EXPECT_TRUE(due().has_value());

  // Before the first pass nothing is known.
  NodeHarness fresh;
  fresh.boot_ok(5);
  EXPECT_FALSE(fresh.node->next_work_due(5, false).has_value());
}

// A live link between two nodes whose peer falls silent: keepalives, the
// stale mark, the close and the round-trip resends each come at their
// predicted time and not a pass before.
struct LinkPair : ::testing::Test {
  LogCapture logs;
  Station a, b;
  std::uint64_t now = 1'000;

  void run_to(std::uint64_t t) {
    for (; now <= t; now += 100) {
      a.poll_at(now);
      a.carry_to(b);
      b.poll_at(now);
      b.carry_to(a);
    }
  }
};

TEST_F(LinkPair, ASilentPeersLinkTimersComeWhenPredicted) {
  // A hears B over a link wide enough for a neighbour link.
  a.board = {lora_iface({}, static_cast<std::uint8_t>(IfaceKind::Tcp))};
  ASSERT_TRUE(a.boot(0x10));
  ASSERT_TRUE(b.boot(0x90));
  for (Station* s : {&a, &b}) {
    s->node->settings().interval_ticks = std::numeric_limits<std::uint32_t>::max();
    s->node->schedule().start_ticks(1);
    s->node->mark_persist_unavailable(true);
    s->node->schedule().drop_boot_burst();
  }
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
  run_to(now + 500);
  bool active = false;
  for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
    active = active || (a.node->links().used(i) && a.node->links().slot(i).state == ol::LinkState::Active);
  }
  ASSERT_TRUE(active) << ::testing::PrintToString(logs.texts());

  // From here B hears nothing and says nothing.
  const Acts acts{logs, *a.platform, a.radio};
  std::vector<std::string> seen;
  for (int round = 0; round < 12; ++round) {
    const auto d = a.node->next_work_due(a.platform->now, false);
    ASSERT_TRUE(d);
    if (*d > a.platform->now + 3'600'000) break;
    logs.clear();
    quiet_until_due(*a.node, *a.platform, a.radios, acts);
    for (const auto& t : logs.texts()) seen.push_back(t);
  }
  const auto has = [&](std::string_view part) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const std::string& t) { return t.find(part) != t.npos; });
  };
  EXPECT_TRUE(has("became stale")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(has("stale timed out")) << ::testing::PrintToString(seen);
}

// A message over a link of its own whose proof never comes back, while the
// peer answers everything else: the delivery's deadline comes when
// predicted and not a pass before.
TEST_F(LinkPair, ADirectDeliveryWithoutItsProofEndsWhenPredicted) {
  ASSERT_TRUE(a.boot(0x10));
  ASSERT_TRUE(b.boot(0x90));
  const auto proof_lost = [](const SentFrame& f) {
    const auto h = orvane_packet::Header::decode(f.bytes);
    return h.ok() && h->destination_type == orvane_packet::kDestLink &&
           h->packet_type == orvane_packet::kPacketProof && h->context == 0;
  };
  const auto exchange = [&] {
    a.carry_to(b);
    b.poll_at(a.platform->now);
    b.carry_to(a, -100, 20, proof_lost);
    a.poll_at(a.platform->now);
  };
  b.node->send_announce(b.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  run_to(now + 500);
  // Too long for one packet on this radio, short enough for one link packet.
  a.node->vesk_send_now(a.radios, 0, b.destination(DestKind::Delivery), Bytes(60, 'x'),
                        static_cast<double>(a.node->unix_now()), std::nullopt);
  ASSERT_TRUE(a.node->direct().running());
  for (const std::uint64_t end = now + 20'000;
       now <= end && a.node->direct().phase() == DirectDelivery::Phase::LinkRequested; now += 100) {
    a.platform->now = now;
    exchange();
  }
  ASSERT_EQ(a.node->direct().phase(), DirectDelivery::Phase::LinkPacket)
      << ::testing::PrintToString(logs.texts());

  const Acts acts{logs, *a.platform, a.radio};
  for (int round = 0; round < 40 && a.node->direct().running(); ++round) {
    logs.clear();
    quiet_until_due(*a.node, *a.platform, a.radios, acts);
    if (logs.has("[vesk] direct: the link packet went out, and no proof came back")) break;
    exchange();
  }
  EXPECT_FALSE(a.node->direct().running());
  EXPECT_TRUE(logs.has("[vesk] direct: the link packet went out, and no proof came back"))
      << ::testing::PrintToString(logs.texts());
}

TEST_F(NextWork, LinksBeingMadeTimeOutWhenPredictedAndAClosedOneIsDueAtOnce) {
  struct Case {
    const char* name;
    bool responder;
    std::uint32_t budget;
  };
  const Case cases[] = {
      {"opened here", false, 0}, {"accepted", true, 0}, {"with its own budget", false, 4'500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.poll_at(now() + 10);
    h.logs.clear();
    const Hash16 id = fill16(0x5C);
    ASSERT_TRUE(node().links().insert_pending(id, fill16(0x5D), c.responder, std::nullopt, now()).ok());
    if (c.budget != 0) node().links().set_establishment_budget(id, c.budget);
    run();
    EXPECT_EQ(node().links().get(id), nullptr);
    EXPECT_TRUE(h.logs.has("[link] establishment timed out link_id=" + fp(id)));
  }
  const Hash16 id = fill16(0x6C);
  ASSERT_TRUE(node().links().insert_pending(id, fill16(0x6D), false, std::nullopt, now()).ok());
  node().links().close(id);
  EXPECT_EQ(due(), 0u);
}

}  // namespace
