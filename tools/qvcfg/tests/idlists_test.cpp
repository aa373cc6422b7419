/*
 * Tests the tool's auth and mgmt commands, which edit two lists of 16-byte hashes on a node.
 * AuthModel and MgmtModel keep such a list in memory and answer the tool's requests from it, so
 * that a sequence of runs sees the effect of the earlier ones. Other tests use fixed replies to
 * show how the tool copes with short, odd or refused answers. The scripts hold a pointer to their
 * model, so a model has to be declared before its node and outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "qvcfg/lists.hpp"
#include "scripted_node.hpp"

using namespace testing_support;

namespace {

// The auth list has a command for each operation, while kMgmt is one command whose first data byte
// selects the operation.
constexpr std::uint8_t kAdd = 0x86;
constexpr std::uint8_t kDel = 0x87;
constexpr std::uint8_t kList = 0x88;
constexpr std::uint8_t kClear = 0x89;
constexpr std::uint8_t kMgmt = 0x96;
constexpr std::uint8_t kStatus = 0xA5;

// Sixteen bytes counting up from the given one, so fp_of(0x10) is 10 11 ... 1f. Different starting
// values give different hashes.
Bytes fp_of(std::uint8_t from) {
  Bytes h(16);
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(from + i);
  return h;
}

std::string hex(const Bytes& b) { return orvane_core::hex(b); }

// Text that does not parse marks the test as failed, but the function still returns its buffer and
// the test runs on.
Bytes unhex(std::string_view text) {
  Bytes out(text.size() / 2);
  EXPECT_TRUE(orvane_core::parse_hex(text, out));
  return out;
}

// The authorized-keys list as the node keeps it: at most 8, in slot order,
// the last entry moving into a freed slot.
struct AuthModel {
  std::vector<Bytes> list;

  // The callbacks work on the model itself through this, so a test can also change the list while
  // the node is running.
  FakeNode::Script script() {
    return serve({
        {kAdd,
         [this](const Bytes& d) {
           if (d.size() != 16) return refuse(1);
           // The lookup comes before the size check: adding an entry that is already present
           // succeeds even when the list is full, and creates no duplicate.
           if (std::find(list.begin(), list.end(), d) == list.end()) {
             if (list.size() == 8) return refuse(4);
             list.push_back(d);
           }
           return answer(kAdd, d);
         }},
        {kDel,
         [this](const Bytes& d) {
           if (d.size() != 16) return refuse(1);
           // An absent entry is refused here, unlike in MgmtModel. Moving the last entry into the
           // gap changes the order: deleting the first of a, b, c leaves c, b.
           auto it = std::find(list.begin(), list.end(), d);
           if (it == list.end()) return refuse(2);
           *it = list.back();
           list.pop_back();
           return answer(kDel, d);
         }},
        {kList,
         [this](const Bytes&) {
           // The reply is the bare entries with no count in front, so the tool has to work out
           // their number from the length.
           Bytes all;
           for (const auto& h : list) all.insert(all.end(), h.begin(), h.end());
           return answer(kList, all);
         }},
        {kClear,
         [this](const Bytes& d) {
           // A clear without the marker byte is refused, so the test also proves that the tool
           // sends it.
           if (d != Bytes{orvane_tarvik_proto::CLEAR_MARKER}) return refuse(2);
           list.clear();
           return answer(kClear, {0});
         }},
    });
  }
};

}  // namespace

// ---- auth ----

TEST(Auth, AddListDelClear) {
  AuthModel model;
  FakeNode node(model.script());
  const Bytes a = fp_of(0x10);
  const Bytes b = fp_of(0xA0);
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // The cases run in order against one node and build on each other: the list after "del" shows b
  // alone because both adds came before. The word "extra" after "list" is ignored.
  const std::vector<Case> cases = {
      {{"list"}, "(empty)\n"},
      {{"add", hex(a)}, "added " + hex(a) + "\n"},
      {{"add", hex(b)}, "added " + hex(b) + "\n"},
      {{"list", "extra"}, hex(a) + "\n" + hex(b) + "\n"},
      {{"del", hex(a)}, "deleted " + hex(a) + "\n"},
      {{"list"}, hex(b) + "\n"},
      {{"clear"}, "cleared all authorized keys\n"},
      {{"list"}, "(empty)\n"},
  };
  for (const auto& c : cases) {
    const auto r = tool("auth", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Each run sends one command, so the index here is the position in the table above: 1 is the
  // first add, 4 the del and 6 the clear.
  const auto all = sent(node);
  EXPECT_EQ(all[1], (std::pair<std::uint8_t, Bytes>{kAdd, a}));
  EXPECT_EQ(all[4], (std::pair<std::uint8_t, Bytes>{kDel, a}));
  EXPECT_EQ(all[6], (std::pair<std::uint8_t, Bytes>{kClear, {orvane_tarvik_proto::CLEAR_MARKER}}));
}

TEST(Auth, PublicKeyGivesItsFingerprint) {
  AuthModel model;
  FakeNode node(model.script());
  // The fingerprint of a key is the head of its SHA-256.
  const auto zero = tool("auth", node, {"add", std::string(128, '0')});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_EQ(zero.out,
            "derived fp f5a5fd42d16a20302798ef6ed309979b from 64-byte public key\n"
            "added f5a5fd42d16a20302798ef6ed309979b\n");
  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Capital digits must give the same key bytes, and so the same fingerprint.
  std::string upper = hex(key);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // This key was never added, so the model refuses the delete. The derived line is still printed,
  // because the tool writes it before it sends the command.
  const auto counted = tool("auth", node, {"del", upper});
  EXPECT_EQ(counted.status, 1);
  EXPECT_EQ(counted.out, "derived fp fdeab9acf3710362bd2658cdc9a29e8f from 64-byte public key\n");
  EXPECT_EQ(counted.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
  EXPECT_EQ(node.commands().back().data, unhex("fdeab9acf3710362bd2658cdc9a29e8f"));
}

// A normal reply repeats the fingerprint that was sent. When it differs the tool still succeeds
// but prints what came back, which for an empty reply leaves nothing after "echoed".
TEST(Auth, OddReplies) {
  const Bytes a = fp_of(1);
  FakeNode quiet(serve({{kDel, always(kDel, {})}, {kAdd, always(kAdd, {1, 2})}}));
  EXPECT_EQ(tool("auth", quiet, {"del", hex(a)}).out, "deleted (device echoed )\n");
  EXPECT_EQ(tool("auth", quiet, {"add", hex(a)}).out, "added (device echoed 0102)\n");

  // 17 bytes are one entry and one stray byte. The tool rejects the whole reply rather than show
  // the entry that is complete.
  FakeNode ragged(serve({{kList, always(kList, Bytes(17, 1))}}));
  const auto r = tool("auth", ragged, {"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: list reply not a multiple of 16 bytes (got 17)\n");

  // The list is filled after the node is built, which works because the script reads the model at
  // each request. The ninth fingerprint is new, so it meets the size limit and gets code 4.
  AuthModel model;
  FakeNode full(model.script());
  for (std::uint8_t i = 0; i < 8; ++i) model.list.push_back(fp_of(i * 16));
  EXPECT_EQ(tool("auth", full, {"add", hex(fp_of(200))}).err,
            "error: device rejected: authorized-keys store full (0x04)\n");
}

// The words are checked before any command goes out, and the node here has no commands scripted.
// The length decides how a word is read, so 64 digits are an error even though they are valid hex.
TEST(Auth, WordErrorsSendNothing) {
  FakeNode node(serve({}));
  const std::string len_err = "auth: HEX must be 32 chars (fingerprint) or 128 chars (public key), got ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"add"}, "auth add: missing HEX (32-char fp or 128-char public key)"},
      {{"del"}, "auth del: missing HEX (32-char fp or 128-char public key)"},
      {{"add", std::string(64, 'a')}, len_err + "64"},
      {{"add", std::string(31, 'a')}, len_err + "31"},
      {{"del", ""}, len_err + "0"},
      {{"add", std::string(31, 'a') + "g"}, "\"" + std::string(31, 'a') + "g\" is not hex"},
      {{"remove", "x"}, "auth: unknown action 'remove' (want list | add | del | clear)"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("auth", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(node.commands().empty());

  // With no action at all the port is not opened.
  const auto before = node.requests().size();
  const auto r = tool("auth", node);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: auth: missing action (list | add <HEX> | del <HEX> | clear)\n");
  EXPECT_EQ(node.requests().size(), before);
}

// ---- mgmt ----

namespace {

// The management list as the node keeps it, beside a status page state.
struct MgmtModel {
  // Unlike the auth list, this one is sent with its count in the first byte.
  std::vector<Bytes> list;
  // The first byte is the mode and the second tells whether the page is public. The tool prints
  // "safe" for 1, "full" for 2, no status line for 0, and "?" for the 9 used below.
  Bytes status_page = {0, 0};

  FakeNode::Script script() {
    return serve({
        {kMgmt,
         [this](const Bytes& d) {
           if (d.empty()) return refuse(1);
           // Operation 0 lists, 1 adds, 2 deletes and 3 clears. Add and delete need the operation
           // byte and a 16-byte hash, 17 bytes in all.
           if (d[0] == 0) {
             Bytes all = {static_cast<std::uint8_t>(list.size())};
             for (const auto& h : list) all.insert(all.end(), h.begin(), h.end());
             return answer(kMgmt, all);
           }
           if (d[0] == 3 && d.size() == 1) {
             list.clear();
             return answer(kMgmt, {0});
           }
           if ((d[0] != 1 && d[0] != 2) || d.size() != 17) return refuse(1);
           const Bytes h(d.begin() + 1, d.end());
           auto it = std::find(list.begin(), list.end(), h);
           // Adding a present entry or deleting an absent one matches neither branch and falls
           // through to the answer below, so both succeed with the count unchanged.
           if (d[0] == 1 && it == list.end()) {
             if (list.size() == 8) return refuse(4);
             list.push_back(h);
           } else if (d[0] == 2 && it != list.end()) {
             *it = list.back();
             list.pop_back();
           }
           return answer(kMgmt, {static_cast<std::uint8_t>(list.size())});
         }},
        {kStatus, [this](const Bytes&) { return answer(kStatus, status_page); }},
    });
  }
};

const std::string kEmpty =
    "management ACL empty — remote management is REFUSED\n"
    "(add an identity hash to enable `qvstatus -R` / `qvpath -R`)\n";

}  // namespace

// The list output ends with a line on who can read the status page, because a private page is open
// to just the identities on this list. With an empty list that means nobody, and the wording
// changes to say so.
TEST(Mgmt, ListWithTheStatusPageGate) {
  MgmtModel model;
  FakeNode node(model.script());
  const Bytes a = fp_of(0x30);
  struct Case {
    std::vector<Bytes> list;
    Bytes page;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, {0, 0}, kEmpty},
      {{},
       {2, 1},
       kEmpty +
           "status page: full mode, public (readable by anyone — `qvcfg statuspage <PORT> private` gates it "
           "on this list)\n"},
      {{},
       {1, 0},
       kEmpty + "status page: safe mode, private (readable by the identities above — none yet, so nobody)\n"},
      {{a},
       {2, 0},
       "1 identity(ies) may manage this node:\n  " + hex(a) +
           "\nstatus page: full mode, private (readable by the identities above only)\n"},
      {{a, fp_of(0x50)},
       {9, 0},
       "2 identity(ies) may manage this node:\n  " + hex(a) + "\n  " + hex(fp_of(0x50)) +
           "\nstatus page: ? mode, private (readable by the identities above only)\n"},
      // A short status page answer adds nothing.
      {{}, {2}, kEmpty},
  };
  // The model is changed between runs while the node stays up. Each state is listed twice, since
  // no action at all must print the same as "list".
  for (const auto& c : cases) {
    model.list = c.list;
    model.status_page = c.page;
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"list"}}) {
      const auto r = tool("mgmt", node, words);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
    }
  }
  // A listing takes two requests: the list itself, then the status page with no data.
  EXPECT_EQ(sent(node).front(), (std::pair<std::uint8_t, Bytes>{kMgmt, {0}}));
  EXPECT_EQ(sent(node)[1], (std::pair<std::uint8_t, Bytes>{kStatus, {}}));
}

TEST(Mgmt, ShortListsAndASilentStatusPage) {
  const Bytes a = fp_of(0x30);
  // The count says 3; the reply holds one entry and half of another.
  FakeNode cut(serve(
      {{kMgmt, always(kMgmt, concat({{3}, a, Bytes(a.begin(), a.begin() + 8)}))}, {kStatus, refusing(2)}}));
  // The headline repeats the node's count of 3, but the rows come from the bytes that arrived: one
  // full hash and one of 8 bytes, shown as 16 digits. The refused status page drops its line
  // without failing the run.
  auto r = tool("mgmt", cut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "3 identity(ies) may manage this node:\n  " + hex(a) + "\n  " + hex(a).substr(0, 16) + "\n");

  // More entries than the count: only the count is shown.
  FakeNode over(
      serve({{kMgmt, always(kMgmt, concat({{1}, a, fp_of(0)}))}, {kStatus, always(kStatus, {0, 1})}}));
  EXPECT_EQ(tool("mgmt", over).out, "1 identity(ies) may manage this node:\n  " + hex(a) + "\n");

  // A reply without even the count byte is treated as an empty list.
  FakeNode empty(serve({{kMgmt, always(kMgmt, {})}, {kStatus, always(kStatus, {0, 1})}}));
  EXPECT_EQ(tool("mgmt", empty).out, kEmpty);

  // The list request is the one that matters, so its refusal fails the run, while a refused status
  // page above did not.
  FakeNode refusing_node(serve({{kMgmt, refusing(1)}}));
  r = tool("mgmt", refusing_node);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: bad length (0x01)\n");
}

// The count in each message comes from the node's reply. It goes 1, 2, stays 2 for the repeated
// add, drops to 1, stays 1 for the repeated delete, and is 1 again after the clear and the last
// add.
TEST(Mgmt, AddDelClear) {
  MgmtModel model;
  FakeNode node(model.script());
  const Bytes a = fp_of(0x30);
  const Bytes b = fp_of(0x60);
  struct Case {
    std::vector<std::string> words;
    std::string out;
    // The exact body of the last command: the operation byte, followed by the hash for add and
    // delete.
    Bytes sent;
  };
  const std::vector<Case> cases = {
      {{"add", hex(a)},
       "added " + hex(a) + " (ACL now 1 entry(ies))\n(persisted immediately)\n",
       concat({{1}, a})},
      {{"add", hex(b)},
       "added " + hex(b) + " (ACL now 2 entry(ies))\n(persisted immediately)\n",
       concat({{1}, b})},
      {{"add", hex(b)},
       "added " + hex(b) + " (ACL now 2 entry(ies))\n(persisted immediately)\n",
       concat({{1}, b})},
      {{"del", hex(a)}, "deleted " + hex(a) + " (ACL now 1 entry(ies))\n", concat({{2}, a})},
      // Deleting an absent entry is no error on the node.
      {{"del", hex(a)}, "deleted " + hex(a) + " (ACL now 1 entry(ies))\n", concat({{2}, a})},
      {{"clear"}, "management ACL cleared — remote management is REFUSED again\n", {3}},
      {{"add", std::string(128, '0')},
       "derived fp f5a5fd42d16a20302798ef6ed309979b from 64-byte public key\n"
       "added f5a5fd42d16a20302798ef6ed309979b (ACL now 1 entry(ies))\n(persisted immediately)\n",
       concat({{1}, unhex("f5a5fd42d16a20302798ef6ed309979b")})},
  };
  for (const auto& c : cases) {
    const auto r = tool("mgmt", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(node.commands().back().data, c.sent);
  }

  // A delete reply without a count byte still counts as success, and the tool reports 0 entries.
  FakeNode empty(serve({{kMgmt, always(kMgmt, {})}}));
  EXPECT_EQ(tool("mgmt", empty, {"del", hex(a)}).out, "deleted " + hex(a) + " (ACL now 0 entry(ies))\n");
}

// As with auth, bad words are caught before a command is sent. A word of the wrong length gives
// the same message as in the auth tests, including its "auth:" prefix.
TEST(Mgmt, WordErrorsSendNothing) {
  FakeNode node(serve({}));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"add"}, "mgmt add: want a 32-char identity hash"},
      {{"del"}, "mgmt del: want a 32-char identity hash"},
      {{"add", std::string(64, 'a')},
       "auth: HEX must be 32 chars (fingerprint) or 128 chars (public key), got 64"},
      {{"add", std::string(32, 'z')}, "\"" + std::string(32, 'z') + "\" is not hex"},
      {{"drop"}, "mgmt: unknown action 'drop' (list|add|del|clear)"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("mgmt", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(node.commands().empty());
}
