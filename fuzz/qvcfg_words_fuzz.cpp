// The tool's settings and command lines (qvcfg_words.hpp), with all it
// prints thrown away.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_input.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg_words.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const null = std::fopen("/dev/null", "w");
  qvcfg::console() = qvcfg::Console{null, null};
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::tool_words::run(in);
  return 0;
}
