#pragma once

// A board for the tool's fuzz targets whose every reply comes from the
// input. Requests past the end of the input are refused, so a command never
// waits on its timeout. With a clock, the port also pushes frames of its own
// when the tool reads and nothing is waiting, as a node does for the
// commands that follow a message, a chat or a page fetch; once the input is
// used up each empty read moves the clock on instead, so those waits end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_hostlink/clock.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_hostlink/port.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_fuzz {

class FakeClock final : public orvane_hostlink::Clock {
 public:
  std::uint64_t now_us() override { return now_; }
  void sleep_us(std::uint64_t us) override { now_ += us; }

 private:
  std::uint64_t now_ = 1'000'000;
};

class ReplyPort final : public orvane_hostlink::Port {
 public:
  using IoError = orvane_hostlink::IoError;
  using IoKind = orvane_hostlink::IoKind;
  template <class T>
  using IoResult = orvane_hostlink::IoResult<T>;
  using IoStatus = orvane_hostlink::IoStatus;

  // How far the clock moves on a read that finds nothing.
  static constexpr std::uint64_t kIdleStepUs = 500'000;

  explicit ReplyPort(Input& in) : in_(in) {}
  // Pushes frames of command `pushed` between requests.
  ReplyPort(Input& in, FakeClock& clock, std::uint8_t pushed) : in_(in), clock_(&clock), pushed_(pushed) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pending_.empty() && clock_ != nullptr) {
      if (usable()) {
        answer(*pushed_);
      } else {
        clock_->sleep_us(kIdleStepUs);
      }
    }
    if (pending_.empty()) return IoError{IoKind::TimedOut, "nothing yet"};
    std::size_t n = 0;
    while (n < buf.size() && !pending_.empty()) {
      buf[n++] = pending_.front();
      pending_.pop_front();
    }
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    namespace tp = orvane_tarvik_proto;
    for (const auto& f : requests_.push(data)) {
      // A wrapped request is answered by the inner command.
      answer(f.cmd == tp::CMD_IFACE_WRAP && f.data.size() >= 2 ? f.data[1] : f.cmd);
    }
    return data.size();
  }
  IoStatus flush() override { return {}; }
  std::optional<std::string> name() const override { return "fuzz"; }
  IoResult<std::uint32_t> baud_rate() const override { return 115200u; }
  IoResult<orvane_hostlink::DataBits> data_bits() const override { return orvane_hostlink::DataBits::Eight; }
  IoResult<orvane_hostlink::FlowControl> flow_control() const override {
    return orvane_hostlink::FlowControl::None;
  }
  IoResult<orvane_hostlink::Parity> parity() const override { return orvane_hostlink::Parity::None; }
  IoResult<orvane_hostlink::StopBits> stop_bits() const override { return orvane_hostlink::StopBits::One; }
  std::chrono::nanoseconds timeout() const override { return std::chrono::milliseconds(1); }
  IoStatus set_baud_rate(std::uint32_t) override { return {}; }
  IoStatus set_data_bits(orvane_hostlink::DataBits) override { return {}; }
  IoStatus set_flow_control(orvane_hostlink::FlowControl) override { return {}; }
  IoStatus set_parity(orvane_hostlink::Parity) override { return {}; }
  IoStatus set_stop_bits(orvane_hostlink::StopBits) override { return {}; }
  IoStatus set_timeout(std::chrono::nanoseconds) override { return {}; }
  IoStatus write_request_to_send(bool) override { return {}; }
  IoStatus write_data_terminal_ready(bool) override { return {}; }
  IoResult<bool> read_clear_to_send() override { return true; }
  IoResult<bool> read_data_set_ready() override { return true; }
  IoResult<bool> read_ring_indicator() override { return false; }
  IoResult<bool> read_carrier_detect() override { return true; }
  IoResult<std::uint32_t> bytes_to_read() override { return static_cast<std::uint32_t>(pending_.size()); }
  IoResult<std::uint32_t> bytes_to_write() override { return 0u; }
  IoStatus clear(orvane_hostlink::ClearBuffer) override { return {}; }
  IoResult<std::unique_ptr<Port>> try_clone() const override { return IoError{IoKind::Other, "no clone"}; }
  IoStatus set_break() override { return {}; }
  IoStatus clear_break() override { return {}; }

 private:
  static constexpr int kMaxAnswers = 64;

  bool usable() const { return !in_.empty() && answered_ < kMaxAnswers; }

  // The next reply: a control byte (bit 0: refuse instead, bit 1: another
  // frame follows first, bit 2: a two-byte length), then its data. Once the
  // input is used up every request is refused.
  void answer(std::uint8_t cmd) {
    namespace tp = orvane_tarvik_proto;
    for (int extra = 0; extra < 4; ++extra) {
      if (in_.empty() || ++answered_ > kMaxAnswers) {
        frame(tp::CMD_REFUSED, std::vector<std::uint8_t>{0x01});
        return;
      }
      const std::uint8_t ctl = in_.byte();
      const auto data = in_.chunk(ctl & 0x04);
      if (ctl & 0x01) {
        frame(tp::CMD_REFUSED, std::vector<std::uint8_t>(data.begin(), data.end()));
        return;
      }
      frame((ctl & 0x02) ? static_cast<std::uint8_t>(ctl >> 3) : cmd,
            std::vector<std::uint8_t>(data.begin(), data.end()));
      if (!(ctl & 0x02)) return;
    }
    frame(tp::CMD_REFUSED, std::vector<std::uint8_t>{0x01});
  }
  void frame(std::uint8_t cmd, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(orvane_hdlc::max_encoded_len(data.size()));
    auto n = orvane_hdlc::encode_frame_raw(cmd, data, out);
    if (!n.ok()) return;
    pending_.insert(pending_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }

  Input& in_;
  FakeClock* clock_ = nullptr;
  std::optional<std::uint8_t> pushed_;
  orvane_hostlink::Deframer requests_;
  std::deque<std::uint8_t> pending_;
  int answered_ = 0;
};

}  // namespace orvane_fuzz
