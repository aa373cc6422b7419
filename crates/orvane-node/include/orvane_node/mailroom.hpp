#pragma once

// The mailbox and the greeting: messages for the node's own delivery
// destination (stored, answered as a command, or refused), the answers a
// reader's command is owed, and the one short greeting over a link the
// node opened to a delivery destination it newly heard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/result.hpp"
#include "orvane_link/link_table.hpp"
#include "orvane_node/host_link.hpp"
#include "orvane_node/host_request.hpp"
#include "orvane_node/identity_lists.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/link_tables.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_node/messaging.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/path_table.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/relay_policy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/vesk_status.hpp"
#include "orvane_node/wall_clock.hpp"

namespace orvane_node {

// The pending mailbox answer once its destination's path and key are
// known, its text built for the room one packet leaves.
struct DueAnswer {
  Hash16 destination{};
  mbox::Answer text;
};

// What the mailbox and the greeting ask of the rest of the node.
class MailroomPort {
 public:
  virtual const IdentityTable& identities() const = 0;
  virtual const IdentityList& auth_keys() const = 0;
  virtual const OwnDestinations& destinations() const = 0;
  virtual std::span<const std::uint8_t> node_name_bytes() const = 0;
  virtual const WallClock& wall_clock() const = 0;

  virtual const HostLink& host_link() const = 0;
  // While set, the host hears no status of the messages sent.
  virtual void set_host_quiet(bool on) = 0;
  virtual void host_reply(bool answering, std::uint32_t quiet, std::uint8_t cmd,
                          std::span<const std::uint8_t> payload) = 0;
  virtual void deliver_resource(std::span<const std::uint8_t> data) = 0;

  virtual const PathTable& paths() const = 0;
  virtual const RelayPolicy& relay_policy() const = 0;
  virtual bool path_request_recent(const Hash16& destination, std::uint64_t now) const = 0;
  virtual bool send_path_request_on(Radios radios, const Hash16& destination,
                                    std::optional<std::uint64_t> except, std::uint64_t now) = 0;
  virtual RadioPhy* radio_of(Radios radios, std::uint64_t iface) const = 0;

  virtual orvane_core::Result<PackedMessage, VeskStatus> vesk_pack(const Hash16& destination,
                                                                   std::span<const std::uint8_t> content,
                                                                   double timestamp,
                                                                   const std::optional<Hash32>& stamp,
                                                                   std::span<std::uint8_t> out) = 0;
  virtual void vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                             std::span<const std::uint8_t> content, double timestamp,
                             const std::optional<Hash32>& stamp) = 0;

  virtual const orvane_link::LinkTable& links() const = 0;
  virtual void send_link_close(Radios radios, const Hash16& link_id) = 0;
  // The link's slot and its binding are freed, without a close packet.
  virtual void close_link(const Hash16& link_id) = 0;
  virtual void lr_sent_remove(const Hash16& key) = 0;

 protected:
  ~MailroomPort() = default;
};

class Mailroom : private NodePart<MailroomPort> {
 public:
  using NodePart::NodePart;

  // The stored rules, or the defaults when none are stored or they are
  // invalid.
  void boot_mailbox_rules();
  // False when the store refused them; the rules in force stay then.
  bool set_mailbox_rules(const MailboxRules& rules);

  // A message for the node's delivery destination (the whole envelope):
  // stored, answered as a command, or refused.
  MailResult take_mail(std::span<const std::uint8_t> envelope);
  // Single-packet data for the delivery destination (the envelope without
  // its destination hash); true when the packet is to be proved.
  bool accept_opportunistic_vesk(std::span<const std::uint8_t> data);
  // The data of a whole resource, before it is proved: none when it is no
  // message for the delivery destination, else whether it was taken (and
  // is to be proved).
  std::optional<bool> take_resource_mail(std::span<const std::uint8_t> data);

  // The pending mailbox answer once due; none while it waits for a path,
  // or when it was dropped.
  std::optional<DueAnswer> take_due_mailbox_answer(Radios radios);
  // A mailbox answer goes as one packet or not at all, and the host hears
  // nothing of it.
  void send_mailbox_answer(Radios radios, const Hash16& destination, std::span<const std::uint8_t> text,
                           double timestamp);
  void pass_mailbox_answer(Radios radios);
  // When the answer's section acts next; none while no answer is pending.
  std::optional<std::uint64_t> mailbox_answer_due(std::uint64_t now) const;

  // A host command of the mailbox; it answers the host itself.
  void host_command(const HostRequest& r);

  // The greeting over greeting slot's link, once it is active.
  void send_greeting(Radios radios, std::uint64_t iface, std::size_t slot);
  // A delivery proof (context 0) on a link that direct delivery did not
  // take: checked against the greeting sent on it, and only logged.
  void greeting_proof(const Hash16& link_id, std::span<const std::uint8_t> data);
  // Closes the greeting links that gave up or are done.
  void pass_greetings(Radios radios);

  // A greeting link was requested: it takes a slot, and its peer is
  // greeted once since boot.
  void greeting_link_opened(const Hash16& link_id, const Hash16& destination, const Hash16& identity_hash,
                            std::uint64_t now);
  // A link went away under the greeting: its slot is emptied, and its
  // peer (none when all zero) may be greeted again.
  void greeting_link_dropped(const Hash16& link_id, const Hash16& peer);

  // Changed through set_mailbox_rules, which stores them first.
  const MailboxRules& mailbox_rules() const { return mailbox_rules_; }
  const Mailbox& mailbox() const { return mailbox_; }
  const mbox::AnswerSlot& mailbox_answer() const { return mailbox_answer_; }
  const GreetSlots& greet_slots() const { return greet_slots_; }
  const GreetedList& greeted() const { return greeted_; }

 private:
  // Host commands: count, read [index], pop.
  void mbox_count();
  void mbox_read(std::span<const std::uint8_t> payload);
  void mbox_pop();

  // A command of a reader: acts on it and records its answer.
  void run_mailbox_command(const Hash16& sender, const mbox::Command& c, bool authorized, double timestamp);

  MailboxRules mailbox_rules_;
  Mailbox mailbox_;
  RecentMailIds recent_mail_;
  mbox::AnswerSlot mailbox_answer_;
  GreetSlots greet_slots_;
  GreetedList greeted_;
};

// The greeting's text for a node name (at most its first 32 bytes are
// shown); answers its length.
inline constexpr std::size_t kGreetingNameMax = 32;
inline constexpr std::size_t kGreetingMax = 11 + kGreetingNameMax + 53;
std::size_t greeting_text(std::span<const std::uint8_t> name, std::span<std::uint8_t, kGreetingMax> out);

}  // namespace orvane_node
