#pragma once

// The byte-stream port a command talks through: a board's serial device or a
// node's door socket. Both kinds offer the same operations.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace orvane_hostlink {

enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  WouldBlock,
  InvalidInput,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};

// An operating-system error or one of our own, with the text shown to a user.
struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;

  // The kind and the system's own text of errno value e.
  static IoError from_errno(int e);
  // Errors that mean "nothing yet, try again".
  bool transient() const {
    return kind == IoKind::WouldBlock || kind == IoKind::TimedOut || kind == IoKind::Interrupted;
  }
};

template <class T>
using IoResult = orvane_core::Result<T, IoError>;
using IoStatus = orvane_core::Status<IoError>;

enum class DataBits : std::uint8_t { Five = 5, Six = 6, Seven = 7, Eight = 8 };
enum class FlowControl : std::uint8_t { None, Software, Hardware };
enum class Parity : std::uint8_t { None, Odd, Even };
enum class StopBits : std::uint8_t { One = 1, Two = 2 };
enum class ClearBuffer : std::uint8_t { Input, Output, All };

class Port {
 public:
  virtual ~Port() = default;

  // Reads what is there, up to buf.size() bytes, waiting at most the port's
  // timeout; a wait that ends empty is a TimedOut error.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Fills the first non-empty buffer, as one read.
  virtual IoResult<std::size_t> read_vectored(std::span<const std::span<std::uint8_t>> bufs);
  // Reads until buf is full; a port that ends first is an UnexpectedEof error.
  IoStatus read_exact(std::span<std::uint8_t> buf);

  virtual IoResult<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // Offers the first non-empty buffer, as one write.
  virtual IoResult<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> bufs);
  virtual IoStatus flush() = 0;
  // Writes everything, retrying interrupted writes.
  IoStatus write_all(std::span<const std::uint8_t> data);
  template <class... Args>
  IoStatus write_fmt(fmt::format_string<Args...> f, Args&&... args) {
    const std::string s = fmt::format(f, std::forward<Args>(args)...);
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

  virtual std::optional<std::string> name() const = 0;
  virtual IoResult<std::uint32_t> baud_rate() const = 0;
  virtual IoResult<DataBits> data_bits() const = 0;
  virtual IoResult<FlowControl> flow_control() const = 0;
  virtual IoResult<Parity> parity() const = 0;
  virtual IoResult<StopBits> stop_bits() const = 0;
  virtual std::chrono::nanoseconds timeout() const = 0;

  virtual IoStatus set_baud_rate(std::uint32_t baud) = 0;
  virtual IoStatus set_data_bits(DataBits bits) = 0;
  virtual IoStatus set_flow_control(FlowControl flow) = 0;
  virtual IoStatus set_parity(Parity parity) = 0;
  virtual IoStatus set_stop_bits(StopBits bits) = 0;
  virtual IoStatus set_timeout(std::chrono::nanoseconds timeout) = 0;

  virtual IoStatus write_request_to_send(bool level) = 0;
  virtual IoStatus write_data_terminal_ready(bool level) = 0;
  virtual IoResult<bool> read_clear_to_send() = 0;
  virtual IoResult<bool> read_data_set_ready() = 0;
  virtual IoResult<bool> read_ring_indicator() = 0;
  virtual IoResult<bool> read_carrier_detect() = 0;

  virtual IoResult<std::uint32_t> bytes_to_read() = 0;
  virtual IoResult<std::uint32_t> bytes_to_write() = 0;
  virtual IoStatus clear(ClearBuffer which) = 0;

  // A second handle on the same device or connection.
  virtual IoResult<std::unique_ptr<Port>> try_clone() const = 0;

  virtual IoStatus set_break() = 0;
  virtual IoStatus clear_break() = 0;
};

}  // namespace orvane_hostlink

template <>
struct fmt::formatter<orvane_hostlink::IoError> : fmt::formatter<std::string_view> {
  auto format(const orvane_hostlink::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
