#pragma once

// The node's links: the link table, the interface each link is bound to,
// the link requests sent and the round-trip packets held for resending,
// with the handshake on both sides, the packets of live links and their
// timers. A link that leaves the table frees its binding here, so no step
// that gives a link up has to remember it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_core/wipe.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_table.hpp"
#include "orvane_node/identity_lists.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/link_keys.hpp"
#include "orvane_node/link_tables.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/path_table.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/rx_frame.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"

namespace orvane_node {

// A link request that went out, with the secrets of its initiator.
struct OutboundLr {
  orvane_link::LinkId link_id{};
  orvane_link::InitiatorKeys keys;
};
enum class LinkRole : std::uint8_t { Initiator = 1, Responder = 2 };

// What the links ask of the rest of the node.
class LinksPort {
 public:
  virtual const PathTable& paths() const = 0;
  virtual RadioPhy* radio_of(Radios radios, std::uint64_t iface = 0) const = 0;
  virtual const Interfaces& ifaces() const = 0;
  virtual const OwnIdentity& identity() const = 0;
  virtual const IdentityTable& identities() const = 0;
  virtual const IdentityList& auth_keys() const = 0;
  virtual void hop_watch_add(Radios radios, std::uint64_t iface, FrameKind kind,
                             std::span<const std::uint8_t> frame) = 0;
  virtual void direct_on_active(Radios radios, const Hash16& link_id) = 0;
  virtual void direct_link_gone(Radios radios, const Hash16& link_id) = 0;
  virtual const GreetSlots& greet_slots() const = 0;
  virtual const GreetedList& greeted() const = 0;
  virtual void send_greeting(Radios radios, std::uint64_t iface, std::size_t slot) = 0;
  // A greeting link went out: its slot is taken and its peer counts as greeted.
  virtual void greeting_link_opened(const Hash16& link_id, const Hash16& destination,
                                    const Hash16& identity_hash, std::uint64_t now) = 0;
  // A link dropped with its interface: its greeting slot is freed and its
  // peer (none when zero) may be greeted again.
  virtual void greeting_link_dropped(const Hash16& link_id, const Hash16& peer) = 0;
  virtual void count_link_accepted() = 0;

 protected:
  ~LinksPort() = default;
};

class Links : private NodePart<LinksPort> {
 public:
  using NodePart::NodePart;

  const orvane_link::LinkTable& links() const { return links_; }
  const LinkIfaceBindings& link_ifaces() const { return link_ifaces_; }
  const LinkRequestAttempts& lr_attempts() const { return lr_attempts_; }
  const HeldRtts& held_rtt() const { return held_rtt_; }

  // ---- the table, for the steps of other parts ----

  const orvane_link::LinkRecord* get(const Hash16& link_id) const { return links_.get(link_id); }
  // A packet heard on the link.
  void touch(const Hash16& link_id, std::uint64_t now) { links_.touch(link_id, now); }
  // An initiator link whose request went out.
  orvane_core::Status<orvane_link::LinkTableError> insert_pending(
      const Hash16& link_id, const Hash16& peer, bool responder,
      std::optional<std::span<const std::uint8_t, 64>> secrets, std::uint64_t now) {
    return links_.insert_pending(link_id, peer, responder, secrets, now);
  }
  // Closed, without a close packet; its binding goes with it.
  void close(const Hash16& link_id);
  // The link answered: its round-trip packet is no longer resent.
  void release_held_rtt(const Hash16& link_id) { held_rtt_.release_link(link_id); }

  // ---- opening links ----

  // Sends a link request to destination, through the path's next hop when
  // it is 2 or more hops away; none (after a Warn) when nothing went out.
  std::optional<OutboundLr> build_and_send_lr(Radios radios, std::uint64_t iface, const Hash16& destination);
  void lr_sent_remove(const Hash16& key);
  void size_establishment(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t hops,
                          LinkRole role);
  void set_link_iface(const Hash16& link_id, std::uint64_t iface);
  // Whether a new link finds a slot, once a full table gives one up.
  bool link_room() const;
  // A full table gives up the slot of its oldest unproved responder link,
  // without a close packet.
  void make_link_room();
  // Links opened on hearing an orvane.node or a vesk.delivery announce.
  void open_neighbour_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                           const Hash16& identity_hash, std::uint8_t h);
  void open_greeting_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                          const Hash16& identity_hash, std::uint8_t h);

  // ---- link packets handed over by the local dispatch ----

  void accept_link_request(Radios radios, const RxFrame& frame, std::string_view dest_name);
  void take_link_proof(Radios radios, const RxFrame& frame);
  void take_link_rtt(Radios radios, const RxFrame& frame, const Hash16& link_id,
                     std::span<const std::uint8_t> data);
  void take_keepalive(Radios radios, const RxFrame& frame, const Hash16& link_id,
                      std::span<const std::uint8_t> data);
  void take_identify(const Hash16& link_id, std::span<const std::uint8_t> data);
  void take_link_close(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> data);

  // ---- sending on links ----

  // A close packet for the link in any state, on its bound interface; the
  // caller changes the link's state.
  void send_link_close(Radios radios, const Hash16& link_id);
  // Only for active or stale links.
  std::optional<LinkKeys> link_keys(const Hash16& link_id) const;
  // The answer to a request on a link; whether the gate took it. label
  // names the request in log lines.
  bool send_link_response(Radios radios, std::uint64_t iface, const Hash16& link_id,
                          std::span<const std::uint8_t> plaintext, std::string_view label);
  // One data packet, encrypted by the caller, along the destination's path;
  // its packet hash when the gate took it.
  std::optional<Hash32> send_plain_to_dest(Radios radios, const Hash16& destination,
                                           std::span<const std::uint8_t> data);

  // ---- upkeep in the service pass ----

  // When the held round-trip packets, the link timers or the greeting
  // links act next; none while nothing is pending.
  std::optional<std::uint64_t> link_upkeep_due(std::uint64_t now) const;
  void pass_held_rtt(Radios radios);
  void pass_link_timers(Radios radios);
  // Closes the links bound to the interface, without close packets; answers
  // how many.
  std::uint64_t close_links_on_iface(std::uint64_t iface);

 private:
  std::uint8_t lr_attempt_record(const Hash16& key, std::uint64_t now);
  void hold_rtt_packet(const Hash16& link_id, std::uint64_t iface, std::span<const std::uint8_t> packet,
                       std::uint64_t now, std::uint64_t rtt_ms);
  // The link's round-trip packet for rtt_ms, under a fresh IV; its length
  // in out, none when the link is gone or it cannot be built.
  std::optional<std::size_t> encode_rtt_packet(const Hash16& link_id, std::uint64_t rtt_ms,
                                               std::span<std::uint8_t> out);
  // Steps of accepting a link request: the responder's link in handshake,
  // bound to the request's interface (false, logged, when it cannot be
  // made), then the signed proof that answers the request.
  bool open_responder_link(Radios radios, std::uint64_t iface, const Hash16& link_id,
                           const orvane_core::Secret<64>& keys);
  void send_link_proof(Radios radios, std::uint64_t iface, const Hash16& link_id,
                       std::span<const std::uint8_t, 32> eph_public, std::uint32_t mtu);
  // Data packet to a link (context, data as given), gated as kind.
  bool send_to_link(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t context,
                    std::span<const std::uint8_t> data, FrameKind kind, std::span<std::uint8_t> buf);
  // One scan of the link timers; true when it changed a link.
  bool link_timer_scan(Radios radios, std::uint64_t now);

  orvane_link::LinkTable links_;
  LinkIfaceBindings link_ifaces_;
  LinkRequestAttempts lr_attempts_;
  HeldRtts held_rtt_;
};

}  // namespace orvane_node
