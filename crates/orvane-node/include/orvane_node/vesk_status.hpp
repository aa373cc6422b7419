#pragma once

// What the host hears of one of its messages, and the name a log line gives
// each code.

#include <cstdint>
#include <string_view>

#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

// One set of codes for node and tool, in the host protocol.
using orvane_tarvik_proto::VeskStatus;

namespace host {

// The name of a message status code, as the status log line shows it.
std::string_view vesk_status_name(std::uint8_t code);

}  // namespace host

}  // namespace orvane_node
