// The LoRa interface's receive path into a transit node: the header
// nibble, the split bit, halves joined into packets of up to 500 bytes or
// dropped, control frames for the rendezvous when it is on, and what the
// node makes of each packet delivered.
#include <cstddef>
#include <cstdint>

#include "lora_air.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane_fuzz::feed_lora_air({data, size});
  return 0;
}
