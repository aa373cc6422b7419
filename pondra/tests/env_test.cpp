/*
 * Tables of text and expected result pin down the number parsers, and single checks cover
 * trimming, UTF-8 validation and the environment readers. The parsers take a whole string or
 * nothing, so a stray character gives an empty optional rather than a partial number. The last
 * test sets one real variable for a scope and reads it back as text and as a switch.
 */
#include <gtest/gtest.h>

#include "env.hpp"
#include "test_util.hpp"

using pondra::parse_i32;
using pondra::parse_unsigned;
using pondra::trim_ws;
using pondra::valid_utf8;

TEST(PondraEnv, SignedNodeIds) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  // The range is lopsided: -2147483648 parses while 2147483648 does not, so the sign has to count
  // when the limit is checked.
  const Case cases[] = {
      {"5", 5},
      {"-3", -3},
      {"+7", 7},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"-2147483649", std::nullopt},
      {"0099", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i32(c.text), c.want) << '"' << c.text << '"';
}

TEST(PondraEnv, UnsignedWithinAWidth) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The limit is inclusive and comes from the caller: 255 passes under 255 and 256 does not,
  // though 256 would fit a wider limit.
  const Case cases[] = {
      {"+250", UINT64_MAX, 250},
      {"-250", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"2 50", UINT64_MAX, std::nullopt},
      {"0", UINT64_MAX, 0},
      {"255", 255, 255},
      {"256", 255, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"++1", UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << '"' << c.text << '"';
}

TEST(PondraEnv, TrimTakesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ws("  plan1 \t"), "plan1");
  EXPECT_EQ(trim_ws("\xC2\xA0x y\xE3\x80\x80"), "x y");  // no-break space, ideographic space
  EXPECT_EQ(trim_ws("   "), "");
  // A letter outside ASCII keeps both its bytes.
  EXPECT_EQ(trim_ws("\xC3\xA9"), "\xC3\xA9");
}

TEST(PondraEnv, Utf8Validation) {
  EXPECT_TRUE(valid_utf8("plain"));
  EXPECT_TRUE(valid_utf8("\xC4\x81"));
  EXPECT_FALSE(valid_utf8("\xFF"));
  EXPECT_FALSE(valid_utf8("\xC0\x80"));      // overlong
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(valid_utf8("\xE2\x82"));      // cut short
}

TEST(PondraEnv, NonUtf8CountsAsUnset) {
  {
    pondra_test::ScopedEnv env("PONDRA_TEST_VAR", "\xFE");
    EXPECT_EQ(pondra::env_text("PONDRA_TEST_VAR"), std::nullopt);
    EXPECT_FALSE(pondra::env_switch("PONDRA_TEST_VAR"));
  }
  // The first override ended with its block, so the two never overlap on this name.
  pondra_test::ScopedEnv env("PONDRA_TEST_VAR", "1");
  EXPECT_EQ(pondra::env_text("PONDRA_TEST_VAR"), std::optional<std::string>("1"));
  EXPECT_TRUE(pondra::env_switch("PONDRA_TEST_VAR"));
}
