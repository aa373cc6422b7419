/*
 * Carries framed requests and replies over a Port. Bytes read from the port pass through the
 * deframer's state machine, and the frames they complete wait in queue_ until recv hands them out
 * one at a time. A request first discards old input, then sends its frame and calls recv until the
 * expected reply, a refusal, an error or the deadline ends it. Deframer state and queue_ outlive a
 * request, which is why the next one has to clear both before it sends.
 */
#include "orvane_hostlink/link.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_hostlink {

using orvane_core::sat_add;
using orvane_core::sat_mul;
namespace proto = orvane_tarvik_proto;

Deframer::Deframer() : buf_(std::make_unique<std::uint8_t[]>(kMaxData)) {}

void Deframer::reset() {
  pos_ = 0;
  overflow_ = false;
  state_ = State::Hunt;
}

void Deframer::store(std::uint8_t b) {
  if (pos_ < kMaxData) {
    buf_[pos_++] = b;
  } else {
    // The extra bytes are lost, so the flag has to last until the closing FEND, where push drops
    // the frame and counts it.
    overflow_ = true;
  }
}

std::vector<Frame> Deframer::push(std::span<const std::uint8_t> bytes) {
  using orvane_hdlc::FEND;
  using orvane_hdlc::FESC;
  using orvane_hdlc::TFEND;
  using orvane_hdlc::TFESC;
  std::vector<Frame> out;
  for (std::uint8_t b : bytes) {
    switch (state_) {
      case State::Hunt:
        if (b == FEND) state_ = State::Start;
        break;
      case State::Start:
        if (b == FEND) break;
        // Taken as it stands, even when it equals FESC: escapes are undone in the data only.
        cmd_ = b;
        pos_ = 0;
        overflow_ = false;
        state_ = State::Data;
        break;
      case State::Data:
        if (b == FEND) {
          if (overflow_) {
            ++dropped_;
          } else {
            out.push_back(Frame{cmd_, std::vector<std::uint8_t>(buf_.get(), buf_.get() + pos_)});
          }
          state_ = State::Hunt;
        } else if (b == FESC) {
          state_ = State::Escape;
        } else {
          store(b);
        }
        break;
      case State::Escape:
        if (b == TFEND || b == TFESC) {
          store(b == TFEND ? FEND : FESC);
          state_ = State::Data;
        } else {
          // An unknown escape abandons the frame without adding to dropped_. A FEND at this point
          // opens the next frame; after another byte the hunt for a FEND starts over.
          pos_ = 0;
          state_ = b == FEND ? State::Start : State::Hunt;
        }
        break;
    }
  }
  return out;
}

IoStatus Link::send(std::uint8_t cmd, std::span<const std::uint8_t> data) {
  // At worst each data byte becomes two, and the command and two FENDs add three, so 2n + 4 is
  // enough.
  std::vector<std::uint8_t> buf(2 * data.size() + 4);
  auto encoded = orvane_hdlc::encode_frame_raw(cmd, data, buf);
  if (!encoded) return IoError{IoKind::InvalidInput, "the frame does not fit its buffer"};
  const std::size_t len = *encoded;

  const std::uint64_t deadline = sat_add(clock_.now_us(), kWriteDeadlineUs);
  // A board's USB bridge drops bytes when a long frame arrives faster than
  // its UART drains it; pace at 1.25 times the chunk's time on the wire.
  std::uint64_t interval = 0;
  if (len > kPaceChunk) {
    auto baud = port_.baud_rate();
    // 64 bytes at 10 bits each take 640,000,000 / baud µs, and 1.25 times that is 800,000,000 /
    // baud, or 6944 µs at 115200. An unknown or zero speed leaves the interval at 0, which means
    // unpaced.
    if (baud.ok() && *baud != 0) interval = 800'000'000ull / *baud;
  }

  std::size_t pos = 0;
  bool started = false;
  std::uint64_t last_start = 0;
  while (pos < len) {
    std::size_t offer = len - pos;
    if (interval != 0) {
      if (started) {
        // Counted from the start of the last chunk, so time spent inside write is part of the
        // interval.
        const std::uint64_t due = sat_add(last_start, interval);
        const std::uint64_t now = clock_.now_us();
        if (now < due) clock_.sleep_us(due - now);
      }
      last_start = clock_.now_us();
      started = true;
      offer = std::min(offer, kPaceChunk);
    }
    for (;;) {
      auto n = port_.write(std::span(buf.data() + pos, offer));
      if (n.ok()) {
        if (*n == 0) return IoError{IoKind::WriteZero, "the port took nothing"};
        pos += std::min(*n, offer);
        break;
      }
      if (!n.error().transient()) return n.error();
      if (clock_.now_us() >= deadline) {
        return IoError{IoKind::TimedOut, fmt::format("the device took {} of {} bytes in {} s", pos, len,
                                                     kWriteDeadlineUs / 1'000'000)};
      }
    }
  }
  return {};
}

IoResult<std::optional<Frame>> Link::recv(std::uint64_t deadline_us) {
  if (!queue_.empty()) {
    Frame f = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<Frame>(std::move(f));
  }
  std::uint8_t buf[kReadChunk];
  for (;;) {
    // Taken before the read, so the wait is given up only after a read that began at or past the
    // deadline completed no frame.
    const std::uint64_t t = clock_.now_us();
    auto n = port_.read(buf);
    if (!n) {
      if (!n.error().transient()) return n.error();
    } else if (*n > 0) {
      for (Frame& f : deframer_.push(std::span(buf, std::min(*n, sizeof buf))))
        queue_.push_back(std::move(f));
      if (!queue_.empty()) {
        Frame f = std::move(queue_.front());
        queue_.pop_front();
        return std::optional<Frame>(std::move(f));
      }
    }
    if (t >= deadline_us) return std::optional<Frame>();
  }
}

// Empties the port before a request. Frames completed here are thrown away, and a transient read
// error counts as drained.
IoStatus Link::drain_stale() {
  std::uint8_t buf[kReadChunk];
  for (;;) {
    auto waiting = port_.bytes_to_read();
    if (!waiting) return waiting.error();
    if (*waiting == 0) return {};
    auto n = port_.read(std::span(buf, std::min<std::size_t>(*waiting, sizeof buf)));
    if (!n) {
      if (n.error().transient()) return {};
      return n.error();
    }
    if (*n == 0) return {};
    deframer_.push(std::span(buf, std::min(*n, sizeof buf)));
  }
}

orvane_core::Result<std::vector<std::uint8_t>, Error> Link::request(std::uint8_t cmd,
                                                                    std::span<const std::uint8_t> payload,
                                                                    std::uint8_t expected,
                                                                    std::uint64_t timeout_ms) {
  queue_.clear();
  if (IoStatus st = drain_stale(); !st.ok()) return Error::from_io(st.error());
  // Has to follow the drain, which can leave half a frame in the deframer that the reply's first
  // FEND would close.
  deframer_.reset();
  if (IoStatus st = send(cmd, payload); !st.ok()) return Error::from_io(st.error());

  const std::uint64_t timeout_us = sat_mul<std::uint64_t>(timeout_ms, 1000);
  const std::uint64_t start = clock_.now_us();
  const std::uint64_t cap = sat_add(start, sat_mul(timeout_us, kMaxStretch));
  std::uint64_t deadline = sat_add(start, timeout_us);
  for (;;) {
    auto got = recv(deadline);
    if (!got) return Error::from_io(got.error());
    if (!*got) return Error::timeout(cmd);
    Frame& f = **got;
    // Compared first, so a caller may also expect one of the two commands handled below.
    if (f.cmd == expected) return std::move(f.data);
    if (f.cmd == proto::CMD_DATA) {
      // The node forwards radio traffic as data frames while it works on the
      // request; each one shows it is alive, but only up to the cap.
      deadline = std::max(deadline, std::min(sat_add(clock_.now_us(), timeout_us), cap));
    } else if (f.cmd == proto::CMD_REFUSED) {
      return Error::refused(f.data.empty() ? 0 : f.data[0]);
    }
    // recv hands out frames without regard to the deadline, so a steady flow of unrelated frames
    // has to be stopped here.
    if (clock_.now_us() >= deadline) return Error::timeout(cmd);
  }
}

}  // namespace orvane_hostlink
