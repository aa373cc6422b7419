#pragma once

// qvcfg send: hands the node a message for a destination, then follows the
// status frames the node pushes until the message is proved, fails, or the
// wait runs out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "orvane_hostlink/clock.hpp"
#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/dest_hash.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

// The longest text a board takes, and the longest it sends as one packet.
inline constexpr std::size_t kSendTextMax = 1024;
inline constexpr std::size_t kSendOnePacketMax = 280;
inline constexpr std::uint8_t kStampCostDefault = 13;
inline constexpr std::uint8_t kStampCostMax = 20;

struct SendVia {
  DestHash node{};
  std::uint8_t cost = kStampCostDefault;
};

struct SendArgs {
  DestHash dest{};
  std::string dest_word;  // as typed, for the texts that name it
  std::optional<SendVia> via;
  bool no_wait = false;
  std::string text;
};

// The words after PORT, checked before any port is opened.
Res<SendArgs> parse_send_args(Words words);
// The request's command byte and payload.
std::uint8_t send_command(const SendArgs& args);
Bytes send_payload(const SendArgs& args);
// How long the tool waits for news of the message, before any status
// stretches it.
std::uint64_t send_wait_s(const SendArgs& args);

Done cmd_send(const std::string& port, Words rest);
Done send_on(Port& port, const SendArgs& args,
             orvane_hostlink::Clock& clock = orvane_hostlink::system_clock());

}  // namespace qvcfg
