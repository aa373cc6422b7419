// The texts that answer mailbox commands, the answer buffer and the civil
// date of message times.

#include <gtest/gtest.h>

#include <string>

#include "mail_maker.hpp"
#include "orvane_node/mailbox.hpp"

using namespace orvane_node;
using namespace orvane_node_testsupport;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each case sits on an edge of the calendar: the epoch, both ends of a leap day in a century year,
// the last minute of a leap year, and the last second of year 9999. Seconds are dropped:
// 1'700'000'000 is 19675 days and 80000 s, and 80000 s is 22 h, 13 min and 20 s, so 22:13 is
// expected.
TEST(MboxUtc, KnownDates) {
  struct Case {
    std::uint64_t s;
    std::uint64_t year;
    int month, day, hour, minute;
  };
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0},
      {951'782'400, 2000, 2, 29, 0, 0},
      {951'868'799, 2000, 2, 29, 23, 59},
      {1'700'000'000, 2023, 11, 14, 22, 13},
      {1'735'689'599, 2024, 12, 31, 23, 59},
      {4'102'444'800, 2100, 1, 1, 0, 0},
      {253'402'300'799, 9999, 12, 31, 23, 59},
  };
  for (const Case& c : cases) {
    const mbox::Utc t = mbox::utc(c.s);
    EXPECT_EQ(t.year, c.year) << c.s;
    EXPECT_EQ(t.month, c.month) << c.s;
    EXPECT_EQ(t.day, c.day) << c.s;
    EXPECT_EQ(t.hour, c.hour) << c.s;
    EXPECT_EQ(t.minute, c.minute) << c.s;
  }
}

TEST(MboxAnswer, AppendsUpToItsRoomAndNeverSplitsACharacter) {
  // Of the 9 bytes, "ab", "7", "03" and "42" take 7 and "x" the eighth. The "y" would fit in the
  // last one, but once a piece has been turned away the answer takes nothing more, so a text is
  // never left with a hole in it.
  mbox::Answer a(9);
  a.put("ab").num(7).two(3).two(42);
  EXPECT_EQ(a.str(), "ab70342");
  // "é" is two bytes and only one is left: nothing of it, and nothing after.
  a.put("x").put("\xC3\xA9").put("y");
  EXPECT_EQ(a.str(), "ab70342x");
  mbox::Answer h(5);
  const std::uint8_t raw[] = {0x0A, 0xFF, 0x10};
  // Three bytes need 6 digits and there is room for 5, so the third byte is left out whole instead
  // of giving one digit.
  h.hex(raw);
  EXPECT_EQ(h.str(), "0aff");
  // A larger room is cut down to 280.
  EXPECT_EQ(mbox::Answer(1000).room(), 280u);
  mbox::Answer big;
  big.num(18'446'744'073'709'551'615u);
  EXPECT_EQ(big.str(), "18446744073709551615");
}

// Works on a mailbox and rules directly, with no node in between, so entries that intake would
// refuse can be stored and each flag can be set at will.
struct Answers : ::testing::Test {
  Mailbox box;
  MailboxRules rules;
  MailSender alice = MailSender::make(0x41);
  Hash16 to{};

  void store(const Bytes& env, bool checked = true, bool kept = false) {
    ASSERT_NE(box.store(env, MailFlags{checked, kept, false}, std::nullopt), nullptr);
  }
  // The flag means something different for each kind: for Help it adds the admin's verbs, for
  // Delete it says that the entry was found, and for Refused it picks the reason.
  std::string answer(mbox::Kind kind, std::uint16_t n = 0, std::uint16_t part = 1, bool flag = false,
                     std::size_t room = 280) {
    mbox::PendingAnswer p;
    p.kind = kind;
    p.n = n;
    p.part = part;
    p.flag = flag;
    // The answer is a local object, so its text is returned as a copied string.
    mbox::Answer out(room);
    mbox::write_answer(p, mbox::AnswerContext{box, rules}, out);
    return std::string(out.str());
  }
};

TEST_F(Answers, FixedTexts) {
  using K = mbox::Kind;
  EXPECT_EQ(answer(K::Help), "mbox status | list [from] | read N [part]");
  EXPECT_EQ(answer(K::Help, 0, 1, true), "mbox status | list [from] | read N [part] | delete N | clear");
  EXPECT_EQ(answer(K::ReadWhich), "read which? mbox read N");
  // The mailbox is empty here: what is said of a deletion comes from the pending answer, which was
  // filled in when the command ran, and not from a fresh look at the entries.
  EXPECT_EQ(answer(K::Delete, 12, 1, true), "deleted #12");
  EXPECT_EQ(answer(K::Delete, 12), "no #12 here");
  EXPECT_EQ(answer(K::Clear, 3), "deleted all 3");
  EXPECT_EQ(answer(K::AdminOnly), "only the admin list may delete");
  EXPECT_EQ(answer(K::Refused, 0, 1, true), "refused: written more than 10 minutes from the node's time");
  EXPECT_EQ(answer(K::Refused), "refused: clear needs the node's clock set");
}

TEST_F(Answers, StatusNamesTheRules) {
  store(alice.envelope(to, "a"), true, true);
  store(alice.envelope(to, "b"));
  for (int i = 0; i < 3; ++i) box.note_refused();
  EXPECT_EQ(answer(mbox::Kind::Status),
            "2 of 16 held (1 kept by a host), 3 refused. Write: public. Read: admin list.");
  // Rule values read as 0 for public, 1 for the admin list and 2 for a list of its own. Replacing
  // the rules leaves the counts as they were.
  rules = *MailboxRules::make(2, 2, {}, {});
  EXPECT_EQ(answer(mbox::Kind::Status),
            "2 of 16 held (1 kept by a host), 3 refused. Write: write list. Read: read list.");
  rules = *MailboxRules::make(1, 0, {}, {});
  EXPECT_EQ(answer(mbox::Kind::Status),
            "2 of 16 held (1 kept by a host), 3 refused. Write: admin list. Read: public.");
}

TEST_F(Answers, ListShowsEachEntryAndSaysWhereToGoOn) {
  const Bytes a = alice.envelope(to, "the content", "Two\nlines of a long title here");
  const Bytes b = alice.envelope(to, "no title, so the content shows");
  store(a);
  store(b, false);
  // At 90 bytes it ends before any payload, so its line shows a source and a size but no text.
  store(Bytes(90, 0x41));  // too short to read
  // The preview is cut at 24 bytes and the title's line break becomes a space, so that an entry
  // stays on one line.
  const std::string line_a =
      "\n#1 " + src(alice) + " " + std::to_string(a.size()) + "B: Two lines of a long titl";
  // The question mark after the source marks a signature that was not checked.
  const std::string line_b =
      "\n#2 " + src(alice) + "? " + std::to_string(b.size()) + "B: no title, so the content";
  const std::string line_c = "\n#3 41414141 90B";
  EXPECT_EQ(answer(mbox::Kind::List), "3 of 16 held" + line_a + line_b + line_c);
  // The number is the serial to start from, and 0 starts at the oldest. The count in front still
  // covers the whole mailbox.
  EXPECT_EQ(answer(mbox::Kind::List, 2), "3 of 16 held" + line_b + line_c);
  // A line that would leave less than 28 bytes is not written.
  const std::size_t room = 12 + line_a.size() + line_b.size() + 27;
  // "3 of 16 held" is 12 bytes, so writing the second line would leave 27, one too few. The note
  // names serial 2, the first entry left out.
  EXPECT_EQ(answer(mbox::Kind::List, 0, 1, false, room), "3 of 16 held" + line_a + "\nmore: mbox list 2");
}

TEST_F(Answers, ReadLaysTheTextOutInParts) {
  const Bytes short_one = alice.envelope(to, "body", "Subject");
  store(short_one);
  const std::string src_hex = orvane_core::hex(alice.source);
  // The date comes from the default message time of MailSender::envelope.
  const std::string header = "#1 from " + src_hex + ", 2023-11-14 22:13 UTC, signature checked\n";
  EXPECT_EQ(answer(mbox::Kind::Read, 1, 1), header + "Subject\nbody");
  EXPECT_EQ(answer(mbox::Kind::Read, 1, 2), "#1 has 1 part(s)");
  EXPECT_EQ(answer(mbox::Kind::Read, 9, 1), "no #9 here");

  // 300 bytes of two-byte characters over parts of a 200-byte room.
  std::string text;
  for (int i = 0; i < 150; ++i) text += "\xC3\xA9";
  store(alice.envelope(to, text), false);
  std::string joined;
  std::uint16_t parts = 0;
  // The limit of 10 only keeps a faulty answer from looping on; the normal way out is the reply to
  // a part past the last one.
  for (std::uint16_t p = 1; p < 10; ++p) {
    const std::string a = answer(mbox::Kind::Read, 2, p, false, 200);
    if (a.rfind("#2 has ", 0) == 0) {
      EXPECT_EQ(a, "#2 has " + std::to_string(parts) + " part(s)");
      break;
    }
    ++parts;
    ASSERT_LE(a.size(), 200u);
    // The first head is 86 bytes and later ones 10. With 28 held back, part 1 carries at least 86
    // bytes of text and part 2 at least 162, which leaves at most 52 of the 300 for part 3.
    const std::string head = p == 1 ? "#2 from " + src_hex + ", 2023-11-14 22:13 UTC, signature NOT checked\n"
                                    : "#2 part " + std::to_string(p) + "\n";
    ASSERT_EQ(a.rfind(head, 0), 0u) << p;
    std::string body = a.substr(head.size());
    const std::string more = "\nmore: mbox read 2 " + std::to_string(p + 1);
    // The note is taken off before the parts are joined; the last part has none.
    if (body.size() >= more.size() && body.compare(body.size() - more.size(), more.size(), more) == 0)
      body.resize(body.size() - more.size());
    // Every part holds whole characters, and as many as its room allows.
    EXPECT_EQ(body.size() % 2, 0u) << p;
    // The one byte of slack allows for a character that would have been split at the end of the
    // room.
    EXPECT_GE(body.size() + 1, std::min<std::size_t>(200 - head.size() - 28, text.size() - joined.size()))
        << p;
    joined += body;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(answer(mbox::Kind::Read, 2, 3, false, 200).find("more:"), std::string::npos);

  // A header that leaves no room for any text.
  EXPECT_EQ(answer(mbox::Kind::Read, 2, 1, false, 100), "#2 does not fit this link");
  // An entry too short to hold a payload, or one that does not parse.
  store(Bytes(95, 0x41));
  Bytes broken = alice.envelope(to, "x");
  // Byte 96 is the first of the payload, after 32 bytes of addresses and a 64-byte signature. The
  // mailbox stores the entry regardless, and the damage shows when it is read.
  broken[96] = 0x93;
  store(broken);
  EXPECT_EQ(answer(mbox::Kind::Read, 3), "#3 cannot be read");
  EXPECT_EQ(answer(mbox::Kind::Read, 4), "#4 cannot be read");
}

TEST(MboxCommandText, TrimsAndFallsBackToTheTitle) {
  // The content is not blank once trimmed, so the title "t" is ignored.
  const auto text = mbox::command_text(text_bytes("t"), text_bytes("\f x \r"));
  EXPECT_EQ(std::string(text.begin(), text.end()), "x");
  // Blank content hands over to the title, where a tab separates words as well as a space does.
  EXPECT_TRUE(mbox::is_command(mbox::command_text(text_bytes(" mBoX\tread 1"), text_bytes(" \n\t"))));
  EXPECT_FALSE(mbox::is_command(text_bytes("mbo")));
  // The word has to end or be followed by white space, so a hyphen makes this ordinary mail.
  EXPECT_FALSE(mbox::is_command(text_bytes("mbox-status")));
}

}  // namespace
