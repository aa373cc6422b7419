// Relay chat's standard input, read by the tool's own reader (zrc_input.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "zrc_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::zrc_input::run(in);
  return 0;
}
