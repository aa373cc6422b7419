#pragma once

// Resource transfers: the one outbound and the one inbound slot, the
// admission of offers, the packets of both sides and their upkeep in the
// service pass.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_link/link_table.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/link_keys.hpp"
#include "orvane_node/link_tables.hpp"
#include "orvane_node/peer_tables.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"
#include "orvane_node/transfers.hpp"
#include "orvane_node/tx_gate.hpp"
#include "orvane_node/vesk_status.hpp"
#include "orvane_resource/sender.hpp"
#include "orvane_resource/wire.hpp"

namespace orvane_node {

// What the transfers ask of the rest of the node.
class TransferDeskPort {
 public:
  virtual RadioPhy* radio_of(Radios radios, std::uint64_t iface = 0) const = 0;
  virtual const Interfaces& ifaces() const = 0;
  virtual const NeighbourTable& neighbours() const = 0;
  virtual std::uint32_t window_cap_ms() const = 0;
  virtual TxGate gate_for(std::uint64_t iface, std::uint32_t window_cap, std::uint16_t neighbours) = 0;
  virtual const DeferralPair* deferral() const = 0;
  // The deferral slot is freed without its frame going out.
  virtual void release_deferred(std::size_t i) = 0;
  virtual const orvane_link::LinkTable& links() const = 0;
  virtual const LinkIfaceBindings& link_ifaces() const = 0;
  virtual std::optional<LinkKeys> link_keys(const Hash16& link_id) const = 0;
  // A message that came as a resource; none when the data is not one.
  virtual std::optional<bool> take_resource_mail(std::span<const std::uint8_t> data) = 0;
  // The outbound sender was dropped or finished: a direct delivery riding
  // on it ends with status, or unproved once every part went out.
  virtual void end_direct_sender(Radios radios, VeskStatus status) = 0;
  virtual void end_direct_sender(Radios radios, const orvane_resource::ResourceSender& tx) = 0;

 protected:
  ~TransferDeskPort() = default;
};

class TransferDesk : private NodePart<TransferDeskPort> {
 public:
  using NodePart::NodePart;

  const Transfers& transfers() const { return transfers_; }
  // The largest resource the board takes in.
  void set_transfer_limit(std::uint32_t bytes) { transfers_.set_limit(bytes); }

  // ---- what the direct delivery does with the outbound slot ----

  // The outbound transfer carries the direct delivery, until it ends.
  void carry_direct() { transfers_.carry_direct(); }
  void direct_ended() { transfers_.direct_ended(); }
  void drop_direct_sender() { transfers_.drop_direct_sender(); }
  OutboundTransfer::Taken take_outbound() { return transfers_.outbound().take(); }

  // ---- starting and taking transfers ----

  // The interface payload a transfer on interface 0 is sized by.
  std::size_t resource_iface_payload(Radios radios) const;
  // Starts the outbound transfer of plaintext on a live link (a page
  // response carries its request id); it replaces any earlier one.
  ResourceStart start_resource(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> plaintext,
                               const std::optional<Hash16>& request_id);
  // Resource packets of a link: contexts 1, 2, 4 and 6 for the receiving
  // side (2, 4 and 6 decrypted, 1 as received), 3 and 7 (decrypted) and 5
  // (as received) for the sending side.
  void resource_offered(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t context,
                        std::span<const std::uint8_t> payload);
  void resource_inbound(Radios radios, const Hash16& link_id, std::uint8_t context,
                        std::span<const std::uint8_t> payload);
  // A received resource that is no message goes to the host.
  void deliver_resource(std::span<const std::uint8_t> data);

  // ---- upkeep in the service pass ----

  void pass_resource_tx(Radios radios);
  void pass_resource_rx(Radios radios);

 private:
  // Steps of an offered resource packet: a part, hashmap update or sender
  // cancel for the inbound transfer; the advertisement of its next
  // segment; a new offer, refused past this board's limits.
  // Frees the deferral slots among parked_before that still hold a part
  // request on the link.
  void drop_stale_requests(const Hash16& link_id, unsigned parked_before);
  void resource_rx_packet(Radios radios, const Hash16& link_id, std::uint8_t context,
                          std::span<const std::uint8_t> payload);
  void continue_resource_rx(Radios radios, std::span<const std::uint8_t> advertisement);
  void admit_resource(Radios radios, const Hash16& link_id, const orvane_resource::ResourceAdvertisement& adv,
                      std::span<const std::uint8_t> payload);
  // What the inbound slot does after a packet or a timer: 253 and 254
  // nothing, 255 finalizes, 0 to 3 a failure.
  void resource_rx_event(Radios radios, std::uint8_t event);
  // Run step(engine, io) on the transfer taken out of the inbound or the
  // outbound slot, with an io on its link, and put it back when step
  // answers true; false when it stays out. A link gone drops the transfer
  // after a warning. Defined beside the io.
  template <typename Step>
  bool with_resource_rx_io(Radios radios, Step step);
  template <typename Step>
  bool with_resource_tx_io(Radios radios, Step step);
  // Answers an offer the node will not take with a receiver cancel.
  void refuse_inbound_resource(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> adv);

  Transfers transfers_;
};

}  // namespace orvane_node
