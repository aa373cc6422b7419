// The rendezvous on a LoRa interface (supe_hook.hpp), its logs dropped.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "quiet_log.hpp"
#include "supe_hook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool logging = [] {
    orvane_fuzz::quiet_logs();
    return true;
  }();
  (void)logging;
  orvane_fuzz::Input in(data, size);
  orvane_fuzz::supe_hook::run(in);
  return 0;
}
