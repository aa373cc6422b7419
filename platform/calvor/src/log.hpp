#pragma once

// The library's own lines on standard error: "calvor: <level>: <text>".

namespace calvor {

void log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace calvor
