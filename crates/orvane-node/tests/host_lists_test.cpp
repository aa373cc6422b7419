// Host commands of the identity lists (authorized keys, management list),
// the mailbox rules with their writers and readers, and the page-node
// switch: replies, the exact stored records, refusals, and what a restart
// reads back.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <vector>

#include "host_harness.hpp"
#include "orvane_tarvik_proto/commands.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;
namespace tp = orvane_tarvik_proto;
using orvane_log::Level;

namespace {

// Builds a 16-byte hash counting up from the tag: 0x10 gives 10 11 12 … 1F. Tags 0x10 apart
// therefore share no byte, so an entry in the wrong slot shows up in a comparison.
Bytes hash(std::uint8_t tag) {
  Bytes h(16);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(tag + i);
  return h;
}

// Same bytes as hash(), in the fixed-size type that the node's own C++ calls take; the command
// frames use the Bytes form.
Hash16 hash16(std::uint8_t tag) {
  Hash16 out;
  const Bytes b = hash(tag);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Joins the parts in order. An empty part adds nothing, which lets the authorized keys use empty
// prefixes in the same helpers as the management list.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The stored form of a list: [1][n][8 slots of 16, unused ones zero].
Bytes list_record(std::initializer_list<std::uint8_t> tags) {
  // The count byte comes from the tags, and the resize below pads to 130 = 2 + 8 * 16. One tag
  // fills 18 bytes and leaves 112 zeros. Pass at most eight tags: a ninth would be cut off by the
  // resize while the count still said nine.
  Bytes out{1, static_cast<std::uint8_t>(tags.size())};
  for (std::uint8_t t : tags) {
    const Bytes h = hash(t);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(130, 0);
  return out;
}

// The two lists differ in their command forms; the rules they keep are
// the same.
struct ListForm {
  const char* name;
  KvKind kind;
  // The management list has one command for all four, so there the first request byte selects the
  // operation; the authorized keys have a command for each.
  std::uint8_t cmd_add, cmd_del, cmd_list, cmd_clear;
  Bytes add_prefix, del_prefix, list_req, clear_req;
  // Add and delete answer the hash (authorized keys) or the new count.
  bool echoes_hash;
  // A delete of an absent hash is refused (authorized keys) or answers the
  // count unchanged.
  bool absent_refused;
  // The list reply opens with the count.
  bool list_counts;
};

// An add of a key is a bare 16-byte hash, while a manager is added with 17 bytes, operation 1 and
// then the hash. Clearing the keys takes a marker byte; clearing the managers takes only operation
// 3. The three flags at the end of each row steer the expected replies in ListFixture and the
// tests.
const ListForm kLists[] = {
    {"authorized keys",
     KvKind::AuthKeys,
     tp::CMD_AUTH_ADD,
     tp::CMD_AUTH_DEL,
     tp::CMD_AUTH_LIST,
     tp::CMD_AUTH_CLEAR,
     {},
     {},
     {},
     {tp::CLEAR_MARKER},
     true,
     true,
     false},
    {"management list",
     KvKind::MgmtAcl,
     tp::CMD_MGMT_ACL,
     tp::CMD_MGMT_ACL,
     tp::CMD_MGMT_ACL,
     tp::CMD_MGMT_ACL,
     {1},
     {2},
     {0},
     {3},
     false,
     false,
     true},
};

// Pairs one command form with one harness and builds both the requests and the expected answers.
// It holds references only, so the harness must outlive it, and after a reboot of that harness the
// same fixture goes on working.
struct ListFixture {
  const ListForm& f;
  HostHarness& h;

  Bytes add(const Bytes& hh) { return h.ask(f.cmd_add, cat({f.add_prefix, hh})); }
  Bytes del(const Bytes& hh) { return h.ask(f.cmd_del, cat({f.del_prefix, hh})); }
  // The expected answer to a successful add or delete. The count n matters only for the management
  // list; for the authorized keys it is ignored and the hash is echoed.
  Bytes changed(const Bytes& hh, std::uint8_t n, std::uint8_t cmd) {
    return f.echoes_hash ? kiss(cmd, hh) : kiss(cmd, {n});
  }
  // Expected list reply, with the hashes in slot order. For an empty list the authorized keys
  // answer an empty body and the management list a single zero count.
  Bytes listed(std::initializer_list<std::uint8_t> tags) {
    Bytes body;
    if (f.list_counts) body.push_back(static_cast<std::uint8_t>(tags.size()));
    for (std::uint8_t t : tags) body = cat({body, hash(t)});
    return kiss(f.cmd_list, body);
  }
  Bytes list() { return h.ask(f.cmd_list, f.list_req); }
  // An absent record is nullopt and compares unequal to any list_record, including the one of an
  // empty list, so the tests can tell "cleared" from "never written".
  std::optional<Bytes> stored() const { return h.store->get(f.kind); }
};

TEST(HostIdentityLists, AddDeleteFullAndRestart) {
  for (const ListForm& f : kLists) {
    SCOPED_TRACE(f.name);
    HostHarness h;
    ListFixture l{f, h};
    EXPECT_EQ(l.list(), l.listed({}));

    EXPECT_EQ(l.add(hash(0x10)), l.changed(hash(0x10), 1, f.cmd_add));
    EXPECT_EQ(l.stored(), list_record({0x10}));
    // Dividing the tag by 0x10 gives the count expected after the add: 0x20 is the second entry,
    // 0x80 the eighth. Together with the add above this fills all eight slots.
    for (std::uint8_t t = 0x20; t <= 0x80; t += 0x10) {
      EXPECT_EQ(l.add(hash(t)), l.changed(hash(t), static_cast<std::uint8_t>(t / 0x10), f.cmd_add));
    }
    EXPECT_EQ(l.stored(), list_record({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}));
    // Taken with the list full, so the comparison after the ninth add shows that refusal 4 comes
    // without a write.
    const std::size_t saves = h.store->saves_of(f.kind);
    EXPECT_EQ(l.add(hash(0x90)), refusal(4));
    EXPECT_EQ(h.store->saves_of(f.kind), saves);

    // The last entry moves into the freed slot.
    EXPECT_EQ(l.del(hash(0x30)), l.changed(hash(0x30), 7, f.cmd_del));
    // 0x30 sat in the third slot, so 0x80 from the eighth slot now stands between 0x20 and 0x40.
    // The order of the list is thus not the order of adding, and the freed eighth slot must be
    // zero again.
    EXPECT_EQ(l.stored(), list_record({0x10, 0x20, 0x80, 0x40, 0x50, 0x60, 0x70}));
    EXPECT_EQ(l.list(), l.listed({0x10, 0x20, 0x80, 0x40, 0x50, 0x60, 0x70}));
    EXPECT_EQ(l.del(hash(0x30)), f.absent_refused ? refusal(2) : kiss(f.cmd_del, {7}));

    // One byte short and one byte long of a hash. The list holds seven entries here, so refusal 1
    // is about the length and not about a full list.
    EXPECT_EQ(h.ask(f.cmd_add, cat({f.add_prefix, Bytes(15, 1)})), refusal(1));
    EXPECT_EQ(h.ask(f.cmd_add, cat({f.add_prefix, Bytes(17, 1)})), refusal(1));
    EXPECT_EQ(h.ask(f.cmd_del, cat({f.del_prefix, Bytes(15, 1)})), refusal(1));

    // The stored list is the one the next boot starts with.
    h.boot_ok(9'000);
    EXPECT_EQ(l.list(), l.listed({0x10, 0x20, 0x80, 0x40, 0x50, 0x60, 0x70}));

    EXPECT_EQ(h.ask(f.cmd_clear, f.clear_req), kiss(f.cmd_clear, {0x00}));
    // Clearing writes a record with count 0 and zeroed slots; it does not remove the record. The
    // restart below must read that as an empty list.
    EXPECT_EQ(l.stored(), list_record({}));
    EXPECT_EQ(l.list(), l.listed({}));
    h.boot_ok(12'000);
    EXPECT_EQ(l.list(), l.listed({}));
  }
}

TEST(HostIdentityLists, HashAlreadyListed) {
  for (const ListForm& f : kLists) {
    SCOPED_TRACE(f.name);
    HostHarness h;
    ListFixture l{f, h};
    l.add(hash(0x10));
    const std::size_t saves = h.store->saves_of(f.kind);
    // Adding a listed hash counts as success: the reply is that of the first add, with the count
    // still 1.
    EXPECT_EQ(l.add(hash(0x10)), l.changed(hash(0x10), 1, f.cmd_add));
    EXPECT_EQ(l.stored(), list_record({0x10}));
    // The authorized keys write nothing; the management list writes itself
    // again, unchanged.
    EXPECT_EQ(h.store->saves_of(f.kind), saves + (f.echoes_hash ? 0 : 1));
  }
}

TEST(HostIdentityLists, RefusedWriteKeepsTheList) {
  for (const ListForm& f : kLists) {
    SCOPED_TRACE(f.name);
    HostHarness h;
    ListFixture l{f, h};
    l.add(hash(0x10));
    l.add(hash(0x20));
    // From here on the store refuses writes of this kind only. The two adds before it must come
    // first, as they supply the list that has to survive.
    h.store->fail_save.insert(f.kind);
    h.logs.clear();
    EXPECT_EQ(l.add(hash(0x30)), refusal(3));
    EXPECT_EQ(l.del(hash(0x10)), refusal(3));
    EXPECT_EQ(h.ask(f.cmd_clear, f.clear_req), refusal(3));
    // The live list must match the stored one after the three refusals. A delete left half undone
    // would show here, since removing 0x10 moves 0x20 into its slot.
    EXPECT_EQ(l.list(), l.listed({0x10, 0x20}));
    EXPECT_EQ(l.stored(), list_record({0x10, 0x20}));
    const std::vector<std::string> auth_warns = {"[auth] add save failed — reverted",
                                                 "[auth] del save failed — reverted",
                                                 "[auth] clear save failed — reverted"};
    const std::vector<std::string> mgmt_warns(3, "[mgmt] acl save failed — reverted");
    // Compares the whole sequence of warnings, so an extra warning or a different order fails too.
    // This is why the logs were cleared after the setup.
    EXPECT_EQ(h.logs.texts(Level::Warn), f.echoes_hash ? auth_warns : mgmt_warns);
  }
}

TEST(HostIdentityLists, AuthLogsAndClearMarker) {
  HostHarness h;
  // The fingerprint in the logs is the first four bytes of the hash in hex, here 10 11 12 13.
  const std::string fp = "10111213";
  h.ask(tp::CMD_AUTH_ADD, hash(0x10));
  h.ask(tp::CMD_AUTH_ADD, hash(0x10));
  // The list command ignores its payload; the log line checked below shows it ran despite the two
  // extra bytes.
  h.ask(tp::CMD_AUTH_LIST, {7, 7});
  EXPECT_TRUE(h.logs.has("[auth] add fp=" + fp + " (n=1)"));
  EXPECT_TRUE(h.logs.has("[auth] add fp=" + fp + " already present"));
  EXPECT_TRUE(h.logs.has("[auth] list n=1"));

  // A missing marker and two wrong ones get the same refusal 2, and the stored list checked below
  // is still the one with 0x10.
  for (const Bytes& bad : {Bytes{}, Bytes{0x00}, Bytes{static_cast<std::uint8_t>(tp::CLEAR_MARKER + 1)}}) {
    EXPECT_EQ(h.ask(tp::CMD_AUTH_CLEAR, bad), refusal(2));
  }
  EXPECT_EQ(h.logs.count("[auth] clear bad magic — ignored"), 3u);
  EXPECT_EQ(h.store->get(KvKind::AuthKeys), list_record({0x10}));
  EXPECT_EQ(h.ask(tp::CMD_AUTH_CLEAR, {tp::CLEAR_MARKER}), kiss(tp::CMD_AUTH_CLEAR, {0x00}));
  EXPECT_TRUE(h.logs.has("[auth] cleared (n=0)"));
}

TEST(HostIdentityLists, ManagementFormsAndAnnounce) {
  HostHarness h;
  // In turn: no operation, an unknown one, list and clear with a byte too many, add and delete
  // without a hash. An unknown operation gets refusal 1 here, whereas CMD_NODE_OPT answers an
  // unknown option with 2.
  for (const Bytes& bad : {Bytes{}, Bytes{4}, Bytes{0, 0}, Bytes{3, 0}, Bytes{1}, Bytes{2}}) {
    EXPECT_EQ(h.ask(tp::CMD_MGMT_ACL, bad), refusal(1));
  }
  // The test compares against this count instead of a fixed number, so it does not depend on how
  // many other destinations the node announces.
  const std::uint8_t before = h.node->announces().announce_list().count;
  h.ask(tp::CMD_MGMT_ACL, cat({{1}, hash(0x10)}));
  // A listed manager makes the management destination one the node announces.
  EXPECT_EQ(h.node->announces().announce_list().count, before + 1);
  const std::string fp = "10111213";
  EXPECT_TRUE(h.logs.has("[mgmt] acl add fp=" + fp + " (n=1)"));
  h.ask(tp::CMD_MGMT_ACL, cat({{2}, hash(0x10)}));
  EXPECT_TRUE(h.logs.has("[mgmt] acl del fp=" + fp + " (n=0)"));
  // Deleting the only manager withdraws the management destination again.
  EXPECT_EQ(h.node->announces().announce_list().count, before);
  h.ask(tp::CMD_MGMT_ACL, {3});
  EXPECT_TRUE(h.logs.has("[mgmt] acl cleared — remote management refused"));
}

// ---- mailbox rules ----

Bytes rules_record(std::uint8_t w, std::uint8_t r, std::initializer_list<std::uint8_t> writers,
                   std::initializer_list<std::uint8_t> readers) {
  // Layout: [1][write rule][read rule][n][n hashes][m][m hashes]. Unlike list_record nothing is
  // padded, so the reader count moves with the number of writers: one writer and no readers make 4
  // + 16 + 1 = 21 bytes.
  Bytes out{1, w, r, static_cast<std::uint8_t>(writers.size())};
  for (std::uint8_t t : writers) out = cat({out, hash(t)});
  out.push_back(static_cast<std::uint8_t>(readers.size()));
  for (std::uint8_t t : readers) out = cat({out, hash(t)});
  return out;
}

// The steps share one harness and build on each other, so a step's expected store includes what
// earlier steps wrote. Reordering or removing a step changes the expectations after it.
TEST(HostMailboxRules, RequestsRepliesAndStore) {
  HostHarness h;
  struct Step {
    const char* name;
    Bytes request;
    Bytes reply;                 // the whole answer frame
    std::optional<Bytes> store;  // the stored rules afterwards; none = absent
  };
  // The first request byte selects the option: 2 the rules, 3 the writers, 4 the readers. That
  // byte alone reads, more bytes set, and the reply repeats the option. Reading stores nothing,
  // hence nullopt until the first set. The count of 9 comes with 144 = 9 * 16 bytes, so its length
  // agrees and the count itself is what gets refused.
  const Step steps[] = {
      {"rules get", {2}, kiss(tp::CMD_NODE_OPT, {2, 0, 1}), std::nullopt},
      {"writers get", {3}, kiss(tp::CMD_NODE_OPT, {3, 0}), std::nullopt},
      {"rules set", {2, 2, 0}, kiss(tp::CMD_NODE_OPT, {2, 2, 0}), rules_record(2, 0, {}, {})},
      {"rule above 2", {2, 3, 0}, refusal(2), rules_record(2, 0, {}, {})},
      {"read rule above 2", {2, 0, 3}, refusal(2), rules_record(2, 0, {}, {})},
      {"one rule only", {2, 0}, refusal(1), rules_record(2, 0, {}, {})},
      {"rules too long", {2, 0, 0, 0}, refusal(1), rules_record(2, 0, {}, {})},
      {"writers, one twice", cat({{3, 2}, hash(0x10), hash(0x10)}),
       kiss(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0x10)})), rules_record(2, 0, {0x10}, {})},
      {"readers", cat({{4, 2}, hash(0x20), hash(0x30)}),
       kiss(tp::CMD_NODE_OPT, cat({{4, 2}, hash(0x20), hash(0x30)})),
       rules_record(2, 0, {0x10}, {0x20, 0x30})},
      {"readers get",
       {4},
       kiss(tp::CMD_NODE_OPT, cat({{4, 2}, hash(0x20), hash(0x30)})),
       rules_record(2, 0, {0x10}, {0x20, 0x30})},
      {"count 9", cat({{3, 9}, Bytes(144, 1)}), refusal(1), rules_record(2, 0, {0x10}, {0x20, 0x30})},
      {"count and length differ", cat({{3, 1}, Bytes(15, 1)}), refusal(1),
       rules_record(2, 0, {0x10}, {0x20, 0x30})},
      {"count missing", {3, 1}, refusal(1), rules_record(2, 0, {0x10}, {0x20, 0x30})},
      {"empty readers", {4, 0}, kiss(tp::CMD_NODE_OPT, {4, 0}), rules_record(2, 0, {0x10}, {})},
      {"unknown option", {5}, refusal(2), rules_record(2, 0, {0x10}, {})},
      {"empty", {}, refusal(1), rules_record(2, 0, {0x10}, {})},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, s.request), s.reply) << s.name;
    EXPECT_EQ(h.store->get(KvKind::MailboxRules), s.store) << s.name;
  }
  // Logged by the readers step. It says 1 writer although 0x10 was sent twice, because the
  // duplicate was dropped before counting.
  EXPECT_TRUE(h.logs.has("[vesk] mailbox: write 2 read 0 (1 writers, 2 readers listed)"));

  // The same value again answers at once and writes nothing.
  const std::size_t saves = h.store->saves_of(KvKind::MailboxRules);
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {2, 2, 0}), kiss(tp::CMD_NODE_OPT, {2, 2, 0}));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0x10)})),
            kiss(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0x10)})));
  EXPECT_EQ(h.store->saves_of(KvKind::MailboxRules), saves);

  h.boot_ok(9'000);
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {2}), kiss(tp::CMD_NODE_OPT, {2, 2, 0}));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {3}), kiss(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0x10)})));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {4}), kiss(tp::CMD_NODE_OPT, {4, 0}));
  // A writer is known by its source hash, or by its identity once verified.
  EXPECT_TRUE(h.node->mailbox_rules().writers().lists_sender(hash16(0x10), std::nullopt));
  // The source hash given here is not the listed one, so the match has to come through the
  // identity in the second argument.
  EXPECT_TRUE(h.node->mailbox_rules().writers().lists_sender(Hash16{}, hash16(0x10)));
  EXPECT_FALSE(h.node->mailbox_rules().writers().lists_sender(Hash16{}, std::nullopt));
}

TEST(HostMailboxRules, RefusedWriteKeepsTheRules) {
  HostHarness h;
  h.ask(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0x10)}));
  h.store->fail_save.insert(KvKind::MailboxRules);
  h.logs.clear();
  // Both requests differ from the values in force. Sending the current value again would be
  // answered without a write and would not reach the failing save.
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {2, 1, 1}), refusal(3));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {3, 0}), refusal(3));
  EXPECT_EQ(h.logs.count("[vesk] mailbox rules not stored — unchanged"), 2u);
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {2}), kiss(tp::CMD_NODE_OPT, {2, 0, 1}));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {3}), kiss(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0x10)})));
  // The record is still the one from the setup: write 0 and read 1 as the node started with, plus
  // the one writer.
  EXPECT_EQ(h.store->get(KvKind::MailboxRules), rules_record(0, 1, {0x10}, {}));
}

// ---- page node ----

std::uint8_t settings_flags(const HostHarness& h) { return h.store->get(KvKind::NodeConfig).value().at(15); }

TEST(HostPageNode, SwitchPersistsAndAnnounces) {
  HostHarness h;
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1}), kiss(tp::CMD_NODE_OPT, {1, 1}));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1, 2}), refusal(2));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1, 0, 0}), refusal(1));

  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1, 0}), kiss(tp::CMD_NODE_OPT, {1, 0}));
  // The bit is inverted: 0x80 in byte 15 of the stored settings means the page node is off, and a
  // clear bit means on, the state a new node starts in.
  EXPECT_EQ(settings_flags(h) & 0x80, 0x80);
  EXPECT_TRUE(h.logs.has("[page] Velder node off (persisted) (0 announces queued)"));
  h.boot_ok(9'000);
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1}), kiss(tp::CMD_NODE_OPT, {1, 0}));

  // Drops the lines of the switch-off and the restart, so the exact comparisons below see only
  // what switching on logs.
  h.logs.clear();
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1, 1}), kiss(tp::CMD_NODE_OPT, {1, 1}));
  EXPECT_EQ(settings_flags(h) & 0x80, 0);
  // Read after the switch, as the number in both log lines is the count of destinations with the
  // page node already on.
  const std::uint8_t n = h.node->announces().announce_list().count;
  EXPECT_EQ(h.logs.starting_with("[qvs] announce burst"),
            std::vector<std::string>{fmt::format("[qvs] announce burst queued ({} destinations)", n)});
  EXPECT_EQ(
      h.logs.starting_with("[page]"),
      std::vector<std::string>{fmt::format("[page] Velder node on (persisted) ({} announces queued)", n)});

  // The setting already holds: nothing is written.
  const std::size_t saves = h.store->saves_of(KvKind::NodeConfig);
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1, 1}), kiss(tp::CMD_NODE_OPT, {1, 1}));
  EXPECT_EQ(h.store->saves_of(KvKind::NodeConfig), saves);
}

// Unlike the lists and the mailbox rules, the switch is not rolled back when the save fails: the
// host gets refusal 3, yet the node goes on with the new value.
TEST(HostPageNode, RefusedSaveKeepsTheNewValue) {
  HostHarness h;
  h.store->fail_save.insert(KvKind::NodeConfig);
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1, 0}), refusal(3));
  EXPECT_TRUE(h.logs.has("[page] Velder node off (NOT persisted) (0 announces queued)"));
  EXPECT_EQ(h.ask(tp::CMD_NODE_OPT, {1}), kiss(tp::CMD_NODE_OPT, {1, 0}));
}

}  // namespace
