#include "log.hpp"

#include <cstdarg>
#include <cstdio>

namespace calvor {

namespace {

void emit(const char* level, const char* format, std::va_list args) {
  // One write per line, so that lines of several threads do not mix.
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::fprintf(stderr, "calvor: %s: %s\n", level, text);
}

}  // namespace

void log_warn(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  emit("warn", format, args);
  va_end(args);
}

void log_info(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  emit("info", format, args);
  va_end(args);
}

}  // namespace calvor
