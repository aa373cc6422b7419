#pragma once

// The door socket of a simulated node, seen as a Port.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "orvane_hostlink/port.hpp"

namespace orvane_hostlink {

class SocketPort final : public Port {
 public:
  // Connects to the Unix-domain stream socket at path, with the given receive
  // timeout. A path too long for a socket address is reached through a
  // descriptor of its directory.
  static IoResult<std::unique_ptr<SocketPort>> connect(std::string_view path,
                                                       std::chrono::nanoseconds timeout);

  // Takes ownership of a connected stream socket.
  SocketPort(std::string name, int fd, std::chrono::nanoseconds timeout);
  ~SocketPort() override;
  SocketPort(const SocketPort&) = delete;
  SocketPort& operator=(const SocketPort&) = delete;

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  IoStatus flush() override { return {}; }

  std::optional<std::string> name() const override { return name_; }
  IoResult<std::uint32_t> baud_rate() const override { return std::uint32_t{115200}; }
  IoResult<DataBits> data_bits() const override { return DataBits::Eight; }
  IoResult<FlowControl> flow_control() const override { return FlowControl::None; }
  IoResult<Parity> parity() const override { return Parity::None; }
  IoResult<StopBits> stop_bits() const override { return StopBits::One; }
  std::chrono::nanoseconds timeout() const override { return timeout_; }

  IoStatus set_baud_rate(std::uint32_t) override { return {}; }
  IoStatus set_data_bits(DataBits) override { return {}; }
  IoStatus set_flow_control(FlowControl) override { return {}; }
  IoStatus set_parity(Parity) override { return {}; }
  IoStatus set_stop_bits(StopBits) override { return {}; }
  IoStatus set_timeout(std::chrono::nanoseconds timeout) override;

  IoStatus write_request_to_send(bool) override { return {}; }
  IoStatus write_data_terminal_ready(bool) override { return {}; }
  IoResult<bool> read_clear_to_send() override { return true; }
  IoResult<bool> read_data_set_ready() override { return true; }
  IoResult<bool> read_ring_indicator() override { return false; }
  IoResult<bool> read_carrier_detect() override { return true; }

  IoResult<std::uint32_t> bytes_to_read() override;
  IoResult<std::uint32_t> bytes_to_write() override { return std::uint32_t{0}; }
  IoStatus clear(ClearBuffer which) override;

  IoResult<std::unique_ptr<Port>> try_clone() const override;

  IoStatus set_break() override { return {}; }
  IoStatus clear_break() override { return {}; }

  // Moves everything the socket holds now into the read-ahead queue.
  IoStatus fill();

 private:
  std::string name_;
  int fd_;
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  std::deque<std::uint8_t> queue_;  // guarded by mu_
};

// The text of the error a port gives once the node has gone away.
inline constexpr std::string_view kPeerClosed = "the node closed the connection";

}  // namespace orvane_hostlink
