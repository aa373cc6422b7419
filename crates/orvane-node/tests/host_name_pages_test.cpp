// Host commands of what the node presents: its name, the index page that
// follows the name until a host sets one, the page slots, the status page
// and BLE on or off.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <vector>

#include "host_harness.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;
using orvane_log::Level;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The fixed part of the generated page, byte for byte. It must match what the node produces, so a
// change of that wording has to be made here too.
const std::string kPageText =
    "\n\nAutomated public Orvane node. No operator monitors this link.\n\n"
    "Conditions of use: best-effort relay. Be considerate of the shared airtime.";

// Appended piece by piece: GCC 12 at -O3 takes `"..." + std::string` for
// an overlapping copy (-Wrestrict).
Bytes default_page(std::string_view name) {
  // The name follows the ">" without a space: "Hill" gives ">Hill", then a blank line and the
  // fixed text.
  std::string page(">");
  page += name;
  page += kPageText;
  return text(page);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

Bytes name_record(std::string_view name) {
  // One length byte and the name, zero-filled to 33 = 1 + 32 bytes. For "x" that is 1, 'x' and 31
  // zeros. The length counts bytes, not characters.
  Bytes out{static_cast<std::uint8_t>(name.size())};
  // Sized first: GCC 12 takes an insert into a small vector of known size for a write past its end.
  out.reserve(out.size() + name.size());
  out.insert(out.end(), name.begin(), name.end());
  out.resize(33, 0);
  return out;
}

TEST(HostNodeName, WhatIsTakenAndWhatIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t refusal;  // 0 = taken
  };
  // The limit is 32 bytes whatever the characters: 16 two-byte characters fit, 17 make 34 bytes
  // and get refusal 1. Refusal 2 covers control characters and malformed UTF-8. C2 9F is U+009F,
  // the last C1 control, and C2 A0 is U+00A0, the first character after that range, so the two
  // rows pin its upper edge.
  const Case cases[] = {
      {"plain", "Rooftop North 3", 0},
      {"one byte", "x", 0},
      {"32 bytes", std::string(32, 'n'), 0},
      {"33 bytes", std::string(33, 'n'), 1},
      {"a-macron", "\xC4\x81", 0},
      {"16 two-byte characters", repeat("\xC4\x81", 16), 0},
      {"17 two-byte characters", repeat("\xC4\x81", 17), 1},
      {"CJK", "\xE5\x8C\x97", 0},
      {"tab", "a\tb", 2},
      {"line feed", "a\n", 2},
      {"escape", "\x1B[0m", 2},
      {"DEL", "a\x7F", 2},
      {"C1 NEL", "a\xC2\x85", 2},
      {"C1 APC", "\xC2\x9F", 2},
      {"just past C1", "\xC2\xA0", 0},
      {"cut sequence", "ab\xC4", 2},
      {"stray continuation", "\x81", 2},
      {"overlong slash", "\xC0\xAF", 2},
      {"surrogate", "\xED\xA0\x80", 2},
  };
  for (const Case& c : cases) {
    // A new harness for each case, because the refused ones expect the default name and no stored
    // record.
    HostHarness h;
    const Bytes req = text(c.bytes);
    if (c.refusal == 0) {
      EXPECT_EQ(h.ask(tp::CMD_NODE_NAME, req), kiss(tp::CMD_NODE_NAME, req)) << c.name;
      EXPECT_EQ(h.store->get(KvKind::NodeName), name_record(c.bytes)) << c.name;
      EXPECT_TRUE(h.logs.has("[cfg] node name set (" + std::to_string(req.size()) + " B)")) << c.name;
      h.boot_ok(9'000);
      // A request without payload reads the name. After the restart it must come back from the
      // stored record.
      EXPECT_EQ(h.ask(tp::CMD_NODE_NAME), kiss(tp::CMD_NODE_NAME, req)) << c.name;
    } else {
      EXPECT_EQ(h.ask(tp::CMD_NODE_NAME, req), refusal(c.refusal)) << c.name;
      EXPECT_FALSE(h.store->has(KvKind::NodeName)) << c.name;
      EXPECT_EQ(h.ask(tp::CMD_NODE_NAME), kiss(tp::CMD_NODE_NAME, text("emcomm orvane node"))) << c.name;
    }
  }
}

TEST(HostNodeName, RefusedWriteKeepsNameAndPage) {
  HostHarness h;
  h.store->fail_save.insert(KvKind::NodeName);
  EXPECT_EQ(h.ask(tp::CMD_NODE_NAME, text("Hill")), refusal(3));
  EXPECT_EQ(h.logs.texts(Level::Warn), std::vector<std::string>{"[cfg] node name save failed — unchanged"});
  EXPECT_EQ(h.ask(tp::CMD_NODE_NAME), kiss(tp::CMD_NODE_NAME, text("emcomm orvane node")));
  // The default page is built from the name, so it also shows that the refused name did not reach
  // the page.
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, default_page("emcomm orvane node")));
}

TEST(HostIndexPage, DefaultFollowsTheNameUntilAPageIsSet) {
  HostHarness h;
  // Reading the page ignores the payload; these two bytes change nothing.
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET, {1, 2}), kiss(tp::CMD_PAGE_GET, default_page("emcomm orvane node")));
  h.ask(tp::CMD_NODE_NAME, text("Hill \xC4\x81"));
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, default_page("Hill \xC4\x81")));
  // The generated page is not stored; the next boot builds it from the name.
  EXPECT_FALSE(h.store->has(KvKind::Page));
  h.boot_ok(9'000);
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, default_page("Hill \xC4\x81")));

  // The reply is the page length as two bytes, high byte first: "> own page" has 10 bytes, so 00
  // 0A. The stored record starts with the same two bytes, followed by the page without padding.
  EXPECT_EQ(h.ask(tp::CMD_PAGE_SET, text("> own page")), kiss(tp::CMD_PAGE_SET, {0x00, 0x0A}));
  EXPECT_EQ(h.store->get(KvKind::Page),
            (Bytes{0x00, 0x0A, '>', ' ', 'o', 'w', 'n', ' ', 'p', 'a', 'g', 'e'}));
  EXPECT_TRUE(h.logs.has("[page] set 10B"));
  h.ask(tp::CMD_NODE_NAME, text("Valley"));
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, text("> own page")));
  h.boot_ok(12'000);
  // Renaming after the restart matters: the node must still know that the page it loaded is the
  // host's own, or the new name would replace it with a generated one.
  h.ask(tp::CMD_NODE_NAME, text("Ridge"));
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, text("> own page")));
}

TEST(HostIndexPage, LengthsAndRefusedWrite) {
  HostHarness h;
  EXPECT_EQ(h.ask(tp::CMD_PAGE_SET), refusal(1));
  // One byte over the limit of 256, which the test below shows is still accepted.
  EXPECT_EQ(h.ask(tp::CMD_PAGE_SET, Bytes(257, 'p')), refusal(1));
  // A page of 256 bytes carrying the bytes that must be escaped on the link.
  Bytes full(256, 'p');
  // The special bytes sit at the two ends, and 256 is the first length that needs the high length
  // byte: 01 00. The store must hold the page unescaped.
  full[0] = 0xC0;
  full[255] = 0xDB;
  EXPECT_EQ(h.ask(tp::CMD_PAGE_SET, full), kiss(tp::CMD_PAGE_SET, {0x01, 0x00}));
  Bytes rec{0x01, 0x00};
  rec.insert(rec.end(), full.begin(), full.end());
  EXPECT_EQ(h.store->get(KvKind::Page), rec);
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, full));

  h.store->fail_save.insert(KvKind::Page);
  EXPECT_EQ(h.ask(tp::CMD_PAGE_SET, text("other")), refusal(3));
  EXPECT_TRUE(h.logs.has("[page] set save failed — reverted"));
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, full));
  EXPECT_EQ(h.store->get(KvKind::Page), rec);
}

// A refused first page must not count as the host's own page. The rename after it shows this,
// since the page still follows the new name.
TEST(HostIndexPage, RefusedFirstPageKeepsFollowingTheName) {
  HostHarness h;
  h.store->fail_save.insert(KvKind::Page);
  EXPECT_EQ(h.ask(tp::CMD_PAGE_SET, text("mine")), refusal(3));
  h.ask(tp::CMD_NODE_NAME, text("Hill"));
  EXPECT_EQ(h.ask(tp::CMD_PAGE_GET), kiss(tp::CMD_PAGE_GET, default_page("Hill")));
}

TEST(HostPageSlots, NoFurtherPagesAreKept) {
  HostHarness h;
  const struct {
    Bytes request;
    Bytes reply;
  } cases[] = {
      {{0}, kiss(tp::CMD_PAGE_SLOTS, {0x00})},
      {{0, 5, 5}, kiss(tp::CMD_PAGE_SLOTS, {0x00})},
      {{1, 0, '/'}, refusal(3)},
      {{1, 0}, refusal(1)},
      {{2, 0, 'x'}, refusal(3)},
      {{2, 0}, refusal(1)},
      {{3, 0}, refusal(3)},
      {{3}, refusal(1)},
      {{4, 1}, refusal(3)},
      {{4}, refusal(1)},
      {{5, 0}, refusal(1)},
      {{}, refusal(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(h.ask(tp::CMD_PAGE_SLOTS, c.request), c.reply) << c.request.size();
  // One line for each of the two requests with operation 0.
  EXPECT_EQ(h.logs.count("[page] store holds 0 page(s)"), 2u);
}

// ---- status page ----

std::uint8_t settings_flags(const HostHarness& h) { return h.store->get(KvKind::NodeConfig).value().at(15); }

TEST(HostStatusPage, ModeAndAccess) {
  HostHarness h;
  struct Step {
    Bytes request;
    Bytes reply;
    // Bits 0 and 1 hold the mode and bit 2 the access, so mode 2 with public access is 2 | 4 = 6.
    std::uint8_t flags;  // bits 0-2 of the stored settings afterwards
  };
  // The steps build on each other. The second {1} gives no access byte and keeps the public access
  // set just before, so its reply is {1, 1} where the first one got {1, 0}. The refused requests
  // leave the stored flags as they were.
  const Step steps[] = {
      {{}, kiss(tp::CMD_STATUS_PAGE, {0, 0}), 0},
      {{1}, kiss(tp::CMD_STATUS_PAGE, {1, 0}), 1},
      {{2, 1}, kiss(tp::CMD_STATUS_PAGE, {2, 1}), 2 | 4},
      {{1}, kiss(tp::CMD_STATUS_PAGE, {1, 1}), 1 | 4},
      {{3}, refusal(2), 1 | 4},
      {{1, 2}, refusal(2), 1 | 4},
      {{3, 0}, refusal(2), 1 | 4},
      {{1, 1, 1}, refusal(1), 1 | 4},
      {{}, kiss(tp::CMD_STATUS_PAGE, {1, 1}), 1 | 4},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(h.ask(tp::CMD_STATUS_PAGE, s.request), s.reply) << s.request.size();
    EXPECT_EQ(settings_flags(h) & 0x07, s.flags) << s.request.size();
  }
  EXPECT_TRUE(h.logs.has("[status] page mode 2 (full, public)"));
  EXPECT_TRUE(h.logs.has("[status] page mode 1 (safe, public)"));
  h.boot_ok(9'000);
  EXPECT_EQ(h.ask(tp::CMD_STATUS_PAGE), kiss(tp::CMD_STATUS_PAGE, {1, 1}));

  h.store->fail_save.insert(KvKind::NodeConfig);
  // A failed save leaves mode and access unchanged, unlike the BLE switch below, which keeps its
  // new value.
  EXPECT_EQ(h.ask(tp::CMD_STATUS_PAGE, {0, 0}), refusal(3));
  EXPECT_TRUE(h.logs.has("[status] page mode save failed — unchanged"));
  EXPECT_EQ(h.ask(tp::CMD_STATUS_PAGE), kiss(tp::CMD_STATUS_PAGE, {1, 1}));
}

// ---- BLE ----

TEST(HostBle, RefusedWithoutABleInterface) {
  HostHarness h;
  // Reading works without a BLE interface and answers off; only the attempt to switch is refused.
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE), kiss(tp::CMD_BLE_ENABLE, {0}));
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE, {1}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE, {2}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE, {1, 1}), refusal(1));
  EXPECT_FALSE(h.node->settings().ble_enabled);
}

TEST(HostBle, OnABleInterface) {
  // The board needs an interface of kind Ble here; with the default harness of the test above,
  // switching on is refused.
  HostHarness h({board_iface(static_cast<std::uint8_t>(IfaceKind::Ble), IfaceConfig::kBle)});
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE, {1}), kiss(tp::CMD_BLE_ENABLE, {1}));
  // The switch also reaches the radio parameters, where entry 17 carries it as 1 or 0. at() throws
  // if the entry was not set, which fails the test as well.
  EXPECT_EQ(h.radio.params.at(17).raw, 1u);
  EXPECT_EQ(settings_flags(h) & 0x08, 0x08);
  EXPECT_TRUE(h.logs.has("[cfg] ble on (persisted)"));

  // A refused save keeps the new value and only says so.
  h.store->fail_save.insert(KvKind::NodeConfig);
  // The host gets the normal reply although nothing was stored, so the log line is the only sign
  // of the failed save.
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE, {0}), kiss(tp::CMD_BLE_ENABLE, {0}));
  EXPECT_TRUE(h.logs.has("[cfg] ble off — could not persist"));
  EXPECT_EQ(h.radio.params.at(17).raw, 0u);
  EXPECT_EQ(h.ask(tp::CMD_BLE_ENABLE), kiss(tp::CMD_BLE_ENABLE, {0}));
}

}  // namespace
