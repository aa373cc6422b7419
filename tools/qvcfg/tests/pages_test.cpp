/*
 * Runs the page, pages and statuspage subcommands against a scripted node and checks exit status,
 * printed text and the exact request bytes. Each test builds a FakeNode from a table that pairs a
 * command byte with a handler, passes words to tool(), then reads back what the node received.
 * Handlers either give a fixed answer or keep state behind a shared_ptr that the test also holds.
 * A node's command log grows over successive tool() calls, so later expectations include earlier
 * runs or subtract a count taken beforehand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvane_core/bytes.hpp"
#include "qvcfg/lists.hpp"
#include "scripted_node.hpp"

using namespace testing_support;

namespace {

constexpr std::uint8_t kGet = 0x9C;
constexpr std::uint8_t kSet = 0x9B;
// One command byte carries the whole pages family; the first data byte picks the operation: 0
// lists, 1 begins an upload with slot and path, 2 adds a chunk, 3 commits and 4 clears a slot.
constexpr std::uint8_t kSlots = 0x97;
constexpr std::uint8_t kStatus = 0xA5;
// UTF-8 bytes of U+FFFD, the replacement character expected wherever the tool masks a control
// character or a byte that is not valid UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// The index page as the node keeps it: 1 to 256 bytes, answered with the
// stored length.
Handler page_store(std::shared_ptr<Bytes> page) {
  // The pointer is captured by value, so the handler and the test look at the same bytes, and the
  // test can compare what was stored.
  return [page](const Bytes& d) {
    if (d.empty() || d.size() > 256) return refuse(1);
    *page = d;
    // The acknowledgement is a two-byte big-endian length, because the largest page does not fit
    // in one byte: 256 is sent as 1, 0.
    Bytes len(2);
    orvane_core::store_be16(len.data(), static_cast<std::uint16_t>(d.size()));
    return answer(kSet, len);
  };
}

}  // namespace

// ---- page ----

TEST(Page, GetPrintsLengthAndText) {
  // The length counts raw reply bytes before masking, and a newline is added only when the text
  // does not already end in one. In the nine-byte case ESC and the carriage return are each
  // replaced while tab and newline survive. In the last case C4 81 is a valid character and stays,
  // FF is invalid, and C2 9B is one control character, so those three bytes become two
  // replacements.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {text_bytes("abc"), "3 bytes:\nabc\n"},
      {text_bytes("abc\n"), "4 bytes:\nabc\n"},
      {{}, "0 bytes:\n\n"},
      // Text from the node never drives the terminal; tabs and line ends stay.
      {text_bytes("a\x1b[2J\tb\r\n"), "9 bytes:\na" + kFffd + "[2J\tb" + kFffd + "\n"},
      {text_bytes("\xC4\x81\xff\xC2\x9B"), "5 bytes:\n\xC4\x81" + kFffd + kFffd + "\n"},
  };
  for (const auto& [reply, out] : cases) {
    FakeNode node(serve({{kGet, always(kGet, reply)}}));
    const auto r = tool("page", node, {"get", "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    // A read carries no data, and the surplus word after "get" neither causes an error nor reaches
    // the node.
    EXPECT_EQ(sent(node), (std::vector<std::pair<std::uint8_t, Bytes>>{{kGet, {}}}));
  }
}

TEST(Page, SetTextJoinsTheWords) {
  auto page = std::make_shared<Bytes>();
  FakeNode node(serve({{kSet, page_store(page)}}));
  // Words are joined with single spaces and an empty word still counts, which leaves two spaces
  // before the 3: 8 + 1 + 4 + 1 + 0 + 1 + 1 = 16 bytes.
  auto r = tool("page", node, {"set-text", ">Rooftop", "node", "", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored 16 bytes\n");
  EXPECT_EQ(*page, text_bytes(">Rooftop node  3"));

  r = tool("page", node, {"set-text", std::string(256, 'x')});
  EXPECT_EQ(r.out, "stored 256 bytes\n");
  // The joining space counts towards the limit: 200 + 1 + 56 = 257, one byte too many even though
  // the words alone would fit.
  r = tool("page", node, {"set-text", std::string(200, 'x'), std::string(56, 'y')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: page set: 257 bytes exceeds the 256-byte limit\n");
  r = tool("page", node, {"set-text", ""});
  EXPECT_EQ(r.err, "error: page set: empty page (need 1..=256 bytes)\n");
  // Just the 16-byte and 256-byte pages were sent; the oversized and empty ones were refused
  // locally, before any request.
  EXPECT_EQ(node.commands().size(), 2u);
}

TEST(Page, SetFromFile) {
  TempDir dir;
  auto page = std::make_shared<Bytes>();
  FakeNode node(serve({{kSet, page_store(page)}}));

  const Bytes exact(256, 'p');
  auto r = tool("page", node, {"set", dir.file("exact", exact)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stored 256 bytes\n");
  EXPECT_EQ(*page, exact);

  // The sizes sit just past each end of the 1 to 256 range, plus one far beyond it to show that
  // the message gives the file's full size.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {dir.file("over", Bytes(257, 'p')), "page set: 257 bytes exceeds the 256-byte limit"},
      {dir.file("huge", Bytes(100000, 'p')), "page set: 100000 bytes exceeds the 256-byte limit"},
      {dir.file("empty", {}), "page set: empty page (need 1..=256 bytes)"},
  };
  for (const auto& [file, err] : refused) {
    r = tool("page", node, {"set", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_EQ(node.commands().size(), 1u);
}

TEST(Page, SetAckTooShortOrRefused) {
  // One byte cannot hold the two-byte stored length, so the tool must report an error although the
  // node accepted the page.
  FakeNode short_ack(serve({{kSet, always(kSet, {1})}}));
  auto r = tool("page", short_ack, {"set-text", "hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: page set: ack too short\n");

  FakeNode full(serve({{kSet, refusing(3)}}));
  r = tool("page", full, {"set-text", "hi"});
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
}

TEST(Page, WordErrors) {
  FakeNode node(serve({}));
  // Actions are matched case-sensitively, so "Get" is unknown. An unreadable file is reported by
  // its path and the system's reason, without the "page set" prefix.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"set"}, "page set: missing FILE"},
      {{"set-text"}, "page set-text: missing TEXT"},
      {{"Get"}, "page: unknown action 'Get' (want get | set <FILE> | set-text <TEXT>)"},
      {{"set", "/nonexistent/page.tvn"}, "read /nonexistent/page.tvn: No such file or directory"},
  };
  for (const auto& [words, err] : cases) {
    const auto r = tool("page", node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(node.commands().empty());

  // Without any word the port is not even opened.
  const auto before = node.requests().size();
  // The node has already been used by the cases above, so the request count is compared with its
  // value just before this call, not with zero.
  const auto r = tool("page", node);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: page: missing action (get | set <FILE> | set-text <TEXT>)\n");
  EXPECT_EQ(node.requests().size(), before);
}

// Only regular files are read: a directory or a fifo is refused at once,
// never waited on.
TEST(Page, FilesThatAreNotFiles) {
  TempDir dir;
  // Nothing ever opens the other end, so a plain blocking open of this fifo for reading would hang
  // the test instead of failing it.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakeNode node(serve({}));
  // The same file problem is worded differently by the two subcommands: page says "read", pages
  // says "cannot read". Reading /dev/null would yield no bytes, so its message also shows that the
  // file type is checked before emptiness.
  for (const auto& [sub, words, err] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"page", {"set", dir.path()}, "read " + dir.path() + ": Is a directory"},
           {"page", {"set", fifo}, "read " + fifo + ": not a regular file (a fifo)"},
           {"pages",
            {"put", "1", "/page/a.tvn", dir.path()},
            "cannot read " + dir.path() + ": Is a directory"},
           {"pages",
            {"put", "1", "/page/a.tvn", fifo},
            "cannot read " + fifo + ": not a regular file (a fifo)"},
           {"pages",
            {"put", "1", "/page/a.tvn", "/dev/null"},
            "cannot read /dev/null: not a regular file (a character device)"},
       }) {
    const auto r = tool(sub, node, words);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(node.commands().empty());
}

// ---- pages ----

TEST(Pages, List) {
  const Bytes index = text_bytes("/page/index.tvn");
  const std::string note = "(2 page(s); a browser asks for `/page/index.tvn` first)\n";
  // A reply is a count byte followed by entries of slot, big-endian size, path length and path: 3,
  // 0x01, 0x69, 15 is slot 3 with 361 bytes and a 15-byte path. With at most one byte there are no
  // entries to read, so the count itself is printed, 0 if absent. Otherwise the total comes from
  // the entries parsed, which is why a count byte of 9 still ends in "2 page(s)".
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "0 page(s) stored (firmware reports no paths — update it to see them)\n"},
      {{2}, "2 page(s) stored (firmware reports no paths — update it to see them)\n"},
      {{0, 0}, "no pages stored\n"},
      {{1, 0, 0, 5}, "no pages stored\n"},
      {concat({{1, 3, 0x01, 0x69, 15}, index}),
       "slot 3: /page/index.tvn  (361 bytes)\n(1 page(s); a browser asks for `/page/index.tvn` first)\n"},
      {concat({{9, 0, 0, 10, 2}, text_bytes("/a"), {7, 0xFF, 0xFF, 3}, text_bytes("/\x1b\xff")}),
       "slot 0: /a  (10 bytes)\nslot 7: /" + kFffd + kFffd + "  (65535 bytes)\n" + note},
      // A path cut at the reply's end, and a head that no longer fits.
      {concat({{2, 1, 0, 4, 40}, text_bytes("/page/x"), {}}),
       "slot 1: /page/x  (4 bytes)\n(1 page(s); a browser asks for `/page/index.tvn` first)\n"},
      {concat({{2, 1, 0, 4, 2}, text_bytes("/p"), {5, 0, 1}}),
       "slot 1: /p  (4 bytes)\n(1 page(s); a browser asks for `/page/index.tvn` first)\n"},
  };
  for (const auto& [reply, out] : cases) {
    FakeNode node(serve({{kSlots, always(kSlots, reply)}}));
    // Listing is the default action, so no words and "list" must give the same output and the same
    // request.
    for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"list"}}) {
      const auto r = tool("pages", node, words);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, out);
    }
    EXPECT_EQ(sent(node), (std::vector<std::pair<std::uint8_t, Bytes>>{{kSlots, {0}}, {kSlots, {0}}}));
  }
}

TEST(Pages, PutUploadsInChunks) {
  TempDir dir;
  Bytes content(361);
  // Values wrap at 256 but differ between neighbouring offsets, so a shifted, repeated or swapped
  // chunk would not match; the byte at offset 360 is 104.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  const std::string file = dir.file("index.tvn", content);
  FakeNode node(serve({{kSlots, always(kSlots, {})}}));

  // A leading plus sign is accepted in the slot number, and words after the file are ignored.
  auto r = tool("pages", node, {"put", "+3", "/page/index.tvn", file, "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot 3: /page/index.tvn <- " + file +
                       " (361 bytes in 3 chunks)\n(route registered immediately — no reboot needed)\n");
  EXPECT_EQ(r.err, "");
  // The order is begin with the path, then data, then commit. 361 bytes split into 180 + 180 + 1,
  // so the last chunk carries a single byte, and each request repeats the slot.
  const std::vector<std::pair<std::uint8_t, Bytes>> want = {
      {kSlots, concat({{1, 3}, text_bytes("/page/index.tvn")})},
      {kSlots, concat({{2, 3}, Bytes(content.begin(), content.begin() + 180)})},
      {kSlots, concat({{2, 3}, Bytes(content.begin() + 180, content.begin() + 360)})},
      {kSlots, {2, 3, content[360]}},
      {kSlots, {3, 3}},
  };
  EXPECT_EQ(sent(node), want);

  // A path outside /page/ is warned about and still stored.
  FakeNode other(serve({{kSlots, always(kSlots, {})}}));
  r = tool("pages", other, {"put", "255", "/index.tvn", dir.file("one", {'x'})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "warning: velder browsers request `/page/…` paths; `/index.tvn` will not be reachable from one\n");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "slot 255: /index.tvn <- " + dir.path() + "/one (1 bytes in 1 chunks)");
  // Begin, one chunk and commit; 255 is the highest slot, as the slot travels in one byte.
  EXPECT_EQ(other.commands().size(), 3u);
}

TEST(Pages, PutStopsAtAFailedChunk) {
  TempDir dir;
  const std::string file = dir.file("big", Bytes(361, 'z'));
  auto chunks = std::make_shared<int>(0);
  // The && keeps begin requests out of the count, so the refusal hits exactly the second data
  // chunk. The counter lives behind a shared_ptr because a non-mutable lambda cannot change a
  // captured int.
  FakeNode node(serve({{kSlots, [chunks](const Bytes& d) {
                          if (d[0] == 2 && ++*chunks == 2) return refuse(3);
                          return answer(kSlots, {});
                        }}}));
  const auto r = tool("pages", node, {"put", "1", "/page/big.tvn", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: chunk 2 of 3 failed: device rejected: NVS store failed (0x03)\n");
  EXPECT_EQ(r.out, "");
  // No commit follows.
  const auto all = sent(node);
  // Begin, the accepted chunk and the refused one; the last request is still a data chunk, so the
  // upload stops without a retry.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back().second[0], 2);

  // A refused begin ends the command with the transport's text.
  FakeNode refusing_node(serve({{kSlots, refusing(3)}}));
  // The "chunk N of M" prefix belongs to data chunks, so a refused begin shows the device error
  // alone.
  EXPECT_EQ(tool("pages", refusing_node, {"put", "1", "/page/big.tvn", file}).err,
            "error: device rejected: NVS store failed (0x03)\n");
  EXPECT_EQ(refusing_node.commands().size(), 1u);
}

TEST(Pages, PutChecksEverythingBeforeSending) {
  TempDir dir;
  const std::string ok = dir.file("ok", {'x'});
  const std::string empty = dir.file("empty", {});
  // One byte above the 65536-byte limit for a stored page.
  const std::string big = dir.file("big", Bytes(64 * 1024 + 1, 'x'));
  const std::string not_name =
      "pages put: PATH must be the request path a browser asks for, starting with '/': ";
  const std::string spaces = "pages put: PATH must not contain spaces or control characters";
  // Arguments are checked from left to right: a bad slot is reported even when path and file are
  // missing, and a bad path before the file is looked at. Slot 256 is refused rather than wrapped
  // to 0. C2 85 is a control character encoded in two bytes, so the path check has to look at
  // characters, not just at single bytes. The suggested path is "/page/" followed by whatever was
  // typed.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"put"}, "pages put: want <SLOT> <PATH> <FILE>"},
      {{"put", "x"}, "pages put: SLOT must be a number"},
      {{"put", "256", "/page/a"}, "pages put: SLOT must be a number"},
      {{"put", "-1", "/page/a"}, "pages put: SLOT must be a number"},
      {{"put", "0x1", "/page/a"}, "pages put: SLOT must be a number"},
      {{"put", "1"}, "pages put: missing <PATH>"},
      {{"put", "1", "index.tvn", ok}, not_name + "`/page/index.tvn` — not the file name"},
      {{"put", "1", "", ok}, not_name + "`/page/` — not the file name"},
      {{"put", "1", "/page/my page", ok}, spaces},
      {{"put", "1", "/page/a\tb", ok}, spaces},
      {{"put", "1", "/page/a\x7f", ok}, spaces},
      {{"put", "1", "/page/\xC2\x85", ok}, spaces},
      {{"put", "1", "/page/" + std::string(1093, 'a'), ok},
       "pages put: PATH is 1099 bytes, the node takes at most 1098"},
      {{"put", "1", "/page/a"}, "pages put: missing <FILE>"},
      {{"put", "1", "/page/a", dir.path() + "/absent"},
       "cannot read " + dir.path() + "/absent: No such file or directory"},
      {{"put", "1", "/page/a", empty}, empty + " is empty"},
      {{"put", "1", "/page/a", big},
       "pages put: " + big + " is 65537 bytes, a stored page may have at most 65536"},
      {{"clear"}, "pages clear: want <SLOT>"},
      {{"clear", "one"}, "pages clear: SLOT must be a number"},
      {{"clear", "300"}, "pages clear: SLOT must be a number"},
      {{"drop", "1"}, "pages: unknown action 'drop' (list|put|clear)"},
  };
  FakeNode node(serve({{kSlots, always(kSlots, {})}}));
  for (const auto& [words, err] : cases) {
    const auto r = tool("pages", node, words);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.err, "error: " + err + "\n");
  }
  EXPECT_TRUE(node.commands().empty());

  // 1098 bytes of path still fit one request.
  const auto r = tool("pages", node, {"put", "1", "/page/" + std::string(1092, 'a'), ok});
  EXPECT_EQ(r.status, 0) << r.err;
  // Operation byte, slot and path: 1 + 1 + 1098 = 1100 bytes. The path is 6 + 1092 bytes, one less
  // than the refused case above.
  EXPECT_EQ(node.commands().front().data.size(), 1100u);
}

TEST(Pages, Clear) {
  FakeNode node(serve({{kSlots, always(kSlots, {})}}));
  const auto r = tool("pages", node, {"clear", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "slot 7 cleared\n");
  EXPECT_EQ(sent(node), (std::vector<std::pair<std::uint8_t, Bytes>>{{kSlots, {4, 7}}}));

  // This build keeps no further pages and says so.
  FakeNode node_without(serve({{kSlots, refusing(3)}}));
  EXPECT_EQ(tool("pages", node_without, {"clear", "1"}).err,
            "error: device rejected: NVS store failed (0x03)\n");
}

// ---- statuspage ----

namespace {

// The status page setting as the node keeps it.
Handler status_store(std::shared_ptr<Bytes> state) {
  // The state must hold two bytes before the first write: the level (0 off, 1 safe, 2 full), then
  // the access (0 private, 1 public). Reads and writes both answer with the whole state.
  return [state](const Bytes& d) {
    if (d.size() > 2) return refuse(1);
    if (d.empty()) return answer(kStatus, *state);
    // Both bytes are checked before either is stored, so a refused write leaves the state as it
    // was.
    if (d[0] > 2 || (d.size() == 2 && d[1] > 1)) return refuse(2);
    (*state)[0] = d[0];
    // A one-byte write changes the level and keeps the access.
    if (d.size() == 2) (*state)[1] = d[1];
    return answer(kStatus, *state);
  };
}

const std::string kPrivateNote =
    "(private: served only to a reader who identified on the link and is in the management ACL — `qvcfg "
    "mgmt`)\n";
const std::string kPublicNote = "(public: served to ANYONE who can fetch it)\n";
const std::string kSafeNote = "(/page/status.tvn shows counters only — no hashes, no peers)\n";
const std::string kFullNote = "(/page/status.tvn also shows this node's hashes, path table and links)\n";
const std::string kOffNote = "(/page/status.tvn is not served)\n";

}  // namespace

TEST(StatusPage, ReadsAndWrites) {
  // Starts as off and private. The cases share this state and build on each other, so their order
  // matters.
  auto state = std::make_shared<Bytes>(Bytes{0, 0});
  FakeNode node(serve({{kStatus, status_store(state)}}));
  // One run of the tool: its words, the full expected output and the data of each request it
  // sends, where an empty entry is a read.
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::vector<Bytes> sent;
  };
  const std::string saved = "(persisted immediately)\n";
  // A change first reads the state, then writes both bytes, with the half not named taken from the
  // read: after full and public, the words "full safe" send 1, 1. Words may come in either order,
  // and "get" beside another word does not prevent the write. The access note is left out while
  // the page is off, and the saved line follows writes only.
  const std::vector<Case> cases = {
      {{}, "status page: off, private\n" + kOffNote, {{}}},
      {{"get"}, "status page: off, private\n" + kOffNote, {{}}},
      {{"public", "full"}, "status page: full, public\n" + kFullNote + kPublicNote + saved, {{}, {2, 1}}},
      {{"off", "private"}, "status page: off, private\n" + kOffNote + saved, {{}, {0, 0}}},
      {{"full", "public"}, "status page: full, public\n" + kFullNote + kPublicNote + saved, {{}, {2, 1}}},
      // A word alone keeps the other half; a later word of a kind wins.
      {{"full", "safe"}, "status page: safe, public\n" + kSafeNote + kPublicNote + saved, {{}, {1, 1}}},
      {{"private", "get"}, "status page: safe, private\n" + kSafeNote + kPrivateNote + saved, {{}, {1, 0}}},
      {{"get"}, "status page: safe, private\n" + kSafeNote + kPrivateNote, {{}}},
  };
  for (const auto& c : cases) {
    // The node keeps its log across cases, so only commands from this index onwards belong to the
    // current one.
    const auto before = node.commands().size();
    const auto r = tool("statuspage", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    std::vector<Bytes> got;
    for (std::size_t i = before; i < node.commands().size(); ++i) got.push_back(node.commands()[i].data);
    EXPECT_EQ(got, c.sent);
  }
}

TEST(StatusPage, ShortAndOddStates) {
  // An empty state and no level: 255, which the node refuses.
  FakeNode empty(
      serve({{kStatus, [](const Bytes& d) { return d.empty() ? answer(kStatus, {}) : refuse(2); }}}));
  auto r = tool("statuspage", empty, {"public"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(empty.commands().back().data, (Bytes{255, 1}));
  // A plain read accepts what the write could not: a missing level prints as "?" without a level
  // note, and a missing access counts as private.
  r = tool("statuspage", empty);
  EXPECT_EQ(r.out, "status page: ?, private\n" + kPrivateNote);

  // A one-byte state and no access: a one-byte write.
  FakeNode one(serve({{kStatus, [](const Bytes& d) { return answer(kStatus, d.empty() ? Bytes{1} : d); }}}));
  r = tool("statuspage", one, {"full"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no access byte in the state and no access word given, the tool sends the level alone
  // instead of making up an access value. The echoed single byte is then printed as private.
  EXPECT_EQ(one.commands().back().data, (Bytes{2}));
  EXPECT_EQ(r.out, "status page: full, private\n" + kFullNote + kPrivateNote + "(persisted immediately)\n");

  // Level 7 is outside the known range, yet the read succeeds and the access byte is still shown.
  FakeNode odd(serve({{kStatus, always(kStatus, {7, 1})}}));
  EXPECT_EQ(tool("statuspage", odd).out, "status page: ?, public\n" + kPublicNote);
}

TEST(StatusPage, UnknownWordSendsNothing) {
  FakeNode node(serve({{kStatus, always(kStatus, {0, 0})}}));
  // The valid first word does not start anything: all words are checked, case-sensitively, before
  // even the initial read is sent.
  const auto r = tool("statuspage", node, {"full", "Public"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: statuspage: unknown word 'Public' (want get | off | safe | full | private | public)\n");
  EXPECT_TRUE(node.commands().empty());
}
