/*
 * Passes the arguments, program name included, to run and returns its result as the exit status.
 */
#include <string>
#include <vector>

#include "qvcfg/cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return qvcfg::run(args);
}
