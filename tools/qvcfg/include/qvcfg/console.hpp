#pragma once

// Where the tool writes: results to standard output, notes, warnings and
// errors to standard error. Tests point both at buffers of their own.

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace qvcfg {

struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

Console& console();

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(console().out, f, std::forward<Args>(args)...);
}

template <class... Args>
void note(fmt::format_string<Args...> f, Args&&... args) {
  fmt::print(console().err, f, std::forward<Args>(args)...);
}

// A failed step: the one message the dispatcher prints after "error: ".
struct Failure {
  std::string message;
};

template <class... Args>
Failure fail(fmt::format_string<Args...> f, Args&&... args) {
  return Failure{fmt::format(f, std::forward<Args>(args)...)};
}

template <class T>
using Res = orvane_core::Result<T, Failure>;
using Done = orvane_core::Status<Failure>;

}  // namespace qvcfg
