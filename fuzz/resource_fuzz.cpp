// The decrypted payloads of a resource transfer (resource.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "resource.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::Input in(data, size);
  (void)orvane_fuzz::resource::run(in);
  return 0;
}
