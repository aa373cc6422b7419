// The records of replies and of the store (records.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::records::run(in);
  return 0;
}
