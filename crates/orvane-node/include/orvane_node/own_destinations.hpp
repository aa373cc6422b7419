#pragma once

// Names and hashes of the node's own destinations and request paths.

#include <array>
#include <string_view>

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

}  // namespace orvane_node
