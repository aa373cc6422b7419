#pragma once

// Log output and the console: every log record goes to standard output and
// into the log ring the host drains; lines typed on standard input are
// answered with a pointer to the door.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "orvane_log/log.hpp"

namespace pondra::console {

// "12345 I message\n"
std::string ring_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message);
// "    12.345 [INFO] message\n"
std::string stdout_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message);

// Writes text to a descriptor in one call (continuing only after a short
// write), under the lock that keeps standard-output lines whole; lines the
// gathering console holds for that descriptor go out first. Failures are
// ignored.
void write_out(int fd, std::string_view text);

class Console final : public orvane_log::Logger {
 public:
  // At most one pipe-atomic write: a held batch stays whole even on a pipe
  // other processes write to, as single lines were.
  static constexpr std::size_t kHoldMax = 4096;

  explicit Console(int out_fd = 1) : fd_(out_fd) {}
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void log(orvane_log::Level level, std::string_view message) override;
  // Writes the lines held, then anything printed by stdio.
  void flush();
  // From now on the calling thread's lines are held, to be written together
  // by write_held(); other threads still write each line at once, after
  // what is held. One console gathers at a time; this one takes over.
  void gather_on_this_thread();

 private:
  friend void write_out(int fd, std::string_view text);
  friend void write_held();
  friend void write_held_dying();
  void stop_gathering();
  // Under the output lock.
  void put_locked(std::string_view line, bool hold);
  void write_held_locked();

  int fd_;
  std::atomic<std::thread::id> gatherer_{};
  // Written by the gathering thread and emptied by any, always under the
  // output lock; read without it only to skip an empty hold.
  std::atomic<std::size_t> held_{0};
  std::array<char, kHoldMax> hold_;
};

// Writes what the gathering console holds, in one write. Called before the
// gathering thread waits or sleeps; no system call when nothing is held.
void write_held();
// As write_held, but only when the output lock is free at once: for a dying
// process, whose failing thread may hold it.
void write_held_dying();

// The process's logger.
extern Console LOGGER;

// Installs LOGGER as the one logger, at level Info.
void install();

// "no text commands here: configure this station with qvcfg on {}\n"
std::string answer_text(std::string_view door_path);

// The longest line read from standard input; the rest of a longer one is
// dropped with one Warn line.
inline constexpr std::size_t kLineMax = 1024;

// Answers the lines read from in_fd on out_fd until end of input, a read
// error or a line that is not UTF-8.
void answer_lines(int in_fd, int out_fd, std::string_view door_path);
// The console thread's body: standard input to standard output.
void answer_stdin(std::string door_path);
// Starts the detached thread "console"; false when it cannot be started.
bool start(std::string door_path);

}  // namespace pondra::console
