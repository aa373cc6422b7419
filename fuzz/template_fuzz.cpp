// A tovan page rendered over the input's variables (template.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::page_template::run(in);
  return 0;
}
