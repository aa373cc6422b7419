// Two processes, each with one station on a private ether, through the C
// calls of the shared library.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "radio.hpp"
#include "temp_dir.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard output (and optionally input) on pipes.
// It is killed and reaped when the test is done with it, whatever happened.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& env) {
    int out[2];
    int in[2];
    // If a pipe cannot be made, pid_ stays -1 and started() answers false. Close-on-exec keeps the
    // parent's ends out of the child: holding its own copy of in[1], it would never see its input
    // end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates at 0 and 1 do not carry close-on-exec, so these two survive into the new
    // program.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_s, which must not change or go away before the spawn; the same
    // holds for envp and env_s.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program is a path, not searched for in PATH, and the child gets exactly the given
    // environment, nothing inherited.
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed here, stdout_ reaches its end once the child is gone; an open
    // out[1] in this process would prevent that.
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Child() {
    close_stdin();
    // After wait() has reaped the child its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }

  // May be called repeatedly: the descriptor is reset to -1, so the destructor does not close it
  // twice.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output, or none by the deadline or at its end.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    // The deadline is fixed once, so a line arriving in many small pieces still has to fit the one
    // limit.
    auto end = Clock::now() + limit;
    for (;;) {
      // Buffered text goes first: one read may bring "a\nb\n", and the second line is then
      // answered by the next call without polling.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // Text left without a closing newline stays in buf_ and is not returned.
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Polls every 10 ms instead of blocking, so a hung child yields no value after the limit. The
  // exit code is kept, and later calls answer it at once.
  std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
    auto end = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buf_;
  std::optional<int> exit_code_;
};

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    reg = tmp.path() + "/reg";
    trace = tmp.path() + "/trace.jsonl";
    ASSERT_EQ(::mkdir(reg.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((reg + "/pair").c_str(), 0700), 0);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      // The caller's own settings must not leak into the probes. The first test matches a prefix,
      // the second includes the '=' and so matches just that one variable.
      if (v.substr(0, 7) == "CALVOR_" || v.substr(0, 16) == "PONDRA_MULTI_SF=") continue;
      env.emplace_back(v);
    }
    env.push_back("CALVOR_DIR=" + reg);
    env.push_back("CALVOR_TRACE=" + trace);
  }

  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before a later exchange() starts the probes.
  void links(const std::string& text) { std::ofstream(reg + "/pair/links") << text; }

  std::vector<std::string> trace_lines() {
    std::ifstream in(trace);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Runs the receiver, then the sender to completion; answers the receiver's
  // output after its input closed.
  std::vector<std::string> exchange() {
    // The receiver must have said "ready" before the sender starts, or the frame could go out with
    // nobody listening.
    Child rx(CALVOR_PROBE_RX, {"2", "pair"}, env);
    EXPECT_TRUE(rx.started());
    EXPECT_EQ(rx.line(), "ready");
    {
      Child tx(CALVOR_PROBE_TX, {"1", "pair"}, env);
      EXPECT_TRUE(tx.started());
      EXPECT_EQ(tx.line(), "tx done irq=0x0001");
      EXPECT_EQ(tx.wait(), 0);
    }
    std::vector<std::string> seen;
    // A decoded frame is printed as soon as it is over; the sender has
    // already seen its own end by now.
    rx.close_stdin();
    while (auto l = rx.line()) seen.push_back(*l);
    // The loop above ends when the output does, so the receiver is normally exiting by now.
    EXPECT_EQ(rx.wait(), 0);
    return seen;
  }

  // Declared first and so destroyed last among these members; its directory holds both the
  // registry and the trace.
  calvor::testing::TempDir tmp;
  std::string reg;
  std::string trace;
  std::vector<std::string> env;
};

// The payload expected from the sender, as hex: byte i is i * 7 + 3 modulo 256, so it begins 03 0a
// 11 and wraps from ff at i = 36 to 06 at i = 37.
std::string expected_data() {
  std::string hex;
  char two[3];
  for (int i = 0; i < 50; ++i) {
    std::snprintf(two, sizeof two, "%02x", (i * 7 + 3) & 0xFF);
    hex += two;
  }
  return hex;
}

TEST_F(TwoProcesses, FrameArrivesIntact) {
  links("1 2 93.5\n");
  auto out = exchange();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].substr(0, 31),
            "rx len=50 rssi=-79.5 snr=12.00 ");  // 14 dBm - 93.5 dB; SNR 37.5 dB, reported as 12
  EXPECT_EQ(out[0].substr(out[0].find("data=") + 5), expected_data());
  EXPECT_EQ(out[1], "bye frames=1");

  auto t = trace_lines();
  // The airtime follows from the other fields: a symbol lasts 128 / 125000 s = 1.024 ms, and 24 +
  // 4.25 preamble symbols plus 83 for the payload make 111.25 symbols, or 113.92 ms.
  EXPECT_EQ(calvor::testing::count_events(t, {{"event", "tx"},
                                              {"sender", 1},
                                              {"seq", 1},
                                              {"freq_hz", 869475000},
                                              {"bw_hz", 125000},
                                              {"sf", 7},
                                              {"cr", 5},
                                              {"sync", "0x1424"},
                                              {"preamble", 24},
                                              {"len", 50},
                                              {"airtime_us", 113920}}),
            1u);
  EXPECT_EQ(calvor::testing::outcome(t, 2, 1), "decoded");
  EXPECT_EQ(calvor::testing::count_events(t, {{"event", "rx"}, {"rssi_dbm", -79.5}}), 1u);
}

TEST_F(TwoProcesses, NothingArrivesOverAnOffLink) {
  links("1 2 off\n");
  // exchange() still requires the sender to report success and exit with 0, so the cut link shows
  // on the receiving side alone.
  auto out = exchange();
  EXPECT_EQ(out, (std::vector<std::string>{"bye frames=0"}));
  auto t = trace_lines();
  EXPECT_EQ(calvor::testing::count_events(t, {{"event", "tx"}, {"sender", 1}}), 1u);
  // Out of reach, the frame reaches no one and leaves no reception behind.
  EXPECT_EQ(calvor::testing::count_events(t, {{"event", "rx"}}), 0u);
}

}  // namespace
