// The tool's reply deframer over a board's byte stream (hostlink.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "hostlink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::hostlink::run(in);
  return 0;
}
