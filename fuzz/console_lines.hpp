#pragma once

// The console: lines typed on standard input, read in pieces of any size
// (each chunk of the input is one read), answered to `out_fd` and logged
// through whatever logger is set. The seeds program runs its seeds here.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "console.hpp"
#include "fuzz_input.hpp"

namespace orvane_fuzz::console {

inline constexpr std::size_t kMaxInput = 64 * 1024;
// A read takes one chunk whole while a chunk is no larger than the console's
// read buffer; what the socket cannot hold is not sent.
inline constexpr std::size_t kMaxPiece = 4096;
inline constexpr std::size_t kMaxPieces = 64;

inline void run(Input& in, int out_fd) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  for (std::size_t pieces = 0; !in.empty() && pieces < kMaxPieces; ++pieces) {
    auto piece = in.chunk(true);
    piece = piece.first(std::min(piece.size(), kMaxPiece));
    if (piece.empty()) continue;
    if (::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
  }
  // The reader blocks on an empty socket until the end of input.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  ::close(fds[1]);
  pondra::console::answer_lines(fds[0], out_fd, "/tmp/node/kiss");
  ::close(fds[0]);
}

}  // namespace orvane_fuzz::console
