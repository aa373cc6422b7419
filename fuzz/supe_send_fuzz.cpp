// The rendezvous sending side on a LoRa interface: held packets, the hail,
// the burst, its END and repairs, with the input as the peer answering.
#include <cstddef>
#include <cstdint>

#include "quiet_log.hpp"
#include "supe_send.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool logging = [] {
    orvane_fuzz::quiet_logs();
    return true;
  }();
  (void)logging;
  orvane_fuzz::feed_supe_send({data, size});
  return 0;
}
