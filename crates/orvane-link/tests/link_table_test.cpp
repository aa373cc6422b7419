/*
 * Takes links through a four-slot LinkTable: inserted as pending, promoted to handshake with two
 * keys, promoted to active with a round-trip time, then marked stale, touched, closed, wiped or
 * evicted. Times are passed in as plain numbers, so the tests set a link's age without waiting.
 * Each table test builds its own table and reads the outcome through get, slot and count. The last
 * two tests feed hand-built MessagePack bytes to parse_request and check which parts it returns
 * and which inputs it refuses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "orvane_link/link_table.hpp"
#include "orvane_link/request.hpp"
#include "orvane_testsupport/hexutil.hpp"

using namespace orvane_link;

namespace {

// Sixteen copies of one byte, so different numbers give different ids and a test can name a link
// by its number.
Id16 id(std::uint8_t b) {
  Id16 i{};
  i.fill(b);
  return i;
}

// Bytes 1 to 64, none of them zero, so a wiped byte can be told from a kept one.
std::array<std::uint8_t, 64> secrets() {
  std::array<std::uint8_t, 64> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}

// Differs from kEnc in every byte, so a record that mixed up its two keys would fail the hmac()
// comparison.
const std::array<std::uint8_t, 32> kHmac = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0xAA);
  return k;
}();
const std::array<std::uint8_t, 32> kEnc = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0xEE);
  return k;
}();

}  // namespace

TEST(LinkTable, InsertRefusesDuplicatesAndAFullTable) {
  LinkTable t;
  const auto s = secrets();
  // False together with a set of secrets makes this the node's own link, hence initiator below.
  // The other inserts in this test pass true and no secrets.
  ASSERT_TRUE(t.insert_pending(id(1), id(0x50), false, std::span<const std::uint8_t, 64>(s), 100).ok());
  const LinkRecord* r = t.get(id(1));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state, LinkState::Pending);
  EXPECT_EQ(r->created_ms, 100u);
  EXPECT_EQ(r->last_activity_ms, 100u);
  EXPECT_TRUE(r->initiator);
  EXPECT_TRUE(r->has_x25519_secret);
  EXPECT_EQ(r->peer, id(0x50));
  EXPECT_EQ(r->mode, 1);

  // Refused for its id alone: three slots are still free here.
  EXPECT_EQ(t.insert_pending(id(1), {}, true, std::nullopt, 0).error(), LinkTableError::InvalidState);
  for (std::uint8_t i = 2; i <= 4; ++i) ASSERT_TRUE(t.insert_pending(id(i), {}, true, std::nullopt, 0).ok());
  EXPECT_EQ(t.count(), 4u);
  // Closed links hold their slots until the next timer pass.
  t.close(id(2));
  EXPECT_EQ(t.insert_pending(id(5), {}, true, std::nullopt, 0).error(), LinkTableError::Full);
  // Both refusals could apply, since the table is full and id 2 still sits in its closed slot.
  // InvalidState shows that a duplicate id is reported ahead of a lack of room.
  EXPECT_EQ(t.insert_pending(id(2), {}, true, std::nullopt, 0).error(), LinkTableError::InvalidState);
  EXPECT_EQ(t.wipe_closed(), 1u);
  EXPECT_EQ(t.count(), 3u);
  EXPECT_EQ(t.get(id(2)), nullptr);
  // The freed slot is the first empty one.
  ASSERT_TRUE(t.insert_pending(id(5), {}, true, std::nullopt, 0).ok());
  // Ids 1 to 4 went into slots 0 to 3, so wiping id 2 emptied slot 1.
  EXPECT_EQ(t.slot(1).link_id, id(5));
}

// Which slot a full table gives up: the oldest responder link still in its
// handshake, never a proved one, a closing one or one of the node's own.
TEST(LinkTable, OnlyTheOldestUnprovedResponderLinkIsGivenUp) {
  // How far a link is taken before the table has to choose; the loop below stops promoting at the
  // matching step.
  enum class Kind {
    OwnPending,
    ResponderPending,
    ResponderHandshake,
    ResponderActive,
    ResponderStale,
    Closed
  };
  struct Case {
    const char* name;
    std::array<Kind, 4> kinds;
    std::array<std::uint64_t, 4> created;
    std::optional<std::uint8_t> given_up;  // the id byte of the link that goes
  };
  using K = Kind;
  // In the first case id 2 goes because 10 is the lowest time. In the second the links from times
  // 1 and 2 are older but protected, so the choice is between 50 and 60, and id 2 goes again.
  const Case cases[] = {
      {"oldest handshake",
       {K::ResponderHandshake, K::ResponderHandshake, K::ResponderHandshake, K::ResponderHandshake},
       {40, 10, 30, 20},
       2},
      {"pending responder counts too",
       {K::ResponderActive, K::ResponderPending, K::ResponderHandshake, K::OwnPending},
       {1, 50, 60, 2},
       2},
      {"proved, stale and own stay",
       {K::ResponderActive, K::ResponderStale, K::OwnPending, K::ResponderHandshake},
       {1, 2, 3, 90},
       4},
      {"nothing to give up",
       {K::ResponderActive, K::ResponderStale, K::OwnPending, K::Closed},
       {9, 9, 9, 1},
       std::nullopt},
  };
  const auto s = secrets();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTable t;
    for (std::uint8_t i = 0; i < 4; ++i) {
      // Ids run one above the slot index, so a given_up of 2 means the second entry of kinds and
      // created.
      const Id16 link = id(i + 1);
      const bool own = c.kinds[i] == K::OwnPending;
      const auto secrets64 = own ? std::optional<std::span<const std::uint8_t, 64>>(s) : std::nullopt;
      ASSERT_TRUE(t.insert_pending(link, {}, !own, secrets64, c.created[i]).ok());
      if (c.kinds[i] == K::OwnPending || c.kinds[i] == K::ResponderPending) continue;
      ASSERT_TRUE(t.promote_to_handshake(link, kHmac, kEnc, c.created[i]).ok());
      if (c.kinds[i] == K::ResponderHandshake) continue;
      // Closed from the handshake state and with the lowest time of its case, so it would be
      // picked if closing links were not passed over.
      if (c.kinds[i] == K::Closed) {
        t.close(link);
        continue;
      }
      ASSERT_TRUE(t.promote_to_active(link, c.created[i], 100).ok());
      if (c.kinds[i] == K::ResponderStale) t.mark_stale(link, c.created[i]);
    }
    ASSERT_EQ(t.count(), 4u);
    const std::optional<Id16> want = c.given_up ? std::optional<Id16>(id(*c.given_up)) : std::nullopt;
    // Asked before evicting, because eviction_candidate only names the link while evict_unproved
    // removes it. Both must give the same answer, also when that answer is none.
    EXPECT_EQ(t.eviction_candidate(), want);
    EXPECT_EQ(t.evict_unproved(), want);
    if (!want) {
      EXPECT_EQ(t.count(), 4u);
      continue;
    }
    EXPECT_EQ(t.count(), 3u);
    EXPECT_EQ(t.get(*want), nullptr);
    // Its slot is free for the new link, with nothing of the old one left.
    ASSERT_TRUE(t.insert_pending(id(9), {}, true, std::nullopt, 100).ok());
    // The new link is only pending and was given no keys, so a nonzero byte in hmac_key could only
    // come from the link that held the slot before.
    const LinkRecord* r = t.get(id(9));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(
        std::all_of(r->hmac_key.span().begin(), r->hmac_key.span().end(), [](auto b) { return b == 0; }));
  }
}

TEST(LinkTable, PromotionsFollowTheStates) {
  LinkTable t;
  const auto s = secrets();
  ASSERT_TRUE(t.insert_pending(id(1), {}, false, std::span<const std::uint8_t, 64>(s), 0).ok());
  // A pending link cannot skip the handshake. The refusal must also leave it pending, or the
  // promotion to handshake two lines down would fail.
  EXPECT_EQ(t.promote_to_active(id(1), 5, 100).error(), LinkTableError::InvalidState);
  EXPECT_EQ(t.promote_to_handshake(id(9), kHmac, kEnc, 5).error(), LinkTableError::NotFound);
  ASSERT_TRUE(t.promote_to_handshake(id(1), kHmac, kEnc, 5).ok());
  // A reference into the table, not a copy: the checks after the next promotion read the new state
  // through it.
  const LinkRecord& r = *t.get(id(1));
  EXPECT_EQ(r.state, LinkState::Handshake);
  EXPECT_EQ(hexof(r.hmac()), hexof(kHmac));
  // The X25519 secret is wiped, the link-signing seed stays.
  EXPECT_FALSE(r.has_x25519_secret);
  EXPECT_TRUE(r.initiator);
  // The halves are treated apart: bytes 0 to 31 must be zero, while bytes 32 to 63 still hold 33
  // to 64.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(r.initiator_secrets.data()[i], 0) << i;
  for (std::size_t i = 32; i < 64; ++i) EXPECT_EQ(r.initiator_secrets.data()[i], s[i]) << i;

  ASSERT_TRUE(t.promote_to_active(id(1), 10, 100).ok());
  EXPECT_EQ(r.state, LinkState::Active);
  const std::array<std::uint8_t, 32> other{};
  // A repeated handshake on an active link must not replace its keys, so the call brings different
  // ones and the old HMAC key is compared again afterwards.
  EXPECT_EQ(t.promote_to_handshake(id(1), other, other, 11).error(), LinkTableError::InvalidState);
  EXPECT_EQ(hexof(r.hmac()), hexof(kHmac));
}

TEST(LinkTable, KeepaliveAndStaleTimesFollowTheRtt) {
  struct Case {
    std::uint32_t rtt, keepalive, stale;
  };
  // Keepalive grows with the rtt as rtt * 360,000 / 1,750, rounded down and held between 5,000 and
  // 360,000; stale is twice that. An rtt of 100 gives 20,571 and 41,142, while 24 would give 4,937
  // and is raised to 5,000. The last case would overflow a 32-bit product, yet must still end at
  // the upper limit.
  for (const Case c : {Case{0, 5'000, 10'000}, Case{1'750, 360'000, 720'000}, Case{100, 20'571, 41'142},
                       Case{24, 5'000, 10'000}, Case{4'000'000'000u, 360'000, 720'000}}) {
    LinkTable t;
    ASSERT_TRUE(t.insert_pending(id(1), {}, true, std::nullopt, 0).ok());
    ASSERT_TRUE(t.promote_to_handshake(id(1), kHmac, kEnc, 0).ok());
    ASSERT_TRUE(t.promote_to_active(id(1), 0, c.rtt).ok());
    EXPECT_EQ(t.get(id(1))->keepalive_ms, c.keepalive) << c.rtt;
    EXPECT_EQ(t.get(id(1))->stale_ms, c.stale) << c.rtt;
  }
}

TEST(LinkTable, TouchRevivesStaleLinksAndCloseIsFinal) {
  LinkTable t;
  ASSERT_TRUE(t.insert_pending(id(1), {}, true, std::nullopt, 0).ok());
  // On a pending link a touch moves the activity time and nothing else; only a stale link changes
  // state.
  t.touch(id(1), 7);
  EXPECT_EQ(t.get(id(1))->state, LinkState::Pending);
  EXPECT_EQ(t.get(id(1))->last_activity_ms, 7u);
  ASSERT_TRUE(t.promote_to_handshake(id(1), kHmac, kEnc, 8).ok());
  ASSERT_TRUE(t.promote_to_active(id(1), 9, 0).ok());
  t.mark_stale(id(1), 20);
  EXPECT_EQ(t.get(id(1))->state, LinkState::Stale);
  EXPECT_EQ(t.get(id(1))->last_activity_ms, 20u);
  t.touch(id(1), 30);
  EXPECT_EQ(t.get(id(1))->state, LinkState::Active);
  t.touch(id(9), 30);  // ignored

  ASSERT_TRUE(t.set_identified(id(1), id(0x77)).ok());
  EXPECT_TRUE(t.get(id(1))->identified);
  t.close(id(1));
  EXPECT_EQ(t.set_identified(id(1), id(0x78)).error(), LinkTableError::InvalidState);
  EXPECT_EQ(t.set_identified(id(9), id(0x78)).error(), LinkTableError::NotFound);
  // The link is closed but not yet wiped, so the touch does find it and must still not reopen it.
  t.touch(id(1), 40);
  EXPECT_EQ(t.get(id(1))->state, LinkState::Closed);
}

TEST(LinkTable, WipingAClosedSlotClearsItsSecrets) {
  LinkTable t;
  const auto s = secrets();
  ASSERT_TRUE(t.insert_pending(id(1), {}, false, std::span<const std::uint8_t, 64>(s), 0).ok());
  ASSERT_TRUE(t.promote_to_handshake(id(1), kHmac, kEnc, 0).ok());
  t.close(id(1));
  ASSERT_EQ(t.wipe_closed(), 1u);
  // Read by slot index, since get no longer finds a wiped link by its id.
  const LinkRecord& r = t.slot(0);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(r.hmac_key.data()[i], 0);
    EXPECT_EQ(r.enc_key.data()[i], 0);
  }
  // This covers the second half too, which the handshake had left in place.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(r.initiator_secrets.data()[i], 0);
  EXPECT_FALSE(t.used(0));
  EXPECT_EQ(t.count(), 0u);
}

// ---- requests ----

namespace {

// The head sets the element count on its own, so a case can announce more or fewer elements than
// really follow.
std::vector<std::uint8_t> req(std::string_view array_head, std::string_view rest) {
  // float64 1.5, then what the case brings.
  return unhex(std::string(array_head) + "cb3ff8000000000000" + std::string(rest));
}

// A bin 8 header with length 0x10, then sixteen bytes of 0xaa.
const std::string kHash16 = "c410" + std::string(32, 'a');

}  // namespace

TEST(ParseRequest, ReadsTimePathAndData) {
  auto r = request::parse_request(req("92", kHash16));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->requested_at, 1.5);
  EXPECT_EQ(hexof(r->path_hash), std::string(32, 'a'));
  EXPECT_FALSE(r->data);

  // An explicit nil (c0) as third element counts as no data, just like a two-element array.
  r = request::parse_request(req("93", kHash16 + "c0"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->data);

  // An empty map is data, unlike nil, and comes back as its raw encoded byte.
  const auto empty_map = req("93", kHash16 + "80");
  r = request::parse_request(empty_map);
  ASSERT_TRUE(r && r->data);
  EXPECT_EQ(hexof(*r->data), "80");

  // A str path, an array16 header, extra elements ignored.
  const auto long_form = req("dc0004", "b0" + std::string(32, 'b') + "a3616263c3");
  // The data is the encoded string with its a3 header, not the bare text, and the fourth element
  // (c3) is left out of it.
  r = request::parse_request(long_form);
  ASSERT_TRUE(r && r->data);
  EXPECT_EQ(hexof(*r->data), "a3616263");
}

TEST(ParseRequest, RefusesWhatIsNotARequest) {
  // Each entry breaks one rule. In the one ending in 92, the data announces an array of two
  // elements and then stops, so its end cannot be found.
  const std::vector<std::uint8_t> not_requests[] = {
      {},
      req("91", kHash16),                        // one element
      req("92", "c40f" + std::string(30, 'a')),  // 15-byte hash
      req("92", "c411" + std::string(34, 'a')),  // 17-byte hash
      unhex("92ca3fc00000" + kHash16),           // float32 time
      unhex("9201" + kHash16),                   // integer time
      req("92", ""),                             // ends after the time
      req("92", "c410" + std::string(30, 'a')),  // hash cut short
      req("93", kHash16 + "92"),                 // data that cannot be skipped
      unhex("dc00"),                             // array16 cut short
  };
  for (const auto& p : not_requests) EXPECT_FALSE(request::parse_request(p)) << hexof(p);
}
