/*
 * Feeds crafted announces to a node and checks what becomes of the rebroadcasts, path answers and
 * watched frames it holds. Most tests queue an entry with take, queue or queue_answer, then let a
 * competing announce in and read the outcome from the announce table and the log. Scripted random
 * bytes and a set airtime make due times exact. Hop counts differ by one between wire and table:
 * an announce sent with hops 2 is stored as 3, so a sibling at our distance sends 3 and a node
 * beyond us sends 4.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvane_id/identity.hpp"
#include "transport_fixture.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

class Relay : public TransportNode {
 protected:
  // The sibling relay's rebroadcast of the peer's announce at the given hops.
  Bytes sibling(std::uint8_t hops, std::uint8_t context = 0) {
    PeerAnnounce a;
    a.hops = hops;
    a.context = context;
    a.transport_id = fill16(0x5B);
    return make_announce(peer, a);
  }
  // Calls relay_stand_downs directly, so the announce is weighed against the queued entry without
  // passing through handle_beacon, where it could make a path or an entry of its own.
  void hear(const Bytes& b, std::uint64_t iface = 0, std::int16_t snr = 20) {
    const auto fields = orvane_announce::parse_fields(b).value();
    node().relay_stand_downs(frame_of(b, iface, snr, FrameKind::Beacon), fields);
  }
  // Returns a copy of the entry for dest, empty once the entry is gone. Call it again after each
  // step, because a copy kept from earlier does not show later changes.
  std::optional<orvane_transport::AnnounceEntry> slot() {
    const auto i = node().transport().announce_table().find(dest);
    if (!i) return std::nullopt;
    return node().transport().announce_table().slot(*i);
  }
  // Runs the whole beacon handling on interface 0, so one call can both make a path and queue a
  // rebroadcast.
  void take(const Bytes& b, std::int16_t snr = 20) {
    node().handle_beacon(h.radios(), frame_of(b, 0, snr, FrameKind::Beacon));
  }
  // The peer's announce heard from hops - 1, queued for a rebroadcast due at
  // once; without news it was heard at that distance before.
  void queue(std::uint8_t hops, bool news = true) {
    PeerAnnounce a;
    a.hops = static_cast<std::uint8_t>(hops - 1);
    if (!news) {
      // This first announce makes the path at the same distance. The second one gets other random
      // bytes and its own emission time, so it is a different announce that brings no shorter or
      // longer route.
      take(make_announce(peer, a));
      a.random = {9, 9, 9, 9, 9};
      a.emitted_s = 2000;
    }
    // Two zero bytes draw the very start of the delay window, which is why due equals now below.
    // They are scripted after the first take so that they serve the second announce.
    h.platform->script_random(std::vector<std::uint8_t>{0, 0});
    take(make_announce(peer, a));
    // A failed ASSERT here returns only from this helper, so the calling test carries on with
    // whatever state was reached.
    ASSERT_TRUE(slot().has_value());
    ASSERT_EQ(slot()->hops, hops);
    ASSERT_EQ(slot()->news, news);
    ASSERT_EQ(slot()->due, now());
  }
  // One try of the queued entry, in a pass just after it fell due.
  void try_once() {
    h.poll_at(slot()->due + 1);
    ASSERT_TRUE(slot().has_value());
    ASSERT_EQ(slot()->retries, 1);
    h.radio.sent.clear();
  }
  // Our answer to a path request for dest heard on interface 0, from the
  // peer's announce kept hops away.
  void queue_answer(std::uint8_t hops) {
    PeerAnnounce a;
    a.hops = static_cast<std::uint8_t>(hops - 1);
    // Beyond one hop the announce must have come through a relay, so it carries a transport id; at
    // hops 1 it comes straight from the peer.
    if (hops > 1) a.transport_id = fill16(0x5B);
    take(make_announce(peer, a));
    Packet req;
    req.flags = 0x08;  // data to a PLAIN destination
    req.dest = node().destinations().path_request();
    req.payload.assign(dest.begin(), dest.end());
    req.payload.insert(req.payload.end(), 16, 0x2A);
    dispatch(req.bytes());
    ASSERT_TRUE(slot().has_value());
    ASSERT_TRUE(slot()->answer_only);
    ASSERT_EQ(slot()->answer_iface, 0);
    ASSERT_EQ(slot()->retries, 1);
    ASSERT_EQ(slot()->hops, hops);
  }

  // Must stay declared before dest, whose initialiser reads it.
  orvane_id::Identity peer = peer_identity(0x44);
  Hash16 dest = peer_destination(peer, "vesk.delivery");
};

// A board of n interfaces, the first of the kind given and holding a LoRa
// record, the others TCP.
std::vector<BoardIface> board_of(std::uint64_t n, std::uint8_t kind0 = 2) {
  std::vector<BoardIface> b(n, board_iface(static_cast<std::uint8_t>(IfaceKind::Tcp)));
  if (n > 0) b[0] = lora_iface({}, kind0);
  return b;
}

// One row of the stand-down table. Rows are filled by position, so a field added in the middle
// shifts the values after it.
struct SiblingCase {
  const char* name;
  // Empty leaves the choice to the node's default, which depends on the interface: in the last two
  // rows two siblings end the entry on LoRa, while on TCP it outlives three.
  std::optional<StandDown> stand_down;
  std::uint64_t ifaces;
  std::uint8_t retries;
  std::vector<std::int16_t> snrs;  // one sibling rebroadcast heard per entry
  bool news = true;
  bool answer_only = false;
  std::uint8_t iface_kind = 2;
  // Index of the hearing that ends the entry, and the line it logs.
  std::optional<std::size_t> ends_at;
  const char* end_line = "";
  // Compared with the low two bits of sibling_counts, and only for rows whose entry outlives all
  // its hearings.
  std::uint8_t final_counter = 0;
};

TEST_F(Relay, SiblingRebroadcastsCountAndStandTheEntryDown) {
  const std::string d = fp(dest);
  // The rows keep pointers into this string and the next, so both must outlive the table and stay
  // unchanged.
  const std::string here = "[relay] " + d + " stood down — siblings have relayed it here";
  const std::string limit = "[relay] " + d + " done — local rebroadcast limit reached";
  // Two counts are at work. local_rebroadcasts rises with each sibling heard and ends an entry
  // already tried when it reaches two. The sibling counter takes only hearings the policy accepts,
  // and can end an untried entry at two. Under CloseSiblings, three hearings at SNR 16 bring the
  // first count to 3 and leave the second at 0, so the entry stays.
  const std::vector<SiblingCase> cases = {
      {"siblings unsent", StandDown::Siblings, 1, 0, {20, 20}, true, false, 2, 1, here.c_str(), 2},
      {"siblings after a try", StandDown::Siblings, 1, 1, {20, 20}, true, false, 2, 1, limit.c_str(), 2},
      {"canon after a try", StandDown::Canon, 1, 1, {20, 20}, true, false, 2, 1, limit.c_str(), 2},
      {"canon unsent", StandDown::Canon, 1, 0, {20, 20, 20}, true, false, 2, std::nullopt, "", 3},
      {"close siblings heard far",
       StandDown::CloseSiblings,
       1,
       0,
       {16, 16, 16},
       true,
       false,
       2,
       std::nullopt,
       "",
       0},
      {"close siblings heard near",
       StandDown::CloseSiblings,
       1,
       0,
       {20, 20},
       true,
       false,
       2,
       1,
       here.c_str(),
       2},
      {"two interfaces", StandDown::Siblings, 2, 0, {20, 20, 20}, true, false, 2, std::nullopt, "", 3},
      {"sparing news with news",
       StandDown::SparingNews,
       1,
       0,
       {20, 20, 20},
       true,
       false,
       2,
       std::nullopt,
       "",
       3},
      {"sparing news without", StandDown::SparingNews, 1, 0, {20, 20}, false, false, 2, 1, here.c_str(), 2},
      {"default on lora", std::nullopt, 1, 0, {20, 20}, true, false, 2, 1, here.c_str(), 2},
      {"default on tcp", std::nullopt, 1, 0, {20, 20, 20}, true, false, 4, std::nullopt, "", 3},
      // An answer that stays through three sibling rebroadcasts is not among
      // these: every answer is queued as tried once, so the second sibling
      // heard ends it at the local rebroadcast limit before the siblings
      // rule could pass it over.
  };
  for (const SiblingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts its own node, so no entry or count carries over from the row before; the
    // policy is then set on that node.
    start(board_of(c.ifaces, c.iface_kind));
    change_policy(node(), [&](RelayPolicy& p) { p.stand_down = c.stand_down; });
    ASSERT_FALSE(c.answer_only);
    queue(3, c.news);
    if (c.retries == 1) try_once();
    h.logs.clear();
    for (std::size_t i = 0; i < c.snrs.size(); ++i) {
      hear(sibling(3), 0, c.snrs[i]);
      EXPECT_TRUE(h.logs.has("[relay] heard a sibling rebroadcast of " + d + " (" + std::to_string(i + 1) +
                             " local)"));
      // With ends_at 1, hearing 0 must leave the entry in place and hearing 1 must remove it. The
      // loop stops there because no entry is left to count on.
      const bool ended = c.ends_at && i >= *c.ends_at;
      ASSERT_EQ(slot().has_value(), !ended) << "after hearing " << i;
      if (ended) break;
    }
    if (c.ends_at) {
      EXPECT_TRUE(h.logs.has(c.end_line));
    } else {
      EXPECT_EQ(slot()->local_rebroadcasts, c.snrs.size());
      EXPECT_EQ(slot()->sibling_counts & 3, c.final_counter);
    }
  }
}

TEST_F(Relay, TheSiblingCounterStopsAtThree) {
  change_policy(node(), [&](RelayPolicy& p) { p.stand_down = StandDown::Canon; });
  queue(3);
  // Canon keeps an untried entry, so all five hearings reach the same one. A two-bit counter that
  // wrapped would read 1, and one that carried into its neighbours would read 5; it holds at 3
  // while the other count runs on.
  for (int i = 0; i < 5; ++i) hear(sibling(3), 0);
  EXPECT_EQ(slot()->sibling_counts, 3);
  EXPECT_EQ(slot()->local_rebroadcasts, 5);
}

TEST_F(Relay, OurRebroadcastPassedOnEndsTheEntryOnlyAfterATry) {
  const std::string line = "[relay] " + fp(dest) + " passed on to another node — no further tries needed";
  struct Case {
    std::uint8_t retries;
    std::int64_t due_in;
    std::uint8_t heard_hops;
    bool removed;
  };
  // Removal needs all three: a try already made, a due time still ahead, and a hop count exactly
  // one above the entry's 3. Each of the last three rows breaks one of them; with due_in 0 the
  // clock stands right at the due time and the entry is kept.
  for (const Case c :
       {Case{1, 1000, 4, true}, Case{0, 1000, 4, false}, Case{1, 0, 4, false}, Case{1, 1000, 5, false}}) {
    SCOPED_TRACE(testing::Message() << int(c.retries) << " " << c.due_in << " " << int(c.heard_hops));
    start();
    if (c.retries == 1) {
      queue(3);
      try_once();
      at(slot()->due - static_cast<std::uint64_t>(c.due_in));
    } else {
      // Not tried yet, due a second from now: a window of 2 s (twice a
      // second of airtime) and the middle of it drawn.
      const std::uint32_t airtime = h.radio.airtime_ms;
      h.radio.airtime_ms = 1000;
      h.platform->script_random(std::vector<std::uint8_t>{0x80, 0x00});
      take(make_announce(peer, PeerAnnounce{.hops = 2}));
      h.radio.airtime_ms = airtime;
      ASSERT_TRUE(slot().has_value());
      ASSERT_EQ(slot()->retries, 0);
      ASSERT_EQ(slot()->due, now() + static_cast<std::uint64_t>(c.due_in));
    }
    h.logs.clear();
    hear(sibling(c.heard_hops));
    EXPECT_EQ(!slot().has_value(), c.removed);
    EXPECT_EQ(h.logs.has(line), c.removed);
  }
}

TEST_F(Relay, SiblingRulesNeedTransportAndATransportedAnnounce) {
  change_policy(node(), [&](RelayPolicy& p) { p.stand_down = StandDown::Siblings; });
  queue(3);
  PeerAnnounce direct;
  direct.hops = 3;
  // The hop count matches a sibling's, but without a transport id the announce was not relayed, so
  // it is not counted.
  hear(make_announce(peer, direct));
  EXPECT_EQ(slot()->local_rebroadcasts, 0);
  // Switching transport off leaves the queued entry alone. The two sibling rebroadcasts that
  // follow are then ignored, not even counted.
  ASSERT_TRUE(node().set_transport_enabled(false));
  hear(sibling(3));
  hear(sibling(3));
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(slot()->local_rebroadcasts, 0);
}

TEST_F(Relay, AnotherAnswerHeardFirstStandsOurAnswerDown) {
  const std::string prefix = "[pr] " + fp(dest) + ": another node answered first (";
  struct Case {
    const char* name;
    std::optional<PathAnswer> path_answer;
    std::uint8_t heard_hops;
    std::uint64_t iface;
    bool transport;
    bool removed;
  };
  // The heard hop count is compared as sent with the 2 stored for our answer: 1 and 2 end it, 3
  // does not. The interface must also be the one our answer is for. Unlike the sibling rules, this
  // one still works with transport off.
  const Case cases[] = {
      {"same distance", std::nullopt, 2, 0, true, true},
      {"nearer", std::nullopt, 1, 0, true, true},
      {"farther", std::nullopt, 3, 0, true, false},
      {"other interface", std::nullopt, 2, 1, true, false},
      {"canon never stands down", PathAnswer::Canon, 2, 0, true, false},
      {"transport off", PathAnswer::NearestFirst, 2, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(board_of(2));
    change_policy(node(), [&](RelayPolicy& p) { p.path_answer = c.path_answer; });
    queue_answer(2);
    // Switched only after the answer is queued, so the row tests the stand-down in that state and
    // not the queueing.
    ASSERT_TRUE(node().set_transport_enabled(c.transport));
    h.logs.clear();
    PeerAnnounce a;
    a.hops = c.heard_hops;
    a.context = 0x0B;
    hear(make_announce(peer, a), c.iface);
    EXPECT_EQ(!slot().has_value(), c.removed);
    if (c.removed) {
      EXPECT_TRUE(h.logs.has(prefix + std::to_string(c.heard_hops) + " hops against our 2) - standing down"));
    }
  }
}

TEST_F(Relay, AnAnswerInjectedByTheHostStandsDownToo) {
  queue_answer(1);
  PeerAnnounce a;
  a.context = 0x0B;
  // Enters through host dispatch, with hops 0 against our 1, which shows that this route reaches
  // the stand-down rule as well.
  dispatch_from_host(make_announce(peer, a), FrameKind::Beacon);
  EXPECT_FALSE(slot().has_value());
}

TEST_F(Relay, AFreshAnnounceIsQueuedWithARandomDelayInTheWindow) {
  // 0x8000 is half of 0x10000, so the 250 ms expected below is the middle of a 500 ms window.
  h.platform->script_random(std::vector<std::uint8_t>{0x80, 0x00});
  take(make_announce(peer, {}));
  ASSERT_TRUE(slot().has_value());
  const auto e = *slot();
  EXPECT_EQ(e.due, now() + 250);
  EXPECT_EQ(e.queued_at, now());
  EXPECT_EQ(e.hops, 1);
  EXPECT_EQ(e.retries, 0);
  EXPECT_TRUE(e.news);
  EXPECT_EQ(e.unknown, 1);
  // Without a transport id the announce came from the peer itself, so its own destination is
  // recorded as the source.
  EXPECT_EQ(e.received_from, dest);
  EXPECT_TRUE(h.logs.has("[relay] queued rebroadcast of " + fp(dest) + " hops=1 in 250ms"));

  // Heard through a relay, the relay is where it came from; a failing
  // random source gives no delay. Its entry takes the first one's place.
  h.platform->fail_random = true;
  PeerAnnounce later;
  later.random = {9, 9, 9, 9, 9};
  later.emitted_s = 2000;
  later.transport_id = fill16(0x5B);
  take(make_announce(peer, later));
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(slot()->due, now());
  EXPECT_EQ(slot()->received_from, fill16(0x5B));
  EXPECT_EQ(slot()->hops, 1);
  EXPECT_FALSE(slot()->news);  // the same distance as the path it replaced
}

TEST_F(Relay, SnrOrderPlacesWeakerAnnouncesEarlier) {
  struct Case {
    std::uint32_t state;
    std::int32_t average;
    std::int16_t snr;
    std::uint64_t delay;
    std::int32_t new_average;
  };
  // Each delay is 300 ms times f over 1000, so f = 250 gives 75. The average moves an eighth of
  // the way to the new sample, dropping the fraction: from 40 towards 20 is 20 / 8 = 2, giving 38.
  // A first sample becomes the average as it is. A signal below the average gets a shorter delay.
  const Case cases[] = {
      {1, 40, 20, 75, 38},    // f = 250
      {1, 0, 80, 300, 10},    // f held at 1000
      {1, 40, 0, 30, 35},     // f held at 100
      {0, 0, -12, 150, -12},  // first sample: f = 500
  };
  std::uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.average << " " << c.snr);
    change_policy(node(), [&](RelayPolicy& policy) {
      // The node is shared by all cases, so order_by_snr has to start from empty records. The
      // third case leaves an average of 35, and the last would otherwise blend -12 into it instead
      // of taking it as a first sample.
      policy.snr_order.order_by_snr();
      if (c.state == 1) policy.snr_order.place(0, static_cast<std::int16_t>(c.average));
    });
    // A new identity per case gives each announce its own destination and entry, so none replaces
    // the one before.
    const orvane_id::Identity p = peer_identity(seed++);
    h.platform->script_random(std::vector<std::uint8_t>{0, 0});
    take(make_announce(p, {}), c.snr);
    const auto i = node().transport().announce_table().find(peer_destination(p, "vesk.delivery"));
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(node().transport().announce_table().slot(*i).due - now(), c.delay);
    EXPECT_EQ(node().relay_policy().snr_order.records()[0].level, c.new_average);
    EXPECT_EQ(node().relay_policy().snr_order.records()[0].state, 1u);
  }
}

TEST_F(Relay, PathResponsesAndHostAnnouncesAreNeverQueued) {
  change_policy(node(), [](RelayPolicy& p) { p.snr_order.order_by_snr(); });
  PeerAnnounce a;
  a.context = 0x0B;
  // Context 0x0B makes this a path response: the path is learned and the signal measured, but
  // nothing is queued for rebroadcast.
  take(make_announce(peer, a), 24);
  EXPECT_NE(node().paths().find(dest), nullptr);
  EXPECT_EQ(node().transport().announce_table().count(), 0u);
  // The average still moved.
  EXPECT_EQ(node().relay_policy().snr_order.records()[0].state, 1u);
  EXPECT_EQ(node().relay_policy().snr_order.records()[0].level, 24);

  const orvane_id::Identity other = peer_identity(0x71);
  // An ordinary announce this time, kept out of the queue only because it came from the host.
  dispatch_from_host(make_announce(other, {}), FrameKind::Beacon);
  EXPECT_NE(node().paths().find(peer_destination(other, "vesk.delivery")), nullptr);
  EXPECT_EQ(node().transport().announce_table().count(), 0u);

  ASSERT_TRUE(node().set_transport_enabled(false));
  take(make_announce(peer_identity(0x72), {}));
  EXPECT_EQ(node().transport().announce_table().count(), 0u);
}

TEST_F(Relay, AnAnnounceTooLargeToKeepMakesItsPathButIsNotQueued) {
  PeerAnnounce a;
  // The ratchet key, the 100 bytes of application data and the transport id together push the
  // announce past 256 bytes; the assertion below checks that before the test relies on it.
  a.ratchet = orvane_announce::RatchetKey{};
  a.app_data = Bytes(100, 0x61);
  a.transport_id = fill16(0x5B);
  const Bytes big = make_announce(peer, a);
  ASSERT_GT(big.size(), 256u);
  take(big);
  EXPECT_NE(node().paths().find(dest), nullptr);
  EXPECT_EQ(node().transport().announce_table().count(), 0u);
  EXPECT_TRUE(h.logs.has("[relay] announce for " + fp(dest) + " is " + std::to_string(big.size()) +
                         "B — too large to re-emit, not queued"));
}

// Starts from a full announce table, so one more announce makes the node choose between dropping
// it and giving it another row's place. Call fill before taking an announce from at_hops.
class FullQueue : public Relay {
 protected:
  // Eight news rebroadcasts of new destinations, a millisecond apart, due a
  // minute on; slot 4 and slot 6 lie farthest out. The one of slot tried
  // falls due at once and is tried in a pass.
  void fill(std::optional<RelayHold> relay_hold, std::optional<std::size_t> tried = std::nullopt) {
    change_policy(node(), [&](RelayPolicy& p) { p.relay_hold = relay_hold; });
    // A window of a minute: the longest delay, and long airtimes that reach it.
    ASSERT_TRUE(force_window_cap(node(), h.radios(), 60'000));
    const std::uint32_t airtime = h.radio.airtime_ms;
    // Twice this airtime is 60 s, which just reaches the cap. Random bytes 0xFFFF then draw almost
    // the whole minute, and zeros draw no delay. The old airtime is put back once the rows are in.
    h.radio.airtime_ms = 30'000;
    const std::uint8_t hops[8] = {1, 2, 3, 2, 5, 1, 5, 2};
    const std::uint64_t t0 = now();
    // The index doubles as the slot number, since the announces fill the empty table in order.
    // Moving the clock a millisecond each time gives every row its own queued_at, which makes slot
    // 6 the later of the two rows at 5 hops.
    for (std::uint8_t i = 0; i < 8; ++i) {
      at(t0 + i);
      // An empty tried equals no index, so all eight rows then get the long delay.
      const std::uint8_t bits = tried == i ? 0x00 : 0xFF;
      h.platform->script_random(std::vector<std::uint8_t>{bits, bits});
      PeerAnnounce a;
      a.hops = static_cast<std::uint8_t>(hops[i] - 1);
      take(make_announce(peer_identity(static_cast<std::uint8_t>(0x80 + i)), a));
      const auto& e = node().transport().announce_table().slot(i);
      ASSERT_EQ(e.hops, hops[i]);
      ASSERT_TRUE(e.news);
      ASSERT_EQ(e.queued_at, now());
    }
    ASSERT_EQ(node().transport().announce_table().count(), 8u);
    h.radio.airtime_ms = airtime;
    if (tried) {
      // By now the tried row's due time has passed while the others are nearly a minute off, so
      // this pass sends that row alone.
      h.poll_at(now() + 1);
      for (std::size_t i = 0; i < 8; ++i)
        ASSERT_EQ(node().transport().announce_table().slot(i).retries, i == *tried ? 1 : 0) << i;
      h.radio.sent.clear();
    }
    h.logs.clear();
  }
  Hash16 dest_at(std::size_t i) { return node().transport().announce_table().slot(i).dest; }
  // Takes the hop count as sent; the table would store one more.
  Bytes at_hops(std::uint8_t hops) {
    PeerAnnounce a;
    a.hops = hops;
    a.transport_id = fill16(0x5B);
    return make_announce(peer, a);
  }
};

TEST_F(FullQueue, WithoutHoldingTheNewAnnounceIsDropped) {
  fill(RelayHold::Drop);
  const Hash16 before = dest_at(6);
  // Stored it would be at 1 hop, nearer than the rows at 5, so only the Drop policy keeps it out.
  take(at_hops(0));
  EXPECT_TRUE(h.logs.has("[relay] announce table full — rebroadcast dropped"));
  EXPECT_FALSE(slot().has_value());
  EXPECT_EQ(dest_at(6), before);
}

TEST_F(FullQueue, HoldingANearerNewsAnnounceTakesTheLatestFarthestRow) {
  fill(RelayHold::All);
  // Read before take, because slot 6 holds the new destination afterwards. Slots 4 and 6 are
  // equally far at 5 hops, and the one queued later gives way.
  const Hash16 victim = dest_at(6);
  take(at_hops(3));  // h = 4
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(*node().transport().announce_table().find(dest), 6u);
  EXPECT_EQ(node().transport().announce_table().count(), 8u);
  EXPECT_TRUE(h.logs.has("[relay] announce table full — " + fp(victim) + " made way for a nearer announce"));
}

TEST_F(FullQueue, HoldingAnAnnounceAsFarAsTheFarthestIsDropped) {
  fill(RelayHold::All);
  // Being level with the farthest row is not enough: an untried row gives way only to a strictly
  // nearer announce.
  take(at_hops(4));  // h = 5
  EXPECT_FALSE(slot().has_value());
  EXPECT_TRUE(h.logs.has("[relay] announce table full — rebroadcast dropped"));
}

TEST_F(FullQueue, ARowAlreadyTriedMakesWayFirst) {
  fill(std::nullopt, 1);  // the default holds on a LoRa interface
  const Hash16 victim = dest_at(1);
  // Stored as 8 hops it is farther than every row, so distance alone would have it dropped. Slot 1
  // goes although it is only 2 hops away, because it has had its try.
  take(at_hops(7));  // far, but the tried row goes first
  EXPECT_EQ(*node().transport().announce_table().find(dest), 1u);
  EXPECT_TRUE(h.logs.has("[relay] announce table full — " + fp(victim) + " made way for a nearer announce"));
}

TEST_F(Relay, HopWatchTakesFramesForTheRepeatPass) {
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 2; });
  h.radio.airtime_ms = 100;
  const Bytes f = Packet{}.bytes();
  node().hop_watch_add(h.radios(), 0, FrameKind::Data, f);
  // A reference into the watch, not a copy; the second frame below goes to slot 1 and leaves this
  // one as it is.
  const HopWatchSlot& s = node().transport().hop_watch().slots()[0];
  ASSERT_FALSE(s.is_free());
  // 1300 ms is the bare second plus three times the 100 ms airtime. The final due time is five
  // times the first wait: 5 * 1300 = 6500 here, and 5 * 1000 = 5000 on the other interface.
  EXPECT_EQ(s.first_due, now() + 1300);
  EXPECT_EQ(s.final_due, now() + 6500);
  EXPECT_EQ(s.repeats, 2);
  EXPECT_EQ(s.len, f.size());
  EXPECT_EQ(s.kind, static_cast<std::uint8_t>(FrameKind::Data));
  const auto ph = packet_hash(f);
  EXPECT_TRUE(std::equal(s.packet_hash.begin(), s.packet_hash.end(), ph.begin()));

  // Off another interface the wait is the bare second.
  node().hop_watch_add(h.radios(), 1, FrameKind::LinkData, f);
  EXPECT_EQ(node().transport().hop_watch().slots()[1].first_due, now() + 1000);
  EXPECT_EQ(node().transport().hop_watch().slots()[1].final_due, now() + 5000);
}

TEST_F(Relay, HopWatchLeavesWhatItCannotWatch) {
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
  Packet big;
  // With a 19-byte header this makes a frame of 257 bytes, one more than the 256 a slot takes.
  big.payload = Bytes(257 - 19, 0);
  node().hop_watch_add(h.radios(), 0, FrameKind::Data, big.bytes());
  // A single byte is too short to be a packet, so it must be passed over without taking a slot.
  node().hop_watch_add(h.radios(), 0, FrameKind::Data, Bytes{0x00});
  for (const HopWatchSlot& s : node().transport().hop_watch().slots()) EXPECT_TRUE(s.is_free());

  // A repeat count of zero turns watching off, even for a frame that would fit.
  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 0; });
  node().hop_watch_add(h.radios(), 0, FrameKind::Data, Packet{}.bytes());
  EXPECT_TRUE(node().transport().hop_watch().slots()[0].is_free());

  change_policy(node(), [&](RelayPolicy& p) { p.hop_repeat = 1; });
  // The same frame is added five times and still fills the watch, so duplicates are not merged:
  // each takes a slot of its own. The frame that finds no room is reported in the log and
  // displaces nothing there.
  for (int i = 0; i < 5; ++i) node().hop_watch_add(h.radios(), 0, FrameKind::Data, Packet{}.bytes());
  EXPECT_EQ(h.logs.count("[relay] hop watch full — this frame is not watched"), 1u);
}

}  // namespace
