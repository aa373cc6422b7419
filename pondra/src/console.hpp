#pragma once

// Log output and the console: every log record goes to standard output and
// into the log ring the host drains; lines typed on standard input are
// answered with a pointer to the door.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane_log/log.hpp"

namespace pondra::console {

// "12345 I message\n"
std::string ring_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message);
// "    12.345 [INFO] message\n"
std::string stdout_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message);

// Writes text to a descriptor in one call (continuing only after a short
// write), under the lock that keeps standard-output lines whole. Failures
// are ignored.
void write_out(int fd, std::string_view text);

class Console final : public orvane_log::Logger {
 public:
  explicit Console(int out_fd = 1) : fd_(out_fd) {}
  void log(orvane_log::Level level, std::string_view message) override;
  void flush();

 private:
  int fd_;
};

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
