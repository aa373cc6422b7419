#pragma once

// A test clock that moves only while the tool waits for bytes that do not
// come, and the port that moves it: waits of minutes take a moment.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_node.hpp"
#include "orvane_hostlink/clock.hpp"
#include "orvane_hostlink/port.hpp"

namespace testing_support {

struct TickClock final : orvane_hostlink::Clock {
  std::uint64_t now = 5'000'000'000;
  std::uint64_t now_us() override { return now; }
  void sleep_us(std::uint64_t us) override { now += us; }
};

// The node's real socket where every read that finds nothing moves the
// test's clock on by half a second. Before it ticks, settle is given the
// number of frames written so far and waits until the node has answered
// them all, so the node's own pace does not count.
class TickPort final : public orvane_hostlink::Port {
 public:
  static constexpr std::uint64_t kTickUs = 500'000;
  using IoStatus = orvane_hostlink::IoStatus;
  template <class T>
  using IoResult = orvane_hostlink::IoResult<T>;
  using Settle = std::function<void(std::size_t frames)>;

  TickPort(std::unique_ptr<Port> inner, TickClock& clock, Settle settle)
      : inner_(std::move(inner)), clock_(clock), settle_(std::move(settle)) {
    (void)inner_->set_timeout(std::chrono::milliseconds(1));
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    {
      auto waiting = inner_->bytes_to_read();
      if (waiting && *waiting == 0) {
        settle_(fends_ / 2);
        waiting = inner_->bytes_to_read();
      }
      if (waiting && *waiting == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        clock_.now += kTickUs;
        return orvane_hostlink::IoError{orvane_hostlink::IoKind::TimedOut, "nothing yet"};
      }
    }
    return inner_->read(buf);
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    auto n = inner_->write(data);
    if (n) {
      for (std::size_t i = 0; i < *n; ++i) fends_ += data[i] == 0xC0 ? 1 : 0;
    }
    return n;
  }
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
  IoResult<std::unique_ptr<Port>> try_clone() const override { return inner_->try_clone(); }
  IoStatus set_break() override { return inner_->set_break(); }
  IoStatus clear_break() override { return inner_->clear_break(); }

 private:
  std::unique_ptr<Port> inner_;
  TickClock& clock_;
  Settle settle_;
  std::size_t fends_ = 0;  // two to a frame
};

// A settle that waits for the node's answers to what was written after the
// requests it has seen so far.
inline TickPort::Settle answered_by(const FakeNode& node) {
  return [&node, base = node.requests().size()](std::size_t frames) {
    (void)node.wait_replies_sent(base + frames);
  };
}

}  // namespace testing_support
