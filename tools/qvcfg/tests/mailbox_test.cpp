/*
 * Checks the tool's mbox subcommand by running it against a fake node and comparing the exit
 * status, the output streams and the commands the node received. A test builds reply bytes with
 * the small encoders below, hands them to serve as handlers keyed by command byte, and runs tool
 * with the words under test. Where one RulesModel serves several runs, its rules and lists carry
 * over, so the order of cases in those tables matters. The FormatEnvelope tests use no node and
 * pass bytes straight to the printer. Expected text is compared exactly, so a change of wording or
 * spacing in the tool fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "orvane_core/hex.hpp"
#include "qvcfg/mailbox.hpp"
#include "scripted_node.hpp"

using namespace testing_support;

namespace {

constexpr std::uint8_t kCount = 0x8A;
constexpr std::uint8_t kRead = 0x8B;
constexpr std::uint8_t kPop = 0x8C;
constexpr std::uint8_t kOpt = 0xBF;
// The UTF-8 bytes of U+FFFD, the replacement character that the printer puts in place of text it
// will not pass on.
const std::string kFffd = "\xEF\xBF\xBD";
// Expected when the first options request, the get, is refused with code 2. The same code on a
// later change is reported as kBadValue instead.
const std::string kNoRules = "error: mbox: this build has no mailbox rules\n";
const std::string kBadValue =
    "error: device rejected: bad value (out of range / capability ceiling) (0x02)\n";
const std::string kAccessUsage = "error: mbox access [write=public|admin|list] [read=admin|list|public]\n";
const std::string kListUsage = "error: mbox writers|readers [add HASH | del HASH | clear]\n";

using Sent = std::vector<std::pair<std::uint8_t, Bytes>>;

std::string hex(const Bytes& b) { return orvane_core::hex(b); }

// Gives n consecutive byte values, so a shifted, lost or swapped byte shows up in the hex output.
// The cast would wrap past 0xFF; the longest run here, 95 bytes from 0xA0, ends at 0xFE.
Bytes run_of(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

// ---- stored messages ----

const Bytes kDest = run_of(0x10, 16);
const Bytes kSrc = run_of(0x20, 16);
// Built from kDest and kSrc at start-up, so it has to stay below them: globals in one source file
// are initialised from top to bottom.
const std::string kHead = "dest    : " + hex(kDest) + "\nsrc     : " + hex(kSrc) + "\n";

// Encodes a MessagePack float64: the marker 0xCB, then the eight bytes of the double with the
// highest first. 7.0 has the bits 0x401C000000000000, so it becomes CB 40 1C and six zero bytes.
Bytes f64(double v) {
  // Copies the bit pattern instead of converting the value, so negative zero, NaN and the
  // infinities reach the printer intact.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  Bytes b = {0xCB};
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(bits >> s));
  return b;
}

// Encodes a MessagePack fixstr, whose length sits in the low five bits of the marker. The text
// must be 31 bytes or shorter: 0xA0 | 32 is 0xA0 again, which would announce an empty string.
// Longer texts need a header written out by hand.
Bytes str(std::string_view s) {
  return concat({{static_cast<std::uint8_t>(0xA0 | s.size())}, text_bytes(s)});
}
// Encodes a bin8 value, with one length byte, so at most 255 bytes fit before the length would
// wrap.
Bytes bin(const Bytes& b) { return concat({{0xC4, static_cast<std::uint8_t>(b.size())}, b}); }

// Destination, source, a signature nobody checks, then the payload.
Bytes envelope(const Bytes& payload) { return concat({kDest, kSrc, Bytes(64, 0xEE), payload}); }

// Wraps a well-formed payload in an envelope: an array of four holding the time, the title, the
// content and an empty map (0x80) for the fields. Both texts go through str and share its limit of
// 31 bytes.
Bytes message(double time, std::string_view title, std::string_view content) {
  return envelope(concat({{0x94}, f64(time), str(title), str(content), {0x80}}));
}

// Puts depth one-element array headers around the integer 1, so nested(2) is 91 91 01. Used to
// find the exact depth at which the printer gives up.
Bytes nested(std::size_t depth) {
  Bytes v(depth, 0x91);
  v.push_back(0x01);
  return v;
}

// The text expected when the 96 fixed bytes are present but the payload does not parse: the two
// address lines stay and the payload follows in hex. With an empty payload the hex line ends right
// after its label.
std::string malformed(const Bytes& payload) {
  return kHead + "payload : <malformed: Truncated>\nhex     : " + hex(payload) + "\n";
}

// ---- the rules and lists as the node keeps them ----

struct RulesModel {
  // Rule codes as the tests print them: 0 is public, 1 is admin and 2 is list. A fresh model
  // therefore shows write public and read admin.
  std::uint8_t write = 0;
  std::uint8_t read = 1;
  // Indexed by option id minus 3: lists[0] holds the writers (id 3) and lists[1] the readers (id
  // 4).
  std::vector<Bytes> lists[2];

  // Lays out a list as id, count, then 16 bytes for each hash. The id must be 3 or 4, since it is
  // used as an index unchecked; handle turns other ids away before calling this.
  Bytes list_reply(std::uint8_t id) const {
    const auto& l = lists[id - 3];
    Bytes out = {id, static_cast<std::uint8_t>(l.size())};
    for (const auto& h : l) out.insert(out.end(), h.begin(), h.end());
    return out;
  }

  // Plays the node's side of the options command. The first byte picks the rules (2) or a list (3
  // or 4), and the length tells a read from a change: the id alone reads, anything more must be a
  // complete new value. An accepted request is answered with the state after it, so a change is
  // confirmed by what was really kept. Refusals use 1 for a wrong length and 2 for a wrong value.
  Reply handle(const Bytes& d) {
    if (d.empty()) return refuse(1);
    const std::uint8_t id = d[0];
    if (id == 2) {
      if (d.size() == 3) {
        // Both codes are checked before either is stored, so a refused change leaves the pair as
        // it was.
        if (d[1] > 2 || d[2] > 2) return refuse(2);
        write = d[1];
        read = d[2];
      } else if (d.size() != 1) {
        return refuse(1);
      }
      return answer(kOpt, {2, write, read});
    }
    if (id != 3 && id != 4) return refuse(2);
    if (d.size() > 1) {
      const std::size_t n = d[1];
      // The length must match the count exactly: three hashes need 2 + 48 = 50 bytes, and a count
      // of 0 needs 2, which is how a list is cleared. The limit of 8 applies to the count as sent,
      // before repeats are dropped.
      if (n > 8 || d.size() != 2 + 16 * n) return refuse(1);
      std::vector<Bytes> next;
      for (std::size_t i = 0; i < n; ++i) {
        Bytes h(d.begin() + static_cast<std::ptrdiff_t>(2 + 16 * i),
                d.begin() + static_cast<std::ptrdiff_t>(18 + 16 * i));
        // A repeated hash keeps its first place and later copies are dropped, so the reply can be
        // shorter than the request.
        if (std::find(next.begin(), next.end(), h) == next.end()) next.push_back(h);
      }
      // The new list replaces the old one as a whole. There is no message for adding or removing a
      // single hash, so the tool has to read, edit and send back the full list.
      lists[id - 3] = next;
    }
    return answer(kOpt, list_reply(id));
  }

  // The handler keeps a pointer to this model, so the model must outlive the node. The tests
  // declare the model first, which means it is destroyed last.
  FakeNode::Script script() {
    return serve({{kOpt, [this](const Bytes& d) { return handle(d); }}});
  }
};

// Builds a list message in the layout list_reply uses, but from given hashes instead of the
// model's state, so a test can state what must be on the wire independently of the model.
Bytes list_payload(std::uint8_t id, std::initializer_list<Bytes> hashes) {
  Bytes out = {id, static_cast<std::uint8_t>(hashes.size())};
  for (const auto& h : hashes) out.insert(out.end(), h.begin(), h.end());
  return out;
}

}  // namespace

// ---- dispatch ----

TEST(Mbox, MissingActionOpensNothing) {
  // This script leaves even a greeting unanswered. The empty request list at the end shows that
  // the missing action is noticed before anything is written to the port.
  FakeNode node([](const Frame&) { return silence(); });
  const auto r = tool("mbox", node);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: mbox: missing action (count | read <idx> | pop)\n");
  EXPECT_TRUE(node.requests().empty());
}

TEST(Mbox, UnknownActionAfterThePortOpens) {
  // "COUNT" shows that actions are matched with their case, and the empty word that it counts as
  // an unknown action, not as a missing one.
  for (const char* word : {"frob", "COUNT", ""}) {
    FakeNode node(serve({}));
    const auto r = tool("mbox", node, {word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("error: mbox: unknown action '") + word +
                         "' (want count | read <idx> | pop | access | writers | readers)\n");
    // The greeting went out; nothing else did.
    EXPECT_EQ(node.requests().size(), 1u) << word;
    EXPECT_TRUE(sent(node).empty());
  }
}

TEST(Mbox, PortThatCannotBeOpened) {
  // Runs without a node, and with a valid action, so that opening the port is the only step that
  // can fail.
  const auto r = run_tool({"mbox", "/nonexistent/ttyACM9", "count"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: failed to open /nonexistent/ttyACM9: No such file or directory\n");
}

// ---- count ----

TEST(MboxCount, ShortAndLongForms) {
  struct Case {
    const char* name;
    Bytes reply;
    int status;
    std::string out;
    std::string err;
  };
  // The reply's length picks the form. From 4 to 7 bytes it is the short one: stored, dropped,
  // then a 16-bit total with the high byte first, so 0x01 0x2C is 300. From 8 bytes on, the
  // capacity, the refused count and the count taken by the host are shown as well; in the "long"
  // case 0x01 0x00 gives 256 refused. The second byte is not printed in that form, as the 7 in
  // "longer" shows, and bytes past the eighth are ignored.
  const Case cases[] = {
      {"empty", {}, 1, "", "error: count reply too short (0 bytes)\n"},
      {"three bytes", {1, 2, 3}, 1, "", "error: count reply too short (3 bytes)\n"},
      {"short", {5, 2, 0x01, 0x2C}, 0, "stored         : 5\ndropped        : 2\nreceived_total : 300\n", ""},
      {"seven bytes",
       {255, 0, 0xFF, 0xFF, 9, 9, 9},
       0,
       "stored         : 255\ndropped        : 0\nreceived_total : 65535\n",
       ""},
      {"long",
       {3, 0, 0x01, 0x02, 0x01, 0x00, 16, 2},
       0,
       "stored         : 3 of 16\nrefused        : 256\ntaken by host  : 2\nreceived_total : 258\n",
       ""},
      {"longer",
       {0, 7, 0, 0, 0xFF, 0xFF, 16, 0, 0xAA},
       0,
       "stored         : 0 of 16\nrefused        : 65535\ntaken by host  : 0\nreceived_total : 0\n",
       ""},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{kCount, always(kCount, c.reply)}}));
    // The extra words must change nothing: the check on sent below expects one count command with
    // no payload.
    const auto r = tool("mbox", node, {"count", "extra", "words"});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(sent(node), (Sent{{kCount, {}}})) << c.name;
  }
}

TEST(MboxCount, Timeout) {
  // Has to be set before the tool runs, so that the wait for a reply that never comes is short.
  // The node answers only the greeting.
  EnvVar fast("QVCFG_TIMEOUT_MS", "50");
  FakeNode node(serve({}));
  const auto r = tool("mbox", node, {"count"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: timeout waiting for reply cmd 0x8a\n");
}

// ---- read and pop ----

TEST(MboxRead, PrintsTheStoredMessage) {
  const Bytes m = message(1700000000.5, "Hello", "Line one\nline two");
  FakeNode node(serve({{kRead, always(kRead, m)}}));
  // The index is given in hex and must arrive as the byte 16; the trailing word is dropped.
  const auto r = tool("mbox", node, {"read", "0x10", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHead +
                       "time    : 1700000000.5\n"
                       "title   : Hello\n"
                       "content : Line one\nline two\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sent(node), (Sent{{kRead, {16}}}));
}

TEST(MboxRead, AFullMessageOfFrameBytes) {
  // The largest stored message, every byte one the link must escape.
  Bytes content(337);
  // Even positions hold 0xC0 and odd ones 0xDB. The length of 337 is odd, so the last byte is 0xC0
  // again.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = i % 2 ? 0xDB : 0xC0;
  // The content is too long for str, so its str16 header is written by hand: 0xDA, then 0x0151,
  // which is 337. The payload takes 1 + 9 + 1 + 3 + 337 + 1 = 352 bytes, and with the 96 fixed
  // bytes the message reaches the 448 asserted below.
  const Bytes payload = concat({{0x94}, f64(3), str(""), {0xDA, 0x01, 0x51}, content, {0x80}});
  const Bytes m = concat({Bytes(16, 0xC0), Bytes(16, 0xDB), Bytes(64, 0xC0), payload});
  ASSERT_EQ(m.size(), 448u);
  FakeNode node(serve({{kRead, always(kRead, m)}}));
  const auto r = tool("mbox", node, {"read", "15"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One replacement is expected per content byte. 0xC0 is never valid in UTF-8, and 0xDB opens a
  // two-byte sequence that the following 0xC0 cannot complete, so no two bytes merge into one
  // replacement.
  std::string replaced;
  for (std::size_t i = 0; i < content.size(); ++i) replaced += kFffd;
  EXPECT_EQ(r.out, "dest    : " + hex(Bytes(16, 0xC0)) + "\nsrc     : " + hex(Bytes(16, 0xDB)) +
                       "\ntime    : 3\ntitle   : \ncontent : " + replaced + "\n");
}

TEST(MboxRead, IndexWords) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
    std::optional<std::uint8_t> index;
  };
  // 255 and 256 stand on either side of the one-byte limit. The node answers any index with the
  // same message, so these cases test only how the word is parsed and what is sent. No index means
  // that the word must be rejected before a read goes out.
  const Case cases[] = {
      {{"read"}, "error: mbox read: missing IDX\n", std::nullopt},
      {{"read", "256"}, "error: value out of u8 range: 256\n", std::nullopt},
      {{"read", "x"}, "error: invalid number: x\n", std::nullopt},
      {{"read", "255"}, "", 255},
      {{"read", "0"}, "", 0},
      {{"read", "+7"}, "", 7},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{kRead, always(kRead, message(1, "t", "c"))}}));
    const auto r = tool("mbox", node, c.words);
    EXPECT_EQ(r.err, c.err) << c.words.back();
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.words.back();
    const Sent want = c.index ? Sent{{kRead, {*c.index}}} : Sent{};
    EXPECT_EQ(sent(node), want) << c.words.back();
  }
}

TEST(MboxRead, RefusedIndex) {
  FakeNode node(serve({{kRead, refusing(2)}}));
  const auto r = tool("mbox", node, {"read", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kBadValue);
}

TEST(MboxPop, PrintsTheRemovedMessage) {
  // A time of exactly 0 is printed with a note after it. The rest of the message is still shown as
  // usual.
  const Bytes m = message(0, "", "sent before the clock was set");
  FakeNode node(serve({{kPop, always(kPop, m)}}));
  const auto r = tool("mbox", node, {"pop", "more"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHead +
                       "time    : 0  (0 — sender has no epoch clock)\n"
                       "title   : \n"
                       "content : sent before the clock was set\n");
  EXPECT_EQ(sent(node), (Sent{{kPop, {}}}));
}

TEST(MboxPop, EmptyMailboxIsRefused) {
  // The node answers with the same code as for a bad index, so the user sees the general "bad
  // value" text and nothing that names the empty mailbox.
  FakeNode node(serve({{kPop, refusing(2)}}));
  const auto r = tool("mbox", node, {"pop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kBadValue);
}

TEST(MboxPop, MalformedMessageStillSucceeds) {
  // One byte short of the 96 that the two addresses and the signature take up, so not even the
  // address lines can be printed. The exchange with the node did succeed, hence status 0 and a
  // dump of the raw bytes.
  const Bytes cut = run_of(0, 95);
  FakeNode node(serve({{kPop, always(kPop, cut)}}));
  const auto r = tool("mbox", node, {"pop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(malformed envelope: Truncated) hex dump:\n" + hex(cut) + "\n");
  // 95 bytes make 190 hex digits, plus the final newline: the dump is complete and unbroken.
  EXPECT_EQ(r.out.size(), std::string("(malformed envelope: Truncated) hex dump:\n").size() + 190 + 1);
}

// ---- the envelope printer ----

TEST(FormatEnvelope, Times) {
  // Times are written as plain decimals with no exponent, even for 1e21 and 1e-7. Negative zero
  // compares equal to zero, so it gets the clock note too while keeping its sign.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0  (0 — sender has no epoch clock)"},
      {-0.0, "-0  (0 — sender has no epoch clock)"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {-120.25, "-120.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1733184000, "1733184000"},
      // Not times at all, but printed without harm.
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(qvcfg::format_envelope(message(time, "a", "b")),
              kHead + "time    : " + text + "\ntitle   : a\ncontent : b\n")
        << text;
  }
}

TEST(FormatEnvelope, AcceptedForms) {
  // These 32 bytes run from 0x40 to 0x5F and are plain ASCII, so the same stamp can also be
  // carried as a str in the third case below.
  const Bytes stamp = run_of(0x40, 32);
  const Bytes str8 = concat({{0xD9, 3}, text_bytes("abc")});
  // A map of two entries, 1 to nil and "k" to an array of true and false. None of it is printed,
  // but the parser has to step over all of it to find the stamp that follows.
  const Bytes fields = {0x82, 0x01, 0xC0, 0xA1, 'k', 0x92, 0xC3, 0xC2};
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Different encodings of one message, so they share one expected text. They vary the array
  // header, use bin in place of str, put nil, an integer, a map or nested arrays in the fields,
  // and add the optional fifth element.
  const Case cases[] = {
      {"fixarray of 4", concat({{0x94}, f64(7), str("T"), str("C"), {0x80}})},
      {"with a stamp", concat({{0x95}, f64(7), str("T"), str("C"), {0xC0}, bin(stamp)})},
      {"stamp as str", concat({{0x95}, f64(7), str("T"), str("C"), {0xC0}, {0xD9, 32}, stamp})},
      {"array16", concat({{0xDC, 0, 4}, f64(7), bin(text_bytes("T")), str("C"), {0x01}})},
      {"array32", concat({{0xDD, 0, 0, 0, 5}, f64(7), str("T"), bin(text_bytes("C")), fields, bin(stamp)})},
      {"fields nested 31 deep", concat({{0x94}, f64(7), str("T"), str("C"), nested(31)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvcfg::format_envelope(envelope(c.payload)), kHead + "time    : 7\ntitle   : T\ncontent : C\n")
        << c.name;
  }
  // Kept apart from the table because its text differs: the title uses the one-byte length form
  // (0xD9) and the content is empty.
  EXPECT_EQ(qvcfg::format_envelope(envelope(concat({{0x94}, f64(1), str8, str(""), {0x80}}))),
            kHead + "time    : 1\ntitle   : abc\ncontent : \n");
}

TEST(FormatEnvelope, MalformedPayloads) {
  const Bytes time = f64(7);
  const Bytes t = str("T");
  const Bytes c = str("C");
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Each payload breaks one rule of the accepted forms. Several are near misses: 32 nested arrays
  // where 31 pass, and stamps of 31 and 33 bytes where 32 is right. "title past the end" announces
  // five bytes and supplies two. The time must be a float64, so neither a float32 nor an integer
  // is taken, and a fully parsed array still fails if a byte is left over.
  const Case cases[] = {
      {"empty", {}},
      {"not an array", concat({{0x84}, time, t, c, {0x80}})},
      {"three elements", concat({{0x93}, time, t, c})},
      {"six elements", concat({{0x96}, time, t, c, {0x80}, bin(run_of(0, 32)), {0x01}})},
      {"header alone", {0x94}},
      {"array16 cut", {0xDC, 0}},
      {"float32 time", concat({{0x94, 0xCA, 0, 0, 0, 0}, t, c, {0x80}})},
      {"integer time", concat({{0x94, 0x07}, t, c, {0x80}})},
      {"time cut", {0x94, 0xCB, 0, 0, 0}},
      {"title a number", concat({{0x94}, time, {0x01}, c, {0x80}})},
      {"content nil", concat({{0x94}, time, t, {0xC0}, {0x80}})},
      {"title past the end", concat({{0x94}, time, {0xA5, 'a', 'b'}})},
      {"content bin past the end", concat({{0x94}, time, t, {0xC4, 9, 'a'}})},
      {"fields missing", concat({{0x94}, time, t, c})},
      {"fields unsupported", concat({{0x94}, time, t, c, {0xC1}})},
      {"fields a negative int", concat({{0x94}, time, t, c, {0xE0}})},
      {"fields nested 32 deep", concat({{0x94}, time, t, c, nested(32)})},
      {"stamp of 31", concat({{0x95}, time, t, c, {0x80}, bin(run_of(0, 31))})},
      {"stamp of 33", concat({{0x95}, time, t, c, {0x80}, bin(run_of(0, 33))})},
      {"stamp a number", concat({{0x95}, time, t, c, {0x80}, {0x05}})},
      {"stamp missing", concat({{0x95}, time, t, c, {0x80}})},
      {"a byte left over", concat({{0x94}, time, t, c, {0x80}, {0x00}})},
  };
  for (const auto& k : cases) {
    // The label in the output is the same whatever the cause, so the case name is what tells a
    // reader which rule failed.
    EXPECT_EQ(qvcfg::format_envelope(envelope(k.payload)), malformed(k.payload)) << k.name;
  }
}

TEST(FormatEnvelope, ShortEnvelopes) {
  // With no input the dump line is empty, which leaves two newlines at the end.
  EXPECT_EQ(qvcfg::format_envelope({}), "(malformed envelope: Truncated) hex dump:\n\n");
  const Bytes cut = run_of(0xA0, 95);
  EXPECT_EQ(qvcfg::format_envelope(cut), "(malformed envelope: Truncated) hex dump:\n" + hex(cut) + "\n");
  // The fixed part alone is an envelope with an empty payload.
  EXPECT_EQ(qvcfg::format_envelope(envelope({})), malformed({}));
}

TEST(FormatEnvelope, TextIsMadeSafeForTheTerminal) {
  // Escapes, bells, DEL and C1 controls would drive the terminal; tabs and
  // line feeds stay; invalid UTF-8 is replaced too.
  const Bytes m = message(1, "a\x1b]0;owned\x07z", "x\ty\nz\x7f\xC2\x85\xC2\x9B\r\xff\xC4\x81");
  // Five replacements follow the z in the content: one for DEL, one for each of the two-byte C1
  // characters C2 85 and C2 9B, one for the carriage return and one for the stray 0xFF. The final
  // C4 81 is an ordinary letter and passes through. In the title only the escape and bell bytes
  // are replaced; the harmless text between them stays.
  EXPECT_EQ(qvcfg::format_envelope(m), kHead + "time    : 1\n" + "title   : a" + kFffd + "]0;owned" + kFffd +
                                           "z\n" + "content : x\ty\nz" + kFffd + kFffd + kFffd + kFffd +
                                           kFffd + "\xC4\x81\n");
}

// ---- access ----

TEST(MboxAccess, ShowsAndChangesTheRules) {
  RulesModel model;
  FakeNode node(model.script());
  struct Case {
    std::vector<std::string> words;
    std::string out;
    Sent sent;
  };
  // The cases run in order on one model, each starting from the rules the last one left. A change
  // message carries both rules, so the tool reads them first and fills in the one not named:
  // write=list alone becomes {2, 2, 1}, keeping read at 1. When a rule is named twice, the last
  // word wins.
  const std::vector<Case> cases = {
      {{"access"}, "write : public\nread  : admin\n", {{kOpt, {2}}}},
      {{"access", "write=list"}, "write : list\nread  : admin\n", {{kOpt, {2}}, {kOpt, {2, 2, 1}}}},
      {{"access", "read=public", "write=admin", "read=list"},
       "write : admin\nread  : list\n",
       {{kOpt, {2}}, {kOpt, {2, 1, 2}}}},
      // Unchanged rules are still written back.
      {{"access", "read=list"}, "write : admin\nread  : list\n", {{kOpt, {2}}, {kOpt, {2, 1, 2}}}},
  };
  // sent returns everything since the node started, so this marks where the current case begins.
  std::size_t before = 0;
  for (const auto& c : cases) {
    const auto r = tool("mbox", node, c.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const Sent all = sent(node);
    EXPECT_EQ(Sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.sent) << c.words.back();
    before = all.size();
  }
  EXPECT_EQ(model.write, 1);
  EXPECT_EQ(model.read, 2);
}

TEST(MboxAccess, BadWordsChangeNothing) {
  // A valid word comes first each time, to show that one bad word stops the whole change and not
  // just its own part.
  for (const char* word : {"write=everyone", "write", "mode=admin", "=list", "write=list=x", "Write=list",
                           "read=", "write:list"}) {
    RulesModel model;
    FakeNode node(model.script());
    const auto r = tool("mbox", node, {"access", "read=public", word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, kAccessUsage) << word;
    // The get goes out before the words are judged, so a single request is expected here, not
    // none.
    EXPECT_EQ(sent(node), (Sent{{kOpt, {2}}})) << word;
    EXPECT_EQ(model.read, 1);
  }
}

TEST(MboxAccess, OddReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Bytes get;
    Bytes set;
    int status;
    std::string out;
    std::string err;
  };
  // A get must be exactly 3 bytes, while the answer to a change may be longer, as the last case
  // shows. That case also shows where the output comes from: the node answers read code 0, so
  // "public" is printed although the get had said 1 and the words did not touch it.
  const Case cases[] = {
      {"get of 2 bytes", {"access"}, {2, 0}, {}, 1, "", "error: mbox access: a reply of 2 bytes\n"},
      {"get of 4 bytes", {"access"}, {2, 0, 1, 0}, {}, 1, "", "error: mbox access: a reply of 4 bytes\n"},
      {"get empty", {"access", "write=list"}, {}, {}, 1, "", "error: mbox access: a reply of 0 bytes\n"},
      {"unknown codes", {"access"}, {2, 3, 0xFF}, {}, 0, "write : ?\nread  : ?\n", ""},
      {"set of 2 bytes",
       {"access", "write=list"},
       {2, 0, 1},
       {2, 2},
       1,
       "",
       "error: mbox access: a reply of 2 bytes\n"},
      {"set of 4 bytes",
       {"access", "write=list"},
       {2, 0, 1},
       {2, 2, 0, 9},
       0,
       "write : list\nread  : public\n",
       ""},
  };
  for (const auto& c : cases) {
    // The request's length selects the reply: one byte is the get, anything longer the change.
    FakeNode node(
        serve({{kOpt, [&c](const Bytes& d) { return answer(kOpt, d.size() == 1 ? c.get : c.set); }}}));
    const auto r = tool("mbox", node, c.words);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST(MboxOptions, RefusalsAndLinkErrors) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "50");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Handler opt;
    std::string err;
  };
  // Refuses the get with one code and a change with another.
  auto refuse_by_length = [](std::uint8_t get, std::uint8_t set) -> Handler {
    // A get code of 0 means the get is answered with the default rules, which lets the tool go on
    // and run into the refusal of its change.
    return [get, set](const Bytes& d) {
      if (d.size() == 1) return get == 0 ? answer(kOpt, {2, 0, 1}) : refuse(get);
      return refuse(set);
    };
  };
  // The step matters as much as the code: 2 on the get is taken to mean that the build has no such
  // rules, while 2 on a change is an ordinary bad value. "readers clear" fails in the first way
  // because it also starts with a get.
  const Case cases[] = {
      {"rules get, out of range", {"access"}, refusing(2), kNoRules},
      {"writers get, out of range", {"writers"}, refusing(2), kNoRules},
      {"readers get, out of range", {"readers", "clear"}, refusing(2), kNoRules},
      {"get, bad length", {"access"}, refusing(1), "error: device rejected: bad length (0x01)\n"},
      {"set, out of range", {"access", "write=admin"}, refuse_by_length(0, 2), kBadValue},
      {"set, store failed",
       {"access", "write=admin"},
       refuse_by_length(0, 3),
       "error: device rejected: NVS store failed (0x03)\n"},
      {"get unanswered",
       {"readers"},
       [](const Bytes&) { return silence(); },
       "error: timeout waiting for reply cmd 0xbf\n"},
      {"connection closed",
       {"access"},
       [](const Bytes&) {
         // No reply bytes, and a true second member that makes the node drop the connection.
         return Reply{{}, true};
       },
       "error: port: the node closed the connection\n"},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{kOpt, c.opt}}));
    const auto r = tool("mbox", node, c.words);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// ---- writers and readers ----

TEST(MboxLists, AddDelClear) {
  RulesModel model;
  FakeNode node(model.script());
  const Bytes a = run_of(0xA0, 16);
  const Bytes b = run_of(0xB0, 16);
  const Bytes c = run_of(0xC0, 16);
  // Tests that a hash is accepted with a 0x prefix and in capitals. The transform starts after the
  // first two characters so that the x of the prefix stays lower case.
  std::string upper_b = "0x" + hex(b);
  std::transform(upper_b.begin() + 2, upper_b.end(), upper_b.begin() + 2, ::toupper);
  struct Case {
    std::vector<std::string> words;
    std::string out;
    Sent sent;  // after the get
  };
  // One sequence on one model: each expected list depends on the cases before it, so inserting or
  // moving a case changes the later ones. Writers and readers are mixed to show that editing one
  // list leaves the other alone.
  const std::vector<Case> cases = {
      {{"writers"}, "(empty)\n", {}},
      {{"writers", "add", hex(a)}, hex(a) + "\n", {{kOpt, list_payload(3, {a})}}},
      // A hash already there still sends the list.
      {{"writers", "add", hex(a)}, hex(a) + "\n", {{kOpt, list_payload(3, {a})}}},
      {{"writers", "add", upper_b}, hex(a) + "\n" + hex(b) + "\n", {{kOpt, list_payload(3, {a, b})}}},
      {{"writers", "add", hex(c)},
       hex(a) + "\n" + hex(b) + "\n" + hex(c) + "\n",
       {{kOpt, list_payload(3, {a, b, c})}}},
      // An absent hash sends nothing and shows the node's list.
      {{"writers", "del", hex(run_of(0, 16))}, hex(a) + "\n" + hex(b) + "\n" + hex(c) + "\n", {}},
      // The last entry moves into the freed first place.
      {{"writers", "del", hex(a)}, hex(c) + "\n" + hex(b) + "\n", {{kOpt, list_payload(3, {c, b})}}},
      {{"readers", "add", hex(a)}, hex(a) + "\n", {{kOpt, list_payload(4, {a})}}},
      {{"writers", "clear"}, "(empty)\n", {{kOpt, {3, 0}}}},
      {{"readers"}, hex(a) + "\n", {}},
  };
  for (const auto& k : cases) {
    const std::size_t before = sent(node).size();
    const auto r = tool("mbox", node, k.words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, k.out) << k.words.back();
    const Sent all = sent(node);
    // Must stop the test on failure, because the next lines index at this position.
    ASSERT_GT(all.size(), before);
    const std::uint8_t id = k.words[0] == "writers" ? 3 : 4;
    EXPECT_EQ(all[before], (std::pair<std::uint8_t, Bytes>{kOpt, {id}}));
    // Skips the get, which is checked on its own above, and compares whatever followed it.
    EXPECT_EQ(Sent(all.begin() + static_cast<std::ptrdiff_t>(before + 1), all.end()), k.sent)
        << k.words.back();
  }
  EXPECT_TRUE(model.lists[0].empty());
  EXPECT_EQ(model.lists[1], std::vector<Bytes>{a});
}

TEST(MboxLists, ANinthHashIsRefusedByTheTool) {
  RulesModel model;
  // Fills the list to its limit without going through the tool. The hashes start at 0x00, 0x10 and
  // so on up to 0x70, so the one used in the second run is the last of them.
  for (std::uint8_t i = 0; i < 8; ++i)
    model.lists[1].push_back(run_of(static_cast<std::uint8_t>(16 * i), 16));
  FakeNode node(model.script());
  const auto r = tool("mbox", node, {"readers", "add", hex(run_of(0xF0, 16))});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: mbox: the list holds 8 at most\n");
  // Only the get went out: the tool counts the entries itself and does not leave the refusal to
  // the node.
  EXPECT_EQ(sent(node), (Sent{{kOpt, {4}}}));
  // One already there is not a ninth.
  const auto again = tool("mbox", node, {"readers", "add", hex(run_of(0x70, 16))});
  EXPECT_EQ(again.status, 0) << again.err;
  // The full list is written back: 2 + 128 = 130 bytes.
  EXPECT_EQ(sent(node).back().second.size(), 2u + 16 * 8);
}

TEST(MboxLists, BadWords) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Covers an unknown verb, a missing hash, too many words and malformed hashes. The 32 letters g
  // have the right length, so they get past the length check and fail on the digits instead.
  const Case cases[] = {
      {{"writers", "frob"}, kListUsage},
      {{"writers", "add"}, kListUsage},
      {{"readers", "del"}, kListUsage},
      {{"writers", "clear", "now"}, kListUsage},
      {{"writers", "add", hex(run_of(0, 16)), hex(run_of(1, 16))}, kListUsage},
      {{"writers", "list"}, kListUsage},
      {{"writers", "add", "abc"},
       "error: send: \"abc\" is not a destination hash — that is 32 hex digits, and this has 3\n"},
      {{"readers", "del", std::string(32, 'g')},
       "error: send: \"" + std::string(32, 'g') + "\" is not hex\n"},
  };
  for (const auto& c : cases) {
    RulesModel model;
    FakeNode node(model.script());
    const auto r = tool("mbox", node, c.words);
    EXPECT_EQ(r.status, 1) << c.words.back();
    EXPECT_EQ(r.out, "") << c.words.back();
    EXPECT_EQ(r.err, c.err) << c.words.back();
    // The one request is the get, which comes before the words are checked. No list is written.
    EXPECT_EQ(sent(node).size(), 1u) << c.words.back();
  }
}

TEST(MboxLists, MalformedListReplies) {
  const Bytes h = run_of(0x30, 16);
  struct Case {
    const char* name;
    Bytes reply;
  };
  // A list from the get must carry the id asked for, a count of at most 8 and exactly 16 bytes per
  // hash. "count of 9" has a length that fits its count, 146 bytes, so only the limit can reject
  // it.
  const Case cases[] = {
      {"empty", {}},
      {"id alone", {3}},
      {"another id", {4, 0}},
      {"count past the bytes", concat({{3, 2}, h})},
      {"bytes past the count", concat({{3, 0}, h})},
      {"a hash cut short", concat({{3, 1}, run_of(0, 15)})},
      {"count of 9", concat({{3, 9}, Bytes(16 * 9, 1)})},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{kOpt, always(kOpt, c.reply)}}));
    // Clearing needs nothing from the old list, yet an unreadable one still stops the command
    // before the change is sent.
    const auto r = tool("mbox", node, {"writers", "clear"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, fmt::format("error: mbox: a list of {} bytes\n", c.reply.size())) << c.name;
    EXPECT_EQ(sent(node).size(), 1u) << c.name;
  }
}

TEST(MboxLists, RepliesAfterSending) {
  const Bytes a = run_of(0xA0, 16);
  const Bytes b = run_of(0xB0, 16);
  // The node's get answers one list; what it answers the change decides
  // what is printed.
  struct Case {
    const char* name;
    Bytes set_reply;
    std::string out;
  };
  // The answer to a change is judged more loosely than a get. If it parses as a list, that list is
  // printed whatever its id; {3, 1, 0} promises a hash and holds one byte, so the tool prints the
  // list it sent instead. None of these cases is an error.
  const Case cases[] = {
      {"empty: the list sent", {}, hex(a) + "\n" + hex(b) + "\n"},
      {"not a list: the list sent", {3, 1, 0}, hex(a) + "\n" + hex(b) + "\n"},
      {"a list under any id", concat({{0x77, 1}, b}), hex(b) + "\n"},
      {"an empty list", {3, 0}, "(empty)\n"},
  };
  for (const auto& c : cases) {
    FakeNode node(serve({{kOpt, [&](const Bytes& d) {
                            return answer(kOpt, d.size() == 1 ? list_payload(3, {a}) : c.set_reply);
                          }}}));
    const auto r = tool("mbox", node, {"writers", "add", hex(b)});
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // What is sent does not depend on the reply: in each case it is the list from the get with b
    // added at the end.
    EXPECT_EQ(sent(node).back(), (std::pair<std::uint8_t, Bytes>{kOpt, list_payload(3, {a, b})})) << c.name;
  }
}

TEST(MboxLists, RepeatedHashesFromTheNodeAreTakenOnce) {
  const Bytes a = run_of(0xA0, 16);
  const Bytes b = run_of(0xB0, 16);
  // The node gives this same reply to a change as well, so the second run below checks what was
  // sent and not what was printed.
  FakeNode node(serve({{kOpt, always(kOpt, list_payload(4, {a, b, a}))}}));
  const auto r = tool("mbox", node, {"readers"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, hex(a) + "\n" + hex(b) + "\n");
  // And the list written back holds each once.
  const auto del = tool("mbox", node, {"readers", "del", hex(b)});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(sent(node).back(), (std::pair<std::uint8_t, Bytes>{kOpt, list_payload(4, {a})}));
}
