// The console's standard input (console_lines.hpp), answered into /dev/null and
// logged through the process's own logger.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "console_lines.hpp"
#include "fuzz_input.hpp"

namespace {

int null_fd() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pondra::console::Console logger(null_fd());
  orvane_log::set_logger(&logger);
  orvane_log::set_max_level(orvane_log::Level::Debug);
  if (size > orvane_fuzz::console::kMaxInput) return -1;
  orvane_fuzz::Input in(data, size);
  orvane_fuzz::console::run(in, null_fd());
  return 0;
}
