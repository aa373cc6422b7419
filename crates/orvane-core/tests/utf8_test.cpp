/*
 * Checks the strict decoder on single characters and the validator on whole texts. The table pairs
 * each input with the expected kind, code point and length, covering good, malformed and cut-off
 * sequences.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "orvane_core/utf8.hpp"

using orvane_core::decode_utf8;
using orvane_core::Utf8Char;
using orvane_core::valid_utf8;
using Kind = Utf8Char::Kind;

TEST(Utf8, DecodesOneCharacterAtTheFront) {
  struct Case {
    std::string_view in;
    Kind kind;
    char32_t cp;
    std::size_t len;
  };
  // The accepted rows include the limits: C2 80 is the lowest two-byte character and F4 8F BF BF
  // the highest code point. The "z" after C4 81 shows that len stops at the first character.
  const Case cases[] = {
      {"A", Kind::Ok, U'A', 1},
      {"\xC4\x81z", Kind::Ok, 0x101, 2},
      {"\xE2\x82\xAC", Kind::Ok, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", Kind::Ok, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", Kind::Ok, 0x10FFFF, 4},
      {"\xC2\x80", Kind::Ok, 0x80, 2},
      // Bytes that start nothing.
      {"\x80", Kind::Invalid, 0, 1},
      {"\xC0\x80", Kind::Invalid, 0, 1},
      {"\xF5\x80\x80\x80", Kind::Invalid, 0, 1},
      // A lead byte whose next byte cannot follow it: only the lead is taken.
      {"\xE0\x80\x80", Kind::Invalid, 0, 1},      // overlong
      {"\xED\xA0\x80", Kind::Invalid, 0, 1},      // surrogate
      {"\xF4\x90\x80\x80", Kind::Invalid, 0, 1},  // past U+10FFFF
      {"\xE2\x82Z", Kind::Invalid, 0, 2},
      // Cut off by the end of the text.
      {"\xE2\x82", Kind::Incomplete, 0, 2},
      {"\xF0", Kind::Incomplete, 0, 1},
  };
  for (const auto& c : cases) {
    const Utf8Char got = decode_utf8(c.in);
    EXPECT_EQ(got.kind, c.kind) << c.in;
    EXPECT_EQ(got.len, c.len) << c.in;
    // The code point has meaning only for Ok, so the other rows' zeros are not compared.
    if (c.kind == Kind::Ok) {
      EXPECT_EQ(got.cp, c.cp) << c.in;
    }
  }
}

TEST(Utf8, WholeTexts) {
  // An empty text is valid and never reaches decode_utf8, which needs at least one byte.
  EXPECT_TRUE(valid_utf8(std::string_view("")));
  EXPECT_TRUE(valid_utf8(std::string_view("plain \xC4\x81 \xE2\x82\xAC")));
  EXPECT_FALSE(valid_utf8(std::string_view("ok\xFF")));
  // A character cut off at the end makes the whole text invalid, just as a bad byte does.
  EXPECT_FALSE(valid_utf8(std::string_view("cut \xE2\x82")));
}
