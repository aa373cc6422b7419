#pragma once

// Opening a PORT: a node's door socket or a board's serial device; and the
// list of this computer's serial ports.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_hostlink/port.hpp"
#include "qvcfg/console.hpp"

namespace qvcfg {

using orvane_hostlink::IoResult;
using orvane_hostlink::IoStatus;

inline constexpr std::uint32_t kDefaultBaud = 115200;
// QVCFG_BAUD, read anew at each opening; the device refuses a speed it lacks.
std::uint64_t serial_baud();
// Whether a serial port can be set to this speed.
bool baud_supported(std::uint64_t baud);
// Both kinds of port wait this long in a read before answering nothing yet.
inline constexpr std::chrono::milliseconds kReadTimeout{20};

// A serial device at 8N1 without flow control, held exclusively: TIOCEXCL
// keeps other openers out, and an flock keeps out those TIOCEXCL does not bind
// (root, and other tools that honour the lock).
class SerialPort final : public orvane_hostlink::Port {
 public:
  static IoResult<std::unique_ptr<SerialPort>> open(const std::string& path, std::uint64_t baud,
                                                    std::chrono::nanoseconds timeout);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  IoStatus flush() override;

  std::optional<std::string> name() const override { return name_; }
  IoResult<std::uint32_t> baud_rate() const override { return baud_; }
  IoResult<orvane_hostlink::DataBits> data_bits() const override { return data_bits_; }
  IoResult<orvane_hostlink::FlowControl> flow_control() const override { return flow_; }
  IoResult<orvane_hostlink::Parity> parity() const override { return parity_; }
  IoResult<orvane_hostlink::StopBits> stop_bits() const override { return stop_bits_; }
  std::chrono::nanoseconds timeout() const override { return timeout_; }

  IoStatus set_baud_rate(std::uint32_t baud) override;
  IoStatus set_data_bits(orvane_hostlink::DataBits bits) override;
  IoStatus set_flow_control(orvane_hostlink::FlowControl flow) override;
  IoStatus set_parity(orvane_hostlink::Parity parity) override;
  IoStatus set_stop_bits(orvane_hostlink::StopBits bits) override;
  IoStatus set_timeout(std::chrono::nanoseconds timeout) override;

  IoStatus write_request_to_send(bool level) override;
  IoStatus write_data_terminal_ready(bool level) override;
  IoResult<bool> read_clear_to_send() override;
  IoResult<bool> read_data_set_ready() override;
  IoResult<bool> read_ring_indicator() override;
  IoResult<bool> read_carrier_detect() override;

  IoResult<std::uint32_t> bytes_to_read() override;
  IoResult<std::uint32_t> bytes_to_write() override;
  IoStatus clear(orvane_hostlink::ClearBuffer which) override;

  IoResult<std::unique_ptr<orvane_hostlink::Port>> try_clone() const override;

  IoStatus set_break() override;
  IoStatus clear_break() override;

 private:
  SerialPort(std::string name, int fd, bool exclusive, std::chrono::nanoseconds timeout);
  IoStatus apply();
  IoStatus modem_bit(int bit, bool level);
  IoResult<bool> modem_status(int bit);

  std::string name_;
  int fd_;
  bool exclusive_;  // this handle set TIOCEXCL and clears it when closed
  std::chrono::nanoseconds timeout_;
  std::uint32_t baud_ = kDefaultBaud;
  orvane_hostlink::DataBits data_bits_ = orvane_hostlink::DataBits::Eight;
  orvane_hostlink::FlowControl flow_ = orvane_hostlink::FlowControl::None;
  orvane_hostlink::Parity parity_ = orvane_hostlink::Parity::None;
  orvane_hostlink::StopBits stop_bits_ = orvane_hostlink::StopBits::One;
};

// Opens the door socket or serial device at path and greets the board once.
Res<std::unique_ptr<orvane_hostlink::Port>> open_port(std::string_view path);

struct SerialPortInfo {
  enum class Type : std::uint8_t { Usb, Pci, Bluetooth, Unknown };
  std::string name;
  Type type = Type::Unknown;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::optional<std::string> product;
};

// This computer's serial ports, or the reason they could not be listed.
orvane_core::Result<std::vector<SerialPortInfo>, std::string> available_ports();
std::string port_line(const SerialPortInfo& p);

}  // namespace qvcfg
