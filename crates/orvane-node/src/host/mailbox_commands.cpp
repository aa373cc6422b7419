// The host's mailbox commands: count, read and pop.

#include <array>

#include "host/host.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

void Node::mbox_count() {
  const std::size_t held = mailbox_.count();
  const std::size_t taken = mailbox_.kept_by_host_count();
  const std::uint16_t total = mailbox_.stored_total();
  const std::uint16_t refused = mailbox_.refused();
  const std::array<std::uint8_t, 8> reply = {
      static_cast<std::uint8_t>(std::min<std::size_t>(held, 255)),
      0,
      static_cast<std::uint8_t>(total >> 8),
      static_cast<std::uint8_t>(total),
      static_cast<std::uint8_t>(refused >> 8),
      static_cast<std::uint8_t>(refused),
      static_cast<std::uint8_t>(Mailbox::kCapacity),
      static_cast<std::uint8_t>(taken),
  };
  orvane_log::info("[vesk] count stored={} refused={} total={} taken={}", held, refused, total, taken);
  host_reply(tp::CMD_MBOX_COUNT, reply);
}

void Node::mbox_read(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1) return host_refuse(tp::REFUSE_BAD_LENGTH);
  const MailEntry* e = mailbox_.at(payload[0]);
  if (e == nullptr) return host_refuse(tp::REFUSE_BAD_VALUE);
  host_reply(tp::CMD_MBOX_READ, e->envelope());
}

void Node::mbox_pop() {
  const MailEntry* e = mailbox_.at(0);
  if (e == nullptr) return host_refuse(tp::REFUSE_BAD_VALUE);
  // The reply goes out before the entry is dropped; host_reply's buffer
  // holds the largest envelope fully escaped, so it always can.
  host_reply(tp::CMD_MBOX_POP, e->envelope());
  const auto popped = mailbox_.pop();
  orvane_log::info("[vesk] pop {}B (now {} stored)", popped ? popped->len : 0, mailbox_.count());
}

namespace host {

void cmd_mbox_count(Node& n, const Request&) { n.mbox_count(); }
void cmd_mbox_read(Node& n, const Request& r) { n.mbox_read(r.payload); }
void cmd_mbox_pop(Node& n, const Request&) { n.mbox_pop(); }

}  // namespace host

}  // namespace orvane_node
