/*
 * Holds the process-wide logger and maximum level as atomics. The inline templates check the level
 * first, then emit() formats the record and hands it to the logger on the calling thread.
 */
#include "orvane_log/log.hpp"

namespace orvane_log {

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};

void emit(Level level, fmt::string_view format, fmt::format_args args) {
  // Pairs with the release store in set_logger, so a thread that sees the pointer also sees the
  // logger fully built.
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  fmt::memory_buffer buf;
  fmt::vformat_to(std::back_inserter(buf), format, args);
  // The view points into the local buffer; a logger that keeps the message must copy it.
  logger->log(level, std::string_view(buf.data(), buf.size()));
}
}  // namespace detail

void set_logger(Logger* logger) { g_logger.store(logger, std::memory_order_release); }

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

char level_letter(Level level) {
  switch (level) {
    case Level::Error: return 'E';
    case Level::Warn: return 'W';
    case Level::Info: return 'I';
    case Level::Debug: return 'D';
    case Level::Trace: return 'T';
  }
  return '?';
}

}  // namespace orvane_log
