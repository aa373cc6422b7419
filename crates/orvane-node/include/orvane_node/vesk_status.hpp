#pragma once

// What the host hears of one of its messages, and the name a log line gives
// each code.

#include <cstdint>
#include <string_view>

namespace orvane_node {

enum class VeskStatus : std::uint8_t {
  Sent = 0,
  Delivered = 1,
  UnknownDest = 2,
  NoPath = 3,
  TooLong = 4,
  Busy = 5,
  NotSent = 6,
  Asking = 7,
  Propagated = 8,
  Stamping = 9,
};

namespace host {

// The name of a message status code, as the status log line shows it.
std::string_view vesk_status_name(std::uint8_t code);

}  // namespace host

}  // namespace orvane_node
