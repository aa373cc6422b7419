#pragma once

// The tool's side of the host link: frames, the deframer, and one
// conversation on a port that pairs a request with its reply.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/result.hpp"
#include "orvane_hostlink/clock.hpp"
#include "orvane_hostlink/port.hpp"

namespace orvane_hostlink {

struct Frame {
  std::uint8_t cmd = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const Frame&) const = default;
};

// Unlike the node's decoder this one takes frames of up to 8192 data bytes;
// a longer frame is dropped whole and counted. As on the node, the closing
// FEND does not open the next frame.
class Deframer {
 public:
  static constexpr std::size_t kMaxData = 8192;

  Deframer();

  // Feeds any number of bytes; answers the frames they complete, in order.
  std::vector<Frame> push(std::span<const std::uint8_t> bytes);
  // Forgets a frame in progress.
  void reset();
  std::uint64_t dropped() const { return dropped_; }

 private:
  enum class State : std::uint8_t { Hunt, Start, Data, Escape };
  void store(std::uint8_t b);

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
  State state_ = State::Hunt;
  std::uint8_t cmd_ = 0;
  std::uint64_t dropped_ = 0;
};

struct Error {
  enum class Kind : std::uint8_t { Timeout, Refused, Io };

  Kind kind = Kind::Io;
  std::uint8_t code = 0;  // Timeout: the request's command byte; Refused: the refusal code
  IoError io;             // Io only

  static Error timeout(std::uint8_t request_cmd) { return {Kind::Timeout, request_cmd, {}}; }
  static Error refused(std::uint8_t refusal) { return {Kind::Refused, refusal, {}}; }
  static Error from_io(IoError e) { return {Kind::Io, 0, std::move(e)}; }
};

class Link {
 public:
  // A request's write must be taken within this time.
  static constexpr std::uint64_t kWriteDeadlineUs = 4'000'000;
  // A stream of data frames stretches a request's wait up to this many timeouts.
  static constexpr std::uint64_t kMaxStretch = 15;
  // Frames of this many encoded bytes or more are paced to the port's speed.
  static constexpr std::size_t kPaceChunk = 64;
  static constexpr std::size_t kReadChunk = 256;

  explicit Link(Port& port, Clock& clock = system_clock()) : port_(port), clock_(clock) {}

  IoStatus send(std::uint8_t cmd, std::span<const std::uint8_t> data);
  // The next frame, or none once deadline_us has passed.
  IoResult<std::optional<Frame>> recv(std::uint64_t deadline_us);
  // One request and the data of its reply.
  orvane_core::Result<std::vector<std::uint8_t>, Error> request(std::uint8_t cmd,
                                                                std::span<const std::uint8_t> payload,
                                                                std::uint8_t expected,
                                                                std::uint64_t timeout_ms);

  Deframer& deframer() { return deframer_; }

 private:
  IoStatus drain_stale();

  Port& port_;
  Clock& clock_;
  Deframer deframer_;
  std::deque<Frame> queue_;
};

}  // namespace orvane_hostlink

template <>
struct fmt::formatter<orvane_hostlink::Error> : fmt::formatter<std::string_view> {
  auto format(const orvane_hostlink::Error& e, fmt::format_context& ctx) const {
    using K = orvane_hostlink::Error::Kind;
    switch (e.kind) {
      case K::Timeout: return fmt::format_to(ctx.out(), "timeout waiting for reply cmd 0x{:02x}", e.code);
      case K::Refused: return fmt::format_to(ctx.out(), "device rejected: error 0x{:02x}", e.code);
      case K::Io: break;
    }
    return fmt::format_to(ctx.out(), "port: {}", e.io.text);
  }
};
