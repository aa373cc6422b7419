#pragma once

// The node's own messages: the host's sends, packed and signed, as one
// packet to the destination's identity with its retries, or over a link of
// their own; the message held while its path is asked for; the stamp a
// destination asks; the proofs that come back, and the proof the node sends
// for a message that came over a link.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/result.hpp"
#include "orvane_link/link_table.hpp"
#include "orvane_node/host_link.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/links.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/path_table.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/relay_policy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/transfers.hpp"
#include "orvane_node/transport_lists.hpp"
#include "orvane_node/vesk_status.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node {

// The envelope of an own message, signed: its length and message hash.
struct PackedMessage {
  std::size_t len = 0;
  Hash32 hash{};
};

// What the messages ask of the rest of the node.
class MessagingPort {
 public:
  virtual const OwnIdentity& identity() const = 0;
  virtual const IdentityTable& identities() const = 0;
  virtual const HostLink& host_link() const = 0;
  virtual void host_reply(bool answering, std::uint32_t quiet, std::uint8_t cmd,
                          std::span<const std::uint8_t> payload) = 0;

  virtual const PathTable& paths() const = 0;
  // The first retry of a message forgets the path it went by.
  virtual void drop_path(const Hash16& destination) = 0;
  virtual const RelayPolicy& relay_policy() const = 0;
  virtual const RecentPathRequests& recent_path_requests() const = 0;
  virtual bool path_request_recent(const Hash16& destination, std::uint64_t now) const = 0;
  virtual bool send_path_request_on(Radios radios, const Hash16& destination,
                                    std::optional<std::uint64_t> except, std::uint64_t now) = 0;
  virtual std::optional<Hash32> send_plain_to_dest(Radios radios, const Hash16& destination,
                                                   std::span<const std::uint8_t> data) = 0;

  virtual const orvane_link::LinkTable& links() const = 0;
  virtual bool link_room() const = 0;
  virtual void make_link_room() = 0;
  virtual std::optional<OutboundLr> build_and_send_lr(Radios radios, std::uint64_t iface,
                                                      const Hash16& destination) = 0;
  // An initiator link whose request went out, pending.
  virtual orvane_core::Status<orvane_link::LinkTableError> insert_pending_link(
      const Hash16& link_id, const Hash16& peer, std::span<const std::uint8_t, 64> secrets,
      std::uint64_t now) = 0;
  virtual void set_link_iface(const Hash16& link_id, std::uint64_t iface) = 0;
  virtual void size_establishment(Radios radios, std::uint64_t iface, const Hash16& link_id,
                                  std::uint8_t hops, LinkRole role) = 0;
  virtual void send_link_close(Radios radios, const Hash16& link_id) = 0;
  // The link's slot and its binding are freed, without a close packet.
  virtual void close_link(const Hash16& link_id) = 0;

  virtual const Transfers& transfers() const = 0;
  virtual std::size_t resource_iface_payload(Radios radios) const = 0;
  virtual ResourceStart start_resource(Radios radios, const Hash16& link_id,
                                       std::span<const std::uint8_t> plaintext,
                                       const std::optional<Hash16>& request_id) = 0;
  // The outbound transfer carries the direct delivery, until it ends.
  virtual void carry_direct() = 0;
  virtual void direct_ended() = 0;
  virtual void drop_direct_sender() = 0;
  virtual OutboundTransfer::Taken take_outbound() = 0;

 protected:
  ~MessagingPort() = default;
};

class Messaging : private NodePart<MessagingPort> {
 public:
  using NodePart::NodePart;

  const SentMessages& sent_messages() const { return sent_messages_; }
  const HeldMessage& held_message() const { return held_message_; }
  const DirectDelivery& direct() const { return direct_; }
  // The stamp search of a message, at most one; none while none runs.
  const StampWork* stamp_work() const { return stamp_work_.get(); }

  // A message status for the host (command 0xBD).
  void vesk_status(const Hash16& message_id, VeskStatus status);

  // Host command 0xBD: destination (16) then the content.
  void host_vesk_send(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> payload);
  // The envelope of an own message, signed, in out; too_long when it does
  // not fit, not_sent when it cannot be signed.
  orvane_core::Result<PackedMessage, VeskStatus> vesk_pack(const Hash16& destination,
                                                           std::span<const std::uint8_t> content,
                                                           double timestamp,
                                                           const std::optional<Hash32>& stamp,
                                                           std::span<std::uint8_t> out);
  // Packs and sends a message whose destination is known, as one packet
  // when it fits, else over a link; every outcome is reported as a status.
  // iface names the interface in log lines.
  void vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                     std::span<const std::uint8_t> content, double timestamp,
                     const std::optional<Hash32>& stamp);
  // Ephemeral key | token, encrypted to the destination's ratchet when
  // given, else to its identity key; its length, none on failure.
  std::optional<std::size_t> identity_encrypt(std::span<const std::uint8_t, 64> public_key,
                                              const std::optional<Hash32>& ratchet,
                                              std::span<const std::uint8_t> plaintext,
                                              std::span<std::uint8_t> out);

  // A delivery proof of one of the node's sent messages: checks it and, when
  // it holds, frees the message's slot; true when the proof was taken.
  bool take_delivery_proof(const orvane_packet::Header& header);

  // Direct delivery over a link of its own.
  void direct_begin_as(Radios radios, const Hash16& destination, const Hash16& message_id,
                       std::vector<std::uint8_t> envelope);
  void direct_on_active(Radios radios, const Hash16& link_id);
  // True when the proof was the direct delivery's and it held.
  bool direct_proof(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> proof);
  void direct_link_gone(Radios radios, const Hash16& link_id);
  void direct_done(Radios radios, VeskStatus status);
  // The outbound sender was dropped or finished: a direct delivery riding
  // on it ends with status.
  void end_direct_sender(Radios radios, VeskStatus status);
  // The same for a sender that ended without its proof: one whose every
  // part went out ends with no status to the host.
  void end_direct_sender(Radios radios, const orvane_resource::ResourceSender& tx);
  // Ends the direct delivery and lets its link go; answers its message id.
  Hash16 close_direct(Radios radios);
  // A link lost or a deadline passed while the delivery's transfer waits
  // for its proof with every part out: ends it unproved (true).
  bool end_unproved_transfer(Radios radios);
  // The delivery's one link packet went out over its link and no proof came
  // back: it ends unproved, not failed, since the recipient may hold it.
  bool end_unproved_packet(Radios radios);
  // Proves a message that came over a link, back on that link.
  void send_delivery_proof(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> packet,
                           const Hash16& link_id);

  // Runs the search a step further, when one runs.
  void step_stamp_work();

  // The next retry of a sent message or the direct delivery's deadline;
  // none while neither is pending.
  std::optional<std::uint64_t> message_timers_due() const;

  // Sections of the pass, in their order.
  void pass_outbound_messages(Radios radios);
  void pass_held_message(Radios radios);
  void pass_direct_delivery(Radios radios);
  void pass_stamp_work(Radios radios);

 private:
  void vesk_status(bool in_host_command, std::uint32_t quiet, const Hash16& message_id, std::uint8_t status);
  // The same, with the ratchet of the destination's stored announce already
  // read by the caller.
  void vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                     std::span<const std::uint8_t> content, double timestamp,
                     const std::optional<Hash32>& stamp, const std::optional<Hash32>& ratchet);
  // The send path after the content-length check: held while the destination
  // is unknown, else stamped or sent; a held message comes back through it.
  void vesk_send_checked(Radios radios, std::uint64_t iface, const Hash16& destination,
                         std::span<const std::uint8_t> content);
  void hold_message(Radios radios, const Hash16& destination, std::span<const std::uint8_t> content);
  // Whether a held message asks as the forcing settings say, not by default.
  bool held_asks_by_setting() const;
  // How long a held message waits after the given count of its own
  // requests: its hold, and the throttle's time first when it may ask again.
  std::uint64_t held_wait_ms(std::uint8_t requests) const;
  // Whether the identity and a path of destination are both known.
  bool destination_known(const Hash16& destination) const;
  // The ratchet a destination's stored announce carries, if any.
  std::optional<Hash32> stored_ratchet(const Hash16& destination) const;
  // Now + 15 s + up to 3 s of jitter.
  std::uint64_t next_try_after(std::uint64_t now);
  // Frees the sent-message slots whose last attempt ran out unproved.
  void sweep_sent_mail(std::uint64_t now);
  // Takes a search; the send path asks for one only while none runs.
  void start_stamp_work(StampWork job);

  SentMessages sent_messages_;
  HeldMessage held_message_{};
  DirectDelivery direct_{};
  std::unique_ptr<StampWork> stamp_work_;
};

}  // namespace orvane_node
