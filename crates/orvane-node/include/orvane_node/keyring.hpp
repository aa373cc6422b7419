#pragma once

// The node's own keys: its identity with the destinations named from it,
// and the ratchets that announces rotate and store. Single packets sent to
// an own destination are opened with them and proved by the identity.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_announce/announce.hpp"
#include "orvane_node/interfaces.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/platform.hpp"
#include "orvane_node/radio_phy.hpp"
#include "orvane_node/ratchets.hpp"
#include "orvane_node/relay_policy.hpp"
#include "orvane_node/services.hpp"
#include "orvane_node/tables.hpp"

namespace orvane_node {

// What the keys ask of the rest of the node.
class KeyringPort {
 public:
  virtual const RelayPolicy& relay_policy() const = 0;
  virtual void hop_watch_add(Radios radios, std::uint64_t iface, FrameKind kind,
                             std::span<const std::uint8_t> frame) = 0;

 protected:
  ~KeyringPort() = default;
};

class Keyring : private NodePart<KeyringPort> {
 public:
  using NodePart::NodePart;

  // Boot steps, in the core's order. The identity is loaded, or made and
  // stored; false only when it can be neither.
  bool boot_identity();
  void boot_destinations();
  void boot_ratchets();

  // The ratchet an announce made at node time now carries: the set is
  // rotated when due and stored while it is not; none until it is stored.
  std::optional<orvane_announce::RatchetKey> announced_ratchet(std::uint64_t now, std::uint64_t wall_s);

  // The own destination that takes a single packet sent to destination.
  std::optional<DestKind> single_packet_taker(const Hash16& destination) const;
  // Decrypts with the ratchets, newest first, then the identity key;
  // answers the length of the plaintext.
  std::optional<std::size_t> open_single_packet(std::span<const std::uint8_t> data,
                                                std::span<std::uint8_t> plain) const;
  void prove_single_packet(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> bytes,
                           std::string_view name);

  const OwnIdentity& identity() const { return identity_; }
  const Ratchets& ratchets() const { return ratchets_; }

 private:
  OwnIdentity identity_;
  // Newest first, with their rotation.
  Ratchets ratchets_;
};

}  // namespace orvane_node
