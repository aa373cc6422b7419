#pragma once

// A test clock that moves only while the tool waits for bytes that do not
// come, and the port that moves it: waits of minutes take a moment.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fake_node.hpp"
#include "forwarding_port.hpp"
#include "orvane_hostlink/clock.hpp"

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
class TickPort final : public ForwardingPort {
 public:
  static constexpr std::uint64_t kTickUs = 500'000;
  using Settle = std::function<void(std::size_t frames)>;

  TickPort(std::unique_ptr<Port> inner, TickClock& clock, Settle settle)
      : ForwardingPort(std::move(inner)), clock_(clock), settle_(std::move(settle)) {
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

 private:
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
