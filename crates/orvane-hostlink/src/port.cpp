/*
 * Supplies the parts of Port that need nothing but its virtual read and write, and turns errno
 * values into IoError. The loops here retry Interrupted alone; WouldBlock and TimedOut go back to
 * the caller, unlike in Link::send, which retries them until its deadline.
 */
#include "orvane_hostlink/port.hpp"

#include <cerrno>
#include <cstring>

namespace orvane_hostlink {

IoError IoError::from_errno(int e) {
  char buf[256];
  // The GNU strerror_r answers a pointer that may or may not be buf.
  const char* text = strerror_r(e, buf, sizeof buf);
  IoKind kind = IoKind::Other;
  switch (e) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case ECONNREFUSED: kind = IoKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoKind::ConnectionReset; break;
    case EPIPE: kind = IoKind::BrokenPipe; break;
    // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate.
    case EAGAIN: kind = IoKind::WouldBlock; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoKind::TimedOut; break;
    case EINTR: kind = IoKind::Interrupted; break;
    default: break;
  }
  return IoError{kind, text};
}

IoResult<std::size_t> Port::read_vectored(std::span<const std::span<std::uint8_t>> bufs) {
  for (auto b : bufs) {
    if (!b.empty()) return read(b);
  }
  return std::size_t{0};
}

// On an error the bytes already read stay in the caller's buffer, but their number is not
// reported.
IoStatus Port::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read(buf);
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      return n.error();
    }
    if (*n == 0) return IoError{IoKind::UnexpectedEof, "the port ended before the read was complete"};
    buf = buf.subspan(*n);
  }
  return {};
}

IoResult<std::size_t> Port::write_vectored(std::span<const std::span<const std::uint8_t>> bufs) {
  for (auto b : bufs) {
    if (!b.empty()) return write(b);
  }
  return std::size_t{0};
}

IoStatus Port::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = write(data);
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      return n.error();
    }
    // Without this a port that takes nothing would keep the loop going forever.
    if (*n == 0) return IoError{IoKind::WriteZero, "the port took nothing"};
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace orvane_hostlink
