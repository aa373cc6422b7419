// Message statuses reported to the host.

#include <cstring>

#include "orvane_node/messaging.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

// Packs a 17-byte reply, the 16-byte message id followed by one status byte at offset 16, and
// hands it to the port under the send command's code.
void Messaging::vesk_status(bool in_host_command, std::uint32_t quiet, const Hash16& message_id,
                            std::uint8_t status) {
  std::array<std::uint8_t, 17> payload{};
  std::memcpy(payload.data(), message_id.data(), message_id.size());
  payload[16] = status;
  port_.host_reply(in_host_command, quiet, orvane_tarvik_proto::CMD_MSG_SEND, payload);
}

}  // namespace orvane_node
