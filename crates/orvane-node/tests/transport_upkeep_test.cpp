#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_id/identity.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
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
    ASSERT_TRUE(node().set_announce_interval_ms(UINT32_MAX));
    h.logs.clear();
  }

  // Interface 0's announce cap closed for ms (a multiple of 50) by a
  // rebroadcast the node sends in a pass 1 ms from now: fifty of its
  // airtimes, with the gate lifted. A node that passes it on ends the entry.
  void close_cap(std::uint32_t ms) {
    const std::uint32_t airtime = h.radio.airtime_ms;
    h.radio.airtime_ms = ms / 50;
    const Hash16 d = peer_destination(cap_peer, "vesk.delivery");
    hear(cap_peer, 2);
    pass_at(now() + 1);
    ASSERT_EQ(slot_of(d)->retries, 1);
    passed_on(cap_peer, 2);
    h.radio.sent.clear();
    h.radio.airtime_ms = airtime;
    ASSERT_EQ(node().ifaces().first().cap_open_at(), now() + ms);
  }

  Bytes announce_of(const orvane_id::Identity& id, std::string_view aspect = "vesk.delivery") {
    PeerAnnounce a;
    a.aspect = aspect;
    return make_announce(id, a);
  }
  // A new announce of id heard from hops - 1 on iface, queued for a
  // rebroadcast after the delay the random bits draw (none by default);
  // answers the announce.
  Bytes hear(const orvane_id::Identity& id, std::uint8_t hops, std::string_view aspect = "vesk.delivery",
             std::uint64_t iface = 0, std::uint8_t bits = 0) {
    PeerAnnounce a;
    a.aspect = aspect;
    a.hops = static_cast<std::uint8_t>(hops - 1);
    ++emissions;
    a.random = {emissions, 0, 0, 0, 0};
    a.emitted_s = 1000 + emissions;
    const Bytes b = make_announce(id, a);
    h.platform->random_script.clear();
    h.platform->script_random(std::vector<std::uint8_t>{bits, bits});
    dispatch(b, iface, FrameKind::Beacon);
    const auto e = slot_of(peer_destination(id, aspect));
    EXPECT_TRUE(e.has_value());
    if (e) {
      EXPECT_EQ(e->hops, hops);
      EXPECT_EQ(e->queued_at, now());
    }
    return b;
  }
  // A relay heard sending on id's last announce one hop further out than
  // our try of hops: the entry is done.
  void passed_on(const orvane_id::Identity& id, std::uint8_t hops,
                 std::string_view aspect = "vesk.delivery") {
    PeerAnnounce a;
    a.aspect = aspect;
    a.hops = static_cast<std::uint8_t>(hops + 1);
    a.random = {emissions, 0, 0, 0, 0};
    a.emitted_s = 1000 + emissions;
    a.transport_id = fill16(0x5C);
    dispatch(make_announce(id, a), 0, FrameKind::Beacon);
    ASSERT_FALSE(slot_of(peer_destination(id, aspect)).has_value());
  }
  std::optional<orvane_transport::AnnounceEntry> slot_of(const Hash16& d) {
    const auto i = node().transport().announce_table().find(d);
    if (!i) return std::nullopt;
    return node().transport().announce_table().slot(*i);
  }
  void pass_at(std::uint64_t t) { h.poll_at(t); }

  orvane_id::Identity peer = peer_identity(0x44);
  Bytes ann = announce_of(peer);
  Hash16 dest = peer_destination(peer, "vesk.delivery");
  orvane_id::Identity cap_peer = peer_identity(0x4A);
  std::uint8_t emissions = 0;
};

TEST_F(Upkeep, ARebroadcastCarriesOurTransportIdAndKeepsThePacketHash) {
  const Bytes ann = hear(peer, 3);
  const std::uint32_t relayed = node().counters().relayed_announces;
  pass_at(now() + 1);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  const Bytes& out = h.radio.sent[0].bytes;
  EXPECT_EQ(h.radio.sent[0].kind, FrameKind::Beacon);
  EXPECT_EQ(out.size(), ann.size() + 16);
  EXPECT_EQ(out[0], 0x40 | 0x10 | (ann[0] & 0x2F));
  EXPECT_EQ(out[1], 3);
  EXPECT_TRUE(std::equal(node().identity().hash().begin(), node().identity().hash().end(), out.begin() + 2));
  EXPECT_EQ(packet_hash(out), packet_hash(ann));
  EXPECT_EQ(node().counters().relayed_announces, relayed + 1);
  EXPECT_TRUE(h.logs.has("[relay] rebroadcast " + fp(dest) + " on iface0 hops=3 ctx=0x00 (" +
                         std::to_string(out.size()) + "B)"));
}

TEST_F(Upkeep, EveryEntryGetsTwoTriesFiveAndAHalfSecondsApart) {
  hear(peer, 1);
  const std::uint32_t relayed = node().counters().relayed_announces;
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
  EXPECT_EQ(node().transport().announce_table().count(), 0u);
  EXPECT_TRUE(h.logs.has("[relay] completed announce processing for " + fp(dest)));
  EXPECT_EQ(node().counters().relayed_announces, relayed + 2);
}

TEST_F(Upkeep, NothingIsRelayedWithTransportOff) {
  hear(peer, 1);
  ASSERT_TRUE(node().set_transport_enabled(false));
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
    t += 100'000;  // past the previous case's cap
    at(t);
    hear(peer, 2);
    if (c.jitter) h.platform->script_random(*c.jitter);
    pass_at(t + 1);
    EXPECT_EQ(sent_to(dest).size(), 1u);
    EXPECT_EQ(node().ifaces().first().cap_open_at(), t + 1 + c.gap);
    passed_on(peer, 2);
    h.radio.sent.clear();
  }
}

TEST_F(Upkeep, OwnAnnouncesPassAClosedCapWithoutMovingIt) {
  close_cap(10'000);
  at(now() + 1);
  const Hash16 own = node().destinations().delivery();
  node().send_announce(h.radios(), static_cast<std::uint8_t>(DestKind::Delivery), std::nullopt, 0);
  EXPECT_EQ(sent_to(own).size(), 1u);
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
      // A destination new to the path table is news too: unknown implies news.
      {"all", RelayHold::All, RelayPriority::Off, false, 0, false, 0, 0, 2, true},
      {"news with news", RelayHold::News, RelayPriority::Off, true, 0, false, 0, 0, 2, true},
      {"news without", RelayHold::News, RelayPriority::Off, false, 0, false, 0, 0, 2, false},
      {"unknown with", RelayHold::Unknown, RelayPriority::Off, true, 1, false, 0, 0, 2, true},
      {"unknown without", RelayHold::Unknown, RelayPriority::Off, true, 0, false, 0, 0, 2, false},
      {"drop", RelayHold::Drop, RelayPriority::Off, true, 1, false, 0, 0, 2, false},
      {"default on lora", std::nullopt, RelayPriority::Off, true, 1, false, 0, 0, 2, true},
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
    const orvane_id::Identity& who = c.delivery ? peer : node_peer;
    const std::string_view aspect = c.delivery ? "vesk.delivery" : "orvane.node";
    const Hash16 d = peer_destination(who, aspect);
    // The cap closes at tc and stays closed until 3 s after t.
    const std::uint64_t tc = 700'000;  // room for the oldest queue time
    const std::uint64_t t = tc + 1 + 10'000;
    // Queued at the age asked, due just before t; heard from three hops
    // out first, the announce from two is news for a known destination,
    // heard twice from two it is none.
    const auto queue_at = [&](std::uint64_t when, std::uint8_t bits) {
      at(when);
      if (!c.unknown) hear(who, c.news ? 4 : 2, aspect);
      hear(who, 2, aspect, 0, bits);
      ASSERT_EQ(slot_of(d)->news, c.news);
      ASSERT_EQ(slot_of(d)->unknown, c.unknown);
    };
    if (c.age > 0) {
      // A delay of almost the whole age: a window as long (an airtime that
      // reaches it) and the top of it drawn.
      ASSERT_TRUE(force_window_cap(node(), h.radios(), static_cast<std::uint32_t>(c.age)));
      const std::uint32_t airtime = h.radio.airtime_ms;
      h.radio.airtime_ms = static_cast<std::uint32_t>(c.age);
      queue_at(t - c.age, 0xFF);
      h.radio.airtime_ms = airtime;
      ASSERT_GT(slot_of(d)->due, tc + 1);
      ASSERT_LT(slot_of(d)->due, t);
      at(tc);
      close_cap(13'000);
    } else if (c.retries > 0) {
      // Tried a second before the cap closes, due again after it.
      queue_at(tc - 1000, 0);
      pass_at(now() + 1);
      ASSERT_EQ(slot_of(d)->retries, c.retries);
      at(tc);
      close_cap(13'000);
    } else {
      at(tc);
      close_cap(13'000);
      queue_at(t - 2, 0);
    }
    ASSERT_LT(now(), t);
    change_policy(node(), [&](RelayPolicy& p) {
      p.relay_hold = c.relay_hold;
      p.relay_priority = c.priority;
    });
    h.radio.sent.clear();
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
  }
}

TEST_F(Upkeep, AHeldEntryGoesOutWhenTheCapOpens) {
  close_cap(2'050);
  const std::uint64_t t = now() + 50;
  change_policy(node(), [&](RelayPolicy& p) { p.relay_hold = RelayHold::All; });
  hear(peer, 2);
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
  const Hash16 far = peer_destination(far_peer, "vesk.delivery");
  // Both new to the path table.
  hear(far_peer, 4);  // slot 0
  hear(peer, 1);
  ASSERT_EQ(slot_of(far)->unknown, 1);
  ASSERT_EQ(slot_of(dest)->unknown, 1);
  pass_at(now() + 1);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_EQ(sent_to(dest).size(), 1u);  // the near one, whose send closed the cap
  EXPECT_EQ(slot_of(far)->retries, 0);

  // Dropping instead of holding keeps the table order. Both heard anew take
  // the places of their old entries.
  h.radio.sent.clear();
  change_policy(node(), [&](RelayPolicy& p) { p.relay_hold = RelayHold::Drop; });
  at(now() + 100'000);  // long after the cap opened
  hear(far_peer, 4);
  hear(peer, 1);
  ASSERT_EQ(*node().transport().announce_table().find(far), 0u);
  pass_at(now() + 1);
  ASSERT_EQ(h.radio.sent.size(), 1u);
  EXPECT_EQ(sent_to(far).size(), 1u);
}

TEST_F(Upkeep, SiblingsHeardTwiceStandTheEntryDown) {
  // Two sibling relays heard sending it on while the rule was canon's, which
  // leaves the entry queued; the rule changes before it is due.
  const auto siblings_heard = [&] {
    change_policy(node(), [&](RelayPolicy& p) { p.stand_down = StandDown::Canon; });
    const Bytes b = hear(peer, 2);
    for (std::uint8_t relay : {0x5B, 0x5D}) {
      Bytes sib = b;
      sib[0] |= 0x40;
      sib[1] = 2;
      const Hash16 id = fill16(relay);
      sib.insert(sib.begin() + 2, id.begin(), id.end());
      dispatch(sib, 0, FrameKind::Beacon);
    }
    ASSERT_TRUE(slot_of(dest).has_value());
    ASSERT_EQ(slot_of(dest)->sibling_counts, 0b10);
  };
  siblings_heard();
  change_policy(node(), [&](RelayPolicy& p) { p.stand_down = StandDown::Siblings; });
  pass_at(now() + 1);
  EXPECT_TRUE(h.radio.sent.empty());
  EXPECT_FALSE(slot_of(dest).has_value());
  EXPECT_TRUE(h.logs.has("[relay] " + fp(dest) + " stood down — siblings have relayed it"));

  // Canon never stands down at this point.
  siblings_heard();
  pass_at(now() + 1);
  EXPECT_EQ(sent_to(dest).size(), 1u);
}

TEST_F(Upkeep, AnAnswerGoesOutOnlyOnItsInterfaceWhateverTheOtherRules) {
  // A second interface, for a request heard there.
  restart({lora_iface(), board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp))});
  change_policy(node(), [&](RelayPolicy& p) {
    p.stand_down = StandDown::Siblings;
    p.relay_priority = RelayPriority::Only;
  });
  const orvane_id::Identity node_peer = peer_identity(0x45);
  const Hash16 d = peer_destination(node_peer, "orvane.node");
  // Its path, two hops out, with the announce to answer from.
  hear(node_peer, 2, "orvane.node");
  close_cap(60'000);
  const std::uint64_t cap = node().ifaces().first().cap_open_at();
  h.set_mode(3);  // access point
  // Our answer to a path request heard on an interface.
  std::uint8_t tag = 0x20;
  const auto answer_request_on = [&](std::uint64_t iface) {
    Packet req;
    req.flags = 0x08;  // data to a PLAIN destination
    req.dest = node().destinations().path_request();
    req.payload.assign(d.begin(), d.end());
    req.payload.insert(req.payload.end(), 16, tag++);
    dispatch(req.bytes(), iface);
    const auto e = slot_of(d);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->answer_only);
    ASSERT_EQ(e->answer_iface, iface);
    ASSERT_EQ(e->retries, 1);
    ASSERT_EQ(e->hops, 2);
  };
  answer_request_on(0);
  h.logs.clear();
  pass_at(slot_of(d)->due + 1);
  const auto out = sent_to(d);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][34], 0x0B);
  EXPECT_EQ(node().ifaces().first().cap_open_at(), cap);
  EXPECT_TRUE(h.logs.has("[relay] rebroadcast " + fp(d) + " on iface0 hops=2 ctx=0x0b (" +
                         std::to_string(out[0].size()) + "B)"));

  // An answer for another interface does not go out here.
  h.radio.sent.clear();
  answer_request_on(1);
  pass_at(slot_of(d)->due + 1);
  EXPECT_TRUE(h.radio.sent.empty());
}

TEST_F(Upkeep, InterfaceModesAndPriorityKeepRebroadcastsOffAnInterface) {
  const orvane_id::Identity node_peer = peer_identity(0x45);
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
    const orvane_id::Identity& who = c.delivery ? peer : node_peer;
    const std::string_view aspect = c.delivery ? "vesk.delivery" : "orvane.node";
    at(now() + 100'000);
    // Heard on interface 1 when the next hop is there; otherwise on 0,
    // and a roaming interface without a path had it dropped by the host.
    hear(who, 2, aspect, c.path_mode ? 1 : 0);
    if (c.path_mode) {
      ASSERT_EQ(node().paths().find(peer_destination(who, aspect))->iface, 1);
    } else if (c.mode == 4) {
      drop_path(peer_destination(who, aspect));
    }
    h.radio.sent.clear();
    h.logs.clear();
    pass_at(now() + 1);
    EXPECT_EQ(h.radio.sent.size(), c.sent ? 1u : 0u);
    if (*c.line) {
      EXPECT_TRUE(h.logs.has(c.line));
    }
  }
}

TEST_F(Upkeep, ReverseEntriesExpireAfterEightMinutes) {
  // Two packets carried through us, 10 ms apart, whose proofs never came.
  add_path(0xD1, 2, fill16(0x4E));
  const std::uint64_t t0 = now();
  for (std::uint8_t i = 1; i <= 2; ++i) {
    Packet p;
    p.hops = 1;
    p.transport_id = node().identity().hash();
    p.dest = peer_destination(peer_identity(0xD1), "vesk.delivery");
    p.payload[0] = i;
    at(t0 + 10 * (i - 1));
    dispatch(p.bytes());
  }
  ASSERT_EQ(node().transport().reverse_table().count(), 2u);
  pass_at(t0 + 480'000);
  EXPECT_EQ(node().transport().reverse_table().count(), 2u);
  pass_at(t0 + 480'001);
  EXPECT_EQ(node().transport().reverse_table().count(), 1u);
  EXPECT_TRUE(h.logs.has("[relay] reverse: 1 expired (now 1)"));
}

class LinkTimeouts : public Upkeep {
 protected:
  // A link request for the peer's d carried through us, heard from
  // request_hops - 1; answers its link id. Without a path to d one is
  // learned from the peer's announce and dropped by the host after.
  Hash16 request_through(const Hash16& d, std::uint8_t request_hops = 1) {
    EXPECT_EQ(d, dest);
    const bool had_path = node().paths().find(d) != nullptr;
    if (!had_path) add_path(peer, 1, fill16(0x77));
    Packet p;
    p.flags = 0x02;
    p.hops = static_cast<std::uint8_t>(request_hops - 1);
    p.transport_id = node().identity().hash();
    p.dest = d;
    p.payload = Bytes(64, ++requests);
    const Bytes b = p.bytes();
    dispatch(b, 0, FrameKind::LinkRequest);
    const Hash16 id = orvane_link::link_id_from_lr_packet(b).value();
    const auto* e = node().transport().transport_links().get(id);
    EXPECT_NE(e, nullptr);
    if (e) {
      EXPECT_EQ(e->request_hops, request_hops);
    }
    if (!had_path) drop_path(d);
    return id;
  }
  std::uint64_t deadline_of(const Hash16& id) {
    return node().transport().transport_links().get(id)->proof_deadline_ms;
  }
  // One unproven link to the destination, requested now, timing out in a
  // pass just after its proof deadline.
  void time_out(const Hash16& d, std::uint8_t request_hops = 1) {
    const Hash16 id = request_through(d, request_hops);
    h.logs.clear();
    pass_at(deadline_of(id) + 1);
  }
  std::uint8_t requests = 0;
};

TEST_F(LinkTimeouts, AtMostEightGoInOnePass) {
  add_path(peer, 1, fill16(0x77));
  Hash16 id{};
  for (std::uint8_t i = 0; i < 9; ++i) id = request_through(dest);
  drop_path(dest);
  pass_at(deadline_of(id));
  EXPECT_EQ(node().transport().transport_links().count(), 9u);
  pass_at(now() + 1);
  EXPECT_EQ(node().transport().transport_links().count(), 1u);
  EXPECT_EQ(h.logs.count("[relay] link to " + fp(dest) + " was never established (proof timeout)"), 8u);
  pass_at(now() + 1);
  EXPECT_EQ(node().transport().transport_links().count(), 0u);
  // Without a path the first asks for one; the others are held back.
  EXPECT_EQ(path_requests_sent(), 1u);
}

TEST_F(LinkTimeouts, AProvenLinkIdleFifteenMinutesTimesOut) {
  // The destination a neighbour whose key we heard; its proof comes back.
  dispatch(make_announce(peer, {}), 0, FrameKind::Beacon);
  const Hash16 link_id = request_through(dest);
  at(now() + 1000);
  dispatch(link_proof(peer, link_id), 0, FrameKind::LinkProof);
  ASSERT_EQ(node().transport().transport_links().get(link_id)->validated, 1);
  h.radio.sent.clear();
  const std::uint64_t t0 = now();
  pass_at(t0 + 900'000);
  EXPECT_EQ(node().transport().transport_links().count(), 1u);
  pass_at(t0 + 900'001);
  EXPECT_EQ(node().transport().transport_links().count(), 0u);
  EXPECT_TRUE(h.logs.has("[relay] link " + fp(link_id) + " timed out"));
  EXPECT_EQ(path_requests_sent(), 0u);
}

TEST_F(LinkTimeouts, SecondFailureRecordsFirstAndActsOnTheSecondWithinTenMinutes) {
  change_policy(node(), [&](RelayPolicy& p) { p.rediscover = Rediscover::SecondFailure; });
  const PathEntry& p = add_path(peer, 1, fill16(0x77));
  const std::string marked =
      "[relay] marked path to " + fp(dest) + " unresponsive — a longer path may now rescue it";

  time_out(dest);
  ASSERT_EQ(node().transport().failed_links().count(), 1u);
  EXPECT_EQ(node().transport().failed_links().items()[0].destination, dest);
  EXPECT_EQ(p.unresponsive, 0);
  EXPECT_EQ(path_requests_sent(), 0u);

  // After more than ten minutes a failure only renews the record.
  at(now() + 600'000);
  time_out(dest);
  EXPECT_EQ(node().transport().failed_links().count(), 1u);
  EXPECT_EQ(node().transport().failed_links().items()[0].time_ms, now());
  EXPECT_EQ(path_requests_sent(), 0u);

  at(now() + 60'000);
  time_out(dest);
  EXPECT_EQ(node().transport().failed_links().count(), 0u);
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
    // The new boot starts with no failed links, requests or paths.
    const PathEntry& p = add_path(peer, c.path_hops, fill16(0x77));
    at(now() + 100'000);
    // The proof timeout of a request over this radio, six seconds a hop.
    const std::uint64_t wait = 6'000 * c.path_hops;
    if (c.asked_before) {
      // Asked 10 s before the timeout.
      ASSERT_LT(wait, 10'001u);
      ASSERT_TRUE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
      at(now() + 10'001 - wait);
    }
    h.radio.sent.clear();
    const Hash16 id = request_through(dest, c.request_hops);
    ASSERT_EQ(deadline_of(id), now() + wait);
    h.logs.clear();
    pass_at(deadline_of(id) + 1);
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
