#pragma once

// The tool's entry: one subcommand per run.

#include <cstddef>
#include <string>
#include <vector>

#include "qvcfg/console.hpp"

namespace qvcfg {

// Runs the subcommand named in args[1]; answers the exit status (0, 1 or 2).
int run(const std::vector<std::string>& args);

std::string usage_text();
// Writes the help text to standard error.
void usage();

// Advances i and answers the word there: the value of a flag.
Res<std::string> next(const std::vector<std::string>& args, std::size_t& i);

}  // namespace qvcfg
