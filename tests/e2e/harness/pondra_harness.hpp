#pragma once

// End-to-end harness: real pondra processes on a private ether, each in a
// temporary node directory, with their standard output read line by line
// and their doors reachable over KISS. Every process a test starts is
// stopped by its pid when the test ends, passed or failed; the kernel kills
// the rest should the test program itself die.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane_hostlink/link.hpp"
#include "orvane_hostlink/socket_port.hpp"

namespace orvane_e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

// Waits are generous: a loaded two-core machine running sanitized builds
// can be many times slower than a desk. No test asserts on how long
// anything took.
inline constexpr Millis kWait{60'000};

// The pondra program under test.
const char* pondra_path();
// The qvcfg program, run against the nodes' doors.
const char* qvcfg_path();

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const fs::path& root() const { return root_; }
  // A new directory below the root.
  fs::path make_dir(std::string_view name) const;

 private:
  fs::path root_;
};

// One ether of its own: a registry directory (CALVOR_DIR) no other test
// shares, an ether name, and optionally a link table.
class Ether {
 public:
  Ether(const fs::path& registry, std::string name);

  const std::string& name() const { return name_; }
  // Writes the link table ("A B off", "A B loss_db", ...); the processes
  // started afterwards read it.
  void set_links(std::string_view table);
  // CALVOR_DIR, PONDRA_ETHER and, with a table, CALVOR_LINKS.
  std::map<std::string, std::string> env() const;

 private:
  fs::path registry_;
  std::string name_;
  std::optional<fs::path> links_;
};

struct Exit {
  bool exited = false;  // ended by _exit/exit (else by a signal)
  int status = 0;       // the exit status, or the signal number

  bool ok(int code) const { return exited && status == code; }
};
std::string describe(const Exit& e);

// The parts of one standard-output line of the console logger.
struct LogLine {
  std::uint64_t t_ms = 0;
  std::string level;  // "INFO", ...
  std::string message;
};
// None when the line is not in the logger's form.
std::optional<LogLine> parse_log_line(std::string_view line);

struct Options {
  // The environment beyond the inherited one (every PONDRA_ and CALVOR_
  // variable of the test's own environment is dropped); a value of nullopt
  // removes a variable.
  std::map<std::string, std::optional<std::string>> env;
  // Working directory of the process; the test's own when empty.
  fs::path cwd;
  // Another program than pondra, with its arguments after its name (QVCFG_
  // variables are dropped from the inherited environment too).
  std::string program;
  std::vector<std::string> args;
  // Standard error goes to this file when given; else it is the test's own.
  fs::path stderr_path;
};

class Pondra {
 public:
  // Starts the program; none when fork or exec failed. Start processes from
  // the test's own thread: the kernel ends them with the thread that
  // started them.
  static std::unique_ptr<Pondra> start(const Options& options);
  ~Pondra();
  Pondra(const Pondra&) = delete;
  Pondra& operator=(const Pondra&) = delete;

  pid_t pid() const { return pid_; }

  // Every line written so far.
  std::vector<std::string> lines() const;
  std::string transcript() const;
  // The first line from index `from` on that holds `text` (or satisfies
  // pred); waits until the deadline or the end of output.
  std::optional<std::string> wait_for(std::string_view text, Millis deadline = kWait, std::size_t from = 0);
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& pred,
                                      Millis deadline = kWait, std::size_t from = 0);
  // The index of that line.
  std::optional<std::size_t> wait_index(const std::function<bool(const std::string&)>& pred,
                                        Millis deadline = kWait, std::size_t from = 0);
  std::optional<std::size_t> wait_index(std::string_view text, Millis deadline = kWait, std::size_t from = 0);
  // The message of the first log line holding text (see wait_for).
  std::optional<std::string> wait_message(std::string_view text, Millis deadline = kWait);
  // When the harness read the first line holding text; none when no such
  // line has come (yet).
  std::optional<std::chrono::steady_clock::time_point> arrival(std::string_view text) const;
  // The number of lines seen so far.
  std::size_t line_count() const;

  // The process's end, once all it wrote has been read; none while it
  // still runs at the deadline.
  std::optional<Exit> wait_exit(Millis deadline = kWait);
  bool running();
  // False once the process has ended.
  bool signal(int sig);

  // Standard input of the process.
  bool write_stdin(std::string_view text);
  void close_stdin();

  // Ends the process (SIGTERM, then SIGKILL) and reaps it.
  void stop();

 private:
  Pondra() = default;
  void read_output();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool output_ended_ = false;
  std::optional<Exit> exit_;
};

// A KISS conversation on a node's door: its socket, or the pseudo-terminal
// behind its `kiss` link.
class Kiss {
 public:
  static std::unique_ptr<Kiss> connect_socket(const fs::path& path);
  static std::unique_ptr<Kiss> open_pty(const fs::path& link);
  ~Kiss();
  Kiss(const Kiss&) = delete;
  Kiss& operator=(const Kiss&) = delete;

  bool send(std::uint8_t cmd, std::span<const std::uint8_t> data);
  bool send_raw(std::span<const std::uint8_t> bytes);
  // The next frame, or none at the deadline.
  std::optional<orvane_hostlink::Frame> recv(Millis deadline = kWait);
  // The next frame with this command byte; others are skipped.
  std::optional<orvane_hostlink::Frame> recv_cmd(std::uint8_t cmd, Millis deadline = kWait);
  // One request and its reply frame (CMD_REFUSED counts as a reply); the
  // command bytes of the frames passed over on the way go to skipped.
  std::optional<orvane_hostlink::Frame> request(std::uint8_t cmd, std::span<const std::uint8_t> data,
                                                Millis deadline = kWait,
                                                std::vector<std::uint8_t>* skipped = nullptr);

 private:
  Kiss() = default;

  std::unique_ptr<orvane_hostlink::SocketPort> socket_;
  std::unique_ptr<orvane_hostlink::Link> link_;
  int pty_fd_ = -1;
  orvane_hostlink::Deframer deframer_;
  std::vector<orvane_hostlink::Frame> queued_;
};

// Bytes of a file; empty when it cannot be read.
Bytes read_file(const fs::path& p);

// A program run to its end.
struct Ran {
  Exit exit;
  std::vector<std::string> out;  // standard output, line by line
  std::string err;               // standard error
};
std::string describe(const Ran& r);

// The fixture: one temporary tree, one private ether, and the processes a
// test starts, all stopped at the end of the test.
class PondraTest : public ::testing::Test {
 protected:
  PondraTest();
  ~PondraTest() override;

  // A new node directory below the tree.
  fs::path node_dir(std::string_view name);
  // The environment of a node with this id in dir on the test's ether; the
  // radio library traces its frames to calvor.trace there.
  Options node(std::int32_t id, const fs::path& dir);
  // Starts one process; the test fails at once when it cannot be started.
  Pondra& start(const Options& options);
  // Starts a node and waits until its engine runs (the boot announce is
  // scheduled).
  Pondra& start_node(const Options& options);
  // Runs a program to its end with an empty standard input; the test fails
  // and none is answered when it cannot start or still runs at the deadline.
  std::optional<Ran> run(Options options, Millis deadline = kWait);

  TempTree tree_;
  Ether ether_;
  // The radio library's record of each node's frames, shown when a test fails.
  std::vector<fs::path> traces_;
  std::vector<std::unique_ptr<Pondra>> procs_;
  std::size_t runs_ = 0;
};

}  // namespace orvane_e2e
