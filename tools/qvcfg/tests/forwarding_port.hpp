/*
 * Wraps an owned port and passes reads, writes, line settings, modem lines and break control
 * straight through, returning the wrapped port's results and errors unchanged. A test derives from
 * the class, gives the port to the constructor and overrides the calls it wants to alter. The
 * wrapper holds no settings of its own, so what a caller sets or reads back is the state of the
 * wrapped port.
 */
#pragma once

// A port that hands every call to another one; a test port overrides only
// what it changes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "orvane_hostlink/port.hpp"

namespace testing_support {

class ForwardingPort : public orvane_hostlink::Port {
 public:
  using IoStatus = orvane_hostlink::IoStatus;
  template <class T>
  using IoResult = orvane_hostlink::IoResult<T>;

  // Takes ownership. The port must not be null, since the forwarding calls dereference it without
  // a check.
  explicit ForwardingPort(std::unique_ptr<Port> inner) : inner_(std::move(inner)) {}

  // The inner port's byte count comes back as it is, so a short read or write stays visible to the
  // caller.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  IoStatus flush() override { return inner_->flush(); }
  std::optional<std::string> name() const override { return inner_->name(); }
  IoResult<std::uint32_t> baud_rate() const override { return inner_->baud_rate(); }
  IoResult<orvane_hostlink::DataBits> data_bits() const override { return inner_->data_bits(); }
  IoResult<orvane_hostlink::FlowControl> flow_control() const override { return inner_->flow_control(); }
  IoResult<orvane_hostlink::Parity> parity() const override { return inner_->parity(); }
  IoResult<orvane_hostlink::StopBits> stop_bits() const override { return inner_->stop_bits(); }
  std::chrono::nanoseconds timeout() const override { return inner_->timeout(); }
  IoStatus set_baud_rate(std::uint32_t b) override { return inner_->set_baud_rate(b); }
  IoStatus set_data_bits(orvane_hostlink::DataBits b) override { return inner_->set_data_bits(b); }
  IoStatus set_flow_control(orvane_hostlink::FlowControl f) override { return inner_->set_flow_control(f); }
  IoStatus set_parity(orvane_hostlink::Parity p) override { return inner_->set_parity(p); }
  IoStatus set_stop_bits(orvane_hostlink::StopBits s) override { return inner_->set_stop_bits(s); }
  IoStatus set_timeout(std::chrono::nanoseconds t) override { return inner_->set_timeout(t); }
  IoStatus write_request_to_send(bool l) override { return inner_->write_request_to_send(l); }
  IoStatus write_data_terminal_ready(bool l) override { return inner_->write_data_terminal_ready(l); }
  IoResult<bool> read_clear_to_send() override { return inner_->read_clear_to_send(); }
  IoResult<bool> read_data_set_ready() override { return inner_->read_data_set_ready(); }
  IoResult<bool> read_ring_indicator() override { return inner_->read_ring_indicator(); }
  IoResult<bool> read_carrier_detect() override { return inner_->read_carrier_detect(); }
  IoResult<std::uint32_t> bytes_to_read() override { return inner_->bytes_to_read(); }
  IoResult<std::uint32_t> bytes_to_write() override { return inner_->bytes_to_write(); }
  IoStatus clear(orvane_hostlink::ClearBuffer w) override { return inner_->clear(w); }
  // The clone comes from the wrapped port and is not wrapped again, so calls on it bypass a
  // derived class's overrides. A test port whose clones must behave alike has to override this
  // too.
  IoResult<std::unique_ptr<Port>> try_clone() const override { return inner_->try_clone(); }
  IoStatus set_break() override { return inner_->set_break(); }
  IoStatus clear_break() override { return inner_->clear_break(); }

 protected:
  // Protected so that an override can still make the real call before or after its own work.
  std::unique_ptr<Port> inner_;
};

}  // namespace testing_support
