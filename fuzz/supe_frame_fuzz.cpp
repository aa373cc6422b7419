// Rendezvous control frames off the air (supe_frame.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "supe_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::supe_frame::run(in);
  return 0;
}
