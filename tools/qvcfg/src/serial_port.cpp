/*
 * Drives a serial port through POSIX termios as an implementation of Port. open takes the device
 * for itself, with a file lock and the tty's exclusive flag, and then applies the settings; the
 * line setters change a field and let apply write all of them again. The descriptor does not
 * block, so reads and writes wait in poll for up to the port's timeout and then make one system
 * call. A clone shares the device but not the duty to clear the exclusive flag.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "qvcfg/ports.hpp"

namespace qvcfg {

using namespace orvane_hostlink;

namespace {

// termios speeds are codes, not always the number itself, so each rate is mapped by hand; a rate
// without a case has no value and is refused by the callers.
std::optional<speed_t> speed_of(std::uint64_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

}  // namespace

bool baud_supported(std::uint64_t baud) { return speed_of(baud).has_value(); }

namespace {

IoError unsupported_speed(std::uint64_t baud) {
  return IoError{IoKind::InvalidInput, fmt::format("unsupported baud rate {}", baud)};
}

// The poll timeout in whole milliseconds, rounded up so a short timeout still waits.
int poll_ms(std::chrono::nanoseconds t) {
  const auto ns = t.count();
  // Must not go negative, as poll takes a negative timeout to mean waiting for ever.
  if (ns <= 0) return 0;
  // 1 ns becomes 1 ms, and 1,500,000 ns becomes 2 ms.
  const auto ms = (ns + 999'999) / 1'000'000;
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// Waits until fd is ready for events; answers an error on timeout or failure.
IoStatus wait_ready(int fd, short events, std::chrono::nanoseconds timeout) {
  pollfd p{fd, events, 0};
  // poll also counts a hang-up or an error as ready, so those show up in the read or write that
  // follows.
  const int r = ::poll(&p, 1, poll_ms(timeout));
  if (r < 0) return IoError::from_errno(errno);
  if (r == 0) return IoError{IoKind::TimedOut, "nothing yet"};
  return {};
}

}  // namespace

SerialPort::SerialPort(std::string name, int fd, bool exclusive, std::chrono::nanoseconds timeout)
    : name_(std::move(name)), fd_(fd), exclusive_(exclusive), timeout_(timeout) {}

SerialPort::~SerialPort() {
  // TIOCEXCL is a flag of the tty, not of this descriptor: leaving it set
  // would lock every later opener out until the device is reset.
  if (exclusive_) ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

IoResult<std::unique_ptr<SerialPort>> SerialPort::open(const std::string& path, std::uint64_t baud,
                                                       std::chrono::nanoseconds timeout) {
  // Checked first, so an unsupported rate leaves the device unopened.
  if (!speed_of(baud)) return unsupported_speed(baud);
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps open
  // from waiting for a carrier.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved ahead of close, which may change it. A lock held elsewhere is reported as a
    // busy device.
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return IoError::from_errno(e);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int e = errno;
    ::close(fd);
    return IoError::from_errno(e);
  }
  // From here the object owns fd, so if apply fails the destructor clears the flag and closes it.
  std::unique_ptr<SerialPort> port(new SerialPort(path, fd, true, timeout));
  port->baud_ = static_cast<std::uint32_t>(baud);
  if (IoStatus st = port->apply(); !st.ok()) return st.error();
  return port;
}

IoStatus SerialPort::apply() {
  termios t{};
  if (::tcgetattr(fd_, &t) != 0) return IoError::from_errno(errno);
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // These bits must be cleared before the fields are put in: CSIZE is a mask, and OR-ing CS5 over
  // the CS8 that cfmakeraw leaves would still read as CS8.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  switch (data_bits_) {
    case DataBits::Five: t.c_cflag |= CS5; break;
    case DataBits::Six: t.c_cflag |= CS6; break;
    case DataBits::Seven: t.c_cflag |= CS7; break;
    case DataBits::Eight: t.c_cflag |= CS8; break;
  }
  if (parity_ != Parity::None) t.c_cflag |= PARENB;
  if (parity_ == Parity::Odd) t.c_cflag |= PARODD;
  if (stop_bits_ == StopBits::Two) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (flow_ == FlowControl::Hardware) t.c_cflag |= CRTSCTS;
  if (flow_ == FlowControl::Software) t.c_iflag |= IXON | IXOFF;
  // Both zero: read returns at once with what is there, since the waiting is done in wait_ready.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const auto speed = speed_of(baud_);
  // Nothing has reached the device yet, so a failure up to here leaves it as it was.
  if (!speed) return unsupported_speed(baud_);
  if (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0) return IoError::from_errno(errno);
  if (::tcsetattr(fd_, TCSANOW, &t) != 0) return IoError::from_errno(errno);
  return {};
}

IoResult<std::size_t> SerialPort::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  if (IoStatus st = wait_ready(fd_, POLLIN, timeout_); !st.ok()) return st.error();
  const ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return IoError::from_errno(errno);
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> SerialPort::write(std::span<const std::uint8_t> data) {
  if (IoStatus st = wait_ready(fd_, POLLOUT, timeout_); !st.ok()) return st.error();
  const ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return IoError::from_errno(errno);
  return static_cast<std::size_t>(n);
}

// Waits until the output has been sent, and timeout_ does not bound it; clear throws data away
// instead.
IoStatus SerialPort::flush() {
  if (::tcdrain(fd_) != 0) return IoError::from_errno(errno);
  return {};
}

IoStatus SerialPort::set_baud_rate(std::uint32_t baud) {
  const std::uint32_t old = baud_;
  baud_ = baud;
  IoStatus st = apply();
  // Put back on failure, as an unsupported rate left in baud_ would make each later apply fail.
  if (!st.ok()) baud_ = old;
  return st;
}

IoStatus SerialPort::set_data_bits(DataBits bits) {
  data_bits_ = bits;
  return apply();
}

IoStatus SerialPort::set_flow_control(FlowControl flow) {
  flow_ = flow;
  return apply();
}

IoStatus SerialPort::set_parity(Parity parity) {
  parity_ = parity;
  return apply();
}

IoStatus SerialPort::set_stop_bits(StopBits bits) {
  stop_bits_ = bits;
  return apply();
}

IoStatus SerialPort::set_timeout(std::chrono::nanoseconds timeout) {
  timeout_ = timeout;
  return {};
}

IoStatus SerialPort::modem_bit(int bit, bool level) {
  // TIOCMBIS and TIOCMBIC change only the bits named, so setting RTS leaves DTR alone.
  if (::ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bit) != 0) return IoError::from_errno(errno);
  return {};
}

IoResult<bool> SerialPort::modem_status(int bit) {
  int bits = 0;
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return IoError::from_errno(errno);
  return (bits & bit) != 0;
}

IoStatus SerialPort::write_request_to_send(bool level) { return modem_bit(TIOCM_RTS, level); }
IoStatus SerialPort::write_data_terminal_ready(bool level) { return modem_bit(TIOCM_DTR, level); }
IoResult<bool> SerialPort::read_clear_to_send() { return modem_status(TIOCM_CTS); }
IoResult<bool> SerialPort::read_data_set_ready() { return modem_status(TIOCM_DSR); }
IoResult<bool> SerialPort::read_ring_indicator() { return modem_status(TIOCM_RI); }
IoResult<bool> SerialPort::read_carrier_detect() { return modem_status(TIOCM_CD); }

IoResult<std::uint32_t> SerialPort::bytes_to_read() {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return IoError::from_errno(errno);
  return static_cast<std::uint32_t>(n < 0 ? 0 : n);
}

IoResult<std::uint32_t> SerialPort::bytes_to_write() {
  int n = 0;
  if (::ioctl(fd_, TIOCOUTQ, &n) != 0) return IoError::from_errno(errno);
  return static_cast<std::uint32_t>(n < 0 ? 0 : n);
}

IoStatus SerialPort::clear(ClearBuffer which) {
  const int q = which == ClearBuffer::Input ? TCIFLUSH : which == ClearBuffer::Output ? TCOFLUSH : TCIOFLUSH;
  if (::tcflush(fd_, q) != 0) return IoError::from_errno(errno);
  return {};
}

IoResult<std::unique_ptr<Port>> SerialPort::try_clone() const {
  // The 3 keeps the copy off descriptors 0 to 2. Both descriptors share one open file, so the lock
  // lasts until the last is closed.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return IoError::from_errno(errno);
  std::unique_ptr<SerialPort> c(new SerialPort(name_, fd, false, timeout_));
  // The settings are copied as they stand now; a later setter on one object changes the shared
  // device but not the other's fields.
  c->baud_ = baud_;
  c->data_bits_ = data_bits_;
  c->flow_ = flow_;
  c->parity_ = parity_;
  c->stop_bits_ = stop_bits_;
  return std::unique_ptr<Port>(std::move(c));
}

// The line stays in break until clear_break is called.
IoStatus SerialPort::set_break() {
  if (::ioctl(fd_, TIOCSBRK) != 0) return IoError::from_errno(errno);
  return {};
}

IoStatus SerialPort::clear_break() {
  if (::ioctl(fd_, TIOCCBRK) != 0) return IoError::from_errno(errno);
  return {};
}

}  // namespace qvcfg
