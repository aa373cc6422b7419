/*
 * Covers the helpers that make outside text printable and the settings read from environment
 * variables. The text tests feed literal bytes and compare exact results, both for whole strings
 * and for a stream cut in mid-character. The environment tests set a variable and capture the
 * error output within one scope, then check the value returned and the exact warning.
 */
#include <gtest/gtest.h>

#include "fake_node.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/text.hpp"
#include "qvcfg/transact.hpp"

using namespace qvcfg;
using testing_support::Capture;
using testing_support::EnvVar;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(Text, LossyUtf8ReplacesEachBadSequence) {
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the break, the b after \xFF would become part of the escape. Bytes that cannot start or
  // continue a character are replaced singly, while a valid but unfinished beginning gives one
  // replacement.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\x80", R + R},  // overlong: each byte on its own
      {"\xE2\x82"
       "x",
       R + "x"},                            // a cut sequence is one replacement
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xF0\x9F\x98", R},                  // cut at the end
      {"\x80\x80", R + R},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want) << in;
  EXPECT_TRUE(valid_utf8("\xE2\x82\xAC"));
  EXPECT_FALSE(valid_utf8("\xE2\x82"));
}

TEST(Text, StreamCarriesACutSequence) {
  Utf8Stream s;
  const std::string euro = "\xE2\x82\xAC";
  // Tries each split of the three bytes, including none or all of them in the first piece. With a
  // cut of 1, the first feed ends in E2 and the second starts with 82 AC.
  for (std::size_t cut = 0; cut <= euro.size(); ++cut) {
    std::string a = "x", b;
    a.append(euro, 0, cut);
    b.append(euro, cut).push_back('y');
    std::string got = s.feed(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    got += s.feed(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    // Nothing is pending here, so finish() must add nothing. The same stream serves each round, so
    // it must also be ready for new input afterwards.
    got += s.finish();
    EXPECT_EQ(got, "x" + euro + "y") << cut;
  }
  // A cut that is never completed shows as one replacement at the end...
  const std::string tail = "z\xF0\x9F";
  // F0 9F could still become a character, so it is held back and only z comes out.
  EXPECT_EQ(s.feed(std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size())), "z");
  EXPECT_EQ(s.finish(), R);
  // ...and a byte that cannot continue it is not swallowed.
  const std::string a = "\xE2", b = "A";
  EXPECT_EQ(s.feed(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), 1)), "");
  // The A proves the held E2 broken, so one replacement comes out first and A is kept as a
  // character of its own.
  EXPECT_EQ(s.feed(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), 1)), R + "A");
}

TEST(Text, TerminalSafe) {
  EXPECT_EQ(terminal_safe("line\tone\n"), "line\tone\n");
  // Tab and newline pass in the line above, but escape, carriage return, bell and delete are each
  // replaced. The rest of the sequence, [2J, stays as plain text.
  EXPECT_EQ(terminal_safe("\x1b[2J\r\x07\x7f"), R + "[2J" + R + R + R);
  EXPECT_EQ(terminal_safe("a\xC2\x9B"
                          "31m\xC2\xA0"),
            "a" + R + "31m\xC2\xA0");  // C1 CSI goes, NBSP stays
  EXPECT_EQ(node_text(std::vector<std::uint8_t>{'o', 'k', 0x00, 0xFF}), "ok" + R + R);
}

TEST(Text, DebugQuote) {
  EXPECT_EQ(debug_quote("500"), "\"500\"");
  EXPECT_EQ(debug_quote(""), "\"\"");
  // Double quotes and backslashes are escaped; a single quote is left alone.
  EXPECT_EQ(debug_quote("a\"b\\c'"), "\"a\\\"b\\\\c'\"");
  EXPECT_EQ(debug_quote("\t\r\n"), "\"\\t\\r\\n\"");
  // The length is given because the string starts with a NUL, which would otherwise end it at
  // once.
  EXPECT_EQ(debug_quote(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  // U+0085 is a control character and is escaped by number, while the letter after it is printed
  // as it stands.
  EXPECT_EQ(debug_quote("\xC2\x85\xC3\xA4"), "\"\\u{85}\xC3\xA4\"");
  EXPECT_EQ(debug_quote("\xFF"), "\"" + R + "\"");
}

TEST(Text, ShortestDecimal) {
  // Whole numbers lose the decimal point, and large ones are written out in full: 1e21 must not
  // appear in exponent form.
  const std::vector<std::pair<double, std::string>> cases = {{30.0, "30"},
                                                             {1.5, "1.5"},
                                                             {0.0, "0"},
                                                             {-120.5, "-120.5"},
                                                             {7.5, "7.5"},
                                                             {0.1, "0.1"},
                                                             {-0.25, "-0.25"},
                                                             {1e21, "1000000000000000000000"},
                                                             {4294967.295, "4294967.295"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(shortest(v), want) << want;
}

TEST(Text, Trimming) {
  EXPECT_EQ(trim_unicode("  500\t\n"), "500");
  // A no-break space and an ideographic space count as white space here, so trimming has to work
  // on characters, not single bytes.
  EXPECT_EQ(trim_unicode("\xC2\xA0"
                         "5\xE3\x80\x80"),
            "5");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "5"),
            "\xE2\x80\x8B"
            "5");  // a zero-width space is not white space
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Env, PositiveIntegers) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::uint64_t> want;
    const char* warning;
  };
  // The largest 64-bit value, 18446744073709551615, is accepted, and one more is refused instead
  // of wrapping to 0. Bytes that are not UTF-8 give the default without a warning, unlike the
  // other bad values.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, ""},
      {"500", 500, ""},
      {"  500 ", 500, ""},
      {"+500", 500, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"0", std::nullopt, "warning: QVCFG_TIMEOUT_MS=\"0\" is not a positive integer — using the default\n"},
      {"-5", std::nullopt,
       "warning: QVCFG_TIMEOUT_MS=\"-5\" is not a positive integer — using the default\n"},
      {"", std::nullopt, "warning: QVCFG_TIMEOUT_MS=\"\" is not a positive integer — using the default\n"},
      {"5s", std::nullopt,
       "warning: QVCFG_TIMEOUT_MS=\"5s\" is not a positive integer — using the default\n"},
      {"+", std::nullopt, "warning: QVCFG_TIMEOUT_MS=\"+\" is not a positive integer — using the default\n"},
      {" 1\t", std::nullopt, nullptr},  // filled below: the warning quotes the untrimmed value
      {"18446744073709551616", std::nullopt,
       "warning: QVCFG_TIMEOUT_MS=\"18446744073709551616\" is not a positive integer — using the default\n"},
      {"\xFF", std::nullopt, ""},  // not UTF-8: ignored silently
  };
  for (const auto& c : cases) {
    if (c.warning == nullptr) continue;
    EnvVar v("QVCFG_TIMEOUT_MS", c.value);
    Capture cap;
    // The conditional keeps a null pointer out of the failure message in the unset case.
    EXPECT_EQ(env_u64("QVCFG_TIMEOUT_MS"), c.want) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(cap.err(), c.warning) << (c.value ? c.value : "(unset)");
    // Any refused or missing value must end in the 2000 ms default.
    EXPECT_EQ(reply_timeout_ms(), c.want.value_or(2000));
  }
  // The warning quotes the value as it was set, with white space kept and escaped in the style of
  // debug_quote().
  EnvVar v("QVCFG_TIMEOUT_MS", "\t\"x\"\n");
  Capture cap;
  EXPECT_EQ(env_u64("QVCFG_TIMEOUT_MS"), std::nullopt);
  EXPECT_EQ(cap.err(),
            "warning: QVCFG_TIMEOUT_MS=\"\\t\\\"x\\\"\\n\" is not a positive integer — using the default\n");
}

// Read before every request: a run of many says a bad value once.
TEST(Env, ABadValueIsWarnedOnceARun) {
  EnvVar v("QVCFG_TIMEOUT_MS", "abc");
  Capture cap;
  // The exact comparison below is what counts the warnings: a second one would double the captured
  // text.
  for (int i = 0; i < 27; ++i) EXPECT_EQ(reply_timeout_ms(), 2000u);
  EXPECT_EQ(cap.err(), "warning: QVCFG_TIMEOUT_MS=\"abc\" is not a positive integer — using the default\n");
}

// The speed is read at each opening: a bad one is said once and the default
// taken.
TEST(Env, BaudRates) {
  struct Case {
    const char* value;
    std::uint64_t want;
    bool warned;
  };
  // The cases cover trailing letters, an empty value, zero, a sign, a fraction and a number past
  // 64 bits. Only the last, 9600 with spaces around it, is valid, because the spaces are trimmed.
  for (const Case& c : {Case{"abc", 115200, true}, Case{"12x", 115200, true}, Case{"", 115200, true},
                        Case{"0", 115200, true}, Case{"-9600", 115200, true}, Case{"9600.5", 115200, true},
                        Case{"99999999999999999999", 115200, true}, Case{" 9600 ", 9600, false}}) {
    SCOPED_TRACE(c.value);
    EnvVar v("QVCFG_BAUD", c.value);
    Capture cap;
    // Three reads stand for three openings, and the captured text must still hold a single
    // warning.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serial_baud(), c.want);
    EXPECT_EQ(cap.err(), c.warned ? "warning: QVCFG_BAUD=\"" + std::string(c.value) +
                                        "\" is not a positive integer — using the default\n"
                                  : std::string());
  }
}
