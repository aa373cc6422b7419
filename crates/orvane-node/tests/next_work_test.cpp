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
#include "orvane_id/identity.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_node/announce_schedule.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_transport/announce_table.hpp"
#include "transport_fixture.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace ol = orvane_link;

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
// The longest announce interval a host can set.
constexpr std::uint32_t kLongestIntervalMs = std::numeric_limits<std::uint32_t>::max();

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

  // Boots the node afresh on its store as every case finds it. Unless
  // persist, the store refuses the settings at boot, so that no pass of
  // the boot saves anything.
  void start(bool persist = false) {
    h.persist_at_boot = persist;
    TransportNode::SetUp();
    // Only the timer a case sets goes off: the interval announce waits out
    // the longest interval.
    ASSERT_TRUE(node().set_announce_interval_ms(kLongestIntervalMs));
    h.logs.clear();
  }
  void start(std::vector<BoardIface> board) {
    h.board = std::move(board);
    start();
  }

  // Passes under the longest interval carry the tick counter to `place`
  // within an interval of interval_ms, with `carry` ms of a tick left over
  // and no hold-off; then the host sets that interval. No interval announce
  // goes out on the way.
  void tick_to(std::uint32_t interval_ms, std::uint32_t place, std::uint32_t carry) {
    const AnnounceSchedule& s = node().announces().schedule();
    const std::uint64_t n = interval_ticks_for(interval_ms);
    std::uint64_t ms = (place % n + n - s.tick_counter() % n) % n * kTickMs + carry;
    while (ms <= s.tick_carry_ms()) ms += n * kTickMs;
    h.poll_at(now() + s.tick_holdoff_ms() + ms - s.tick_carry_ms());
    ASSERT_EQ(s.tick_holdoff_ms(), 0u);
    ASSERT_EQ(s.tick_carry_ms(), carry);
    ASSERT_TRUE(node().set_announce_interval_ms(interval_ms));
    ASSERT_EQ(s.tick_counter(), place % n);
  }

  // The packet as a sender hands it to this node to carry on.
  Bytes via_us(Bytes b) const {
    b[0] |= 0x40;
    const Hash16 own = h.node->identity().hash();
    b.insert(b.begin() + 2, own.begin(), own.end());
    return b;
  }

  void greet_on() {
    h.host(orvane_tarvik_proto::CMD_GREET, {1});
    ASSERT_TRUE(node().settings().greet);
  }

  // Frames carried both ways between the node and another station, a pass
  // each 100 ms, until done() holds after one of the node's passes.
  void exchange_with(Station& other, const std::function<bool()>& done, int passes = 100) {
    std::size_t to_other = h.radio.sent.size();
    for (int i = 0; i < passes; ++i) {
      for (; other.carried < other.radio.sent.size(); ++other.carried)
        h.radio.queue_rx(other.radio.sent[other.carried].bytes, other.radio.sent[other.carried].kind, -100,
                         20);
      h.poll_at(now() + 100);
      if (done()) return;
      for (; to_other < h.radio.sent.size(); ++to_other)
        other.radio.queue_rx(h.radio.sent[to_other].bytes, h.radio.sent[to_other].kind, -100, 20);
      other.poll_at(now());
    }
    ADD_FAILURE() << "not done after " << passes << " passes";
  }

  std::uint64_t run(bool tight = true) {
    return quiet_until_due(node(), *h.platform, h.radios(), Acts{h.logs, *h.platform, h.radio}, tight);
  }
  std::optional<std::uint64_t> due() const { return h.node->next_work_due(now(), false); }
};

TEST_F(NextWork, NothingPendingGivesTheFarthestTime) {
  // The schedule's next multiple of the longest interval, some 49.7 days.
  const std::uint64_t d = *due();
  EXPECT_GT(d, now() + 4'290'000'000ull);
}

TEST_F(NextWork, AnnounceTicksAreFoundWhateverThePassesCarry) {
  struct Case {
    const char* name;
    std::uint32_t interval_ms;
    std::uint32_t counter;
    std::uint32_t carry;
    bool holdoff;
  };
  const Case cases[] = {
      {"ten past a multiple", 300'000, 610, 0, false},
      {"on a multiple", 3'000, 12, 0, false},
      {"just before one", 3'000, 11, 0, false},
      {"with carry", 3'000, 8, 499, false},
      {"with hold-off", 3'000, 0, 120, true},  // the counter is where the announce left it
      {"interval of one", 500, 5, 250, false},
      {"an interval under half a tick counts as one", 1, 5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case after a pass that ran the schedule now.
    h.poll_at(now() + 10);
    if (c.holdoff) {
      // The interval announce of a longer interval, in a pass that leaves
      // the carry, holds the ticks off; then the host shortens the interval.
      tick_to(32'000, 0, 0);
      h.poll_at(now() + kTickMs + c.carry);
      ASSERT_GT(node().announces().schedule().tick_holdoff_ms(), 0u);
      ASSERT_EQ(node().announces().schedule().tick_carry_ms(), c.carry);
      ASSERT_TRUE(node().set_announce_interval_ms(c.interval_ms));
    } else {
      tick_to(c.interval_ms, c.counter, c.carry);
    }
    h.logs.clear();
    const std::size_t sent = h.radio.sent.size();
    run();
    // The announce went out.
    EXPECT_GT(h.radio.sent.size(), sent);
    ASSERT_TRUE(node().set_announce_interval_ms(kLongestIntervalMs));
  }
}

TEST_F(NextWork, TenTicksPastAMultipleOfSixHundred) {
  h.poll_at(now() + 10);
  tick_to(300'000, 6'010, 0);
  EXPECT_EQ(due(), now() + 295'500);
}

TEST_F(NextWork, TimersOfTheTablesAreFoundExactly) {
  struct Case {
    const char* name;
    std::function<void()> set;
  };
  // a, two hops off through b.
  const std::uint8_t a_seed = 0xA1;
  const Hash16 a = peer_destination(peer_identity(a_seed), "vesk.delivery");
  const Hash16 b = fill16(0xB2);
  const orvane_id::Identity responder = peer_identity(0x3D);
  const Hash16 far = peer_destination(responder, "vesk.delivery");
  // A packet for a, two hops off, sent through the node.
  const auto forward_to_a = [&] {
    add_path(a_seed, 2, b);
    Packet p;
    p.dest = a;
    dispatch(via_us(p.bytes()));
    ASSERT_EQ(sent_to(a).size(), 1u);
  };
  // A link request through the node to the responder, a neighbour whose
  // announce it heard.
  const auto link_through_us = [&] {
    dispatch(make_announce(responder, PeerAnnounce{}), 0, FrameKind::Beacon);
    const Bytes lr = via_us(forged_link_request(far, 0x21));
    dispatch(lr, 0, FrameKind::LinkRequest);
    const ol::LinkId link = *ol::link_id_from_lr_packet(lr);
    EXPECT_NE(node().transport().transport_links().get(link), nullptr);
    return link;
  };
  const auto tried_out = [&] {
    for (std::size_t i = 0; i < orvane_transport::AnnounceTable::kCapacity; ++i) {
      if (node().transport().announce_table().occupied(i) &&
          node().transport().announce_table().slot(i).retries >= 2)
        return true;
    }
    return false;
  };
  const std::vector<Case> cases = {
      {"path expiry", [&] { add_path(a_seed, 2, b); }},
      {"reverse entry",
       [&] {
         forward_to_a();
         EXPECT_EQ(node().transport().reverse_table().count(), 1u);
       }},
      {"unproven transported link", [&] { link_through_us(); }},
      {"idle transported link",
       [&] {
         const ol::LinkId link = link_through_us();
         dispatch(link_proof(responder, link), 0, FrameKind::LinkProof);
         ASSERT_EQ(node().transport().transport_links().get(link)->validated, 1);
       }},
      {"queued rebroadcast",
       [&] {
         dispatch(make_announce(peer_identity(0x44), PeerAnnounce{}), 0, FrameKind::Beacon);
         ASSERT_EQ(node().transport().announce_table().count(), 1u);
       }},
      {"tried-out rebroadcast",
       [&] {
         // Heard, then sent on at each of its times until it is tried out.
         dispatch(make_announce(peer_identity(0x45), PeerAnnounce{}), 0, FrameKind::Beacon);
         for (int i = 0; i < 10 && !tried_out(); ++i) h.poll_at(std::max(*due(), now() + 1));
         ASSERT_TRUE(tried_out());
       }},
      {"greeting waiting for its link",
       [&] {
         greet_on();
         dispatch(make_announce(peer_identity(0x47), PeerAnnounce{}), 0, FrameKind::Beacon);
         ASSERT_EQ(node().greet_slots().slots()[0].state, GreetSlot::kLinkRequested);
       }},
      {"greeting sent",
       [&] {
         // A station that answers the link, then hears nothing more.
         greet_on();
         Station peer;
         ASSERT_TRUE(peer.boot(0x90));
         peer.node->send_announce(peer.radios, static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt,
                                  0);
         exchange_with(peer,
                       [&] { return node().greet_slots().slots()[0].state == GreetSlot::kGreetingSent; });
       }},
      {"hop watch",
       [&] {
         change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
         forward_to_a();
         EXPECT_TRUE(node().transport().hop_watch().any());
       }},
      {"channel burst",
       [&] {
         // The host retunes the radio.
         h.host(orvane_tarvik_proto::CMD_LORA_FREQ, {0x33, 0xC1, 0x34, 0xE0});
         ASSERT_EQ(node().announces().schedule().channel_burst_at(),
                   std::optional<std::uint64_t>(now() + 2'000));
       }},
      {"boot burst",
       [&] {
         node().schedule_boot_announce();
         ASSERT_TRUE(node().announces().schedule().boot_burst_at().has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    h.poll_at(now() + 10);
    h.logs.clear();
    c.set();
    run();
    // Whatever the timer left behind must not act before its own time either.
    for (int round = 0; round < 2 && due() && *due() < now() + 120'000; ++round) run(false);
  }
}

TEST_F(NextWork, SavesOfTheSettingsAndTheLedger) {
  start(true);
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
  host_drops_path(h, reader.source);
  ASSERT_TRUE(authorize(node(), h.radios(), reader.identity_hash()));
  ASSERT_EQ(node().take_mail(reader.envelope(delivery_of(node()), "mbox status")),
            MailResult::taken(MailResult::Taken::Command));
  EXPECT_EQ(due(), now()) << "no path request made yet";
  // The pass asks for the path; the answer waits for it.
  h.poll();
  ASSERT_TRUE(node().mailroom().mailbox_answer().pending());
  const std::uint64_t answer_due = node().mailroom().mailbox_answer().pending()->deadline_ms;
  ASSERT_GT(answer_due, now());
  EXPECT_EQ(due(), answer_due) << "its key without a path is not enough";

  // A message to a peer the node knows waits for its proof.
  const MailSender peer = MailSender::make(0x55);
  peer.introduce(h);
  add_path(peer.id, 1);
  node().vesk_send_now(h.radios(), 0, peer.source, text_bytes("hello"),
                       static_cast<double>(node().unix_now()), std::nullopt);
  const SentMessage& sent = node().messaging().sent_messages().slots()[0];
  ASSERT_FALSE(sent.is_free());
  ASSERT_LT(sent.next_try_ms, answer_due);
  EXPECT_EQ(due(), sent.next_try_ms);

  add_path(reader.id, 2);
  EXPECT_EQ(due(), now()) << "its destination is known";
}

TEST_F(NextWork, WorkThatMayActAtAnyTimeLeavesNoPrediction) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"announce burst owed", [&] { ASSERT_GT(node().announce_now(), 0u); },
       [&] {
         // The burst goes out, one announce a tick.
         for (int i = 0; i < 20 && node().announces().schedule().burst_left() != 0; ++i)
           h.poll_at(now() + kTickMs);
         ASSERT_EQ(node().announces().schedule().burst_left(), 0u);
       }},
      {"held message",
       [&] {
         // The host's message to a destination nobody announced.
         Bytes payload(16, 9);
         payload.insert(payload.end(), 10, 1);
         node().host_vesk_send(h.radios(), 0, payload);
         ASSERT_FALSE(node().messaging().held_message().is_free());
       },
       [&] {
         // Nobody answers for it before its deadline.
         h.poll_at(node().messaging().held_message().deadline_ms());
         ASSERT_TRUE(node().messaging().held_message().is_free());
       }},
      {"deferred frame",
       [&] {
         // Parked by the gate on a busy channel.
         h.radio.tx_script.push_back(RadioError::channel_busy());
         ASSERT_TRUE(node().tx_gated_from(h.radios(), 0, FrameKind::Data, Bytes(30, 1), false));
         ASSERT_FALSE(node().deferral()->slots()[0].is_free());
       },
       [&] {
         // The next pass finds the channel free and sends it.
         h.poll_at(now() + 5);
         ASSERT_TRUE(node().deferral()->slots()[0].is_free());
       }},
      {"stamp job",
       [&] {
         // The host's message to a destination that asks a stamp.
         PeerAnnounce a;
         a.app_data = cost_app_data(1);
         const orvane_id::Identity asker = peer_identity(0x66);
         hear_announce(h, asker, 1, 0, {}, 20, a);
         const Hash16 d = peer_destination(asker, a.aspect);
         Bytes payload(d.begin(), d.end());
         payload.insert(payload.end(), 8, 'x');
         node().host_vesk_send(h.radios(), 0, payload);
         ASSERT_NE(node().messaging().stamp_work(), nullptr);
       },
       [&] {
         // Passes work it out and send the message.
         for (int i = 0; i < 2000 && node().messaging().stamp_work() != nullptr; ++i) h.poll_at(now() + 10);
         ASSERT_EQ(node().messaging().stamp_work(), nullptr);
       }},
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
  // Neither store takes the settings at boot: no pass saves anything.
  a.persist_at_boot = b.persist_at_boot = false;
  ASSERT_TRUE(a.boot(0x10));
  ASSERT_TRUE(b.boot(0x90));
  for (Station* s : {&a, &b}) {
    ASSERT_TRUE(s->node->set_announce_interval_ms(kLongestIntervalMs));
    // No host asked for a boot burst.
    ASSERT_FALSE(s->node->announces().schedule().boot_burst_at().has_value());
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
  ASSERT_TRUE(a.node->messaging().direct().running());
  for (const std::uint64_t end = now + 20'000;
       now <= end && a.node->messaging().direct().phase() == DirectDelivery::Phase::LinkRequested;
       now += 100) {
    a.platform->now = now;
    exchange();
  }
  ASSERT_EQ(a.node->messaging().direct().phase(), DirectDelivery::Phase::LinkPacket)
      << ::testing::PrintToString(logs.texts());

  const Acts acts{logs, *a.platform, a.radio};
  for (int round = 0; round < 40 && a.node->messaging().direct().running(); ++round) {
    logs.clear();
    quiet_until_due(*a.node, *a.platform, a.radios, acts);
    if (logs.has("[vesk] direct: the link packet went out, and no proof came back")) break;
    exchange();
  }
  EXPECT_FALSE(a.node->messaging().direct().running());
  EXPECT_TRUE(logs.has("[vesk] direct: the link packet went out, and no proof came back"))
      << ::testing::PrintToString(logs.texts());
}

TEST_F(NextWork, LinksBeingMadeTimeOutWhenPredictedAndAClosedOneIsDueAtOnce) {
  // Every link the node makes has an establishment budget, sized by its
  // role and by how slow the radio is.
  struct Case {
    const char* name;
    std::vector<BoardIface> board;
    std::uint32_t airtime_ms;
    std::function<void()> open;
  };
  const std::vector<BoardIface> narrow(kBoardIfaces.begin(), kBoardIfaces.end());
  const auto request = [&] {
    const Bytes lr = forged_link_request(node().destinations().of(DestKind::Delivery), 0x5C);
    h.radio.queue_rx(lr, FrameKind::LinkRequest, -100, 20);
    h.poll_at(now() + 10);
  };
  const std::vector<Case> cases = {
      {"opened here",
       {lora_iface({}, static_cast<std::uint8_t>(IfaceKind::Tcp))},
       10,
       [&] {
         // On a wide interface the node asks a neighbour it hears for a
         // link; it carries nothing for others here, so the neighbour's
         // announce is not sent on.
         ASSERT_TRUE(node().set_transport_enabled(false));
         Station peer;
         ASSERT_TRUE(peer.boot(0x90));
         peer.node->send_announce(peer.radios, static_cast<std::uint8_t>(DestKind::Node), std::nullopt, 0);
         for (const SentFrame& f : peer.radio.sent) h.radio.queue_rx(f.bytes, f.kind, -100, 20);
         h.poll_at(now() + 10);
       }},
      {"accepted", narrow, 10, request},
      {"accepted over a slow radio", narrow, 1'000, request},
  };
  std::vector<std::uint32_t> budgets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.radio.airtime_ms = c.airtime_ms;
    start(c.board);
    h.poll_at(now() + 10);
    c.open();
    ASSERT_EQ(node().links().count(), 1u);
    Hash16 id{};
    for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
      if (node().links().used(i)) id = node().links().slot(i).link_id;
    }
    budgets.push_back(node().links().get(id)->establishment_budget_ms);
    h.logs.clear();
    run();
    EXPECT_EQ(node().links().get(id), nullptr);
    EXPECT_TRUE(h.logs.has("[link] establishment timed out link_id=" + fp(id)));
  }
  // The slow radio's link has a budget of its own.
  ASSERT_EQ(budgets.size(), 3u);
  EXPECT_NE(budgets[2], budgets[1]);
  h.radio.airtime_ms = 10;

  // A link closed with its interface is let go by the next pass.
  start(narrow);
  h.poll_at(now() + 10);
  request();
  ASSERT_EQ(node().links().count(), 1u);
  ASSERT_EQ(node().close_links_on_iface(0), 1u);
  EXPECT_EQ(due(), 0u);
}

}  // namespace
