/*
 * Checks how the console formats log records, writes them to a descriptor and the log ring, holds
 * back the lines of a gathering thread and answers lines of text input. The tests give a Console
 * or answer_lines a pipe or socket in place of the standard streams and compare what arrives. Pipe
 * shows the bytes as one stream that ends when its write end is closed, while Writes keeps the
 * borders between single writes. The log ring and the activity counter belong to the whole
 * process, so tests empty the one and compare differences of the other.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "console.hpp"
#include "cost.hpp"
#include "engine.hpp"
#include "platform.hpp"
#include "pondra_hal/hal.hpp"
#include "test_util.hpp"

using orvane_log::Level;
using pondra::console::answer_lines;
using pondra::console::answer_text;
using pondra::console::Console;
using pondra::console::ring_line;
using pondra::console::stdout_line;
using pondra::console::write_held;

namespace {

// Empties the ring as it reads, so a test calls it first to drop older records and again to see
// its own.
std::string drain_ring() {
  std::string out;
  // A record may be split between two rounds; appending the pieces joins it again.
  std::uint8_t buf[240];
  while (std::size_t n = pondra::RING.drain(buf)) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

// Everything written to the pipe's write end until it is closed.
std::string read_all(int fd) {
  // Blocks while a write end is open anywhere, so the caller closes it first or runs this on a
  // thread of its own. A read error ends it just like the end of the stream.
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
  // Takes only text that ends in a line end; start then stands behind the last one, which the
  // check below compares with the size.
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
    // Marks the end as closed, so that the destructor doesn't close the same number again after a
    // test has called this; by then it could belong to another descriptor.
    w = -1;
  }
};

// A socket that keeps each write as one record, so that what the console
// wrote is seen write by write.
struct Writes {
  int r = -1, w = -1;
  Writes() {
    int fds[2];
    // SOCK_SEQPACKET keeps record borders, which a pipe or stream socket would lose.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socket");
    r = fds[0];
    w = fds[1];
  }
  ~Writes() {
    ::close(r);
    ::close(w);
  }
  // The writes made since the last look, in order.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    // Must be larger than the longest write a test expects, since recv cuts off the rest of a
    // longer record.
    std::vector<char> buf(1 << 16);
    // MSG_DONTWAIT makes recv fail once nothing is queued, which ends the loop. A test can thus
    // also show that nothing was written.
    for (ssize_t n; (n = ::recv(r, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      out.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
};

// The messages of the whole Info lines in text, in order.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  const std::regex line(R"( *\d+\.\d{3} \[INFO\] (.*))");
  for (const auto& l : split_lines(text)) {
    std::smatch m;
    // On a mismatch the test fails but goes on, and an empty message is added, so the list keeps
    // one entry per line.
    EXPECT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    out.push_back(m[1]);
  }
  return out;
}

// The calling thread gathers and holds "[tag] one" and "[tag] two".
void hold_two(Console& console, std::string_view tag) {
  // Gathering holds for the calling thread, so the two records must be logged from this same
  // thread.
  console.gather_on_this_thread();
  console.log(Level::Info, fmt::format("[{}] one", tag));
  console.log(Level::Info, fmt::format("[{}] two", tag));
}

}  // namespace

TEST(PondraConsoleFormat, StandardOutputAndRingLines) {
  struct Case {
    std::uint64_t t;
    Level level;
    const char* out;
    const char* ring;
  };
  // The time is in milliseconds. Standard output shows seconds padded to six columns: 123456
  // becomes "   123.456". The seconds of 1234567890 need seven digits, so that line grows by one
  // column instead of losing a digit. The ring keeps the plain number and the first letter of the
  // level.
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
  // The counter runs for the whole process, so only the difference counts.
  const auto acts = pondra::ACTS.load();
  console.log(Level::Info, "[boot] random numbers seeded by PONDRA_SEED");
  console.log(Level::Warn, "[kv] second");
  // Without this read_all below would wait forever, as the test itself holds the write end.
  out.close_write();
  EXPECT_EQ(pondra::ACTS.load() - acts, 2u);

  const auto lines = split_lines(read_all(out.r));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"( *\d+\.\d{3} \[INFO\] \[boot\] random numbers seeded by PONDRA_SEED)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"( *\d+\.\d{3} \[WARN\] \[kv\] second)"))) << lines[1];
  // The point stands at index 6, behind the six columns for the seconds.
  EXPECT_EQ(lines[0].find('.'), 6u);

  const auto ring = split_lines(drain_ring());
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(ring[0], std::regex(R"(\d+ I \[boot\] random numbers seeded by PONDRA_SEED)")));
  EXPECT_TRUE(std::regex_match(ring[1], std::regex(R"(\d+ W \[kv\] second)")));
}

TEST(PondraConsoleLogger, LinesFromManyThreadsStayWholeAndInOrder) {
  Pipe out;
  Console console(out.w);
  std::string collected;
  // Has to read while the others write: the four threads produce some 800 kB, far more than a pipe
  // usually takes, and they would block before the joins.
  std::thread reader([&] { collected = read_all(out.r); });
  const std::string filler(3000, 'x');  // longer than an atomic pipe write
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // One of them gathers, writing what it holds now and then, as the
      // engine does before it waits.
      if (t == 0) console.gather_on_this_thread();
      for (int i = 0; i < 100; ++i) {
        console.log(Level::Info, fmt::format("[t{}] {} {}", t, i, filler.substr(0, 1000 + 1000 * (i % 3))));
        if (t == 0 && i % 7 == 6) write_held();
      }
      if (t == 0) write_held();
    });
  }
  // The writers must be done before the write end is closed, and that close is what lets the
  // reader finish.
  for (auto& w : writers) w.join();
  out.close_write();
  reader.join();
  const auto lines = split_lines(collected);
  ASSERT_EQ(lines.size(), 400u);
  const std::regex whole(R"( *\d+\.\d{3} \[INFO\] \[t(\d)\] (\d+) x{1000,3000})");
  // The number expected next from each thread. Order is checked within a thread only; lines of
  // different threads may mix in any way.
  int next[4] = {};
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;
  }
  (void)drain_ring();
}

TEST(PondraConsoleGather, TheGatheringThreadsLinesWaitAndGoOutInOneWrite) {
  Writes out;
  Console console(out.w);
  (void)drain_ring();
  console.gather_on_this_thread();
  console.log(Level::Info, "[a] one");
  console.log(Level::Info, "[a] two");
  console.log(Level::Info, "[a] three");
  // Gathering delays the output, while the ring below already has all three records.
  EXPECT_TRUE(out.take().empty());
  // The ring has each record as it was logged.
  const auto ring = split_lines(drain_ring());
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_TRUE(std::regex_match(ring[2], std::regex(R"(\d+ I \[a\] three)"))) << ring[2];

  write_held();
  const auto writes = out.take();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(messages(writes[0]), (std::vector<std::string>{"[a] one", "[a] two", "[a] three"}));
  // Writing empties the hold, so a second call must not repeat the lines.
  write_held();
  EXPECT_TRUE(out.take().empty());
}

TEST(PondraConsoleGather, EveryWaitSleepAndExitWritesWhatIsHeld) {
  struct Case {
    const char* name;
    // Gets the console for flush; the other cases reach the held lines through write_held or a
    // wait that leads to it.
    std::function<void(Console&)> wait;
  };
  const Case cases[] = {
      {"write_held", [](Console&) { write_held(); }},
      {"flush before leaving", [](Console& c) { c.flush(); }},
      {"a simulated cost", [](Console&) { pondra::cost::sleep_us(1); }},
      {"the wait for DIO1",
       [](Console&) {
         // Cleared so that the wait doesn't find the line already high.
         pondra_hal::DIO1_HIGH.store(false);
         (void)pondra::engine::await_dio1(0);
       }},
      {"a hardware delay, wired as at start-up",
       [](Console&) {
         // The delay itself knows nothing of the console and writes the held lines only through
         // this hook. It is taken out again so that it doesn't act in later tests.
         pondra_hal::set_before_sleep(write_held);
         pondra_hal::StdDelay().delay_ns(1000);
         pondra_hal::set_before_sleep(nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writes out;
    Console console(out.w);
    hold_two(console, "a");
    // Shows that the lines are still held, so the write seen below can come only from the wait.
    ASSERT_TRUE(out.take().empty());
    c.wait(console);
    const auto writes = out.take();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(messages(writes[0]), (std::vector<std::string>{"[a] one", "[a] two"}));
  }
  (void)drain_ring();
}

TEST(PondraConsoleGather, OtherThreadsNeverOvertakeHeldLines) {
  struct Case {
    const char* name;
    // fd is the descriptor the console writes to, so an answer sent straight to it shares the
    // output with the held lines.
    std::function<void(Console&, int fd)> other;
    const char* said;
  };
  const Case cases[] = {
      {"a logged line", [](Console& c, int) { c.log(Level::Info, "[t] other"); }, "[t] other"},
      {"a console answer", [](Console&, int fd) { pondra::console::write_out(fd, "answer\n"); }, "answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writes out;
    Console console(out.w);
    hold_two(console, "e");
    // Joined at once, so the other thread's output is complete before take() looks without
    // waiting.
    std::thread([&] { c.other(console, out.w); }).join();
    // Out at once, in the same write as the held lines before it.
    auto writes = out.take();
    ASSERT_EQ(writes.size(), 1u);
    const auto lines = split_lines(writes[0]);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("[INFO] [e] one"));
    EXPECT_TRUE(lines[1].ends_with("[INFO] [e] two"));
    EXPECT_TRUE(lines[2].ends_with(c.said)) << lines[2];

    // With nothing held, each of them is a write of its own.
    std::thread([&] {
      // Two calls give two writes: this thread never asked to gather, so its output isn't held or
      // combined.
      c.other(console, out.w);
      c.other(console, out.w);
    }).join();
    writes = out.take();
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& w : writes) EXPECT_TRUE(w.ends_with(std::string(c.said) + "\n")) << w;

    // The gathering thread still holds its own.
    console.log(Level::Info, "[e] three");
    // Another thread's output empties the hold but doesn't end the gathering: the next line waits
    // again.
    EXPECT_TRUE(out.take().empty());
    write_held();
    ASSERT_EQ(out.take().size(), 1u);
  }
  (void)drain_ring();
}

TEST(PondraConsoleGather, AFullHoldAndALongerLineGoOutWholeAndInOrder) {
  const std::size_t hold = Console::kHoldMax;
  // The bytes a line adds to its message while node time is below 10^6 s.
  const std::size_t frame = stdout_line(0, Level::Info, "").size();
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the messages logged
    // The writes, by the lines in each; the last one is write_held's.
    std::vector<std::vector<int>> writes;
  };
  // A line is its message plus frame, which is 19 bytes here. Three messages of a quarter hold
  // leave too little room for a fourth, because the four frames add 76 bytes. Two of hold / 2 -
  // frame fill an even hold exactly and go out together; one byte more sends the first out alone.
  // A line that is as long as the hold or longer goes out by itself, after what was held before
  // it.
  const Case cases[] = {
      {"a fourth line does not fit", {hold / 4, hold / 4, hold / 4, hold / 4, 10}, {{0, 1, 2}, {3, 4}}},
      {"exactly full", {hold / 2 - frame, hold / 2 - frame, 10}, {{0, 1}, {2}}},
      {"one byte over", {hold / 2 - frame, hold / 2 - frame + 1, 10}, {{0}, {1, 2}}},
      {"a line as long as the hold", {10, hold - frame, 10}, {{0}, {1}, {2}}},
      {"a line longer than the hold", {10, hold + 100, 10}, {{0}, {1}, {2}}},
      {"a long line first", {hold * 2, 10}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writes out;
    Console console(out.w);
    console.gather_on_this_thread();
    std::vector<std::string> said;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // The index makes each message distinct, and resize pads it to the exact size, prefix
      // included: size 10 at index 0 gives "[0] aaaaaa".
      said.push_back(fmt::format("[{}] ", i));
      said.back().resize(c.sizes[i], static_cast<char>('a' + i));
      console.log(Level::Info, said.back());
    }
    write_held();
    const auto writes = out.take();
    // Must stop the case on a mismatch, because the loop below indexes c.writes by the writes that
    // were seen.
    ASSERT_EQ(writes.size(), c.writes.size());
    for (std::size_t w = 0; w < writes.size(); ++w) {
      std::vector<std::string> want;
      for (int i : c.writes[w]) want.push_back(said[static_cast<std::size_t>(i)]);
      EXPECT_EQ(messages(writes[w]), want) << "write " << w;
    }
  }
  (void)drain_ring();
}

TEST(PondraConsoleGather, AProcessThatLeavesOrDiesWritesWhatItHeld) {
  struct Case {
    const char* name;
    void (*end)();
  };
  const Case cases[] = {
      {"leaving", [] { pondra::engine::leave_process(3); }},
      {"an abort", [] { std::abort(); }},
      {"terminate", [] { std::terminate(); }},
      {"a crash", [] { ::raise(SIGSEGV); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    // Each ending takes the whole process down, so it runs in a child while the test reads the
    // pipe from outside.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The process's own logger on its standard output, as in a node.
      ::dup2(out.w, STDOUT_FILENO);
      pondra::console::LOGGER.gather_on_this_thread();
      pondra::console::LOGGER.log(Level::Info, "[e] one");
      pondra::console::LOGGER.log(Level::Info, "[e] two");
      // Must not return; the exit code 99 behind it tells the parent if it did.
      c.end();
      ::_exit(99);
    }
    // The parent's copy of the write end would keep the pipe open after the child's death, and the
    // end of the stream would never come.
    out.close_write();
    std::string said;
    pollfd p{out.r, POLLIN, 0};
    char buf[4096];
    // Ends at the end of the stream, at an error or after 30 seconds of silence, so a child that
    // hangs can't block the test run.
    for (ssize_t n = 1; n > 0 && ::poll(&p, 1, 30'000) == 1;) {
      n = ::read(out.r, buf, sizeof buf);
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::kill(child, SIGKILL);  // only if it hangs
    // Reaps the child, so that none of the cases leaves a zombie behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(messages(said), (std::vector<std::string>{"[e] one", "[e] two"}));
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 99);
  }
}

TEST(PondraConsoleLogger, InstalledLoggerFeedsTheRing) {
  pondra::console::install();
  (void)drain_ring();
  orvane_log::info("[boot] via the facade {}", 7);
  orvane_log::debug("[boot] below the level");
  // The logger is process-wide; taking it out keeps later tests from logging through it.
  orvane_log::set_logger(nullptr);
  const auto ring = split_lines(drain_ring());
  // Only the Info record arrives: the Debug one is below the level that install leaves set,
  // checked at the end.
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_TRUE(std::regex_match(ring[0], std::regex(R"(\d+ I \[boot\] via the facade 7)")));
  EXPECT_EQ(orvane_log::max_level(), Level::Info);
}

TEST(PondraConsoleInput, AnswersEachNonBlankLineAndEndsAtEndOfInput) {
  Pipe in, out;
  // Three lines count: "help", "status" with its carriage return, and the last one without a line
  // end. The others hold nothing but spaces, a tab or a carriage return and get no answer.
  const std::string text = "help\n   \n\n\t \r\nstatus\r\nlast without a line end";
  // Short enough for the pipe's buffer, so it can be written in full before anything reads.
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
  // The first line is answered, the invalid one ends the console, and "two" is never answered,
  // which leaves exactly one answer.
  const std::string text = "one\n\xFF\xFE\ntwo\n";
  ASSERT_EQ(::write(in.w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  in.close_write();
  answer_lines(in.r, out.w, "kiss");
  out.close_write();
  EXPECT_EQ(read_all(out.r), answer_text("kiss"));
}

TEST(PondraConsoleInput, AReadErrorEndsTheConsole) {
  Pipe out;
  // Reading from descriptor -1 fails at once, and the call must return instead of trying again.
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
    // The cut and its warning come before the check for blanks: a long line of spaces gives one
    // warning and no answer.
    std::size_t answers;
    std::size_t warnings;
  };
  // With the 1024 bytes the warning names, the prefixes put the cut inside a character: "a" leaves
  // 1023 bytes, an odd number for 2-byte characters, and "ab" leaves 1022, which is 2 more than a
  // multiple of 3 and of 4.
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
    // Writes on its own thread so that the test doesn't depend on how much a pipe takes; a write
    // may also be partial, so the loop goes on with the rest.
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const ssize_t n = ::write(in.w, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // The end of input is what lets answer_lines return.
      in.close_write();
    });
    std::string said;
    std::thread reader([&] { said = read_all(out.r); });
    answer_lines(in.r, out.w, "kiss");
    // Must come before the reader is joined, as read_all returns only when the write end is
    // closed.
    out.close_write();
    writer.join();
    reader.join();
    std::string want;
    for (std::size_t i = 0; i < c.answers; ++i) want += answer_text("kiss");
    EXPECT_EQ(said, want);
    std::size_t warnings = 0;
    for (const auto& l : log.lines()) {
      // Adds 1 for each line that matches in full, level included, so other log lines don't count.
      warnings += l == "WARN [console] a line longer than 1024 bytes; the rest of it is dropped";
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}
