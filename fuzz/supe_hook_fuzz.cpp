// The rendezvous on a LoRa interface (supe_hook.hpp), its logs dropped.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "orvane_log/log.hpp"
#include "supe_hook.hpp"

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
  orvane_fuzz::Input in(data, size);
  orvane_fuzz::supe_hook::run(in);
  return 0;
}
