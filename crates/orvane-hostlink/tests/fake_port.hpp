/*
 * Lets link code run through long waits without spending real time. The port and the code under
 * test share one FakeClock, which moves when a read has to wait or when sleep_us is called. A
 * write can fire on_write, which may schedule the reply relative to that write, and later reads
 * carry the clock forward to it. Forced errors and short writes come from scripts that are used up
 * before normal behaviour resumes.
 */
#pragma once

// A port and a clock under the test's control: bytes arrive at scripted
// times, every read that finds nothing moves the clock on by the read
// timeout, and every write is recorded with the time it was made.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "orvane_hostlink/clock.hpp"
#include "orvane_hostlink/port.hpp"

namespace fake {

using Bytes = std::vector<std::uint8_t>;
using namespace orvane_hostlink;

// Asking for the time does not advance it, so a loop that neither reads nor sleeps would never
// reach its deadline. The start is well above zero, which makes 0 a deadline already past.
struct FakeClock final : Clock {
  std::uint64_t now = 1'000'000'000;
  std::uint64_t now_us() override { return now; }
  void sleep_us(std::uint64_t us) override { now += us; }
};

class ScriptPort final : public Port {
 public:
  // Has to agree with the 20 ms that timeout() reports.
  static constexpr std::uint64_t kReadTimeoutUs = 20'000;

  explicit ScriptPort(FakeClock& clock) : clock_(clock) {}

  // Bytes that become readable at the absolute time at_us.
  void arrive(std::uint64_t at_us, Bytes bytes) {
    // Keeps arrivals_ sorted by time, which read and deliver rely on when they look at the front
    // alone. Entries with equal times keep the order of their calls.
    auto pos = std::upper_bound(arrivals_.begin(), arrivals_.end(), at_us,
                                [](std::uint64_t t, const Arrival& a) { return t < a.at; });
    arrivals_.insert(pos, Arrival{at_us, std::move(bytes)});
  }
  void arrive_now(Bytes bytes) { arrive(clock_.now, std::move(bytes)); }

  // Called after each accepted write with the bytes taken.
  std::function<void(ScriptPort&, const Bytes&)> on_write;
  // Forced outcomes of the next writes, taken in order before normal writes.
  std::deque<IoResult<std::size_t>> write_script;
  // Forced outcomes of the next reads.
  std::deque<IoError> read_errors;
  std::uint32_t baud = 115200;
  bool baud_fails = false;

  struct Write {
    std::uint64_t at;
    Bytes bytes;
  };
  std::vector<Write> writes;
  // Joins the writes so that a test can check the encoded frame however it was split.
  Bytes written() const {
    Bytes all;
    for (const auto& w : writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
  std::size_t reads = 0;

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    // Scripted errors come before waiting bytes and leave the clock alone.
    if (!read_errors.empty()) {
      IoError e = read_errors.front();
      read_errors.pop_front();
      return e;
    }
    deliver();
    if (avail_.empty()) {
      // The clock jumps to the next arrival or by a full timeout, whichever is sooner. With the
      // time at 0 ms, bytes due at 5 ms are returned at 5 ms, while bytes due at 30 ms give
      // TimedOut at 20 ms and come with the next read.
      std::uint64_t until = clock_.now + kReadTimeoutUs;
      if (!arrivals_.empty() && arrivals_.front().at < until)
        until = std::max(clock_.now, arrivals_.front().at);
      clock_.now = until;
      deliver();
      if (avail_.empty()) return IoError{IoKind::TimedOut, "nothing yet"};
    }
    const std::size_t n = std::min(buf.size(), avail_.size());
    std::copy_n(avail_.begin(), n, buf.begin());
    avail_.erase(avail_.begin(), avail_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    std::size_t n = data.size();
    if (!write_script.empty()) {
      auto r = write_script.front();
      write_script.pop_front();
      // A scripted error is neither recorded in writes nor passed to on_write.
      if (!r.ok()) return r;
      // A scripted count is a ceiling: 3 takes three bytes of a seven-byte frame, and 10 takes all
      // seven.
      n = std::min(n, *r);
    }
    Bytes taken(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    writes.push_back(Write{clock_.now, taken});
    // Runs after the record is made, so the hook can find the time of this write in writes.back().
    if (on_write) on_write(*this, taken);
    return n;
  }
  IoStatus flush() override { return {}; }
  std::optional<std::string> name() const override { return "fake"; }
  IoResult<std::uint32_t> baud_rate() const override {
    if (baud_fails) return IoError{IoKind::Other, "no speed"};
    return baud;
  }
  IoResult<DataBits> data_bits() const override { return DataBits::Eight; }
  IoResult<FlowControl> flow_control() const override { return FlowControl::None; }
  IoResult<Parity> parity() const override { return Parity::None; }
  IoResult<StopBits> stop_bits() const override { return StopBits::One; }
  std::chrono::nanoseconds timeout() const override { return std::chrono::milliseconds(20); }
  IoStatus set_baud_rate(std::uint32_t) override { return {}; }
  IoStatus set_data_bits(DataBits) override { return {}; }
  IoStatus set_flow_control(FlowControl) override { return {}; }
  IoStatus set_parity(Parity) override { return {}; }
  IoStatus set_stop_bits(StopBits) override { return {}; }
  IoStatus set_timeout(std::chrono::nanoseconds) override { return {}; }
  IoStatus write_request_to_send(bool) override { return {}; }
  IoStatus write_data_terminal_ready(bool) override { return {}; }
  IoResult<bool> read_clear_to_send() override { return true; }
  IoResult<bool> read_data_set_ready() override { return true; }
  IoResult<bool> read_ring_indicator() override { return false; }
  IoResult<bool> read_carrier_detect() override { return true; }
  IoResult<std::uint32_t> bytes_to_read() override {
    // Counts what is due by now without moving the clock, so draining stale input cannot swallow a
    // reply scheduled for later.
    deliver();
    return static_cast<std::uint32_t>(avail_.size());
  }
  IoResult<std::uint32_t> bytes_to_write() override { return std::uint32_t{0}; }
  IoStatus clear(ClearBuffer) override { return {}; }
  IoResult<std::unique_ptr<Port>> try_clone() const override { return IoError{IoKind::Other, "no clone"}; }
  IoStatus set_break() override { return {}; }
  IoStatus clear_break() override { return {}; }

 private:
  struct Arrival {
    std::uint64_t at;
    Bytes bytes;
  };
  void deliver() {
    while (!arrivals_.empty() && arrivals_.front().at <= clock_.now) {
      avail_.insert(avail_.end(), arrivals_.front().bytes.begin(), arrivals_.front().bytes.end());
      arrivals_.pop_front();
    }
  }

  // Held by reference, so the clock has to outlive the port.
  FakeClock& clock_;
  std::deque<Arrival> arrivals_;
  std::deque<std::uint8_t> avail_;
};

}  // namespace fake
