#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "platform.hpp"
#include "test_util.hpp"

using orvane_log::Level;
using pondra::console::answer_lines;
using pondra::console::answer_text;
using pondra::console::Console;
using pondra::console::ring_line;
using pondra::console::stdout_line;

namespace {

std::string drain_ring() {
  std::string out;
  std::uint8_t buf[240];
  while (std::size_t n = pondra::RING.drain(buf)) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

// Everything written to the pipe's write end until it is closed.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  EXPECT_EQ(start, s.size()) << "text after the last line end";
  return lines;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_write();
    if (r >= 0) ::close(r);
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

}  // namespace

TEST(PondraConsoleFormat, StandardOutputAndRingLines) {
  struct Case {
    std::uint64_t t;
    Level level;
    const char* out;
    const char* ring;
  };
  const Case cases[] = {
      {123456, Level::Warn, "   123.456 [WARN] m\n", "123456 W m\n"},
      {5, Level::Info, "     0.005 [INFO] m\n", "5 I m\n"},
      {0, Level::Error, "     0.000 [ERROR] m\n", "0 E m\n"},
      {12345, Level::Debug, "    12.345 [DEBUG] m\n", "12345 D m\n"},
      {1234567890, Level::Trace, "1234567.890 [TRACE] m\n", "1234567890 T m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stdout_line(c.t, c.level, "m"), c.out);
    EXPECT_EQ(ring_line(c.t, c.level, "m"), c.ring);
  }
}

TEST(PondraConsoleLogger, WritesEachRecordToOutputAndRingAndCountsIt) {
  Pipe out;
  Console console(out.w);
  (void)drain_ring();
  const auto acts = pondra::ACTS.load();
  console.log(Level::Info, "[boot] random numbers seeded by PONDRA_SEED");
  console.log(Level::Warn, "[kv] second");
  out.close_write();
  EXPECT_EQ(pondra::ACTS.load() - acts, 2u);

  const auto lines = split_lines(read_all(out.r));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"( *\d+\.\d{3} \[INFO\] \[boot\] random numbers seeded by PONDRA_SEED)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"( *\d+\.\d{3} \[WARN\] \[kv\] second)"))) << lines[1];
  EXPECT_EQ(lines[0].find('.'), 6u);

  const auto ring = split_lines(drain_ring());
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(ring[0], std::regex(R"(\d+ I \[boot\] random numbers seeded by PONDRA_SEED)")));
  EXPECT_TRUE(std::regex_match(ring[1], std::regex(R"(\d+ W \[kv\] second)")));
}

TEST(PondraConsoleLogger, LinesFromManyThreadsStayWhole) {
  Pipe out;
  Console console(out.w);
  std::string collected;
  std::thread reader([&] { collected = read_all(out.r); });
  const std::string filler(3000, 'x');  // longer than an atomic pipe write
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) console.log(Level::Info, fmt::format("[t{}] {} {}", t, i, filler));
    });
  }
  for (auto& w : writers) w.join();
  out.close_write();
  reader.join();
  const auto lines = split_lines(collected);
  ASSERT_EQ(lines.size(), 400u);
  const std::regex whole(R"( *\d+\.\d{3} \[INFO\] \[t\d\] \d+ x{3000})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l.substr(0, 80);
  (void)drain_ring();
}

TEST(PondraConsoleLogger, InstalledLoggerFeedsTheRing) {
  pondra::console::install();
  (void)drain_ring();
  orvane_log::info("[boot] via the facade {}", 7);
  orvane_log::debug("[boot] below the level");
  orvane_log::set_logger(nullptr);
  const auto ring = split_lines(drain_ring());
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_TRUE(std::regex_match(ring[0], std::regex(R"(\d+ I \[boot\] via the facade 7)")));
  EXPECT_EQ(orvane_log::max_level(), Level::Info);
}

TEST(PondraConsoleInput, AnswersEachNonBlankLineAndEndsAtEndOfInput) {
  Pipe in, out;
  const std::string text = "help\n   \n\n\t \r\nstatus\r\nlast without a line end";
  ASSERT_EQ(::write(in.w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  in.close_write();
  answer_lines(in.r, out.w, "/nodes/a/kiss");  // returns: end of input ends it
  out.close_write();
  const std::string answer = answer_text("/nodes/a/kiss");
  EXPECT_EQ(answer, "no text commands here: configure this station with qvcfg on /nodes/a/kiss\n");
  EXPECT_EQ(read_all(out.r), answer + answer + answer);
}

TEST(PondraConsoleInput, ALineThatIsNotUtf8EndsTheConsoleQuietly) {
  Pipe in, out;
  const std::string text = "one\n\xFF\xFE\ntwo\n";
  ASSERT_EQ(::write(in.w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  in.close_write();
  answer_lines(in.r, out.w, "kiss");
  out.close_write();
  EXPECT_EQ(read_all(out.r), answer_text("kiss"));
}

TEST(PondraConsoleInput, AReadErrorEndsTheConsole) {
  Pipe out;
  answer_lines(-1, out.w, "kiss");
  out.close_write();
  EXPECT_EQ(read_all(out.r), "");
}

TEST(PondraConsoleInput, ALineIsCutAtItsLimitWithOneWarningAndStaysText) {
  auto times = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string input;
    std::size_t answers;
    std::size_t warnings;
  };
  const std::size_t max = pondra::console::kLineMax;
  // Appended, not `"..." + std::string`: GCC 12 at -O3 takes that for an
  // overlapping copy (-Wrestrict).
  const Case cases[] = {
      {"at the limit", std::string(max, 'x') + "\n", 1, 0},
      {"one byte over", std::string(max + 1, 'x') + "\n", 1, 1},
      {"over, then a short line", std::string(3 * max, 'x') + "\nhelp\n", 2, 1},
      {"two long lines", std::string(2 * max, 'x') + "\n" + std::string(2 * max, 'y') + "\n", 2, 2},
      {"long and blank", std::string(2 * max, ' ') + "\n", 0, 1},
      // The cut falls inside a character; the line stays text and the
      // console goes on.
      {"cut in a 2-byte character", std::string("a").append(times("\xc3\xa9", max)).append("\nhelp\n"), 2, 1},
      {"cut in a 3-byte character", std::string("ab").append(times("\xe2\x82\xac", max)).append("\nhelp\n"),
       2, 1},
      {"cut in a 4-byte character",
       std::string("ab").append(times("\xf0\x9f\x98\x80", max)).append("\nhelp\n"), 2, 1},
      {"over, without a line end", std::string(max + 5, 'x'), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pondra_test::CaptureLog log;
    Pipe in, out;
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const ssize_t n = ::write(in.w, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      in.close_write();
    });
    std::string said;
    std::thread reader([&] { said = read_all(out.r); });
    answer_lines(in.r, out.w, "kiss");
    out.close_write();
    writer.join();
    reader.join();
    std::string want;
    for (std::size_t i = 0; i < c.answers; ++i) want += answer_text("kiss");
    EXPECT_EQ(said, want);
    std::size_t warnings = 0;
    for (const auto& l : log.lines()) {
      warnings += l == "WARN [console] a line longer than 1024 bytes; the rest of it is dropped";
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}
