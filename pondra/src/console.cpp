#include "console.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "env.hpp"
#include "platform.hpp"

namespace pondra::console {

namespace {
std::mutex g_out_mu;
}

std::string ring_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message) {
  return fmt::format("{} {} {}\n", t_ms, orvane_log::level_letter(level), message);
}

std::string stdout_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message) {
  return fmt::format("{:>6}.{:03} [{}] {}\n", t_ms / 1000, t_ms % 1000, orvane_log::level_name(level),
                     message);
}

void write_out(int fd, std::string_view text) {
  std::lock_guard lock(g_out_mu);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Console LOGGER;

void Console::log(orvane_log::Level level, std::string_view message) {
  ACTS.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t t = node_time_ms();
  RING.write(ring_line(t, level, message));
  write_out(fd_, stdout_line(t, level, message));
}

void Console::flush() {
  // Lines are written unbuffered; this is for anything printed by stdio.
  std::lock_guard lock(g_out_mu);
  std::fflush(stdout);
}

void install() {
  orvane_log::set_logger(&LOGGER);
  orvane_log::set_max_level(orvane_log::Level::Info);
}

std::string answer_text(std::string_view door_path) {
  return fmt::format("no text commands here: configure this station with qvcfg on {}\n", door_path);
}

namespace {

// False when the console must stop.
bool answer_line(std::string_view line, int out_fd, std::string_view door_path) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!valid_utf8(line)) return false;
  if (trim_ws(line).empty()) return true;
  write_out(out_fd, answer_text(door_path));
  return true;
}

}  // namespace

void answer_lines(int in_fd, int out_fd, std::string_view door_path) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!answer_line(std::string_view(pending).substr(start, nl - start), out_fd, door_path)) return;
    }
    pending.erase(0, start);
  }
  // A last line without its line end still counts.
  if (!pending.empty()) answer_line(pending, out_fd, door_path);
}

void answer_stdin(std::string door_path) { answer_lines(STDIN_FILENO, STDOUT_FILENO, door_path); }

bool start(std::string door_path) {
  try {
    std::thread t([path = std::move(door_path)]() {
      pthread_setname_np(pthread_self(), "console");
      answer_stdin(path);
    });
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace pondra::console
