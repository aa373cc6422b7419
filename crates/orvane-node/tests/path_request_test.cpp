/*
 * Drives a transport node through path requests in both directions: the ones it sends and
 * remembers, and the ones it hears and answers or turns down. A test builds the raw request,
 * dispatches it as a received frame and reads the outcome from the log, from the frames the fake
 * radio captured and from the announce table. An answer for a remote destination waits in that
 * table with a due time, while an answer for one of the node's own destinations goes out at once.
 * A tag already heard for a destination makes a request a duplicate, so a test that wants a fresh
 * decision must use a new tag.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "list_commands.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "transport_fixture.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// Adds request builders and two views of the result to the shared fixture: queued_for() sees
// answers still waiting in the announce table, responses_sent() sees those that reached the radio.
class PathRequests : public TransportNode {
 protected:
  // The length of rest alone tells the node how to read the request: nothing is tagless, up to 16
  // bytes are a tag, and more than 16 are a requester followed by a tag.
  Bytes request(const Hash16& q, const Bytes& rest) {
    Packet p;
    p.flags = 0x08;  // data to a PLAIN destination
    p.dest = node().destinations().path_request();
    p.payload.assign(q.begin(), q.end());
    p.payload.insert(p.payload.end(), rest.begin(), rest.end());
    return p.bytes();
  }
  Bytes tagged(const Hash16& q, std::uint8_t tag) { return request(q, Bytes(16, tag)); }
  // Puts 32 bytes after the destination, so the first 16 are read as the requester and the last 16
  // as the tag.
  Bytes with_requester(const Hash16& q, const Hash16& requester, std::uint8_t tag) {
    Bytes rest(requester.begin(), requester.end());
    // Sized first: GCC 12 takes an insert into a small vector of known size for a write past its end.
    rest.reserve(rest.size() + 16);
    rest.insert(rest.end(), 16, tag);
    return request(q, rest);
  }
  // Returns a copy of the entry, which stays valid when a later dispatch changes the table. Empty
  // means nothing is queued for d.
  std::optional<orvane_transport::AnnounceEntry> queued_for(const Hash16& d) {
    const auto i = node().transport().announce_table().find(d);
    if (!i) return std::nullopt;
    return node().transport().announce_table().slot(*i);
  }
  // What went out as path responses: announces with context 0x0B.
  std::size_t responses_sent() const {
    std::size_t n = 0;
    for (const SentFrame& f : h.radio.sent) {
      // Flag 0x40 marks a header with a second 16-byte address, which moves the context byte from
      // 2 + 16 = 18 to 2 + 32 = 34.
      const std::size_t ctx = (f.bytes[0] & 0x40) ? 34 : 18;
      // The low two bits give the packet type, 1 for an announce. The size is tested before the
      // context byte is read, so a short frame is skipped instead of read past its end.
      if ((f.bytes[0] & 3) == 1 && f.bytes.size() > ctx && f.bytes[ctx] == 0x0B) ++n;
    }
    return n;
  }

  // Must stay declared before dest: members are initialised in declaration order, and dest is
  // derived from this identity.
  orvane_id::Identity peer = peer_identity(0x44);
  Hash16 dest = peer_destination(peer, "vesk.delivery");
  Hash16 next = fill16(0x4E);
};

// Sizes follow from the layout: 19 header bytes, 16 of destination and 16 of tag make 51. With
// transport on, the node's own hash goes in before the tag and makes it 67.
TEST_F(PathRequests, ARequestNamesTheDestinationTheTransportNodeAndATag) {
  for (const bool transport : {false, true}) {
    SCOPED_TRACE(transport);
    ASSERT_TRUE(node().set_transport_enabled(transport));
    // Cleared after the transport switch, so the single frame counted below is the request itself.
    h.radio.sent.clear();
    h.logs.clear();
    Bytes tag(16);
    // Sixteen different bytes, 0xA0 to 0xAF, so a shifted or reversed tag would not compare equal.
    for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(0xA0 + i);
    h.platform->script_random(tag);
    EXPECT_TRUE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
    ASSERT_EQ(h.radio.sent.size(), 1u);
    const Bytes& b = h.radio.sent[0].bytes;
    EXPECT_EQ(h.radio.sent[0].kind, FrameKind::Data);
    ASSERT_EQ(b.size(), transport ? 67u : 51u);
    EXPECT_EQ(b[0], 0x08);
    EXPECT_EQ(b[1], 0);
    EXPECT_TRUE(std::equal(node().destinations().path_request().begin(),
                           node().destinations().path_request().end(), b.begin() + 2));
    EXPECT_EQ(b[18], 0);
    EXPECT_TRUE(std::equal(dest.begin(), dest.end(), b.begin() + 19));
    if (transport) {
      EXPECT_TRUE(
          std::equal(node().identity().hash().begin(), node().identity().hash().end(), b.begin() + 35));
    }
    // Compared from the end because the tag starts at 35 without the node's hash and at 51 with
    // it.
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), b.end() - 16));
    EXPECT_TRUE(h.logs.has("[pr] requested path to " + fp(dest) + " (" + std::to_string(b.size()) + "B)"));
    // Sending is what records the request. Nothing else in this test marks dest as recently asked
    // for.
    EXPECT_TRUE(node().path_request_recent(dest, now()));
  }
  // Both passes asked for the same destination, so the second refreshed the row of the first.
  EXPECT_EQ(node().recent_path_requests().count(), 1u);
}

// Takes the causes of failure one after the other and undoes each before the next, so that a false
// result has a single explanation. The send at the end succeeds and shows that nothing was left
// blocked.
TEST_F(PathRequests, NothingGoesOutWhenNoInterfaceTakesIt) {
  // Interface 0 a Bluetooth one, which the host can switch off.
  h.radio.kind_value = static_cast<std::uint8_t>(IfaceKind::Ble);
  start({board_iface(static_cast<std::uint8_t>(IfaceKind::Ble))});
  // Passing 0 holds back interface 0, and there is no other one to take the request.
  EXPECT_FALSE(node().send_path_request_on(h.radios(), dest, std::uint64_t{0}, now()));
  // A pass finds the radio dormant.
  h.radio.active = false;
  h.poll();
  ASSERT_FALSE(node().ifaces().first().active());
  EXPECT_FALSE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
  h.radio.active = true;
  // The node learns of the radio's return in a pass too. Without it the next refusal could still
  // come from the dormant radio.
  h.poll();
  h.radio.sent.clear();  // the announces of an interface come back
  node().set_ble_enabled(h.radios(), false);
  ASSERT_EQ(node().settings().iface_enabled[0], 0);
  EXPECT_FALSE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
  node().set_ble_enabled(h.radios(), true);
  h.radio.default_tx = RadioError::backend(-3);
  EXPECT_FALSE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
  // Nothing recorded, so the next caller may ask at once.
  EXPECT_EQ(node().recent_path_requests().count(), 0u);
  EXPECT_FALSE(h.logs.has("[pr] requested path to " + fp(dest) + " (51B)"));
  EXPECT_EQ(path_requests_sent(), 0u);

  h.radio.default_tx = RadioStatus::success();
  // The radio accepts frames again, so the missing random tag is what stops the request, before
  // anything is transmitted.
  h.platform->fail_random = true;
  EXPECT_FALSE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
  EXPECT_TRUE(h.logs.has("[pr] tag RNG fail"));
  EXPECT_TRUE(h.radio.sent.empty());
  // With nothing in the way the interface takes it.
  h.platform->fail_random = false;
  EXPECT_TRUE(node().send_path_request_on(h.radios(), dest, std::nullopt, now()));
}

// Passes explicit times instead of waiting, so row order and the throttle limit can be checked to
// the millisecond.
TEST_F(PathRequests, TheRecentTableKeepsTheEightNewestAndThrottlesForTwentySeconds) {
  const std::uint64_t t0 = now();
  for (std::uint8_t i = 0; i < 8; ++i)
    ASSERT_TRUE(node().send_path_request_on(h.radios(), fill16(i), std::nullopt, t0 + i));
  // Asking again refreshes the row in place.
  ASSERT_TRUE(node().send_path_request_on(h.radios(), fill16(3), std::nullopt, t0 + 100));
  // Row 0, stamped t0, is now the oldest of the eight, since row 3 has just moved from t0 + 3 to
  // t0 + 100.
  ASSERT_TRUE(node().send_path_request_on(h.radios(), fill16(9), std::nullopt, t0 + 101));
  const auto& l = node().recent_path_requests();
  EXPECT_EQ(l.count(), 8u);
  EXPECT_EQ(l.items()[0].destination, fill16(9));  // in place of the oldest
  EXPECT_EQ(l.items()[3].time_ms, t0 + 100);
  // The window is half open: 19,999 ms after the request it still counts as recent, at 20,000 ms
  // it no longer does.
  EXPECT_TRUE(node().path_request_recent(fill16(3), t0 + 100 + 19'999));
  EXPECT_FALSE(node().path_request_recent(fill16(3), t0 + 100 + 20'000));
  // Destination 0 was asked for only 200 ms earlier, so the answer is false because its row was
  // replaced, not because of its age.
  EXPECT_FALSE(node().path_request_recent(fill16(0), t0 + 200));
}

// The tag is cut to 16 bytes. With 24 bytes after the destination, 16 are the requester and 8 the
// tag; with 60, 44 would remain and 16 are kept.
TEST_F(PathRequests, PayloadLengthsDecideTagAndRequester) {
  struct Case {
    std::size_t rest;  // bytes after the requested destination
    bool counted;
    std::optional<std::uint8_t> tag_len;
  };
  const Case cases[] = {{0, true, std::nullopt}, {1, true, 1},   {4, true, 4},  {16, true, 16},
                        {24, true, 8},           {32, true, 16}, {60, true, 16}};
  // Changes with each case. The lengths 16, 32 and 60 all end in a 16-byte tag for the same
  // destination, so with a fixed byte the later two would be duplicates and add no row.
  std::uint8_t fillb = 1;
  {
    // Fifteen bytes: not even a destination.
    Packet p;
    p.flags = 0x08;
    p.dest = node().destinations().path_request();
    p.payload = Bytes(15, 1);
    dispatch(p.bytes());
    // A payload shorter than a hash is dropped before the counter and without a log line.
    EXPECT_EQ(node().counters().path_requests, 0u);
    EXPECT_TRUE(h.logs.texts().empty());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const std::uint32_t before = node().counters().path_requests;
    const std::uint64_t answered = node().transport().answered_path_requests().count();
    h.logs.clear();
    dispatch(request(dest, Bytes(c.rest, fillb++)));
    // Counting comes before the tag check, so the tagless request is counted as well.
    EXPECT_EQ(node().counters().path_requests, before + 1);
    if (!c.tag_len) {
      EXPECT_TRUE(h.logs.has("[pr] ignoring tagless path request for " + fp(dest)));
      // Without a tag there is nothing to recognise a repeat by, so no row is kept.
      EXPECT_EQ(node().transport().answered_path_requests().count(), answered);
      continue;
    }
    // The old count is the index of the new row, so this has to hold before the next line reads
    // it. The row is kept even though no path is known and no answer follows.
    ASSERT_EQ(node().transport().answered_path_requests().count(), answered + 1);
    EXPECT_EQ(node().transport().answered_path_requests().items()[answered].tag_len, *c.tag_len);
    EXPECT_TRUE(h.logs.has("[pr] ignoring path request for " + fp(dest) + " — no path known"));
  }
}

TEST_F(PathRequests, TheSameRequestHeardTwiceIsHandledOnce) {
  dispatch(tagged(dest, 7));
  h.logs.clear();
  dispatch(tagged(dest, 7));
  EXPECT_TRUE(h.logs.has("[pr] ignoring duplicate path request for " + fp(dest)));
  EXPECT_FALSE(h.logs.has("[pr] ignoring path request for " + fp(dest) + " — no path known"));
  h.logs.clear();
  // A new tag makes it a new request, even for the same destination.
  dispatch(tagged(dest, 8));
  EXPECT_TRUE(h.logs.has("[pr] ignoring path request for " + fp(dest) + " — no path known"));
  // Duplicates are counted too: two with tag 7 and one with tag 8.
  EXPECT_EQ(node().counters().path_requests, 3u);
}

// Transport stays off throughout, so an answer here cannot depend on the node relaying for others.
// A destination that is switched off, or management without a manager, stays silent.
TEST_F(PathRequests, OwnDestinationsAnswerWithAFreshAnnounceTransportOrNot) {
  ASSERT_TRUE(node().set_transport_enabled(false));
  struct Case {
    const char* name;
    DestKind kind;
    bool page_node;
    // How many managers to put on the list. One is enough for the management destination to
    // answer.
    std::uint8_t mgmt;
    bool probe;
    bool answered;
  };
  const Case cases[] = {
      {"node", DestKind::Node, true, 0, false, true},
      {"delivery", DestKind::Delivery, true, 0, false, true},
      {"pages", DestKind::Velder, true, 0, false, true},
      {"pages while off", DestKind::Velder, false, 0, false, false},
      {"management without a list", DestKind::Management, true, 0, false, false},
      {"management", DestKind::Management, true, 1, false, true},
      {"probe while off", DestKind::Probe, true, 0, false, false},
      {"probe", DestKind::Probe, true, 0, true, true},
      {"propagation", DestKind::Propagation, true, 0, false, false},
  };
  std::uint8_t tag = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node().set_page_node_enabled(c.page_node);
    // The list outlives a case, so managers from an earlier one must go before this case's own are
    // added.
    clear_managers(node(), h.radios());
    for (std::uint8_t i = 0; i < c.mgmt; ++i)
      ASSERT_TRUE(add_manager(node(), h.radios(), Hash16{static_cast<std::uint8_t>(0x60 + i)}));
    ASSERT_TRUE(node().set_probe_enabled(c.probe));
    // The kind doubles as the index into the aspect names, which the log line quotes.
    const auto k = static_cast<std::size_t>(c.kind);
    const Hash16 own = node().destinations().of(c.kind);
    // Cleared after the switches above, so that the count covers the answer to this request alone.
    h.radio.sent.clear();
    h.logs.clear();
    dispatch(tagged(own, tag++));
    EXPECT_EQ(
        h.logs.has("[pr] answering path request for our " + std::string(kDestAspects[k]) + " on iface0"),
        c.answered);
    EXPECT_EQ(responses_sent(), c.answered ? 1u : 0u);
    if (c.answered) {
      const Bytes& b = h.radio.sent[0].bytes;
      EXPECT_TRUE(std::equal(own.begin(), own.end(), b.begin() + 2));
    }
  }
}

TEST_F(PathRequests, ItsOwnPropagationDestinationIsLeftToThePathTable) {
  // Not answered with an own announce: only a path to it would answer, and
  // the node never keeps one to its own destinations.
  const Hash16 prop = node().destinations().propagation();
  h.logs.clear();
  dispatch(tagged(prop, 1));
  EXPECT_TRUE(h.logs.has("[pr] ignoring path request for " + fp(prop) + " — no path known"));
  EXPECT_FALSE(queued_for(prop).has_value());
  EXPECT_TRUE(h.radio.sent.empty());
}

// One row of the delay test: policy, path, airtime and scripted random bytes go in, and the wait
// in milliseconds until the queued answer is due comes out.
struct DelayCase {
  const char* name;
  // Empty leaves the policy unset, which the rows below expect to behave as nearest first.
  std::optional<PathAnswer> path_answer;
  std::uint8_t hops;
  std::uint32_t airtime;
  std::vector<std::uint8_t> random;
  std::uint8_t mode;  // of interface 0, where the request arrives
  // The roaming row needs 1 here: with the next hop on the same roaming interface as the request,
  // the node would not answer.
  std::uint8_t path_iface;
  std::uint64_t delay;
};

TEST_F(PathRequests, TheTransportAnswerWaitsLongerTheFartherTheDestination) {
  // The rows can be read in pairs. Doubling the airtime at three hops lifts the wait from 900 to
  // 1200. With equal random bytes, one is enough waits 650 at three hops, the same as nearest
  // first for a neighbour. A roaming interface adds 1500 to the 400 of canon, whose rows script no
  // random bytes.
  const DelayCase cases[] = {
      {"nearest first, three hops", std::nullopt, 3, 100, {0, 0}, 1, 0, 900},
      {"nearest first, slow announces", PathAnswer::NearestFirst, 3, 200, {0, 0}, 1, 0, 1200},
      {"nearest first, a neighbour", std::nullopt, 1, 100, {0x80, 0}, 1, 0, 650},
      {"one is enough", PathAnswer::OneIsEnough, 3, 100, {0x80, 0}, 1, 0, 650},
      {"canon", PathAnswer::Canon, 3, 100, {}, 1, 0, 400},
      {"canon on a roaming interface", PathAnswer::Canon, 3, 100, {}, 4, 1, 1900},
  };
  // The announce as the path table keeps it: heard through next.
  PeerAnnounce a;
  // A ratchet lengthens the announce and sets its context flag. The queued entry has to carry both
  // over, as checked below.
  a.ratchet = orvane_announce::RatchetKey{};
  a.transport_id = next;
  const Bytes kept = make_announce(peer, a);
  std::uint8_t tag = 0x30;
  for (const DelayCase& c : cases) {
    SCOPED_TRACE(c.name);
    change_policy(node(), [&](RelayPolicy& p) { p.path_answer = c.path_answer; });
    h.set_mode(c.mode);
    h.radio.airtime_ms = c.airtime;
    drop_paths();
    // The answer takes the place of whatever was queued for dest before.
    add_path(peer, c.hops, next, c.path_iface, a);
    // Bytes a row leaves unread would otherwise go into the delay of the next one.
    h.platform->random_script.clear();
    h.platform->script_random(c.random);
    h.logs.clear();
    dispatch(tagged(dest, tag++));
    const auto e = queued_for(dest);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->due, now() + c.delay);
    EXPECT_EQ(e->retries, 1);
    EXPECT_TRUE(e->answer);
    EXPECT_TRUE(e->answer_only);
    // The answer goes back to the interface the request came in on, also in the last row, where
    // the path itself leads over interface 1.
    EXPECT_EQ(e->answer_iface, 0);
    EXPECT_EQ(e->hops, c.hops);
    EXPECT_EQ(e->received_from, next);
    EXPECT_TRUE(e->context_flag);
    // Not news, unlike the entry of an announce heard for the first time. A full queue may give up
    // a rebroadcast for an answer.
    EXPECT_FALSE(e->news);
    EXPECT_EQ(e->len, kept.size());
    EXPECT_TRUE(h.logs.has("[pr] answering path request for " + fp(dest) + " on iface0 — path is known (" +
                           std::to_string(c.hops) + " hops), in " + std::to_string(c.delay) + "ms"));
  }
}

// Works through the refusals in turn, changing the path, the mode or the requester in between. The
// request at the end is answered, which shows that the path was usable all along.
TEST_F(PathRequests, RequestsTheTransportNodeDoesNotAnswer) {
  const Hash16 requester = fill16(0x7E);
  std::uint8_t tag = 0x40;
  // Checks both sides of a refusal: the reason is logged and nothing is queued. Callers must pass
  // a fresh tag, or the duplicate check would reply first.
  auto ask = [&](const Bytes& req, const std::string& line) {
    h.logs.clear();
    dispatch(req);
    EXPECT_TRUE(h.logs.has(line)) << line;
    EXPECT_FALSE(queued_for(dest).has_value());
  };

  ask(tagged(dest, tag++), "[pr] ignoring path request for " + fp(dest) + " — no path known");
  ask(tagged(Hash16{}, tag++), "[pr] ignoring path request for 00000000 — no path known");

  // A known path is not enough, because the answer repeats the stored announce and this path has
  // none.
  add_path(peer, 2, requester, 0, uncached());
  ask(tagged(dest, tag++),
      "[pr] could not retrieve announce from cache for " + fp(dest) + " — ignoring path request");

  // Dropped first, so that the same announce, now with its bytes kept, is learned as a new path.
  drop_path(dest);
  add_path(peer, 2, requester, 0);
  // The requester is itself the way to dest, so a path through this node would lead straight back
  // to it.
  ask(with_requester(dest, requester, tag++),
      "[pr] not answering path request for " + fp(dest) + " — the requestor IS our next hop");

  // Mode 4 is roaming. The request arrives on interface 0, and the path goes out there too.
  h.set_mode(4);
  ask(tagged(dest, tag++),
      "[pr] not answering on roaming iface0 — next hop is on the same roaming interface");

  h.set_mode(1);
  ASSERT_TRUE(node().set_transport_enabled(false));
  h.logs.clear();
  dispatch(tagged(dest, tag++));
  EXPECT_FALSE(queued_for(dest).has_value());
  // With transport off the request is passed over silently, without the reason the refusals above
  // log.
  EXPECT_TRUE(h.logs.texts().empty());

  // Another requester is answered.
  ASSERT_TRUE(node().set_transport_enabled(true));
  dispatch(with_requester(dest, fill16(0x7F), tag++));
  EXPECT_TRUE(queued_for(dest).has_value());
}

TEST_F(PathRequests, AFullQueueDropsTheAnswerUnlessAnswersGoFirst) {
  // Goes into the path table without taking a queue slot, as the count of 8 further down confirms.
  add_path(peer, 2, next);
  // Eight announces of new destinations, one and two hops out, fill the
  // queue with rebroadcasts.
  std::vector<Hash16> queued;
  for (std::uint8_t i = 0; i < 8; ++i) {
    const orvane_id::Identity other = peer_identity(static_cast<std::uint8_t>(0x80 + i));
    PeerAnnounce a;
    // The hop count rises by one on receipt, so even i are stored at one hop and odd i at two.
    // Entry 7 is the last of the two-hop ones.
    a.hops = static_cast<std::uint8_t>(i % 2);
    dispatch(make_announce(other, a), 0, FrameKind::Beacon);
    queued.push_back(peer_destination(other, "vesk.delivery"));
    const auto e = queued_for(queued.back());
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->hops, 1 + i % 2);
    ASSERT_TRUE(e->news);
  }
  ASSERT_EQ(node().transport().announce_table().count(), 8u);
  dispatch(tagged(dest, 1));
  EXPECT_TRUE(h.logs.has("[pr] announce table full — path response dropped"));
  EXPECT_FALSE(queued_for(dest).has_value());

  change_policy(node(), [&](RelayPolicy& p) { p.answer_first = true; });
  h.logs.clear();
  // Tag 1 was used up by the dropped answer. Repeating it would end at the duplicate check.
  dispatch(tagged(dest, 2));
  ASSERT_TRUE(queued_for(dest).has_value());
  // The farther of the equals, queued last, made way.
  EXPECT_TRUE(h.logs.has("[pr] announce table full — the rebroadcast of " + fp(queued[7]) +
                         " made way for the answer"));
  EXPECT_FALSE(queued_for(queued[7]).has_value());
}

// next_hop_mode_allows() looks at the interface the path leads over, not at the one the announce
// would go out on. The caller passes the list of modes that block.
TEST_F(PathRequests, NextHopModesThatBlockAnnouncesByName) {
  // A second interface whose LoRa record holds the mode given; the path
  // to dest goes out on it.
  const auto next_hop_on = [&](std::uint8_t mode) {
    orvane_tarvik_proto::LoRaConfig cfg;
    cfg.option = mode;
    start({lora_iface(), lora_iface(cfg)});
    // The path is added after start and over interface 1, so the mode under test is that of the
    // next hop while interface 0 keeps its own.
    add_path(peer, 2, next, 1);
  };
  start({lora_iface(), lora_iface()});
  const std::array<std::uint8_t, 2> blocked{4, 5};
  // No path to dest exists yet, and an unknown next hop blocks the announce whatever the list
  // holds.
  EXPECT_FALSE(node().next_hop_mode_allows(0, dest, blocked));
  EXPECT_TRUE(h.logs.has(
      "[relay] blocking announce broadcast on iface0 — no next-hop interface for the destination"));
  for (const auto& [mode, name] : {std::pair<std::uint8_t, const char*>{5, "boundary"}, {4, "roaming"}}) {
    next_hop_on(mode);
    EXPECT_FALSE(node().next_hop_mode_allows(0, dest, blocked));
    EXPECT_TRUE(h.logs.has(std::string("[relay] blocking announce broadcast on iface0 due to ") + name +
                           "-mode next-hop interface"));
  }
  // Modes outside the list pass, including 0 and 9.
  for (const std::uint8_t mode : {1, 2, 3, 6, 0, 9}) {
    next_hop_on(mode);
    EXPECT_TRUE(node().next_hop_mode_allows(0, dest, blocked)) << int(mode);
  }
  next_hop_on(5);
  // The same boundary next hop passes once 5 is off the list, so the mode itself blocks nothing.
  EXPECT_TRUE(node().next_hop_mode_allows(0, dest, std::array<std::uint8_t, 1>{4}));
}

}  // namespace
