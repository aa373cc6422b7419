#pragma once

// The logging facade: one installed logger, five levels, and a process-wide
// maximum level checked before anything is formatted.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace orvane_log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// 'E', 'W', 'I', 'D', 'T'.
char level_letter(Level level);

class Logger {
 public:
  virtual ~Logger() = default;
  // One whole record. Called from whichever thread logs.
  virtual void log(Level level, std::string_view message) = 0;
};

// Installs the process's logger (nullptr: records are dropped). The logger
// must outlive every thread that logs.
void set_logger(Logger* logger);
void set_max_level(Level level);
Level max_level();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void emit(Level level, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::emit(level, format, fmt::make_format_args(args...));
}

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, format, std::forward<Args>(args)...);
}

}  // namespace orvane_log
