#include "console.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "env.hpp"
#include "platform.hpp"

namespace pondra::console {

namespace {

std::mutex g_out_mu;
// The console whose gathering thread holds lines, if any.
std::atomic<Console*> g_gathering{nullptr};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string ring_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message) {
  return fmt::format("{} {} {}\n", t_ms, orvane_log::level_letter(level), message);
}

std::string stdout_line(std::uint64_t t_ms, orvane_log::Level level, std::string_view message) {
  return fmt::format("{:>6}.{:03} [{}] {}\n", t_ms / 1000, t_ms % 1000, orvane_log::level_name(level),
                     message);
}

void write_out(int fd, std::string_view text) {
  std::lock_guard lock(g_out_mu);
  Console* c = g_gathering.load(std::memory_order_acquire);
  if (c != nullptr && c->fd_ == fd) {
    c->put_locked(text, false);
  } else {
    write_all(fd, text);
  }
}

void write_held() {
  Console* c = g_gathering.load(std::memory_order_acquire);
  if (c == nullptr || c->held_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(g_out_mu);
  c->write_held_locked();
}

void write_held_dying() {
  Console* c = g_gathering.load(std::memory_order_acquire);
  if (c == nullptr || c->held_.load(std::memory_order_relaxed) == 0 || !g_out_mu.try_lock()) return;
  c->write_held_locked();
  g_out_mu.unlock();
}

namespace {

// A process that aborts (std::terminate included) or crashes must not take
// the lines of its last pass with it; whatever handled these before still
// does, after.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_was[std::size(kFatalSignals)];

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  write_held_dying();
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] != sig) continue;
    const struct sigaction& was = g_was[i];
    if ((was.sa_flags & SA_SIGINFO) != 0) return was.sa_sigaction(sig, info, context);
    if (was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN) return was.sa_handler(sig);
    // Blocked until this handler returns, then as fatal as it was.
    ::sigaction(sig, &was, nullptr);
    ::raise(sig);
  }
}

void write_held_at_death() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // On the alternate stack where one is set up, as for a stack overflow.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &g_was[i]);
    return true;
  }();
  (void)installed;
}

}  // namespace

Console LOGGER;

Console::~Console() { stop_gathering(); }

void Console::log(orvane_log::Level level, std::string_view message) {
  ACTS.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t t = node_time_ms();
  RING.write(ring_line(t, level, message));
  const std::string line = stdout_line(t, level, message);
  if (gatherer_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return write_out(fd_, line);
  std::lock_guard lock(g_out_mu);
  put_locked(line, true);
}

void Console::put_locked(std::string_view line, bool hold) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  if (!hold && held == 0) return write_all(fd_, line);
  if (held + line.size() > hold_.size()) {
    write_all(fd_, std::string_view(hold_.data(), held));
    held = 0;
  }
  if (line.size() > hold_.size()) {
    write_all(fd_, line);
  } else {
    std::copy(line.begin(), line.end(), hold_.begin() + static_cast<std::ptrdiff_t>(held));
    held += line.size();
  }
  held_.store(held, std::memory_order_relaxed);
  // Another thread's line goes out at once, in the same write as the held
  // lines before it.
  if (!hold) write_held_locked();
}

void Console::write_held_locked() {
  const std::size_t held = held_.load(std::memory_order_relaxed);
  if (held == 0) return;
  write_all(fd_, std::string_view(hold_.data(), held));
  held_.store(0, std::memory_order_relaxed);
}

void Console::flush() {
  std::lock_guard lock(g_out_mu);
  write_held_locked();
  // For anything printed by stdio.
  std::fflush(stdout);
}

void Console::gather_on_this_thread() {
  Console* was = g_gathering.exchange(this, std::memory_order_acq_rel);
  if (was != nullptr && was != this) was->stop_gathering();
  gatherer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  write_held_at_death();
}

void Console::stop_gathering() {
  gatherer_.store(std::thread::id(), std::memory_order_relaxed);
  Console* self = this;
  g_gathering.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  std::lock_guard lock(g_out_mu);
  write_held_locked();
}

void install() {
  orvane_log::set_logger(&LOGGER);
  orvane_log::set_max_level(orvane_log::Level::Info);
}

std::string answer_text(std::string_view door_path) {
  return fmt::format("no text commands here: configure this station with qvcfg on {}\n", door_path);
}

namespace {

// A line cut at its byte limit, without a code point the cut split.
std::string_view whole_code_points(std::string_view line) {
  std::size_t end = line.size();
  std::size_t back = 0;
  // At most three continuation bytes follow a lead byte.
  while (back < 4 && end > 0 && (static_cast<unsigned char>(line[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end == 0) return line;
  const auto lead = static_cast<unsigned char>(line[end - 1]);
  const std::size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (lead >= 0xC0 && back < need) return line.substr(0, end - 1);
  return line;
}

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
  // At most one line is held, and never more than kLineMax bytes of it.
  std::string line;
  line.reserve(kLineMax);
  bool cut = false;  // the rest of an over-long line is being dropped
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    std::string_view in(buf, static_cast<std::size_t>(n));
    while (!in.empty()) {
      const std::size_t nl = in.find('\n');
      const std::string_view piece = in.substr(0, nl);
      if (!cut) {
        const std::size_t fits = std::min(piece.size(), kLineMax - line.size());
        line.append(piece.substr(0, fits));
        if (fits < piece.size()) {
          cut = true;
          orvane_log::warn("[console] a line longer than {} bytes; the rest of it is dropped", kLineMax);
        }
      }
      if (nl == std::string_view::npos) break;
      in.remove_prefix(nl + 1);
      const bool go_on =
          answer_line(cut ? whole_code_points(line) : std::string_view(line), out_fd, door_path);
      line.clear();
      cut = false;
      if (!go_on) return;
    }
  }
  // A last line without its line end still counts.
  if (!line.empty()) answer_line(cut ? whole_code_points(line) : std::string_view(line), out_fd, door_path);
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
