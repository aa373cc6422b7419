/*
 * Boots a node on a fake platform whose store, log and random bytes the test controls, then checks
 * what the boot restored, replaced, logged and saved. The builders at the top make stored records
 * byte by byte, so a test can write one with a wrong version, count or length. A typical test puts
 * records or failure switches into the harness store, boots, and reads the node's accessors and
 * the captured log. The order matters: a record put after the boot would not take part in it. Log
 * lines are compared word for word, so a change of wording in the node shows up here as a failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "node_harness.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/ratchets.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
using orvane_core::hex_prefix;

namespace {

// Builds the 16-byte settings record: version at 0, big-endian epoch at 1 to 8, transport and
// propagation at 9 and 10, big-endian interval at 11 to 14, flags at 15. Nothing is checked, so
// callers can pass values the loader must refuse, such as a transport byte of 2. The low two bits
// of the flags hold the status page mode.
Bytes node_config(std::uint64_t epoch, std::uint8_t transport, std::uint8_t propagation,
                  std::uint32_t interval_ms, std::uint8_t flags, std::uint8_t version = 1) {
  Bytes b(16, 0);
  b[0] = version;
  orvane_core::store_be64(b.data() + 1, epoch);
  b[9] = transport;
  b[10] = propagation;
  orvane_core::store_be32(b.data() + 11, interval_ms);
  b[15] = flags;
  return b;
}

// Builds the 16-byte radio record with the bandwidth fixed at 125 kHz and coding rate 5. Power and
// gain are signed and stored as their raw byte. Gain counts tenths of a decibel, so 21 is logged
// as +2.1 dBd, and a duty of 0 leaves the budget to the band plan.
Bytes lora_record(std::uint32_t freq, std::int8_t power, std::uint16_t duty = 0, std::uint8_t sf = 7,
                  std::uint8_t version = 1, std::int8_t gain = 0) {
  Bytes b(16, 0);
  b[0] = version;
  orvane_core::store_be32(b.data() + 1, freq);
  orvane_core::store_be32(b.data() + 5, 125'000);
  b[9] = sf;
  b[10] = 5;
  b[11] = static_cast<std::uint8_t>(power);
  b[12] = 0;
  orvane_core::store_be16(b.data() + 13, duty);
  b[15] = static_cast<std::uint8_t>(gain);
  return b;
}

// The length byte n is independent of the text, so a test can claim 0 or 33 bytes whatever
// follows. At most 32 bytes of text are copied, which keeps the copy inside the 33-byte record.
Bytes name_record(std::uint8_t n, std::string_view text) {
  Bytes b(33, 0);
  b[0] = n;
  std::memcpy(b.data() + 1, text.data(), std::min<std::size_t>(text.size(), 32));
  return b;
}

// Builds a key list of 130 bytes: version, count and room for eight 16-byte keys (2 + 8 * 16).
// Keys differ only in their first byte, so equal arguments make duplicate keys. With nine
// arguments the count byte says 9 while the loop stops at the eighth key, which keeps the write
// inside the record.
Bytes auth_record(std::vector<std::uint8_t> first_bytes, std::uint8_t version = 1) {
  Bytes b(130, 0);
  b[0] = version;
  b[1] = static_cast<std::uint8_t>(first_bytes.size());
  for (std::size_t i = 0; i < first_bytes.size() && i < 8; ++i) b[2 + 16 * i] = first_bytes[i];
  return b;
}

// The usual 137 bytes are a count, an 8-byte save time in seconds and four 32-byte ratchets (9 + 4
// * 32). Each payload byte holds its own offset, so ratchet k starts with the value 9 + 32 * k and
// a test can tell which slot it was read from. Another len gives a record of the wrong size.
Bytes ratchet_record(std::uint8_t count, std::uint64_t saved_s, std::size_t len = 137) {
  Bytes b(len, 0);
  b[0] = count;
  // The save time occupies bytes 1 to 8, so a record shorter than 9 bytes has no room for it.
  if (len >= 9) orvane_core::store_be64(b.data() + 1, saved_s);
  for (std::size_t i = 9; i < len; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// Builds a version byte and an entry count, then 9 bytes per entry: interface, frequency and
// milliseconds, the last two big-endian. The record is therefore 2 + 9 * n bytes long, which gives
// the 119 B in the log line for thirteen entries.
Bytes ledger_record(std::vector<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>> entries) {
  Bytes b{1, static_cast<std::uint8_t>(entries.size())};
  for (auto [iface, freq, ms] : entries) {
    std::uint8_t e[9];
    e[0] = iface;
    orvane_core::store_be32(e + 1, freq);
    orvane_core::store_be32(e + 5, ms);
    b.insert(b.end(), e, e + 9);
  }
  return b;
}

// Gives each test a fresh harness with its own store and log. Tests that loop over a table build a
// separate NodeHarness per case instead, so that records and log lines of one case cannot reach
// the next.
class Boot : public ::testing::Test {
 protected:
  NodeHarness h;

  // Returns only the warning lines in logged order. Comparing the whole vector also proves that no
  // other warning was raised.
  std::vector<std::string> warns() const { return h.logs.texts(orvane_log::Level::Warn); }
};

// Pins the complete log of a first boot, in order, along with the state the defaults lead to. Any
// new, dropped or reordered boot line fails here, so this list has to change together with the
// node's logging.
TEST_F(Boot, EmptyStoreCreatesAnIdentityAndLogsEveryDefault) {
  std::vector<std::uint8_t> seed(64);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  ASSERT_TRUE(h.boot(5'000, seed));
  const Node& n = *h.node;

  // A new identity is stored as exactly the 64 random bytes the platform supplied, which is why a
  // fixed seed makes the hashes repeatable.
  EXPECT_EQ(h.store->get(KvKind::Identity), seed);
  EXPECT_EQ(n.boot_number(), 1u);
  EXPECT_EQ(h.store->get(KvKind::BootCounter), (Bytes{0, 0, 0, 1}));

  const std::vector<std::string> want = {
      "[qvs] identity ready fp=" + hex_prefix(n.identity().hash(), 8),
      "[vesk] delivery dest=" + hex_prefix(n.destinations().delivery()),
      "[page] velder node dest=" + hex_prefix(n.destinations().velder()) +
          " index-path=" + hex_prefix(path_hash("/page/index.tvn")),
      "[prop] propagation dest=" + hex_prefix(n.destinations().propagation()) +
          " get-path=" + hex_prefix(path_hash("/get")),
      "[pr] path-request dest=" + hex_prefix(n.destinations().path_request()),
      "[page] boot 159B (default, carries the node name)",
      "[cfg] boot iface0 lora freq=869475000 bw=125000 sf=7 cr=5 pow=14 (default)",
      "[cfg] boot node config absent — defaults (epoch unset, transport off)",
      "[cfg] boot iface0 duty 100‰ of 1 h (band g3)",
      "[boot] #1 reset=unknown status_page=off (private)",
      "[duty] transmit duty-cycle monitoring ON, enforcement ON (default)",
      "[duty] limits: BNetzA Vfg. 91/2025 (Germany's short-range-device rules,",
      "[duty] EU-harmonised) and ETSI EN 300 220-2 for polite access. Elsewhere,",
      "[duty] your national rules bind. Complying is the operator's duty, not the firmware's.",
      "[duty] iface0 869475000 Hz at 14 dBm, +0.0 dBd antenna → g3 (band terms), 100‰/h, ≤27.0 dBm e.r.p. "
      "[Vfg. 91/2025 Tabelle 2 Band 54 (500 mW, polite access or 10 %)]",
      "[qvs] announce interval 1800000 ms (3600 ticks) (default)",
      "[prop] enabled=false store=0B/0B → propagation_node=false",
      "[clock] boot epoch=0 (first boot)",
      "[auth] boot n=0 keys (empty)",
      "[mgmt] boot acl empty — remote management refused until configured",
      "[vesk] mailbox ready (16 slots) greet=false",
      "[qvs] transport id=" + hex_prefix(n.identity().hash()) + " enabled=false",
  };
  EXPECT_EQ(h.logs.texts(), want);

  // The destinations follow from the identity as announces carry them.
  EXPECT_EQ(n.destinations().name_of(orvane_node::DestKind(1)), name_hash("vesk.delivery"));
  // Delivery and node destinations mix the name hash with the identity hash, so they differ
  // between nodes. The path-request destination below is derived from its name alone and is the
  // same for every node.
  EXPECT_EQ(n.destinations().delivery(), destination_hash(name_hash("vesk.delivery"), n.identity().hash()));
  EXPECT_EQ(n.destinations().node(), destination_hash(name_hash("orvane.node"), n.identity().hash()));
  EXPECT_EQ(n.destinations().path_request(), plain_destination_hash("qvstransport.path.request"));

  // Defaults of the record.
  EXPECT_EQ(
      std::string(n.node_name_bytes().begin(), n.node_name_bytes().begin() + n.node_name_bytes().size()),
      "emcomm orvane node");
  EXPECT_TRUE(n.page_is_default());
  // The default page opens with a heading line: '>' and the 18-byte default name make the 19 bytes
  // compared.
  EXPECT_EQ(std::string(n.pages().page_get().begin(), n.pages().page_get().begin() + 19),
            ">emcomm orvane node");
  // 1,800,000 ms at 500 ms per tick is 3600 ticks.
  EXPECT_EQ(n.settings().interval_ticks, 3600u);
  EXPECT_EQ(n.wall_clock().base_ms(), 5'000u);
  EXPECT_EQ(n.wall_clock().base_s(), 0u);
  EXPECT_EQ(n.wall_clock().last_persist_s(), 0u);
  EXPECT_FALSE(n.persist_unavailable());
  EXPECT_FALSE(n.duty_gate().ledger_saves().stored());
  EXPECT_EQ(n.ifaces().count(), 1u);
  EXPECT_EQ(n.ifaces().kinds(), (std::array<std::uint8_t, 4>{2, 4, 4, 4}));
  EXPECT_EQ(n.window_cap_ms(), 10'000u);
  EXPECT_EQ(n.transfers().limit(), 0u);
  EXPECT_EQ(n.deferral(), nullptr);
  EXPECT_EQ(n.keyring().ratchets().count(), 0u);
  EXPECT_TRUE(n.keyring().ratchets().saved());
  // The announce counter starts at the phase instead of zero. The phase is taken from four bytes
  // of the identity hash modulo the interval, so nodes with different identities tend to announce
  // at different moments while one node keeps its phase across boots.
  EXPECT_EQ(n.announces().schedule().tick_counter(), n.announces().schedule().tick_phase());
  EXPECT_EQ(n.announces().schedule().tick_phase(),
            orvane_core::load_le32(n.identity().hash().data() + 12) % 3600);
  EXPECT_EQ(n.paths().count(), 0u);
  EXPECT_EQ(n.links().count(), 0u);
  EXPECT_EQ(n.transport().announce_table().count(), 0u);
  EXPECT_EQ(n.transport().dup_ring().len(), 0u);
}

// Boots twice on the same store. The second boot must find what the first one saved: the identity
// without saving it again, the counter one higher, and the settings.
TEST_F(Boot, SecondBootKeepsTheIdentityAndCountsOn) {
  h.boot_ok();
  // Copied by value, because the second boot puts a new node into the harness.
  const Hash16 first = h.node->identity().hash();
  const std::size_t identity_saves = h.store->saves_of(KvKind::Identity);
  h.logs.clear();
  h.boot_ok();
  EXPECT_EQ(h.node->identity().hash(), first);
  EXPECT_EQ(h.store->saves_of(KvKind::Identity), identity_saves);
  EXPECT_EQ(h.node->boot_number(), 2u);
  EXPECT_TRUE(h.logs.has("[boot] #2 reset=unknown status_page=off (private)"));
  // The first boot stored its settings, so this one resumes them.
  EXPECT_TRUE(h.logs.has(
      "[cfg] boot node epoch=0 transport=false propagation=false announce_ms=0 status_page=0 (nvs)"));
  // The first boot stored epoch 0, and a resumed epoch is moved 60 s ahead of the stored one,
  // hence 60 here.
  EXPECT_TRUE(h.logs.has("[clock] boot epoch=60 (resumed +gap)"));
}

// A counter of 0xFFFFFFFF has to stay there, since adding one would wrap to 0. The failed save
// costs only a warning and the boot carries on, unlike a failed identity save.
TEST_F(Boot, BootCounterSaturatesAndAFailedSaveOnlyWarns) {
  h.store->put(KvKind::BootCounter, {0xFF, 0xFF, 0xFF, 0xFF});
  h.store->fail_save.insert(KvKind::BootCounter);
  h.boot_ok();
  EXPECT_EQ(h.node->boot_number(), 0xFFFFFFFFu);
  EXPECT_EQ(warns(),
            std::vector<std::string>{"[boot] boot counter has no slot on this board — reporting 4294967295"});
  EXPECT_TRUE(h.logs.has("[boot] #4294967295 reset=unknown status_page=off (private)"));
}

// The counter record is 4 bytes. These three are treated as no counter at all; reading them as the
// number 7 would make this boot number 8.
TEST_F(Boot, AShortBootCounterCountsFromOne) {
  h.store->put(KvKind::BootCounter, {0, 0, 7});
  h.boot_ok();
  EXPECT_EQ(h.node->boot_number(), 1u);
}

// Without an identity the node cannot be created. A read error counts as a failure and not as an
// empty store, because otherwise a fresh identity could overwrite one that is merely unreadable at
// that moment.
TEST_F(Boot, IdentityThatCanBeNeitherLoadedNorCreatedStopsTheBoot) {
  struct Case {
    const char* name;
    void (*arrange)(FakeStore&, std::vector<std::uint8_t>&);
    bool fail_random;
  };
  const Case cases[] = {
      {"store read error", [](FakeStore& s, auto&) { s.fail_load.insert(KvKind::Identity); }, false},
      {"no random bytes", [](FakeStore&, auto&) {}, true},
      {"new identity not saved", [](FakeStore& s, auto&) { s.fail_save.insert(KvKind::Identity); }, false},
  };
  for (const auto& c : cases) {
    // The store is shared with the platform so that it can still be inspected after the platform
    // has been moved into the failed create call.
    auto store = std::make_shared<FakeStore>();
    std::vector<std::uint8_t> unused;
    c.arrange(*store, unused);
    auto p = std::make_unique<FakePlatform>(store);
    p->fail_random = c.fail_random;
    auto r = Node::create(std::move(p));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), NodeError::Identity) << c.name;
    // The identity is settled before the counter is saved, so a boot that stops here leaves no
    // counter behind and does not count.
    EXPECT_FALSE(store->has(KvKind::BootCounter)) << c.name;
  }
}

// Too long, too short and damaged identities behave differently: extra bytes are ignored with a
// warning, anything under 64 bytes is replaced with a warning, and a changed byte simply yields
// another identity.
TEST(BootIdentity, ALongRecordIsLoadedFromItsHeadAndAShortOneReplacedAloud) {
  Bytes good(64);
  for (std::size_t i = 0; i < good.size(); ++i) good[i] = static_cast<std::uint8_t>(0x21 + i);
  Bytes longer = good;
  longer.resize(64 + 4096, 0x5A);
  Bytes flipped = good;
  flipped[40] ^= 0x01;
  auto cut = [](int n) {
    return "[qvs] stored identity is " + std::to_string(n) + " B, short of 64 — replaced by a new one";
  };
  struct Case {
    const char* name;
    Bytes record;
    bool replaced;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"longer", longer, false, {"[qvs] stored identity holds more than 64 B — loaded from its first 64"}},
      {"cut short", Bytes(good.begin(), good.begin() + 63), true, {cut(63)}},
      {"empty", {}, true, {cut(0)}},
      // Nothing in the record can tell it from a good one.
      {"a flipped byte", flipped, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeHarness h;
    h.store->put(KvKind::Identity, c.record);
    ASSERT_TRUE(h.boot(1'000, good));  // a replacement would draw the same bytes
    EXPECT_EQ(h.logs.texts(orvane_log::Level::Warn), c.warns);
    // The number of saves is what proves a replacement or its absence. For an overlong record it
    // must be 0, so the stored bytes stay as they were and are not trimmed to 64.
    EXPECT_EQ(h.store->saves_of(KvKind::Identity), c.replaced ? 1u : 0u);
    EXPECT_EQ(h.store->get(KvKind::Identity), c.replaced ? good : c.record);
    // Picks the 64 bytes the node should be running on. For a replaced record and for the head of
    // the longer one these are the bytes of good; for the flipped record they are its own bytes.
    const Bytes& used = c.replaced || c.record.size() > 64 ? good : c.record;
    const auto expected =
        orvane_id::Identity::from_stored(std::span<const std::uint8_t, 64>(used.data(), 64));
    EXPECT_EQ(h.node->identity().hash(), expected.hash());
  }
}

// init_in constructs the node in raw memory the caller provides and returns a pointer to that same
// address. The caller keeps ownership of the memory, so the destructor is called by hand first and
// the memory is released after it.
TEST_F(Boot, InitInBuildsInCallerMemory) {
  void* memory = ::operator new(sizeof(Node));
  auto r = Node::init_in(memory, std::make_unique<FakePlatform>(h.store));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(static_cast<void*>(r.value()), memory);
  r.value()->~Node();
  ::operator delete(memory);
}

// A name is used only if its length is 1 to 32 bytes and its text is valid UTF-8 without control
// characters. A record of the wrong size falls back to the default silently, while a full-sized
// one with bad content also logs a line.
TEST_F(Boot, NodeNameRecords) {
  struct Case {
    const char* name;
    std::optional<Bytes> rec;
    std::string want;
    bool warn;
  };
  const std::string def = "emcomm orvane node";
  // Lengths count bytes, not characters: \xC4\x81 is one character of two bytes, so with the z the
  // length is 3. The \xC3 case has a lead byte with no continuation byte after it, and \xC0\xAF
  // spells '/' in two bytes where UTF-8 demands one.
  const Case cases[] = {
      {"absent", std::nullopt, def, false},
      {"valid", name_record(2, "ab"), "ab", false},
      {"two-byte character", name_record(3, "\xC4\x81z"), "\xC4\x81z", false},
      {"short record", Bytes{2, 'a', 'b'}, def, false},
      {"length 0", name_record(0, ""), def, true},
      {"length 33", name_record(33, std::string(32, 'x')), def, true},
      {"tab", name_record(3, "a\tb"), def, true},
      {"DEL", name_record(2, "a\x7F"), def, true},
      {"C1 control", name_record(2, "\xC2\x85"), def, true},
      {"invalid UTF-8", name_record(2, "\xC3("), def, true},
      {"overlong form", name_record(2, "\xC0\xAF"), def, true},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    if (c.rec) t.store->put(KvKind::NodeName, *c.rec);
    ASSERT_TRUE(t.boot()) << c.name;
    EXPECT_EQ(std::string(t.node->node_name_bytes().begin(),
                          t.node->node_name_bytes().begin() + t.node->node_name_bytes().size()),
              c.want)
        << c.name;
    EXPECT_EQ(t.logs.has("[cfg] stored node name invalid — default"), c.warn) << c.name;
    if (c.want != def) {
      EXPECT_TRUE(t.logs.has(fmt::format("[cfg] boot node name set by operator ({} B)", c.want.size())))
          << c.name;
    }
  }
  // A read error on a perfectly valid name also ends in the default, without a warning. The size
  // tells them apart: 18 bytes for the default against 2 for "ab".
  NodeHarness err;
  err.store->put(KvKind::NodeName, name_record(2, "ab"));
  err.store->fail_load.insert(KvKind::NodeName);
  ASSERT_TRUE(err.boot());
  EXPECT_EQ(err.node->node_name_bytes().size(), def.size());
  EXPECT_TRUE(err.logs.texts(orvane_log::Level::Warn).empty());
}

TEST_F(Boot, PageRecords) {
  // Writes a big-endian length l in front of body filler bytes. The two are independent, so a
  // record can claim more or less than it holds.
  auto page = [](std::uint16_t l, std::size_t body) {
    Bytes b(2 + body, 'p');
    orvane_core::store_be16(b.data(), l);
    return b;
  };
  struct Case {
    const char* name;
    Bytes rec;
    std::size_t want_len;  // 0: the default page
    bool warn;
  };
  // The length field decides, not the record size: page(3, 10) serves 3 bytes and ignores the
  // other 7. Accepted lengths run from 1 to 256 and must fit in the record, so 9 with a body of 5
  // is refused. A single byte cannot hold the length field and is passed over without a warning.
  const Case cases[] = {
      {"valid", page(5, 5), 5, false},
      {"longer record than the page", page(3, 10), 3, false},
      {"256 bytes", page(256, 256), 256, false},
      {"one byte", Bytes{0}, 0, false},
      {"length 0", page(0, 4), 0, true},
      {"length 257", page(257, 256), 0, true},
      {"length past the record", page(9, 5), 0, true},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    t.store->put(KvKind::Page, c.rec);
    ASSERT_TRUE(t.boot()) << c.name;
    EXPECT_EQ(t.logs.has("[page] stored page invalid — default"), c.warn) << c.name;
    if (c.want_len) {
      EXPECT_FALSE(t.node->page_is_default()) << c.name;
      EXPECT_EQ(t.node->pages().page_get().size(), c.want_len) << c.name;
      EXPECT_TRUE(t.logs.has(fmt::format("[page] boot {}B (nvs)", c.want_len))) << c.name;
    } else {
      EXPECT_TRUE(t.node->page_is_default()) << c.name;
      EXPECT_TRUE(t.logs.has("[page] boot 159B (default, carries the node name)")) << c.name;
    }
  }
}

TEST_F(Boot, DefaultPageCarriesAStoredName) {
  h.store->put(KvKind::NodeName, name_record(2, "ab"));
  h.boot_ok();
  // The page length follows the name: the 159-byte default holds an 18-byte name, and "ab" is 16
  // bytes shorter, which gives 143.
  EXPECT_EQ(h.node->pages().page_get().size(), 143u);
  EXPECT_EQ(std::string(h.node->pages().page_get().begin(), h.node->pages().page_get().begin() + 5),
            ">ab\n\n");
}

// The radio falls back to 869.475 MHz at 14 dBm for anything it cannot use. Only a full-sized
// record with bad content is reported; short and unreadable ones are treated like an absent
// record.
TEST_F(Boot, LoRaConfigRecords) {
  struct Case {
    const char* name;
    std::optional<Bytes> rec;
    bool fail_load;
    std::uint32_t want_freq;
    bool warn;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false, 869'475'000, false},
      {"valid", lora_record(869'525'000, 20), false, 869'525'000, false},
      {"short", Bytes(15, 1), false, 869'475'000, false},
      {"bad version", lora_record(869'525'000, 20, 0, 7, 2), false, 869'475'000, true},
      {"spreading factor 13", lora_record(869'525'000, 20, 0, 13), false, 869'475'000, true},
      {"store read error", lora_record(869'525'000, 20), true, 869'475'000, false},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    if (c.rec) t.store->put(KvKind::LoRaConfig, *c.rec);
    if (c.fail_load) t.store->fail_load.insert(KvKind::LoRaConfig);
    ASSERT_TRUE(t.boot()) << c.name;
    const Node& n = *t.node;
    EXPECT_EQ(n.ifaces().first().config().variant, IfaceConfig::kLora) << c.name;
    EXPECT_EQ(n.ifaces().first().config().lora.frequency, c.want_freq) << c.name;
    // The duty accounting must follow the channel actually configured, otherwise airtime would be
    // charged against another channel's budget.
    EXPECT_EQ(n.ifaces().first().duty().channel_hz(), c.want_freq) << c.name;
    EXPECT_EQ(n.ifaces().first().duty().bandwidth_hz(), 125'000u) << c.name;
    EXPECT_EQ(t.logs.has("[cfg] iface0 stored lora config invalid — defaults"), c.warn) << c.name;
    // The default frequency marks the fallback cases, because the records in the table carry
    // 869.525 MHz and 20 dBm. A fallback must show 14 dBm as well, which proves that no single
    // field of a refused record is taken over.
    const bool stored = c.want_freq != 869'475'000;
    EXPECT_EQ(t.logs.has(fmt::format("[cfg] boot iface0 lora freq={} bw=125000 sf=7 cr=5 pow={} ({})",
                                     c.want_freq, stored ? 20 : 14, stored ? "nvs" : "default")),
              true)
        << c.name;
  }
}

// A non-zero duty in the radio record replaces the band's own 100‰ with 50‰ over the one-hour
// window, that is 180,000 ms of airtime. The radiated power limit in the log line stays that of
// the band.
TEST_F(Boot, OperatorDutyOverridesTheOwnSlice) {
  h.store->put(KvKind::LoRaConfig, lora_record(869'525'000, 14, 50, 7, 1, 21));
  h.boot_ok();
  const auto& d = h.node->ifaces().first().duty();
  EXPECT_EQ(d.ledger(8).budget_permille, 50);
  // Power is kept in tenths of a dBm with the antenna gain added: 14 dBm is 140, plus 21 makes
  // 161.
  EXPECT_EQ(*d.power_ddbm(), 161);
  EXPECT_TRUE(h.logs.has("[cfg] boot iface0 duty 50‰ of 3600000 ms window (operator-set)"));
  EXPECT_TRUE(h.logs.starting_with("[cfg] boot iface0 duty 50‰ of 1 h").empty());
  EXPECT_TRUE(
      h.logs.has("[duty] iface0 869525000 Hz at 14 dBm, +2.1 dBd antenna → g3 (operator-set budget), 50‰/h, "
                 "≤27.0 dBm e.r.p. "
                 "[Vfg. 91/2025 Tabelle 2 Band 54 (500 mW, polite access or 10 %)]"));
}

// The operator's budget can change the share of an allowed slice but cannot open a refused one.
// Despite the stored 500‰ the ledger keeps a budget of 0, and the operator-set line must not
// appear because it would announce a budget that is not in force.
TEST_F(Boot, RefusedChannelStaysSilentWhateverTheOperatorStored) {
  h.store->put(KvKind::LoRaConfig, lora_record(868'650'000, 14, 500));
  h.boot_ok();
  const auto& d = h.node->ifaces().first().duty();
  EXPECT_EQ(d.slot_for(868'650'000), 13);
  EXPECT_EQ(d.ledger(13).budget_permille, 0);
  EXPECT_FALSE(h.logs.has("[cfg] boot iface0 duty 500‰ of 3600000 ms window (operator-set)"));
  EXPECT_EQ(
      warns(),
      (std::vector<std::string>{
          "[cfg] boot iface0 868650000 Hz, 14 dBm is not allowed: the slice is for other uses (alarms), "
          "not for a node (alarm 868.6). Nothing will be sent until it is moved.",
          "[duty] iface0 868650000 Hz at 14 dBm, +0.0 dBd antenna, is not allowed: the slice is for "
          "other uses (alarms), not for a node (alarm 868.6). Nothing is sent there.",
      }));
}

// A frequency that no band covers is handled apart from a refused slice: there is one warning,
// asking the operator for a budget, and no line that states a duty limit.
TEST_F(Boot, ChannelOutsideThePlan) {
  h.store->put(KvKind::LoRaConfig, lora_record(915'000'000, 14));
  h.boot_ok();
  EXPECT_EQ(warns(),
            std::vector<std::string>{
                "[duty] iface0 915000000 Hz is outside the band plan — none applies. Set thebudget your "
                "jurisdiction requires: `qvcfg set <PORT> --duty-permille N`."});
  EXPECT_TRUE(h.logs.starting_with("[cfg] boot iface0 duty").empty());
}

// A settings record is taken whole or not at all. One bad field discards the epoch too, so the
// clock then starts at 0 although the record says 1000.
TEST_F(Boot, NodeConfigRecords) {
  struct Case {
    const char* name;
    std::optional<Bytes> rec;
    bool valid;
    bool warn;
  };
  // In the valid record the flags 0x26 carry mode 2 in the low two bits, and the remaining bits
  // switch on the probe and the public status page. Mode 3 is refused.
  const Case cases[] = {
      {"absent", std::nullopt, false, false},
      {"valid", node_config(1'000, 1, 1, 749, 0x26), true, false},
      {"short", Bytes(15, 1), false, false},
      {"bad version", node_config(1'000, 1, 0, 0, 0, 2), false, true},
      {"transport byte 2", node_config(1'000, 2, 0, 0, 0), false, true},
      {"propagation byte 2", node_config(1'000, 0, 2, 0, 0), false, true},
      {"status page mode 3", node_config(1'000, 0, 0, 0, 0x03), false, true},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    if (c.rec) t.store->put(KvKind::NodeConfig, *c.rec);
    ASSERT_TRUE(t.boot(2'000)) << c.name;
    const Node& n = *t.node;
    EXPECT_EQ(t.logs.has("[cfg] stored node config invalid — defaults"), c.warn) << c.name;
    // An invalid record logs the line for an absent one too, after which both go through the same
    // defaults. A short record logs only the absent line.
    EXPECT_EQ(t.logs.has("[cfg] boot node config absent — defaults (epoch unset, transport off)"), !c.valid)
        << c.name;
    if (c.valid) {
      EXPECT_TRUE(t.logs.has(
          "[cfg] boot node epoch=1000 transport=true propagation=true announce_ms=749 status_page=2 (nvs)"));
      EXPECT_TRUE(t.logs.has("[clock] boot epoch=1060 (resumed +gap)"));
      // The stored 1000 s plus the 60 s gap. The last-persist time has the same value because the
      // boot saves the settings again with the resumed epoch.
      EXPECT_EQ(n.wall_clock().base_s(), 1'060u);
      EXPECT_EQ(n.wall_clock().last_persist_s(), 1'060u);
      EXPECT_TRUE(n.settings().transport_enabled);
      EXPECT_TRUE(n.settings().propagation_enabled);
      EXPECT_EQ(n.settings().status_page_mode, 2);
      EXPECT_TRUE(n.settings().probe_enabled);
      EXPECT_TRUE(n.settings().status_page_public);
      EXPECT_EQ(n.settings().interval_ticks, 1u);
      EXPECT_TRUE(t.logs.has("[qvs] announce interval 500 ms (1 ticks)"));
      EXPECT_TRUE(t.logs.has("[boot] #1 reset=unknown status_page=full (public)"));
    } else {
      EXPECT_TRUE(t.logs.has("[clock] boot epoch=0 (first boot)")) << c.name;
      EXPECT_FALSE(n.settings().transport_enabled) << c.name;
      EXPECT_TRUE(n.settings().duty_enforced) << c.name;
      EXPECT_TRUE(n.settings().page_node_enabled) << c.name;
      EXPECT_EQ(n.settings().interval_ticks, 3600u) << c.name;
    }
    EXPECT_EQ(n.wall_clock().base_ms(), 2'000u) << c.name;
  }
}

// The stored epoch is 10 below the 64-bit maximum, so adding the 60 s gap would wrap round to 49.
// The sum must stop at the maximum instead.
TEST_F(Boot, EpochBaseSaturates) {
  h.store->put(KvKind::NodeConfig, node_config(~std::uint64_t{0} - 10, 0, 0, 0, 0));
  h.boot_ok();
  EXPECT_EQ(h.node->wall_clock().base_s(), ~std::uint64_t{0});
}

// The interval is rounded to the nearest 500 ms tick, with at least one tick, and 0 selects the
// default.
TEST_F(Boot, AnnounceIntervalTicks) {
  struct Case {
    std::uint32_t ms;
    std::uint32_t ticks;
    const char* line;
  };
  // 749 ms rounds down to 1 tick and 750 ms up to 2, while 100 ms would round to 0 and is raised
  // to 1. The largest value gives 8,589,935 ticks, which is 4,294,967,500 ms and no longer fits in
  // 32 bits, so the logged interval is held at 4,294,967,295.
  const Case cases[] = {
      {749, 1, "[qvs] announce interval 500 ms (1 ticks)"},
      {750, 2, "[qvs] announce interval 1000 ms (2 ticks)"},
      {0, 3600, "[qvs] announce interval 1800000 ms (3600 ticks) (default)"},
      {100, 1, "[qvs] announce interval 500 ms (1 ticks)"},
      {0xFFFFFFFF, 8'589'935, "[qvs] announce interval 4294967295 ms (8589935 ticks)"},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    t.store->put(KvKind::NodeConfig, node_config(0, 0, 0, c.ms, 0));
    ASSERT_TRUE(t.boot());
    EXPECT_EQ(t.node->settings().interval_ticks, c.ticks) << c.ms;
    EXPECT_TRUE(t.logs.has(c.line)) << c.ms;
    // The phase must lie below the interval; with a single tick only phase 0 remains.
    EXPECT_LT(t.node->announces().schedule().tick_phase(), c.ticks) << c.ms;
  }
}

// Flag 0x10 turns enforcement off, so a zero flags byte leaves it on. The setting has to reach
// each ledger of the interface, since each carries its own enforce flag. The three warnings
// replace the line saying enforcement is on, while the legal limits are still logged.
TEST_F(Boot, EnforcementOffWarnsAndReachesEveryLedger) {
  h.store->put(KvKind::NodeConfig, node_config(0, 0, 0, 0, 0x10));
  h.boot_ok();
  EXPECT_FALSE(h.node->settings().duty_enforced);
  for (const auto& l : h.node->ifaces().first().duty().ledgers()) EXPECT_FALSE(l.enforce);
  EXPECT_EQ(warns(), (std::vector<std::string>{
                         "[duty] ENFORCEMENT IS OFF — this node may transmit past its legal",
                         "[duty] airtime budget. Monitoring still runs: `qvcfg duty` reports",
                         "[duty] every millisecond that went out over the limit.",
                     }));
  EXPECT_FALSE(h.logs.has("[duty] transmit duty-cycle monitoring ON, enforcement ON (default)"));
  EXPECT_TRUE(h.logs.has("[duty] limits: BNetzA Vfg. 91/2025 (Germany's short-range-device rules,"));
}

// Both key lists share one record layout and one set of rules: duplicates are dropped, a count
// above 8 or a wrong version empties the whole list, and a record of the wrong size is ignored
// silently.
TEST_F(Boot, KeyLists) {
  struct Case {
    const char* name;
    std::optional<Bytes> auth;
    std::optional<Bytes> mgmt;
    std::uint8_t want_auth;
    std::uint8_t want_mgmt;
    std::vector<std::string> lines;
  };
  // The keys 1, 2, 1 leave two entries, so the logged count is that of distinct keys and not the
  // count byte. For the count of 9 the first eight keys are not kept either.
  const Case cases[] = {
      {"absent",
       std::nullopt,
       std::nullopt,
       0,
       0,
       {"[auth] boot n=0 keys (empty)",
        "[mgmt] boot acl empty — remote management refused until configured"}},
      {"valid, with a duplicate",
       auth_record({1, 2, 1}),
       auth_record({7}),
       2,
       1,
       {"[auth] boot n=2 keys (nvs)", "[mgmt] boot acl n=1 keys (nvs)"}},
      {"count 9",
       auth_record({1, 2, 3, 4, 5, 6, 7, 8, 9}),
       std::nullopt,
       0,
       0,
       {"[auth] stored auth blob invalid — starting empty", "[auth] boot n=0 keys (empty)",
        "[mgmt] boot acl empty — remote management refused until configured"}},
      {"management list version 2",
       std::nullopt,
       auth_record({7}, 2),
       0,
       0,
       {"[auth] boot n=0 keys (empty)", "[mgmt] stored acl blob invalid — starting empty (management closed)",
        "[mgmt] boot acl empty — remote management refused until configured"}},
      {"short records",
       Bytes(129, 1),
       Bytes(2, 1),
       0,
       0,
       {"[auth] boot n=0 keys (empty)",
        "[mgmt] boot acl empty — remote management refused until configured"}},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    if (c.auth) t.store->put(KvKind::AuthKeys, *c.auth);
    if (c.mgmt) t.store->put(KvKind::MgmtAcl, *c.mgmt);
    ASSERT_TRUE(t.boot()) << c.name;
    EXPECT_EQ(t.node->auth_keys().count(), c.want_auth) << c.name;
    EXPECT_EQ(t.node->mgmt_acl().count(), c.want_mgmt) << c.name;
    std::vector<std::string> got;
    for (const auto& l : t.logs.texts()) {
      // Asking rfind to search from position 0 makes it a test for the prefix. Collecting only
      // these lines checks their order and number without depending on the rest of the boot log.
      if (l.rfind("[auth]", 0) == 0 || l.rfind("[mgmt]", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

// Mailbox rules have no fixed size, so the record must be exactly as long as its list counts say.
// Unlike the short name or radio records, a truncated one here is reported.
TEST_F(Boot, MailboxRules) {
  // The valid record has a write rule of 2, one 16-byte writer entry and an empty second list: 4 +
  // 16 + 1 = 21 bytes. With both lists empty it would be 5 bytes, which is why the 6-byte case is
  // one too long.
  Bytes valid{1, 2, 0, 1};
  valid.insert(valid.end(), 16, 0xAB);
  valid.push_back(0);
  struct Case {
    const char* name;
    std::optional<Bytes> rec;
    std::uint8_t want_a;
    std::uint8_t want_list_a;
    bool warn;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 0, 0, false},
      {"valid", valid, 2, 1, false},
      {"two bytes", Bytes{1, 2}, 0, 0, true},
      {"length off by one", Bytes{1, 2, 0, 0, 0, 0}, 0, 0, true},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    if (c.rec) t.store->put(KvKind::MailboxRules, *c.rec);
    ASSERT_TRUE(t.boot()) << c.name;
    EXPECT_EQ(t.node->mailbox_rules().write_rule(), c.want_a) << c.name;
    EXPECT_EQ(t.node->mailbox_rules().writers().count(), c.want_list_a) << c.name;
    EXPECT_EQ(t.logs.has("[vesk] stored mailbox rules invalid — the defaults instead"), c.warn) << c.name;
    EXPECT_TRUE(t.logs.has("[vesk] mailbox ready (16 slots) greet=false")) << c.name;
  }
}

// Stored ratchets are kept only if the record is exactly 137 bytes and its count is 1 to 4. The
// next rotation is due 7200 s after the save time, measured on the resumed wall clock, and the
// wait is held between 0 and 7200 s.
TEST_F(Boot, Ratchets) {
  struct Case {
    const char* name;
    Bytes rec;
    std::uint8_t want_count;
    std::uint64_t want_due_in_s;
    const char* line;
  };
  // The node config puts the wall clock at 10,060 s.
  const Case cases[] = {
      {"valid, rotation ahead", ratchet_record(2, 10'000), 2, 7'140,
       "[qvs] 2 ratchet(s) kept from the last boot; the next rotation is due in 7140 s"},
      {"valid, rotation passed", ratchet_record(4, 1'000), 4, 0,
       "[qvs] 4 ratchet(s) kept from the last boot; the next rotation is due in 0 s"},
      {"saved far ahead of this clock", ratchet_record(1, 50'000), 1, 7'200,
       "[qvs] 1 ratchet(s) kept from the last boot; the next rotation is due in 7200 s"},
      {"136 bytes", ratchet_record(2, 10'000, 136), 0, 0,
       "[qvs] stored ratchets unreadable (136 B) — starting without them"},
      {"count 0", ratchet_record(0, 10'000), 0, 0,
       "[qvs] stored ratchets unreadable (137 B) — starting without them"},
      {"count 5", ratchet_record(5, 10'000), 0, 0,
       "[qvs] stored ratchets unreadable (137 B) — starting without them"},
      {"138 bytes", ratchet_record(2, 10'000, 138), 0, 0,
       "[qvs] stored ratchets unreadable (138 B) — starting without them"},
  };
  // Saved at 10,000 s, the rotation falls at 17,200 s, 7,140 s after the clock's 10,060. Saved at
  // 1,000 s it fell at 8,200 s and is due at once. A save time of 50,000 s would mean a wait of
  // 47,140 s, so it is cut to one full period.
  for (const auto& c : cases) {
    NodeHarness t;
    t.store->put(KvKind::NodeConfig, node_config(10'000, 0, 0, 0, 0));
    t.store->put(KvKind::Ratchets, c.rec);
    ASSERT_TRUE(t.boot(3'000)) << c.name;
    const Node& n = *t.node;
    EXPECT_EQ(n.keyring().ratchets().count(), c.want_count) << c.name;
    EXPECT_TRUE(t.logs.has(c.line)) << c.name;
    if (c.want_count) {
      // The deadline is kept on the millisecond clock that read 3,000 at boot, so 7,140 s becomes
      // 7,143,000 ms.
      EXPECT_EQ(n.keyring().ratchets().rotate_at_ms(), 3'000 + c.want_due_in_s * 1000) << c.name;
      EXPECT_EQ(n.keyring().ratchets().at(0).data()[0], 9) << c.name;
      // Checks the last ratchet by its fill pattern: with four of them, index 3 must start with 9
      // + 96 = 105.
      EXPECT_EQ(n.keyring().ratchets().at(c.want_count - 1).data()[0],
                static_cast<std::uint8_t>(9 + 32 * (c.want_count - 1)))
          << c.name;
    }
  }
}

// Airtime spent before a restart still counts against the budget, otherwise a reboot would hand
// the node a fresh allowance. An unreadable record gives an empty ledger and a log line, and the
// boot goes on.
TEST_F(Boot, DutyLedgerRestore) {
  struct Case {
    const char* name;
    Bytes rec;
    bool stored;
    std::uint32_t ledger8_ms;
    std::vector<std::string> lines;
  };
  // In the first case ledger 8 receives only the 1,200 ms sent on 869.525 MHz, while the log line
  // sums both entries to 1,500. The entry for interface 3 has no interface to go to, so its 1,200
  // ms are left out and 5 remain. Thirteen entries are refused although the length matches the
  // count.
  const Case cases[] = {
      {"two entries",
       ledger_record({{0, 869'525'000, 1'200}, {0, 0, 300}}),
       true,
       1'200,
       {"[duty] 1500 ms of airtime kept from the last boot, in 2 band(s)"}},
      {"an entry for interface 3 is skipped",
       ledger_record({{3, 869'525'000, 1'200}, {0, 869'525'000, 5}}),
       true,
       5,
       {"[duty] 5 ms of airtime kept from the last boot, in 2 band(s)"}},
      {"no entries", ledger_record({}), false, 0, {}},
      {"three bytes",
       Bytes{1, 0, 0},
       false,
       0,
       {"[duty] stored airtime unreadable (3 B) — starting with an empty ledger"}},
      {"version 2",
       Bytes{2, 0},
       false,
       0,
       {"[duty] stored airtime unreadable (2 B) — starting with an empty ledger"}},
      {"thirteen entries",
       ledger_record(
           std::vector<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>>(13, {0, 869'525'000, 10})),
       false,
       0,
       {"[duty] stored airtime unreadable (119 B) — starting with an empty ledger"}},
  };
  for (const auto& c : cases) {
    NodeHarness t;
    t.store->put(KvKind::DutyLedger, c.rec);
    ASSERT_TRUE(t.boot(1'000)) << c.name;
    EXPECT_EQ(t.node->duty_gate().ledger_saves().stored(), c.stored) << c.name;
    // Asked at the boot time itself, so that none of the restored airtime has aged out of the
    // window yet.
    EXPECT_EQ(t.node->ifaces().first().duty().ledger(8).spent_ms(1'000), c.ledger8_ms) << c.name;
    std::vector<std::string> got;
    for (const auto& l : t.logs.texts()) {
      // Catches both the success and the failure wording, so the empty expectation for a record
      // without entries means that neither was logged.
      if (l.find("airtime kept") != std::string::npos || l.find("stored airtime") != std::string::npos)
        got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    for (const auto& l : c.lines) EXPECT_TRUE(t.logs.has(l)) << c.name;
  }
}

// Pins which records a boot writes and in what order. A save added to the boot path fails here,
// which also guards against needless writes at each restart.
TEST_F(Boot, RecordsWrittenAtBoot) {
  h.store->put(KvKind::NodeConfig, node_config(1'000, 1, 0, 0, 0x24));
  h.boot_ok(4'000);
  // The settings record is rewritten at once, with the resumed epoch.
  EXPECT_EQ(h.store->get(KvKind::NodeConfig), node_config(1'060, 1, 0, 0, 0x24));
  EXPECT_EQ(h.store->get(KvKind::BootCounter), (Bytes{0, 0, 0, 1}));
  // Saves at boot: a new identity, the counter, the settings; nothing else.
  std::vector<KvKind> kinds;
  // The log holds the node's own saves only; the record put in by the test does not appear in it.
  for (const auto& [key, bytes] : h.store->save_log) kinds.push_back(key.kind);
  EXPECT_EQ(kinds, (std::vector<KvKind>{KvKind::Identity, KvKind::BootCounter, KvKind::NodeConfig}));
}

// A settings save that fails does not stop the boot. The node notes that it cannot persist and its
// clock runs on for this boot alone.
TEST_F(Boot, PersistenceUnavailable) {
  h.store->fail_save.insert(KvKind::NodeConfig);
  h.boot_ok();
  EXPECT_TRUE(h.node->persist_unavailable());
  EXPECT_TRUE(h.logs.has("[clock] persistence unavailable on this platform — free-running this boot only"));
}

// Uses the trace, where log lines and store saves share one sequence, because the log alone cannot
// show where a save falls. Ratchets and ledger come after the clock has been resumed: the rotation
// wait of 7140 s is 0 + 7200 - 60 and needs the clock's value.
TEST_F(Boot, BootLinesComeInBootOrder) {
  h.store->put(KvKind::NodeConfig, node_config(0, 0, 0, 0, 0));
  h.store->put(KvKind::Ratchets, ratchet_record(1, 0));
  h.store->put(KvKind::DutyLedger, ledger_record({{0, 0, 1}}));
  h.store->fail_save.insert(KvKind::NodeConfig);
  h.boot_ok();
  EXPECT_TRUE(h.trace.in_order({
      "log [qvs] announce interval 1800000 ms (3600 ticks) (default)",
      "log [clock] boot epoch=60 (resumed +gap)",
      "log [vesk] mailbox ready (16 slots) greet=false",
      "kv_save 4",
      "log [clock] persistence unavailable on this platform — free-running this boot only",
      "log [qvs] 1 ratchet(s) kept from the last boot; the next rotation is due in 7140 s",
      "log [duty] 1 ms of airtime kept from the last boot, in 1 band(s)",
  }));
}

}  // namespace
