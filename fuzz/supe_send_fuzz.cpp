// The rendezvous sending side on a LoRa interface: held packets, the hail,
// the burst, its END and repairs, with the input as the peer answering.
#include <cstddef>
#include <cstdint>

#include "orvane_log/log.hpp"
#include "supe_send.hpp"

namespace {

struct QuietLogger final : orvane_log::Logger {
  void log(orvane_log::Level, std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static QuietLogger quiet;
  static const bool logging = [] {
    orvane_log::set_logger(&quiet);
    orvane_log::set_max_level(orvane_log::Level::Debug);
    return true;
  }();
  (void)logging;
  orvane_fuzz::feed_supe_send({data, size});
  return 0;
}
