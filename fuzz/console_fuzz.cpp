// The console: lines typed on standard input, read in pieces of any size
// (each chunk of the input is one read), answered and logged through the
// process's own logger.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "console.hpp"
#include "fuzz_input.hpp"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
// A read takes one chunk whole while a chunk is no larger than the console's
// read buffer; what the socket cannot hold is not sent.
constexpr std::size_t kMaxPiece = 4096;
constexpr std::size_t kMaxPieces = 64;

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
  if (size > kMaxInput) return -1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  orvane_fuzz::Input in(data, size);
  for (std::size_t pieces = 0; !in.empty() && pieces < kMaxPieces; ++pieces) {
    auto piece = in.chunk(true);
    piece = piece.first(std::min(piece.size(), kMaxPiece));
    if (piece.empty()) continue;
    if (::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
  }
  // The reader blocks on an empty socket until the end of input.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  ::close(fds[1]);
  pondra::console::answer_lines(fds[0], null_fd(), "/tmp/node/kiss");
  ::close(fds[0]);
  return 0;
}
