#pragma once

// Transport: the announce, reverse and transported-link tables, the
// duplicate ring, the rebroadcasts of heard announces, path requests sent
// and answered, and the hop watch, under the relay policy in force.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_announce/announce.hpp"
#include "orvane_node/hop_watch.hpp"
#include "orvane_node/host_request.hpp"
#include "orvane_node/identity_lists.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/path_table.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/relay_policy.hpp"
#include "orvane_node/rx_frame.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/transport_lists.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_transport/announce_table.hpp"
#include "orvane_transport/hash_ring.hpp"
#include "orvane_transport/reverse_table.hpp"
#include "orvane_transport/transport_link_table.hpp"

namespace orvane_node {

// What transport asks of the rest of the node.
class TransportPort {
 public:
  virtual const PathTable& paths() const = 0;
  virtual RadioPhy* radio_of(Radios radios, std::uint64_t iface = 0) const = 0;
  virtual const Interfaces& ifaces() const = 0;
  virtual const OwnIdentity& identity() const = 0;
  virtual const IdentityTable& identities() const = 0;
  virtual const NeighbourTable& neighbours() const = 0;
  virtual const IdentityList& mgmt_acl() const = 0;
  virtual std::uint32_t window_cap_ms() const = 0;
  // The host's relay rules set it for this run.
  virtual void set_window_cap_ms(std::uint32_t ms) = 0;
  virtual void send_announce(Radios radios, std::uint8_t kind, std::optional<std::uint64_t> only_iface,
                             std::uint8_t context) = 0;
  // A path that carried traffic stays fresh.
  virtual void refresh_path(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) = 0;
  virtual void mark_path_unresponsive(const Hash16& destination) = 0;
  // The interface's announce cap stays closed until then.
  virtual void hold_cap_until(std::uint64_t iface, std::uint64_t until) = 0;
  // The interval announces count their rotation afresh.
  virtual void restart_announce_turns() = 0;
  virtual void count_forwarded_packet() = 0;
  virtual void count_relayed_announce() = 0;
  virtual void count_path_request() = 0;

 protected:
  ~TransportPort() = default;
};

class Transport : private NodePart<TransportPort> {
 public:
  using NodePart::NodePart;

  const RelayPolicy& relay_policy() const { return relay_policy_; }
  // The policy as a whole. A new rotation count starts the interval
  // announces' count afresh; with hop repeats off nothing stays watched.
  void set_relay_policy(const RelayPolicy& policy);

  // The host's relay rules command; it answers the host itself.
  void host_command(const HostRequest& r);

  const orvane_transport::AnnounceTable& announce_table() const { return announce_table_; }
  const orvane_transport::TransportLinkTable& transport_links() const { return transport_links_; }
  const orvane_transport::ReverseTable& reverse_table() const { return reverse_table_; }
  const orvane_transport::HashRing& dup_ring() const { return dup_ring_; }
  const FailedLinks& failed_links() const { return failed_links_; }
  const RecentPathRequests& recent_path_requests() const { return recent_path_requests_; }
  const AnsweredPathRequests& answered_path_requests() const { return answered_path_requests_; }
  const HopWatch& hop_watch() const { return hop_watch_; }

  // ---- steps of the frame dispatch ----

  // A link packet the node sent itself goes into the duplicate ring, so the
  // copy a relay sends on is not taken as the peer's.
  void remember_own_link_packet(std::span<const std::uint8_t> packet);
  // A frame heard on the air frees the watched frames it shows passed on.
  void hop_watch_heard(const std::optional<Hash16>& packet_hash,
                       const std::optional<Hash16>& proof_destination) {
    hop_watch_.heard(packet_hash, proof_destination);
  }
  // Whether the packet of that ring key was seen; one that was not is
  // recorded, except transported link traffic and link proofs, which are
  // recorded only once they are forwarded.
  bool seen_packet(std::uint64_t key, std::uint32_t now_s, const orvane_packet::Header& header);
  // The transport duties on a frame that passed the filters; true when the
  // frame was taken and the dispatch ends. h is the received hops + 1.
  bool transport_duties(Radios radios, const RxFrame& frame, const orvane_packet::Header& header,
                        std::uint8_t h);
  // A path request addressed to the path-request destination.
  void handle_path_request(Radios radios, const RxFrame& frame, const orvane_packet::Header& header);

  // ---- steps of the announce intake ----

  // Sibling and path-answer stand-downs of queued rebroadcasts.
  void relay_stand_downs(const RxFrame& frame, const orvane_announce::AnnounceFields& announce);
  // Queues an announce whose path was made or changed for rebroadcast.
  void queue_rebroadcast(Radios radios, const RxFrame& frame, const orvane_announce::AnnounceFields& announce,
                         const PathUpdate& update);
  // The random-delay window for a rebroadcast of a frame of that airtime.
  std::uint64_t rebroadcast_window_ms(std::uint64_t iface, std::uint32_t airtime_ms);

  // ---- relaying, forwarding and path requests ----

  // Asks the network for a path to destination on every interface in use
  // but except; true when at least one interface took the request.
  bool send_path_request_on(Radios radios, const Hash16& destination, std::optional<std::uint64_t> except,
                            std::uint64_t now);
  // Whether this node asked for destination less than 20 s before now.
  bool path_request_recent(const Hash16& destination, std::uint64_t now) const;
  // Whether an announce for destination may go out on iface, given the
  // modes its next-hop interface must not have.
  bool next_hop_mode_allows(std::uint64_t iface, const Hash16& destination,
                            std::span<const std::uint8_t> blocked_modes);
  // Watches a frame just handed to the gate, so that it is repeated when the
  // next hop is not heard passing it on.
  void hop_watch_add(Radios radios, std::uint64_t iface, FrameKind kind, std::span<const std::uint8_t> frame);
  // A proof for the destination passed: it is no longer a failed link.
  void forget_failed_link(const Hash16& destination);

  // ---- upkeep in the service pass ----

  // When the announce queue, the reverse table or the transported links act
  // next; none while nothing is pending.
  std::optional<std::uint64_t> transport_upkeep_due() const;
  void pass_hop_watch(Radios radios);
  void pass_announce_queue(Radios radios);
  void pass_reverse_expiry();
  void pass_transported_links(Radios radios);

 private:
  void host_relay_rule(std::uint64_t iface, std::span<const std::uint8_t> payload);

  // The transport duties of a received frame.
  struct Forwarding;

  // Steps of the announce queue pass. The tried-out entries are freed; the
  // destinations due at start fill out, in the order they go.
  std::size_t due_rebroadcasts(std::uint64_t start,
                               std::span<Hash16, orvane_transport::AnnounceTable::kCapacity> out);
  void rebroadcast(Radios radios, std::size_t slot, std::uint64_t start);
  // The entry's announce as this node sends it on; none when it cannot be.
  std::optional<std::size_t> rebroadcast_packet(const orvane_transport::AnnounceEntry& s,
                                                std::span<std::uint8_t> out) const;
  // What one interface does with a due entry.
  enum class RelayTurn : std::uint8_t { Skip, StandDown, Hold, Send };
  RelayTurn relay_turn(Radios radios, const Interface& iface, const orvane_transport::AnnounceEntry& s,
                       std::size_t packet_len, bool delivery, std::uint64_t now);
  // The announce cap: a closed one holds or drops the entry, an open one
  // lets it pass and closes behind it.
  RelayTurn announce_cap(Radios radios, const Interface& iface, const orvane_transport::AnnounceEntry& s,
                         std::size_t packet_len, bool delivery, std::uint64_t now);

  // Steps of a heard path request.
  struct PathRequest {
    Hash16 destination{};
    std::optional<Hash16> requester;  // a transport node names itself
    std::span<const std::uint8_t> tag;
  };
  // None for a request without a tag.
  static std::optional<PathRequest> read_path_request(std::span<const std::uint8_t> payload);
  // True when the request was for one of the node's own destinations.
  bool answer_for_own_destination(Radios radios, const Hash16& destination, std::uint64_t iface);
  void answer_from_path_table(Radios radios, const PathRequest& request, std::uint64_t iface,
                              std::uint64_t now);
  std::uint64_t path_answer_delay(Radios radios, std::uint64_t iface, bool roaming, std::uint8_t hops,
                                  std::size_t announce_len);

  RelayPolicy relay_policy_;
  orvane_transport::AnnounceTable announce_table_;
  orvane_transport::TransportLinkTable transport_links_;
  orvane_transport::ReverseTable reverse_table_;
  orvane_transport::HashRing dup_ring_;
  FailedLinks failed_links_;
  RecentPathRequests recent_path_requests_;
  AnsweredPathRequests answered_path_requests_;
  HopWatch hop_watch_;
};

}  // namespace orvane_node
