/*
 * Encodes KISS frames into a caller's buffer and decodes them one byte at a time. The encoder
 * checks space before each write; the deframer moves through four states and keeps the partial
 * frame between calls.
 */
#include "orvane_hdlc/kiss.hpp"

namespace orvane_hdlc {

orvane_core::Result<std::size_t, EncodeError> encode_frame_raw(std::uint8_t cmd,
                                                               std::span<const std::uint8_t> data,
                                                               std::span<std::uint8_t> out) {
  if (out.empty()) return EncodeError::BufferTooSmall;
  out[0] = FEND;
  if (out.size() < 2) return EncodeError::BufferTooSmall;
  out[1] = cmd;
  std::size_t pos = 2;
  for (std::uint8_t b : data) {
    if (b == FEND || b == FESC) {
      // Room for both bytes is checked first, so an escape is never half written.
      if (out.size() - pos < 2) return EncodeError::BufferTooSmall;
      out[pos++] = FESC;
      out[pos++] = b == FEND ? TFEND : TFESC;
    } else {
      if (pos >= out.size()) return EncodeError::BufferTooSmall;
      out[pos++] = b;
    }
  }
  if (pos >= out.size()) return EncodeError::BufferTooSmall;
  out[pos++] = FEND;
  return pos;
}

void HostDeframer::append(std::uint8_t b) {
  if (len_ < kMaxData) {
    buf_[len_++] = b;
  } else {
    // Input is still consumed up to the closing FEND, where the frame is dropped and counted.
    overflow_ = true;
  }
}

std::optional<HostFrame> HostDeframer::push(std::uint8_t b) {
  switch (state_) {
    case 0:
      if (b == FEND) state_ = 1;
      return std::nullopt;
    case 1:
      // Repeated FENDs collapse here, so 0xC0 cannot arrive as a command byte.
      if (b == FEND) return std::nullopt;
      cmd_ = b;
      len_ = 0;
      overflow_ = false;
      state_ = 2;
      return std::nullopt;
    case 2:
      if (b == FEND) {
        state_ = 0;
        if (overflow_) {
          ++oversize_;
          return std::nullopt;
        }
        return HostFrame{cmd_, std::span<const std::uint8_t>(buf_.data(), len_)};
      }
      if (b == FESC) {
        state_ = 3;
      } else {
        append(b);
      }
      return std::nullopt;
    default:
      if (b == TFEND || b == TFESC) {
        append(b == TFEND ? FEND : FESC);
        state_ = 2;
      } else {
        // A bad escape drops the frame; a FEND here opens the next one.
        len_ = 0;
        state_ = b == FEND ? 1 : 0;
      }
      return std::nullopt;
  }
}

}  // namespace orvane_hdlc
