/*
 * Implements Port over a Unix-domain stream socket. Input reaches a caller by two ways: straight
 * from the socket, or through queue_, which fill loads when someone asks how much is waiting or
 * clears the input. Reads therefore empty queue_ before they touch the socket, or bytes would come
 * out of order. Failures become IoError values, with a timed-out wait kept apart from a closed
 * peer so that callers know whether to try again.
 */
#include "orvane_hostlink/socket_port.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvane_hostlink {

namespace {

// A door whose node went away must say so at once; otherwise every request
// would wait for its whole timeout on a connection that can never answer.
IoError socket_error(int e) {
  if (e == EPIPE) return IoError{IoKind::BrokenPipe, std::string(kPeerClosed)};
  if (e == ECONNRESET) return IoError{IoKind::ConnectionReset, std::string(kPeerClosed)};
  return IoError::from_errno(e);
}

IoStatus set_receive_timeout(int fd, std::chrono::nanoseconds t) {
  // A zero SO_RCVTIMEO means wait forever, so zero is refused here, and a positive time below 1 µs
  // is raised to 1 µs further down. For example, 1,500,000,000 ns gives 1 s and 500,000 µs, while
  // 500 ns gives 1 µs.
  if (t <= std::chrono::nanoseconds::zero()) {
    return IoError{IoKind::InvalidInput, "cannot set a 0 duration timeout"};
  }
  const auto ns = t.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>((ns % 1'000'000'000) / 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return IoError::from_errno(errno);
  return {};
}

IoStatus connect_to(int fd, std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, so at least one zero byte of the cleared address remains to end
  // the path.
  if (path.size() >= sizeof addr.sun_path) return IoError::from_errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return IoError::from_errno(errno);
  }
  return {};
}

// Socket addresses hold a little over 100 bytes; longer paths are reached
// through an open descriptor of their directory.
constexpr std::size_t kDirectLimit = 100;

// A long path becomes a short one through procfs: with directory descriptor 7 and leaf "door" it
// is /proc/self/fd/7/door. The leaf itself still has to fit, or connect_to answers ENAMETOOLONG.
IoStatus connect_path(int fd, std::string_view path) {
  if (path.size() < kDirectLimit) return connect_to(fd, path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    return IoError{IoKind::InvalidInput, "not a socket path"};
  }
  // For a socket directly under the root the part before the slash is empty, so the root is named
  // outright.
  const std::string parent(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  const std::string_view leaf = path.substr(slash + 1);
  const int dir = ::open(parent.c_str(), O_RDONLY | O_CLOEXEC);
  if (dir < 0) return IoError::from_errno(errno);
  // The name goes through as it is, so a name that is not valid UTF-8 is
  // still found.
  std::string via = fmt::format("/proc/self/fd/{}/", dir);
  via.append(leaf);
  // The directory has to stay open until this returns, because the path leads through its
  // descriptor.
  IoStatus st = connect_to(fd, via);
  ::close(dir);
  return st;
}

}  // namespace

IoResult<std::unique_ptr<SocketPort>> SocketPort::connect(std::string_view path,
                                                          std::chrono::nanoseconds timeout) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return IoError::from_errno(errno);
  IoStatus st = connect_path(fd, path);
  if (st.ok()) st = set_receive_timeout(fd, timeout);
  // No SocketPort owns the descriptor yet, so a failure of either step has to close it here.
  if (!st.ok()) {
    ::close(fd);
    return st.error();
  }
  return std::make_unique<SocketPort>(std::string(path), fd, timeout);
}

SocketPort::SocketPort(std::string name, int fd, std::chrono::nanoseconds timeout)
    : name_(std::move(name)), fd_(fd), timeout_(timeout) {}

SocketPort::~SocketPort() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> SocketPort::read(std::span<std::uint8_t> buf) {
  // A recv of zero bytes returns 0, which would be mistaken for a closed peer below.
  if (buf.empty()) return std::size_t{0};
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      const std::size_t n = std::min(buf.size(), queue_.size());
      std::copy_n(queue_.begin(), n, buf.begin());
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
  }
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0) return IoError{IoKind::UnexpectedEof, std::string(kPeerClosed)};
  // This is how an expired SO_RCVTIMEO shows itself. TimedOut is transient, so Link::recv goes on
  // until its own deadline.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return IoError{IoKind::TimedOut, "nothing yet"};
  return socket_error(errno);
}

IoResult<std::size_t> SocketPort::write(std::span<const std::uint8_t> data) {
  // Without MSG_NOSIGNAL, writing to a closed peer raises SIGPIPE, which ends the process by
  // default; with it the call fails with EPIPE.
  const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return socket_error(errno);
  return static_cast<std::size_t>(n);
}

IoStatus SocketPort::set_timeout(std::chrono::nanoseconds timeout) {
  IoStatus st = set_receive_timeout(fd_, timeout);
  // Stored on success only, so timeout() goes on telling the last value the socket accepted.
  if (st.ok()) timeout_ = timeout;
  return st;
}

IoStatus SocketPort::fill() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return IoError::from_errno(errno);
  IoStatus result;
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      std::lock_guard lock(mu_);
      queue_.insert(queue_.end(), chunk, chunk + n);
      continue;
    }
    if (n == 0) break;  // the peer closed; the next read says so
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) result = socket_error(errno);
    break;
  }
  // The flag belongs to the open socket, which duplicated descriptors share, and a read left
  // non-blocking would no longer wait. The loop's exits all lead here, including the one for an
  // error.
  if (::fcntl(fd_, F_SETFL, flags) != 0) return IoError::from_errno(errno);
  return result;
}

IoResult<std::uint32_t> SocketPort::bytes_to_read() {
  IoStatus st = fill();
  if (!st.ok()) return st.error();
  std::lock_guard lock(mu_);
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(queue_.size(), std::numeric_limits<std::uint32_t>::max()));
}

IoStatus SocketPort::clear(ClearBuffer which) {
  // Nothing is held back for output, so there is nothing to discard.
  if (which == ClearBuffer::Output) return {};
  IoStatus st = fill();
  if (!st.ok()) return st;
  std::lock_guard lock(mu_);
  queue_.clear();
  return {};
}

IoResult<std::unique_ptr<Port>> SocketPort::try_clone() const {
  // The lowest number allowed is 3, which keeps the copy off the standard streams. The clone
  // starts with an empty queue_: bytes already read ahead stay with this port.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return IoError::from_errno(errno);
  return std::unique_ptr<Port>(std::make_unique<SocketPort>(name_, fd, timeout_));
}

}  // namespace orvane_hostlink
