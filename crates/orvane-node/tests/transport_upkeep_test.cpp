#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport_fixture.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

class Upkeep : public TransportNode {
 protected:
  void SetUp() override {
    TransportNode::SetUp();
    quiet();
  }
  // Boots the node again, on a board of these interfaces.
  void restart(std::vector<BoardIface> board) {
    start(std::move(board));
    quiet();
  }
  void quiet() {
    // A ledger that never gets in the way unless a test says so, and no
    // interval announce of the node's own in the way of the frames sent.
    h.suspend_duty_gate();
    h.logs.clear();
    node().settings().interval_ticks = UINT32_MAX;
  }

  // Interface 0's announce cap closed for ms (a multiple of 50) by a
  // rebroadcast the node sends in a pass 1 ms from now: fifty of its
  // airtimes, with the gate lifted.
  void close_cap(std::uint32_t ms) {
    const std::uint32_t airtime = h.radio.airtime_ms;
    h.radio.airtime_ms = ms / 50;
    const auto e = queued(announce_of(cap_peer), 2);
    insert(e);
    pass_at(now() + 1);
    node().announce_table().remove(e.dest);
    h.radio.sent.clear();
    h.radio.airtime_ms = airtime;
    ASSERT_EQ(node().ifaces().first().cap_open_at(), now() + ms);
  }

  Bytes announce_of(const orvane_id::Identity& id, std::string_view aspect = "vesk.delivery") {
    PeerAnnounce a;
    a.aspect = aspect;
    return make_announce(id, a);
  }
  void insert(const orvane_transport::AnnounceEntry& e) { EXPECT_TRUE(node().announce_table().insert(e)); }
  std::optional<orvane_transport::AnnounceEntry> slot_of(const Hash16& d) {
    const auto i = node().announce_table().find(d);
    if (!i) return std::nullopt;
    return node().announce_table().slot(*i);
  }
  void pass_at(std::uint64_t t) { h.poll_at(t); }

  orvane_id::Identity peer = peer_identity(0x44);
  Bytes ann = announce_of(peer);
  Hash16 dest = peer_destination(peer, "vesk.delivery");
  orvane_id::Identity cap_peer = peer_identity(0x4A);
};

TEST_F(Upkeep, ARebroadcastCarriesOurTransportIdAndKeepsThePacketHash) {
  insert(queued(ann, 3));
  pass_at(now() + 1);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  const Bytes& out = h.radio.sent[0].bytes;
  EXPECT_EQ(h.radio.sent[0].kind, FrameKind::Beacon);
  EXPECT_EQ(out.size(), ann.size() + 16);
  EXPECT_EQ(out[0], 0x40 | 0x10 | (ann[0] & 0x2F));
  EXPECT_EQ(out[1], 3);
  EXPECT_TRUE(std::equal(node().identity().hash().begin(), node().identity().hash().end(), out.begin() + 2));
  EXPECT_EQ(packet_hash(out), packet_hash(ann));
  EXPECT_EQ(node().counters().relayed_announces, 1u);
  EXPECT_TRUE(h.logs.has("[relay] rebroadcast " + fp(dest) + " on iface0 hops=3 ctx=0x00 (" +
                         std::to_string(out.size()) + "B)"));
}

TEST_F(Upkeep, EveryEntryGetsTwoTriesFiveAndAHalfSecondsApart) {
  insert(queued(ann, 1));
  const std::uint64_t t0 = now() + 1;
  pass_at(t0);
  EXPECT_EQ(slot_of(dest)->retries, 1);
  EXPECT_EQ(slot_of(dest)->due, t0 + 5500);
  pass_at(t0 + 5500);  // due only once now is past it
  EXPECT_EQ(sent_to(dest).size(), 1u);
  pass_at(t0 + 5501);
  EXPECT_EQ(sent_to(dest).size(), 2u);
  EXPECT_EQ(slot_of(dest)->retries, 2);
  pass_at(t0 + 5502);
  EXPECT_FALSE(slot_of(dest).has_value());
  EXPECT_EQ(node().announce_table().count(), 0u);
  EXPECT_TRUE(h.logs.has("[relay] completed announce processing for " + fp(dest)));
  EXPECT_EQ(node().counters().relayed_announces, 2u);
}

TEST_F(Upkeep, NothingIsRelayedWithTransportOff) {
  insert(queued(ann, 1));
  node().settings().transport_enabled = false;
  pass_at(now() + 1);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_TRUE(slot_of(dest).has_value());
}

struct GapCase {
  const char* name;
  std::uint32_t airtime;
  bool enforce;
  std::uint16_t budget;
  std::optional<std::uint16_t> share;
  std::optional<std::vector<std::uint8_t>> jitter;
  std::uint64_t gap;
};

TEST_F(Upkeep, TheCapGapSpacesRebroadcastsByAirtimeAndDutyShare) {
  const GapCase cases[] = {
      {"fifty airtimes", 200, false, 10, std::nullopt, std::nullopt, 10'000},
      {"share of the budget", 200, true, 10, std::nullopt, std::nullopt, 40'000},
      {"whole budget", 200, true, 10, 1000, std::nullopt, 20'000},
      {"generous budget", 200, true, 1000, std::nullopt, std::nullopt, 10'000},
      {"jitter low", 200, true, 10, std::nullopt, std::vector<std::uint8_t>{0, 0}, 30'000},
      {"jitter high", 200, true, 10, std::nullopt, std::vector<std::uint8_t>{0xFF, 0xFF}, 49'999},
  };
  std::uint64_t t = now();
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    h.radio.airtime_ms = c.airtime;
    h.set_duty_budget(c.budget);
    if (c.enforce) {
      h.host(orvane_tarvik_proto::CMD_DUTY_GATE, {1});
    } else {
      h.suspend_duty_gate();
    }
    change_policy(node(), [&](RelayPolicy& p) {
      p.relay_share_permille = c.share;
      p.cap_jitter = c.jitter.has_value();
    });
    if (c.jitter) h.platform->script_random(*c.jitter);
    t += 100'000;  // past the previous case's cap
    at(t);
    insert(queued(ann, 2));
    pass_at(t + 1);
    EXPECT_EQ(sent_to(dest).size(), 1u);
    EXPECT_EQ(node().ifaces().first().cap_open_at(), t + 1 + c.gap);
    node().announce_table().remove(dest);
    h.radio.sent.clear();
  }
}

TEST_F(Upkeep, OwnAnnouncesPassAClosedCapWithoutMovingIt) {
  close_cap(10'000);
  insert(queued(ann, 0));
  pass_at(now() + 1);
  EXPECT_EQ(sent_to(dest).size(), 1u);
  EXPECT_EQ(node().ifaces().first().cap_open_at(), now() - 1 + 10'000);
}

struct HoldCase {
  const char* name;
  std::optional<RelayHold> relay_hold;
  RelayPriority priority;
  bool news;
  std::uint8_t unknown;
  bool delivery;
  std::uint8_t retries;
  std::uint64_t age;
  std::uint8_t iface_kind;
  bool held;
};

TEST_F(Upkeep, AClosedCapHoldsOrDropsByTheHoldRule) {
  const HoldCase cases[] = {
      {"all", RelayHold::All, RelayPriority::Off, false, 0, false, 0, 0, 2, true},
      {"news with news", RelayHold::News, RelayPriority::Off, true, 0, false, 0, 0, 2, true},
      {"news without", RelayHold::News, RelayPriority::Off, false, 1, false, 0, 0, 2, false},
      {"unknown with", RelayHold::Unknown, RelayPriority::Off, false, 1, false, 0, 0, 2, true},
      {"unknown without", RelayHold::Unknown, RelayPriority::Off, true, 0, false, 0, 0, 2, false},
      {"drop", RelayHold::Drop, RelayPriority::Off, true, 1, false, 0, 0, 2, false},
      {"default on lora", std::nullopt, RelayPriority::Off, false, 1, false, 0, 0, 2, true},
      {"default on lora, known", std::nullopt, RelayPriority::Off, true, 0, false, 0, 0, 2, false},
      {"default on tcp", std::nullopt, RelayPriority::Off, true, 1, false, 0, 0, 4, false},
      {"drop but a delivery announce first", RelayHold::Drop, RelayPriority::Hold, false, 0, true, 0, 0, 2,
       true},
      {"drop and another kind first", RelayHold::Drop, RelayPriority::Hold, false, 0, false, 0, 0, 2, false},
      {"second try", RelayHold::News, RelayPriority::Off, true, 0, false, 1, 0, 2, false},
      {"at the age limit", RelayHold::News, RelayPriority::Off, true, 0, false, 0, 599'999, 2, true},
      {"past the age limit", RelayHold::News, RelayPriority::Off, true, 0, false, 0, 600'000, 2, false},
  };
  const orvane_id::Identity node_peer = peer_identity(0x45);
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    restart({lora_iface({}, c.iface_kind)});
    at(700'000);  // room for the oldest queue time
    close_cap(13'000);
    const std::uint64_t t = now() + 10'000;
    change_policy(node(), [&](RelayPolicy& p) {
      p.relay_hold = c.relay_hold;
      p.relay_priority = c.priority;
    });
    const Bytes a = c.delivery ? ann : announce_of(node_peer, "orvane.node");
    auto e = queued(a, 2);
    const Hash16 d = e.dest;
    e.news = c.news;
    e.unknown = c.unknown;
    e.retries = c.retries;
    e.queued_at = t - c.age;
    e.due = t - 1;
    insert(e);
    h.logs.clear();
    pass_at(t);
    EXPECT_TRUE(h.radio.sent.empty());
    const auto s = slot_of(d);
    ASSERT_TRUE(s.has_value());
    if (c.held) {
      EXPECT_TRUE(h.logs.has("[relay] announce cap: iface0 closed for another 3000ms — holding " + fp(d)));
      EXPECT_EQ(s->due, t + 3000);
      EXPECT_EQ(s->retries, c.retries);
    } else {
      EXPECT_TRUE(h.logs.has(
          "[relay] announce cap: iface0 closed for another 3000ms — dropping (canon would queue)"));
      EXPECT_EQ(s->due, t + 5500);
      EXPECT_EQ(s->retries, c.retries + 1);
    }
    node().announce_table().remove(d);
  }
}

TEST_F(Upkeep, AHeldEntryGoesOutWhenTheCapOpens) {
  close_cap(2'050);
  const std::uint64_t t = now() + 50;
  change_policy(node(), [&](RelayPolicy& p) { p.relay_hold = RelayHold::All; });
  insert(queued(ann, 2));
  pass_at(t);
  EXPECT_TRUE(h.radio.sent.empty());
  pass_at(t + 2000);  // open, but the entry is due only after its time
  EXPECT_TRUE(h.radio.sent.empty());
  pass_at(t + 2001);
  EXPECT_EQ(sent_to(dest).size(), 1u);
  EXPECT_EQ(slot_of(dest)->retries, 1);
}

TEST_F(Upkeep, TheLeastTriedAndNearestGoFirstWhenEntriesAreHeld) {
  const orvane_id::Identity far_peer = peer_identity(0x46);
  auto far = queued(announce_of(far_peer), 4);
  far.unknown = 1;
  auto near = queued(ann, 1);
  near.unknown = 1;
  insert(far);  // slot 0
  insert(near);
  pass_at(now() + 1);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_EQ(sent_to(dest).size(), 1u);  // the near one, whose send closed the cap
  EXPECT_EQ(slot_of(far.dest)->retries, 0);

  // Dropping instead of holding keeps the table order.
  node().announce_table().remove(far.dest);
  node().announce_table().remove(dest);
  h.radio.sent.clear();
  change_policy(node(), [&](RelayPolicy& p) { p.relay_hold = RelayHold::Drop; });
  at(now() + 100'000);  // long after the cap opened
  far.due = near.due = now();
  insert(far);
  insert(near);
  pass_at(now() + 1);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_EQ(sent_to(far.dest).size(), 1u);
}

TEST_F(Upkeep, SiblingsHeardTwiceStandTheEntryDown) {
  change_policy(node(), [&](RelayPolicy& p) { p.stand_down = StandDown::Siblings; });
  auto e = queued(ann, 2);
  e.sibling_counts = 0b10;
  insert(e);
  pass_at(now() + 1);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_FALSE(slot_of(dest).has_value());
  EXPECT_TRUE(h.logs.has("[relay] " + fp(dest) + " stood down — siblings have relayed it"));

  // Canon never stands down at this point.
  change_policy(node(), [&](RelayPolicy& p) { p.stand_down = StandDown::Canon; });
  insert(e);
  pass_at(now() + 1);
  EXPECT_EQ(sent_to(dest).size(), 1u);
}

TEST_F(Upkeep, AnAnswerGoesOutOnlyOnItsInterfaceWhateverTheOtherRules) {
  change_policy(node(), [&](RelayPolicy& p) {
    p.stand_down = StandDown::Siblings;
    p.relay_priority = RelayPriority::Only;
  });
  close_cap(60'000);
  h.set_mode(3);  // access point
  const orvane_id::Identity node_peer = peer_identity(0x45);
  auto e = queued(announce_of(node_peer, "orvane.node"), 2);
  e.retries = 1;
  e.answer = e.answer_only = true;
  e.answer_iface = 0;
  e.sibling_counts = 0b11;
  insert(e);
  pass_at(now() + 1);
  const auto out = sent_to(e.dest);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][34], 0x0B);
  EXPECT_EQ(node().ifaces().first().cap_open_at(), now() - 1 + 60'000);
  EXPECT_TRUE(h.logs.has("[relay] rebroadcast " + fp(e.dest) + " on iface0 hops=2 ctx=0x0b (" +
                         std::to_string(out[0].size()) + "B)"));

  // An answer for another interface does not go out here.
  h.radio.sent.clear();
  e.answer_iface = 1;
  e.retries = 1;
  e.due = now();
  insert(e);
  pass_at(now() + 1);
  EXPECT_TRUE(h.radio.sent.empty());
}

TEST_F(Upkeep, InterfaceModesAndPriorityKeepRebroadcastsOffAnInterface) {
  const orvane_id::Identity node_peer = peer_identity(0x45);
  const Bytes other = announce_of(node_peer, "orvane.node");
  struct Case {
    const char* name;
    std::uint8_t mode;
    RelayPriority priority;
    bool delivery;
    std::optional<std::uint8_t> path_mode;  // mode of the next hop's interface, via interface 1
    bool sent;
    const char* line;
  };
  const Case cases[] = {
      {"access point", 3, RelayPriority::Off, true, std::nullopt, false,
       "[relay] blocking announce broadcast on iface0 due to AP mode"},
      {"roaming without a path", 4, RelayPriority::Off, true, std::nullopt, false,
       "[relay] blocking announce broadcast on iface0 — no next-hop interface for the destination"},
      {"roaming, next hop roaming", 4, RelayPriority::Off, true, 4, false,
       "[relay] blocking announce broadcast on iface0 due to roaming-mode next-hop interface"},
      {"roaming, next hop boundary", 4, RelayPriority::Off, true, 5, false,
       "[relay] blocking announce broadcast on iface0 due to boundary-mode next-hop interface"},
      {"boundary, next hop boundary", 5, RelayPriority::Off, true, 5, true, ""},
      {"roaming, next hop full", 4, RelayPriority::Off, true, 1, true, ""},
      {"priority only, delivery", 1, RelayPriority::Only, true, std::nullopt, true, ""},
      {"priority only, another kind", 1, RelayPriority::Only, false, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BoardIface> board = {lora_iface()};
    if (c.path_mode) {
      // The next hop is heard on a second interface of that mode.
      orvane_tarvik_proto::LoRaConfig cfg;
      cfg.option = *c.path_mode;
      board.push_back(lora_iface(cfg));
    }
    restart(board);
    h.set_mode(c.mode);
    change_policy(node(), [&](RelayPolicy& p) { p.relay_priority = c.priority; });
    const Bytes& a = c.delivery ? ann : other;
    auto e = queued(a, 2);
    if (c.path_mode) add_path(e.dest, fill16(0x77), 1, 1);
    at(now() + 100'000);
    e.due = now();
    insert(e);
    h.radio.sent.clear();
    h.logs.clear();
    pass_at(now() + 1);
    EXPECT_EQ(h.radio.sent.size(), c.sent ? 1u : 0u);
    if (*c.line) {
      EXPECT_TRUE(h.logs.has(c.line));
    }
    node().announce_table().remove(e.dest);
    node().paths() = {};
  }
}

TEST_F(Upkeep, AnUndecodableEntryIsDropped) {
  auto e = queued(ann, 1);
  e.len = 30;
  e.frame[0] |= 0x40;  // claims a transport id it has no room for
  insert(e);
  pass_at(now() + 1);
  EXPECT_FALSE(slot_of(dest).has_value());
  EXPECT_TRUE(h.logs.has("[relay] cached announce no longer decodes — dropping"));
  EXPECT_TRUE(h.radio.sent.empty());
}

TEST_F(Upkeep, ReverseEntriesExpireAfterEightMinutes) {
  const std::uint64_t t0 = now();
  node().reverse_table().insert(fill16(1), 0, 0, t0);
  node().reverse_table().insert(fill16(2), 0, 0, t0 + 10);
  pass_at(t0 + 480'000);
  EXPECT_EQ(node().reverse_table().count(), 2u);
  pass_at(t0 + 480'001);
  EXPECT_EQ(node().reverse_table().count(), 1u);
  EXPECT_TRUE(h.logs.has("[relay] reverse: 1 expired (now 1)"));
}

class LinkTimeouts : public Upkeep {
 protected:
  orvane_transport::TransportLinkEntry link(std::uint8_t id, const Hash16& d, std::uint64_t deadline) {
    orvane_transport::TransportLinkEntry e;
    e.link_id = fill16(id);
    e.destination = d;
    e.last_used_ms = now();
    e.proof_deadline_ms = deadline;
    e.path_iface = 0;
    e.path_hops = 1;
    e.request_iface = 0;
    e.request_hops = 1;
    e.validated = 0;
    return e;
  }
  // One unproven link to the destination, timing out in this pass.
  void time_out(const Hash16& d, std::uint8_t request_hops = 1) {
    auto e = link(0xA1, d, now());
    e.request_hops = request_hops;
    node().transport_links().insert(e);
    h.logs.clear();
    pass_at(now() + 1);
  }
};

TEST_F(LinkTimeouts, AtMostEightGoInOnePass) {
  for (std::uint8_t i = 0; i < 9; ++i) node().transport_links().insert(link(0x10 + i, dest, now() + 100));
  pass_at(now() + 100);
  EXPECT_EQ(node().transport_links().count(), 9u);
  pass_at(now() + 1);
  EXPECT_EQ(node().transport_links().count(), 1u);
  EXPECT_EQ(h.logs.count("[relay] link to " + fp(dest) + " was never established (proof timeout)"), 8u);
  pass_at(now() + 1);
  EXPECT_EQ(node().transport_links().count(), 0u);
  // Without a path the first asks for one; the others are held back.
  EXPECT_EQ(path_requests_sent(), 1u);
}

TEST_F(LinkTimeouts, AProvenLinkIdleFifteenMinutesTimesOut) {
  auto e = link(0x31, dest, now());
  e.validated = 1;
  node().transport_links().insert(e);
  const std::uint64_t t0 = now();
  pass_at(t0 + 900'000);
  EXPECT_EQ(node().transport_links().count(), 1u);
  pass_at(t0 + 900'001);
  EXPECT_EQ(node().transport_links().count(), 0u);
  EXPECT_TRUE(h.logs.has("[relay] link " + fp(e.link_id) + " timed out"));
  EXPECT_EQ(path_requests_sent(), 0u);
}

TEST_F(LinkTimeouts, SecondFailureRecordsFirstAndActsOnTheSecondWithinTenMinutes) {
  change_policy(node(), [&](RelayPolicy& p) { p.rediscover = Rediscover::SecondFailure; });
  const PathEntry& p = add_path(dest, fill16(0x77), 1);
  const std::string marked =
      "[relay] marked path to " + fp(dest) + " unresponsive — a longer path may now rescue it";

  time_out(dest);
  ASSERT_EQ(node().failed_links().count(), 1u);
  EXPECT_EQ(node().failed_links().items()[0].destination, dest);
  EXPECT_EQ(p.unresponsive, 0);
  EXPECT_EQ(path_requests_sent(), 0u);

  // After more than ten minutes a failure only renews the record.
  at(now() + 600'000);
  time_out(dest);
  EXPECT_EQ(node().failed_links().count(), 1u);
  EXPECT_EQ(node().failed_links().items()[0].time_ms, now());
  EXPECT_EQ(path_requests_sent(), 0u);

  at(now() + 60'000);
  time_out(dest);
  EXPECT_EQ(node().failed_links().count(), 0u);
  EXPECT_EQ(p.unresponsive, 1);
  EXPECT_TRUE(h.logs.has(marked));
  EXPECT_EQ(path_requests_sent(), 1u);
}

TEST_F(LinkTimeouts, RediscoveryRules) {
  struct Case {
    const char* name;
    std::optional<Rediscover> rediscover;
    std::uint8_t iface_kind;
    std::uint8_t path_hops;
    std::uint8_t request_hops;
    std::uint8_t request_mode;
    bool asked_before;  // 10 s before the timeout
    bool marked;
    bool asks;
  };
  const Case cases[] = {
      {"canon", Rediscover::Canon, 2, 1, 1, 1, false, true, true},
      {"canon, only the request came one hop", Rediscover::Canon, 2, 3, 1, 1, false, true, true},
      {"canon, far on both sides", Rediscover::Canon, 2, 3, 2, 1, false, false, false},
      {"canon, arrived on a boundary", Rediscover::Canon, 2, 1, 1, 5, false, false, true},
      {"canon, asked lately", Rediscover::Canon, 2, 1, 1, 1, true, false, false},
      {"never", Rediscover::Never, 2, 1, 1, 1, false, false, false},
      {"default over tcp is canon", std::nullopt, 4, 1, 1, 1, false, true, true},
      {"default over lora waits for a second failure", std::nullopt, 2, 1, 1, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart({lora_iface({}, c.iface_kind)});
    h.set_mode(c.request_mode);
    change_policy(node(), [&](RelayPolicy& p) { p.rediscover = c.rediscover; });
    node().failed_links() = {};
    node().recent_path_requests() = {};
    node().paths() = {};
    const PathEntry& p = add_path(dest, fill16(0x77), c.path_hops);
    at(now() + 100'000);
    if (c.asked_before) {
      ASSERT_TRUE(node().send_path_request_on(h.radios(), dest, std::nullopt, now() - 10'000));
    }
    h.radio.sent.clear();
    time_out(dest, c.request_hops);
    EXPECT_EQ(p.unresponsive, c.marked ? 1 : 0);
    EXPECT_EQ(path_requests_sent(), c.asks ? 1u : 0u);
  }
}

TEST_F(LinkTimeouts, WithoutAPathItAsksUnlessItAskedLately) {
  time_out(dest);
  EXPECT_EQ(path_requests_sent(), 1u);
  at(now() + 10'000);
  time_out(dest);
  EXPECT_EQ(path_requests_sent(), 1u);
  at(now() + 10'000);
  time_out(dest);
  EXPECT_EQ(path_requests_sent(), 2u);
}

}  // namespace
