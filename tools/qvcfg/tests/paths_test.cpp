/*
 * Runs the tool's `paths` command against a fake node and checks both the printed text and the
 * request bytes. table() serves encoded rows by start index, while other tests script raw replies
 * to reach short, cut or refused answers. Requests use command 0xC3, and the first payload byte
 * tells list (1), renew (2) and drop (3) apart. Expected listings are built with qvcfg::path_row,
 * whose own output RowForms pins literally, so a changed row format shows up there and not in the
 * list tests.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fake_node.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "qvcfg/dest_hash.hpp"
#include "qvcfg/network.hpp"

using namespace testing_support;
using orvane_tarvik_proto::Hash16;
using orvane_tarvik_proto::PathWire;

namespace {

Hash16 h(std::uint8_t b) {
  Hash16 x{};
  x.fill(b);
  return x;
}

// The default next hop differs from the h() destinations used here, so a row reads as relayed
// unless a test passes the destination's own first four bytes as via. The interface is fixed at 0.
PathWire path(Hash16 dest, std::uint8_t hops, std::uint32_t age, std::uint8_t kind = 2,
              std::array<std::uint8_t, 4> via = {0x0A, 0x1B, 0x2C, 0x3D}, bool unresponsive = false) {
  return PathWire{dest, via, hops, 0, kind, age, unresponsive};
}

// A list reply with the node's own figures, which need not agree with the rows.
Bytes page(std::uint16_t total, std::uint16_t start, std::uint8_t count, const std::vector<PathWire>& rows) {
  // The header is the list code, total and start as big-endian 16-bit numbers, then the count. The
  // four zeros hold room for the two stores below: total 12 and start 10 give 1, 0, 12, 0, 10,
  // count.
  Bytes out = {1, 0, 0, 0, 0, count};
  orvane_core::store_be16(out.data() + 1, total);
  orvane_core::store_be16(out.data() + 3, start);
  for (const auto& p : rows) {
    std::array<std::uint8_t, PathWire::kWireLen> w{};
    p.encode(w);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

// A path table served in pages of up to ten, as the node pages it.
FakeNode::Script table(std::vector<PathWire> rows) {
  auto all = std::make_shared<std::vector<PathWire>>(std::move(rows));
  return FakeNode::greeting_then([all](const Frame& f) {
    if (f.cmd != 0xC3 || f.data.size() != 3 || f.data[0] != 1) return refuse(2);
    const std::size_t start = orvane_core::load_be16(f.data.data() + 1);
    std::vector<PathWire> slice;
    // A start at or past the end leaves the slice empty, hence a page with count 0. With twelve
    // rows, start 0 yields ten and start 10 the last two.
    for (std::size_t i = start; i < all->size() && slice.size() < 10; ++i) slice.push_back((*all)[i]);
    return answer(0xC3, page(static_cast<std::uint16_t>(all->size()), static_cast<std::uint16_t>(start),
                             static_cast<std::uint8_t>(slice.size()), slice));
  });
}

Outcome paths(FakeNode& node, std::vector<std::string> words = {}) {
  words.insert(words.begin(), {"paths", node.path()});
  return run_tool(words);
}

// The two halves differ only in letter case and must parse to the same eight bytes.
const std::string kHashA = "0123456789abcdef0123456789ABCDEF";
const Bytes kHashABytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

}  // namespace

// Length is checked before the digits: 0X plus 32 digits fails as 34 characters, not for its X,
// since only a lower-case 0x is removed. The bad-character cases therefore keep 32 characters to
// get past that check.
TEST(DestHash, Parser) {
  const std::string h32(32, 'a');
  const std::vector<std::pair<std::string, std::string>> errors = {
      {std::string(31, 'a'), "send: \"" + std::string(31, 'a') +
                                 "\" is not a destination hash — that is 32 hex digits, and this has 31"},
      {"0X" + h32,
       "send: \"0X" + h32 + "\" is not a destination hash — that is 32 hex digits, and this has 34"},
      {"0x", "send: \"\" is not a destination hash — that is 32 hex digits, and this has 0"},
      {std::string(31, 'a') + "g", "send: \"" + std::string(31, 'a') + "g\" is not hex"},
      {std::string(30, 'a') + "\n\"", "send: \"" + std::string(30, 'a') + "\\n\\\"\" is not hex"},
  };
  for (const auto& [word, err] : errors) {
    const auto r = qvcfg::parse_dest_hash(word);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().message, err);
  }
  for (const std::string& ok : {kHashA, "0x" + kHashA}) {
    const auto r = qvcfg::parse_dest_hash(ok);
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(Bytes(r->begin(), r->end()), kHashABytes);
  }
}

// Units change at 100 s, 6000 s and 172800 s, and division truncates, so 100 s is 1 min, 5999 s is
// 99 min and 172799 s is 47 h.
TEST(Paths, AgesAndKinds) {
  const std::vector<std::pair<std::uint32_t, std::string>> ages = {
      {0, "0 s"},    {99, "99 s"},     {100, "1 min"},  {5999, "99 min"},
      {6000, "1 h"}, {172799, "47 h"}, {172800, "2 d"}, {4294967295u, "49710 d"},
  };
  for (const auto& [s, want] : ages) EXPECT_EQ(qvcfg::path_age(s), want) << s;
  const std::vector<std::string> kinds = {"?",         "DECT", "LoRa", "LoRa 2.4", "TCP", "BLE",
                                          "WiFi mesh", "FLRC", "FSK",  "802.15.4", "?"};
  for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_EQ(qvcfg::path_kind_name(k), kinds[k]) << k;
  EXPECT_EQ(qvcfg::path_kind_name(255), "?");
}

// These literals fix the columns. `direct` is padded to the width of `via` plus eight digits, so
// the ages line up; a two-digit hop count shifts the rest of its row by one column.
TEST(Paths, RowForms) {
  const std::string hex2 = std::string(32, '2');
  EXPECT_EQ(qvcfg::path_row(path(h(0x22), 2, 4000)),
            "  " + hex2 + "  2 hops  LoRa      iface 0 via 0a1b2c3d   66 min ago\n");
  // Next hop equal to the destination's first bytes: heard directly.
  EXPECT_EQ(qvcfg::path_row(path(h(0x22), 1, 5, 2, {0x22, 0x22, 0x22, 0x22})),
            "  " + hex2 + "  1 hop   LoRa      iface 0 direct            5 s ago\n");
  EXPECT_EQ(qvcfg::path_row(path(h(0x22), 12, 200000, 6, {0, 0, 0, 1}, true)),
            "  " + hex2 + "  12 hops  WiFi mesh iface 0 via 00000001      2 d ago  unresponsive\n");
}

TEST(Paths, ListSortsByHopsThenAgeAndKeepsTies) {
  // Twelve rows, so the tool pages twice.
  std::vector<PathWire> rows;
  // Rows left at 3 hops and 500 s tie and must keep the order in which the node served them. The
  // changed rows test the two keys: 1 hop comes first, then the 2-hop rows, age 60 before age 90.
  for (std::uint8_t i = 0; i < 12; ++i) rows.push_back(path(h(static_cast<std::uint8_t>(0x30 + i)), 3, 500));
  rows[0] = path(h(0x10), 2, 90);
  rows[4] = path(h(0x11), 1, 7);
  // This row arrives on the second page yet prints second, so sorting has to wait until both pages
  // are in.
  rows[11] = path(h(0x12), 2, 60);
  FakeNode node(table(rows));
  const auto r = paths(node, {"list"});
  EXPECT_EQ(r.status, 0) << r.err;

  std::string want = "12 paths\n";
  want += qvcfg::path_row(rows[4]);
  want += qvcfg::path_row(rows[11]);
  want += qvcfg::path_row(rows[0]);
  for (std::size_t i : {1, 2, 3, 5, 6, 7, 8, 9, 10}) want += qvcfg::path_row(rows[i]);
  EXPECT_EQ(r.out, want);
  const auto cmds = node.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], (Frame{0xC3, {1, 0, 0}}));
  EXPECT_EQ(cmds[1], (Frame{0xC3, {1, 0, 10}}));
}

// With no words after PORT the tool lists. An empty table is a success, and a single row takes the
// singular.
TEST(Paths, SmallTables) {
  FakeNode empty(table({}));
  auto r = paths(empty);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 paths\n");

  FakeNode one(table({path(h(0x22), 1, 5, 2, {0x22, 0x22, 0x22, 0x22})}));
  r = paths(one);
  EXPECT_EQ(r.out, "1 path\n" + qvcfg::path_row(path(h(0x22), 1, 5, 2, {0x22, 0x22, 0x22, 0x22})));
}

TEST(Paths, PagingFollowsTheNodesCounts) {
  struct Case {
    std::vector<Bytes> pages;  // answered in turn
    std::string out;
    std::vector<Bytes> asked;
  };
  const PathWire a = path(h(0x21), 1, 1), b = path(h(0x22), 2, 2);
  const std::vector<Case> cases = {
      // No rows on the first page: that is all, whatever the total says.
      {{page(5, 0, 0, {})}, "0 paths\n", {{1, 0, 0}}},
      // A count beyond the rows present takes the whole rows and pages on by the count.
      {{page(4, 0, 3, {a}), page(4, 3, 1, {b})},
       "2 paths\n" + qvcfg::path_row(a) + qvcfg::path_row(b),
       {{1, 0, 0}, {1, 0, 3}}},
      // A cut row is not a row.
      {{[&] {
         Bytes p = page(2, 0, 2, {a, b});
         p.resize(p.size() - 1);
         return p;
       }()},
       "1 path\n" + qvcfg::path_row(a),
       {{1, 0, 0}}},
      // The table shrank while it was read: the page that says 0 ends it.
      {{page(12, 0, 1, {a}), page(1, 1, 0, {})}, "1 path\n" + qvcfg::path_row(a), {{1, 0, 0}, {1, 0, 1}}},
  };
  for (const auto& c : cases) {
    // Each request takes the next page off this shared list. One request too many finds it empty
    // and is refused, which fails the status check below.
    auto left = std::make_shared<std::vector<Bytes>>(c.pages);
    FakeNode node(FakeNode::greeting_then([left](const Frame&) {
      if (left->empty()) return refuse(1);
      const Bytes next = left->front();
      left->erase(left->begin());
      return answer(0xC3, next);
    }));
    const auto r = paths(node);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<Bytes> asked;
    for (const auto& f : node.commands()) asked.push_back(f.data);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(Paths, StartSaturatesSoTheListEnds) {
  // A node that claims the largest table and counts 254 rows each time: the last step
  // passes 65535 and must hold there rather than wrap.
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    const std::uint16_t start = orvane_core::load_be16(f.data.data() + 1);
    return answer(0xC3, page(65535, start, 254, {}));
  }));
  const auto r = paths(node);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 paths\n");
  const auto cmds = node.commands();
  // The starts run 0, 254 and so on up to 258 × 254 = 65532, or 0xFFFC, which makes 259 requests.
  // The next would be 65786: held at 65535 it reaches the total and ends the loop, while a wrap to
  // 250 would keep it asking without end.
  ASSERT_EQ(cmds.size(), 259u);
  EXPECT_EQ(cmds.back(), (Frame{0xC3, {1, 0xFF, 0xFC}}));
}

TEST(Paths, Failures) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  const std::string update = "error: paths: this board's firmware has no path table command; update it\n";
  // Five bytes lack the count, and a wrong first byte earns the same message though six are
  // present. Refusal code 2 is read as a node without this command, while code 1 keeps the general
  // rejection text.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {answer(0xC3, {1, 0, 0, 0, 0}), "error: paths: a list answer too short\n"},
      {answer(0xC3, {2, 0, 0, 0, 0, 0}), "error: paths: a list answer too short\n"},
      {refuse(2), update},
      {refuse(1), "error: device rejected: bad length (0x01)\n"},
      {silence(), "error: timeout waiting for reply cmd 0xc3\n"},
  };
  for (const auto& [reply, err] : cases) {
    FakeNode node(FakeNode::greeting_then([reply](const Frame&) { return reply; }));
    const auto r = paths(node);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }

  // A page that fails ends the listing and prints none of the rows gathered.
  auto asked = std::make_shared<int>(0);
  // The first page promises 20 rows and counts 1, so a second request follows and is refused. Rows
  // must be held back until the last page is in, or a partial list would reach the output.
  FakeNode node(FakeNode::greeting_then([asked](const Frame&) {
    if ((*asked)++ == 0) return answer(0xC3, page(20, 0, 1, {path(h(0x21), 1, 1)}));
    return refuse(2);
  }));
  const auto r = paths(node);
  EXPECT_EQ(r.err, update);
  EXPECT_EQ(r.out, "");
}

// Only a second byte of 1 reports a dropped path; 0, 2 or a missing byte reads as no path, and
// that too is a success. The request is code 3 and the 16 raw hash bytes.
TEST(Paths, Drop) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{3, 1}, "dropped the path to " + kHashA + "\n"},
      {{3, 0}, "there was no path to " + kHashA + "\n"},
      {{3}, "there was no path to " + kHashA + "\n"},
      {{3, 2}, "there was no path to " + kHashA + "\n"},
  };
  for (const auto& [reply, out] : cases) {
    FakeNode node(FakeNode::greeting_then([reply](const Frame&) { return answer(0xC3, reply); }));
    const auto r = paths(node, {"drop", kHashA});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    ASSERT_EQ(node.commands().size(), 1u);
    Bytes want = {3};
    want.insert(want.end(), kHashABytes.begin(), kHashABytes.end());
    EXPECT_EQ(node.commands()[0], (Frame{0xC3, want}));
  }
}

// The second reply byte says whether a path was forgotten, the third whether the request went out.
// The third decides the status, and a missing one counts as 0. The hash is echoed as typed, with
// its 0x and letter case.
TEST(Paths, Renew) {
  const std::string typed = "0x" + kHashA;
  struct Case {
    Bytes reply;
    int status;
    std::string text;
  };
  FakeNode probe([](const Frame&) { return silence(); });
  const std::vector<Case> cases = {
      {{2, 1, 1},
       0,
       "forgot the path and asked the network for " + typed +
           "; `qvcfg paths PORTX` shows it when it comes\n"},
      {{2, 0, 1},
       0,
       "had no path; asked the network for " + typed + "; `qvcfg paths PORTX` shows it when it comes\n"},
      {{2, 1, 0}, 1, "error: renew: the path request did not go out\n"},
      {{2, 1}, 1, "error: renew: the path request did not go out\n"},
  };
  for (const auto& c : cases) {
    FakeNode node(FakeNode::greeting_then([&c](const Frame&) { return answer(0xC3, c.reply); }));
    const auto r = paths(node, {"renew", typed});
    EXPECT_EQ(r.status, c.status);
    std::string text = c.text;
    // The port name is not known until this case's node exists, so it is filled in here.
    if (auto at = text.find("PORTX"); at != std::string::npos) text.replace(at, 5, node.path());
    EXPECT_EQ(c.status == 0 ? r.out : r.err, text);
    ASSERT_EQ(node.commands().size(), 1u);
    Bytes want = {2};
    want.insert(want.end(), kHashABytes.begin(), kHashABytes.end());
    EXPECT_EQ(node.commands()[0], (Frame{0xC3, want}));
  }
}

// Bad words still cost a connection, so the node sees greetings but no command. Actions are
// matched with case, so `Renew` gets the usage line; a bad hash gets the shared parser's message,
// with its `send:` prefix even under `renew`.
TEST(Paths, WordsAreCheckedAfterThePortOpened) {
  FakeNode node(FakeNode::greeting_then([](const Frame&) { return refuse(1); }));
  const std::string usage = "error: qvcfg paths <PORT> [list | renew <HASH> | drop <HASH>]\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"list", "more"}, usage},
      {{"renew"}, usage},
      {{"drop", kHashA, "x"}, usage},
      {{"forget", kHashA}, usage},
      {{"Renew", kHashA}, usage},
      {{"renew", kHashA.substr(1)},
       "error: send: \"" + kHashA.substr(1) +
           "\" is not a destination hash — that is 32 hex digits, and this has 31\n"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = paths(node, words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(node.requests().size(), cases.size());  // one greeting each, nothing else
  EXPECT_TRUE(node.commands().empty());

  // Without PORT the dispatcher answers the usage line itself.
  const auto bare = run_tool({"paths"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "error: qvcfg paths <PORT> [list | renew <HASH> | drop <HASH>]\n");
}
