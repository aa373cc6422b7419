#pragma once

// KISS framing of the host link: FEND, a command byte (never escaped), the
// data with FEND and FESC escaped, FEND.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"

namespace orvane_hdlc {

inline constexpr std::uint8_t FEND = 0xC0;
inline constexpr std::uint8_t FESC = 0xDB;
inline constexpr std::uint8_t TFEND = 0xDC;
inline constexpr std::uint8_t TFESC = 0xDD;

enum class EncodeError : std::uint8_t { BufferTooSmall };

inline std::string_view debug_name(EncodeError) { return "BufferTooSmall"; }

// The largest encoded size of a frame of n data bytes.
constexpr std::size_t max_encoded_len(std::size_t n) { return 2 * n + 3; }

// Writes one frame into out and answers its length. On failure the bytes
// already written stay in out; callers send nothing.
orvane_core::Result<std::size_t, EncodeError> encode_frame_raw(std::uint8_t cmd,
                                                               std::span<const std::uint8_t> data,
                                                               std::span<std::uint8_t> out);

// One complete frame handed out by the deframer. The data view stays valid
// until the next call to push.
struct HostFrame {
  std::uint8_t cmd;
  std::span<const std::uint8_t> data;
};

// The node's deframer of host input. It keeps its state between calls, so a
// frame may arrive over several service passes. The closing FEND of a frame
// does not open the next one: consecutive frames need FEND FEND between them.
class HostDeframer {
 public:
  static constexpr std::size_t kMaxData = 1100;

  // One byte of host input; answers a frame when b completes one.
  std::optional<HostFrame> push(std::uint8_t b);

  void reset() { *this = HostDeframer{}; }
  // Frames thrown away whole for holding more than kMaxData bytes, so far.
  std::uint64_t oversize() const { return oversize_; }

 private:
  void append(std::uint8_t b);

  std::uint64_t len_ = 0;
  std::array<std::uint8_t, kMaxData> buf_{};
  std::uint8_t cmd_ = 0;
  std::uint8_t state_ = 0;  // 0 idle, 1 after FEND, 2 in data, 3 after FESC
  bool overflow_ = false;
  std::uint64_t oversize_ = 0;
};

}  // namespace orvane_hdlc

template <>
struct fmt::formatter<orvane_hdlc::EncodeError> : fmt::formatter<std::string_view> {
  auto format(orvane_hdlc::EncodeError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_hdlc::debug_name(e), ctx);
  }
};
