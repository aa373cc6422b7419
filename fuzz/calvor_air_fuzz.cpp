// The simulated medium's datagrams heard by a listening chip (calvor_air.hpp).
#include <cstddef>
#include <cstdint>

#include "calvor_air.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::calvor_air::run(in);
  return 0;
}
