/*
 * Checks what the node puts on the air when it announces itself, and what it records whether or
 * not the frame goes out. The fixture boots a node on a fake board, sets its clock and name, and
 * drives it mostly through send(), which hands back the frame that reached the fake radio. The
 * first tests take such frames apart byte by byte, then follow the ratchets through rotation,
 * storage and failure. The later ones cover which interfaces carry an announce, how bursts and the
 * boot delay are set up, and how long the rebroadcast window is.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>
#include <array>

#include "list_commands.hpp"
#include "node_harness.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/ratchets.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

// Wall time in seconds, given to the node when the platform clock reads 1000 ms. A test at
// platform time 5000 therefore expects kEpoch + 4 in its frames.
constexpr std::uint64_t kEpoch = 1'700'000'000;

Bytes sha256(const Bytes& in) {
  Bytes d(32);
  crypto_hash_sha256(d.data(), in.data(), in.size());
  return d;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Does no bounds check: from + n must not pass the end of b, so check a frame's size before
// slicing it.
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

std::string hexs(const Bytes& b) { return orvane_core::hex(b); }

class AnnounceSend : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Boots the node on h's board and names it.
  void start() {
    // Boot comes first because the clock and name are set on the node it makes. Tests that change
    // the board call start() again to have the change taken up.
    ASSERT_TRUE(h.boot(1000));
    h.node->set_clock(kEpoch);
    set_name("ab");
    // Drops the lines logged by booting and naming, so that a test finds only what it caused
    // itself.
    h.logs.clear();
  }

  // The tick counter as the send log lines carry it; boot starts it at a
  // place of the node's own.
  std::string iter() const {
    // Reads the counter at the moment of the call, so it matches a logged line only while no pass
    // has run since the send. send() itself runs none.
    return "(iter=" + std::to_string(h.node->announces().schedule().tick_counter()) + ")";
  }

  void set_name(std::string_view n) {
    ASSERT_TRUE(
        h.node->set_node_name(std::span(reinterpret_cast<const std::uint8_t*>(n.data()), n.size())).ok());
  }

  // Sends one announce and answers the frame that reached the radio.
  Bytes send(std::uint8_t kind, std::optional<std::uint64_t> only = std::nullopt, std::uint8_t ctx = 0) {
    // Comparing counts tells a new frame from an older one still in the list. When nothing was
    // sent the answer is empty, so a caller must be sure of a frame before it indexes into the
    // bytes.
    const std::size_t before = h.radio.sent.size();
    h.node->send_announce(h.radios(), kind, only, ctx);
    if (h.radio.sent.size() == before) return {};
    // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(h.radio.sent.back().kind, FrameKind::Beacon);
    return h.radio.sent.back().bytes;
  }

  Bytes own_key() const {
    return Bytes(h.node->identity().public_key().begin(), h.node->identity().public_key().end());
  }

  NodeHarness h;
};

// Everything about a sent announce, checked against libsodium directly
// rather than against the code that built it.
struct Expect {
  std::uint8_t kind;
  // Lower-case hex, compared as text with what hexs() gives; empty means the kind carries no app
  // data.
  std::string app_hex;
};

TEST_F(AnnounceSend, ByteLayoutOfEveryKindVerifiesIndependently) {
  h.platform->now = 5000;  // 4 s after the clock was set
  const std::uint64_t wall = kEpoch + 4;
  Bytes wall_low(5);
  // The low five bytes of the time, most significant first: 1,700,000,004 becomes 00 65 53 F1 04.
  for (std::size_t i = 0; i < 5; ++i) wall_low[4 - i] = static_cast<std::uint8_t>(wall >> (8 * i));

  // The 6162 in kinds 1, 2 and 3 is the name "ab" from start(), so changing that name changes
  // these strings too.
  const Expect cases[] = {
      {0, ""},     {1, "92c4026162c0"},
      {2, "6162"}, {3, "97c2ce6553f104c30101930101128101c4026162"},  // 1,700,000,004 s as u32
      {4, ""},     {5, ""},
  };
  // The destination is rebuilt from hashes alone: the identity hash is the first 16 bytes of
  // SHA-256 over the public key, the name hash the first 10 over the aspect, and the destination
  // the first 16 over name hash followed by identity hash.
  const Bytes pk = own_key();
  const Bytes id_hash = slice(sha256(pk), 0, 16);
  for (const Expect& c : cases) {
    const Bytes rnd = {0x11, 0x22, 0x33, 0x44, static_cast<std::uint8_t>(0x50 + c.kind)};
    h.platform->script_random(rnd);
    const Bytes p = send(c.kind);
    ASSERT_FALSE(p.empty()) << int{c.kind};

    const Bytes name_hash = slice(sha256(text(kDestAspects[c.kind])), 0, 10);
    Bytes dest_in = name_hash;
    dest_in.insert(dest_in.end(), id_hash.begin(), id_hash.end());
    const Bytes dest = slice(sha256(dest_in), 0, 16);

    const Bytes app = [&] {
      Bytes a(c.app_hex.size() / 2);
      EXPECT_TRUE(orvane_core::parse_hex(c.app_hex, a));
      return a;
    }();
    // A 19-byte header, then key at 19, name hash at 83, random hash at 93, ratchet at 103,
    // signature at 135 and app data at 199. Without a ratchet the last two move down by 32, which
    // gives the 167 seen in later tests.
    ASSERT_EQ(p.size(), 19u + 64 + 10 + 10 + 32 + 64 + app.size()) << int{c.kind};
    // Bit 0x20 tells that a ratchet is present; an announce without one starts with 0x01.
    EXPECT_EQ(p[0], 0x21);
    EXPECT_EQ(p[1], 0x00);
    EXPECT_EQ(slice(p, 2, 16), dest) << int{c.kind};
    EXPECT_EQ(p[18], 0x00);
    EXPECT_EQ(slice(p, 19, 64), pk);
    EXPECT_EQ(slice(p, 83, 10), name_hash);
    EXPECT_EQ(slice(p, 93, 5), rnd);
    EXPECT_EQ(slice(p, 98, 5), wall_low);

    Bytes ratchet_pub(32);
    // The keyring holds the private half, while the packet carries the public key derived from it.
    crypto_scalarmult_curve25519_base(ratchet_pub.data(), h.node->keyring().ratchets().at(0).data());
    EXPECT_EQ(slice(p, 103, 32), ratchet_pub);
    EXPECT_EQ(hexs(slice(p, 199, app.size())), c.app_hex) << int{c.kind};

    // The signature covers the destination, the 116 bytes from key to ratchet, and the app data.
    // The flags, hop count and context byte lie outside it.
    Bytes signed_data = dest;
    signed_data.insert(signed_data.end(), p.begin() + 19, p.begin() + 135);  // key, hashes, ratchet
    signed_data.insert(signed_data.end(), app.begin(), app.end());
    // The signing key is the second half of the 64-byte public key.
    EXPECT_EQ(
        crypto_sign_verify_detached(p.data() + 135, signed_data.data(), signed_data.size(), pk.data() + 32),
        0)
        << int{c.kind};
    // Kept in platform milliseconds, not in wall time.
    EXPECT_EQ(h.node->announces().schedule().last_announced(c.kind), 5000u);
  }
  EXPECT_EQ(h.node->counters().announces_tx, 6u);
  EXPECT_TRUE(h.logs.has("[qvs] tx vesk.delivery (announce broadcast) iface0 " + iter()));
  EXPECT_TRUE(h.logs.has("[qvs] tx qvstransport.remote.management (announce broadcast) iface0 " + iter()));
}

TEST_F(AnnounceSend, OnlyThirtyTwoNameBytesAreAnnounced) {
  set_name(std::string(32, 'x'));
  const Bytes d = send(1);
  // The 36 bytes are one for the array, two for the binary header, 32 of name and a closing nil.
  ASSERT_EQ(d.size(), 199u + 36);
  EXPECT_EQ(d[199 + 2], 32);
  EXPECT_EQ(d.back(), 0xC0);
  const Bytes v = send(2);
  EXPECT_EQ(v.size(), 199u + 32);
}

TEST_F(AnnounceSend, RatchetsRotateEveryTwoHoursAndAreStored) {
  const Bytes first = send(1);
  EXPECT_EQ(first[0], 0x21);
  EXPECT_EQ(first.size(), 199u + 6);
  EXPECT_EQ(h.node->keyring().ratchets().count(), 1);
  EXPECT_TRUE(h.logs.has("[qvs] ratchet rotated (1 held)"));
  const auto rec = h.store->get(KvKind::Ratchets);
  ASSERT_TRUE(rec.has_value());
  // One count byte, eight for the rotation time in seconds, and four slots of 32 bytes: 1 + 8 +
  // 128. The record keeps this size however many ratchets are held, with unused slots zero.
  ASSERT_EQ(rec->size(), 137u);
  EXPECT_EQ((*rec)[0], 1);
  EXPECT_EQ(orvane_core::load_be64(rec->data() + 1), kEpoch);
  EXPECT_EQ(slice(*rec, 9, 32),
            Bytes(h.node->keyring().ratchets().at(0).data(), h.node->keyring().ratchets().at(0).data() + 32));
  EXPECT_EQ(slice(*rec, 41, 96), Bytes(96, 0));
  const Bytes r1(h.node->keyring().ratchets().at(0).data(), h.node->keyring().ratchets().at(0).data() + 32);

  // Within two hours: the same ratchet, no new record.
  h.platform->now += 7'199'000;
  h.logs.clear();
  // A different kind on purpose: the destinations share one set of ratchets.
  const Bytes second = send(0);
  EXPECT_EQ(slice(second, 103, 32), slice(first, 103, 32));
  EXPECT_EQ(h.node->keyring().ratchets().count(), 1);
  EXPECT_FALSE(h.logs.has("[qvs] ratchet rotated (1 held)"));
  EXPECT_EQ(h.store->saves_of(KvKind::Ratchets), 1u);

  // Then it rotates, newest first; the fifth rotation drops the oldest.
  for (int n = 2; n <= 5; ++n) {
    h.platform->now += 7'200'000;
    send(1);
    EXPECT_TRUE(h.logs.has(fmt::format("[qvs] ratchet rotated ({} held)", std::min(n, 4))));
  }
  EXPECT_EQ(h.node->keyring().ratchets().count(), 4);
  // Five have been made and four are kept, so the last place now holds the second one and the
  // first is gone.
  EXPECT_EQ(
      Bytes(h.node->keyring().ratchets().at(3).data(), h.node->keyring().ratchets().at(3).data() + 32) == r1,
      false);
  const auto last = h.store->get(KvKind::Ratchets);
  EXPECT_EQ((*last)[0], 4);
  // The fourth slot starts at 9 + 3 * 32 = 105 and ends the record.
  EXPECT_EQ(slice(*last, 9 + 96, 32),
            Bytes(h.node->keyring().ratchets().at(3).data(), h.node->keyring().ratchets().at(3).data() + 32));
}

TEST_F(AnnounceSend, AnUnsavedRatchetIsWithheldUntilTheStoreTakesIt) {
  // The ratchet is made and held although the save fails, but the announce goes out without it.
  // Were it announced, a restart would lose a private key that existed in memory alone.
  h.store->fail_save.insert(KvKind::Ratchets);
  const Bytes first = send(1);
  EXPECT_EQ(first[0], 0x01);
  EXPECT_EQ(first.size(), 167u + 6);
  EXPECT_EQ(h.node->keyring().ratchets().count(), 1);
  EXPECT_TRUE(h.logs.has("[qvs] ratchet rotated (1 held)"));
  EXPECT_TRUE(h.logs.has("[qvs] ratchets not saved — announcing none until they are"));

  // Still failing: retried, quietly, still withheld.
  h.logs.clear();
  EXPECT_EQ(send(1)[0], 0x01);
  EXPECT_TRUE(h.logs.texts(orvane_log::Level::Warn).empty());

  h.store->fail_save.clear();
  // The save is tried again before the packet is built, so this same announce already carries the
  // ratchet. The count stays at 1 because the held one is stored, not a new one made.
  const Bytes later = send(1);
  EXPECT_EQ(later[0], 0x21);
  EXPECT_TRUE(h.logs.has("[qvs] ratchets saved at last — announcing the newest"));
  EXPECT_EQ(h.node->keyring().ratchets().count(), 1);
}

TEST_F(AnnounceSend, DeliveryOnlyRatchets) {
  change_policy(*h.node, [&](RelayPolicy& p) { p.ratchet_delivery_only = true; });
  // A kind other than delivery does not even cause a ratchet to be made, so nothing is stored
  // until the delivery announce below.
  const Bytes node_ann = send(0);
  EXPECT_EQ(node_ann[0], 0x01);
  EXPECT_EQ(h.node->keyring().ratchets().count(), 0);
  EXPECT_FALSE(h.store->has(KvKind::Ratchets));
  EXPECT_EQ(send(1)[0], 0x21);
  EXPECT_EQ(h.node->keyring().ratchets().count(), 1);
}

TEST_F(AnnounceSend, WithoutEntropyTheRandomHalfIsZeroAndNoRatchetIsMade) {
  // Lack of entropy does not stop the announce. With no earlier ratchet to fall back on, it goes
  // out in the short form.
  h.platform->fail_random = true;
  const Bytes p = send(0);
  ASSERT_EQ(p.size(), 167u);
  EXPECT_EQ(p[0], 0x01);
  EXPECT_EQ(slice(p, 93, 5), Bytes(5, 0));
  EXPECT_TRUE(h.logs.has("[qvs] no entropy for a ratchet — announcing the last one"));
}

TEST_F(AnnounceSend, WhereAnAnnounceGoes) {
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool enabled;
    bool active;
    // The index of the one interface to send on; nullopt means a broadcast over all that allow it.
    std::optional<std::uint64_t> only;
    std::uint8_t ctx;
    bool sent;
  };
  // Context 0x0B marks a path response. On an accesspoint that is let through where a plain
  // broadcast is held back.
  const Case cases[] = {
      {"broadcast", 1, true, true, std::nullopt, 0, true},
      {"path response on an accesspoint", 3, true, true, 0, 0x0B, true},
      {"broadcast on an accesspoint", 3, true, true, std::nullopt, 0, false},
      {"mode out of range reads as full", 9, true, true, std::nullopt, 0, true},
      {"another interface", 1, true, true, 1, 0x0B, false},
      {"disabled", 1, false, true, std::nullopt, 0, false},
      {"dormant", 1, true, false, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    orvane_tarvik_proto::LoRaConfig cfg;
    cfg.option = c.mode;
    // The one interface that can be switched off is a BLE one, as the host
    // switches it.
    h.board = {lora_iface(cfg, c.enabled ? 2 : static_cast<std::uint8_t>(IfaceKind::Ble))};
    start();
    if (!c.enabled) {
      h.node->set_ble_enabled(h.radios(), false);
      ASSERT_EQ(h.node->settings().iface_enabled[0], 0) << c.name;
    }
    // The dormant case stands last, as the loop itself never sets the radio active again.
    if (!c.active) {
      // A pass sees the radio gone dormant.
      h.radio.active = false;
      h.poll();
    }
    const auto tx = h.node->counters().announces_tx;
    const auto skipped = h.node->counters().announces_skipped;
    const std::size_t calls = h.radio.transmit_calls;
    // Moves time on so that the last-announced check below cannot pass on an earlier value.
    h.platform->now += 10;
    send(1, c.only, c.ctx);
    EXPECT_EQ(h.radio.transmit_calls - calls, c.sent ? 1u : 0u) << c.name;
    EXPECT_EQ(h.node->counters().announces_tx - tx, c.sent ? 1u : 0u) << c.name;
    // An interface that is passed over is no skip; that counter is for frames the radio refused,
    // as in the next test.
    EXPECT_EQ(h.node->counters().announces_skipped, skipped) << c.name;
    // The time is taken whether or not it went out.
    EXPECT_EQ(h.node->announces().schedule().last_announced(1), h.platform->now) << c.name;
    if (c.sent && c.ctx == 0x0B) {
      EXPECT_TRUE(h.logs.has("[qvs] tx vesk.delivery (path response) iface0 " + iter())) << c.name;
    }
  }
}

TEST_F(AnnounceSend, ARefusedFrameCountsAsSkipped) {
  h.radio.tx_script.push_back(RadioError::channel_busy());
  const Bytes p = send(0);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(h.node->counters().announces_skipped, 1u);
  EXPECT_EQ(h.node->counters().announces_tx, 0u);
  EXPECT_TRUE(h.logs.has("[qvs] tx orvane.node (announce broadcast) skipped iface0 " + iter()));
}

TEST_F(AnnounceSend, AnnounceNowCountsTheRotation) {
  struct Case {
    bool page;
    bool probe;
    bool mgmt;
    std::uint8_t want;
  };
  // Two destinations count with all three switches off, and each switch adds one.
  const Case cases[] = {
      {true, false, false, 3}, {false, false, false, 2}, {true, true, true, 5}, {false, true, false, 3}};
  for (const Case& c : cases) {
    h.node->set_page_node_enabled(c.page);
    h.node->set_probe_enabled(c.probe);
    // The node is not booted again between cases, so a manager from an earlier one would still be
    // counted.
    clear_managers(*h.node, h.radios());
    if (c.mgmt) {
      std::array<std::uint8_t, 16> k{};
      k.fill(0x42);
      ASSERT_TRUE(add_manager(*h.node, h.radios(), k));
    }
    // A burst under way has moved the rotation on by one.
    h.node->announce_now();
    h.poll_at(h.platform->now + 500);
    ASSERT_NE(h.node->announces().schedule().cursor(), 0u);
    h.logs.clear();
    // A second call starts the burst afresh: the full count is queued, not added to what was left,
    // and the rotation returns to its first place.
    EXPECT_EQ(h.node->announce_now(), c.want);
    EXPECT_EQ(h.node->announces().schedule().burst_left(), c.want);
    EXPECT_EQ(h.node->announces().schedule().cursor(), 0u);
    EXPECT_TRUE(h.logs.has(fmt::format("[qvs] announce burst queued ({} destinations)", c.want)));
  }
}

TEST_F(AnnounceSend, BootOffsetFollowsTheIdentity) {
  // A stored identity whose hash bytes 12..15 read 10,000 (little-endian)
  // modulo 60,000, the least common multiple of the spreads below.
  Bytes stored(64);
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::array<std::uint8_t, 4> head = {0xC8, 0xA8, 0x00, 0x00};
  std::copy(head.begin(), head.end(), stored.begin());
  h.store->put(KvKind::Identity, stored);
  ASSERT_TRUE(h.boot(1000));
  // Each spread listed below divides 60,000, so the remainder by a spread can be worked out from
  // 10,000 alone, whatever the full hash value is.
  ASSERT_EQ(orvane_core::load_le32(h.node->identity().hash().data() + 12) % 60'000, 10'000u);
  struct Case {
    std::optional<std::uint64_t> spread;
    std::uint64_t offset;
  };
  // The offset is the hash value modulo the spread: 10,000 % 3000 = 1000, and 10,000 % 20,000 =
  // 10,000. A spread of 0 means no delay, and nullopt leaves the node's default in force.
  for (const Case c : {Case{std::nullopt, 10'000}, Case{0, 0}, Case{3000, 1000}, Case{20'000, 10'000}}) {
    change_policy(*h.node, [&](RelayPolicy& p) { p.boot_spread_ms = c.spread; });
    h.logs.clear();
    h.node->schedule_boot_announce();
    EXPECT_EQ(h.node->announces().schedule().boot_burst_at(), h.platform->now + c.offset);
    EXPECT_TRUE(h.logs.has(fmt::format("[qvs] boot announce in {} ms", c.offset)));
  }
}

TEST_F(AnnounceSend, RebroadcastWindow) {
  struct Case {
    std::uint8_t kind;
    std::uint32_t airtime;
    std::uint64_t neighbours;
    std::uint32_t cap;
    std::uint64_t want;
  };
  // The expected window is twice the airtime times the neighbours, held between 500 and the cap: 2
  // * 100 * 3 = 600, while 2 * 100 * 64 = 12,800 is cut to 10,000. The floor wins over a smaller
  // cap, as the cap of 1 shows. Interface kind 4 gets 500 where the product would be 8000.
  const Case cases[] = {
      {2, 100, 3, 10'000, 600},      {2, 100, 40, 10'000, 8000}, {2, 100, 64, 10'000, 10'000},
      {2, 100, 192, 10'000, 10'000}, {2, 0, 3, 10'000, 500},     {4, 100, 40, 10'000, 500},
      {2, 100, 0, 10'000, 500},      {3, 100, 2, 10'000, 500},   {5, 300, 1, 10'000, 600},
      {2, 100, 40, 1, 500},          {2, 1, 1, 10'000, 500},
  };
  for (const Case& c : cases) {
    h.board = {lora_iface({}, c.kind)};
    start();
    // Neighbours left from the case before would lengthen the window, so each case has to start
    // from none.
    ASSERT_EQ(h.node->neighbours().count(), 0u);
    hear_neighbours(h, c.neighbours);
    ASSERT_TRUE(force_window_cap(*h.node, h.radios(), c.cap));
    EXPECT_EQ(h.node->rebroadcast_window_ms(0, c.airtime), c.want)
        << int{c.kind} << " " << c.airtime << " " << c.neighbours << " " << c.cap;
  }
  // The board has a single interface, so index 4 names none and the floor is the answer.
  EXPECT_EQ(h.node->rebroadcast_window_ms(4, 100), 500u);
}

}  // namespace
