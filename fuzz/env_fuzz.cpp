// The environment readers of pondra and the simulated radio (env_vars.hpp).
#include <cstddef>
#include <cstdint>

#include "env_vars.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::env::run(in);
  return 0;
}
