#pragma once

// Names and hashes of the node's own destinations and request paths.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_id/identity.hpp"
#include "orvane_node/tables.hpp"

namespace orvane_node {

// Aspect texts by DestKind; each is hashed into its destination.
inline constexpr std::array<std::string_view, kDestKinds> kDestAspects = {"orvane.node",
                                                                          "vesk.delivery",
                                                                          "veldergrid.node",
                                                                          "vesk.propagation",
                                                                          "qvstransport.remote.management",
                                                                          "qvstransport.probe"};
inline constexpr std::string_view kPathRequestAspect = "qvstransport.path.request";

// First 10 bytes of SHA-256 of the aspect text.
NameHash name_hash(std::string_view aspect);
// First 16 bytes of SHA-256 of name hash ‖ identity hash.
Hash16 destination_hash(const NameHash& name, const Hash16& identity_hash);
// A destination without an identity: first 16 bytes of SHA-256 of the name hash.
Hash16 plain_destination_hash(std::string_view aspect);
// First 16 bytes of SHA-256 of a request path.
Hash16 path_hash(std::string_view path);

// The node's own destinations, each named by its kind and computed once
// from the identity hash.
class OwnDestinations {
 public:
  // Every name hash and destination hash of an identity.
  void compute(const Hash16& identity_hash);

  const NameHash& name_of(DestKind k) const { return names_[static_cast<std::size_t>(k)]; }
  const Hash16& of(DestKind k) const { return hashes_[static_cast<std::size_t>(k)]; }
  const Hash16& node() const { return of(DestKind::Node); }
  const Hash16& delivery() const { return of(DestKind::Delivery); }
  const Hash16& velder() const { return of(DestKind::Velder); }
  const Hash16& propagation() const { return of(DestKind::Propagation); }
  const Hash16& management() const { return of(DestKind::Management); }
  const Hash16& probe() const { return of(DestKind::Probe); }
  // Where path requests go; the same for every node.
  const Hash16& path_request() const { return path_request_; }

 private:
  std::array<NameHash, kDestKinds> names_{};
  std::array<Hash16, kDestKinds> hashes_{};
  Hash16 path_request_{};
};

// The node's identity and what follows from it: its hash, its public key
// (X25519 then Ed25519) and its own destinations.
class OwnIdentity {
 public:
  using Stored = std::span<const std::uint8_t, orvane_id::Identity::kStoredLen>;

  // Takes the identity of its stored record (the X25519 secret, then the
  // Ed25519 seed).
  void load(Stored stored);

  bool loaded() const { return keys_.has_value(); }
  // The secrets; only once loaded.
  const orvane_id::Identity& keys() const { return *keys_; }
  const Hash16& hash() const { return hash_; }
  const std::array<std::uint8_t, 64>& public_key() const { return public_key_; }
  const OwnDestinations& destinations() const { return destinations_; }

 private:
  std::optional<orvane_id::Identity> keys_;
  Hash16 hash_{};
  std::array<std::uint8_t, 64> public_key_{};
  OwnDestinations destinations_;
};

}  // namespace orvane_node
