#pragma once

// What start-up gives a node once it is built in place, before the engine
// loop runs it. Whatever runs a node as this program does goes through
// here, so that node and the one start-up builds cannot drift apart.

#include <cstdint>

#include "relay.hpp"

namespace orvane_node {
class Node;
}

namespace pondra {

// The largest incoming resource transfer the node accepts.
inline constexpr std::uint32_t kResourceLimit = 1'048'576;

// The two deferral slots and the resource limit the host owns, the relay
// policies as env gives them, then the boot announce, whose spread is one
// of those policies.
void finish_node(orvane_node::Node& node, const EnvLookup& env);

// The same, with the policies from the process environment.
void finish_node(orvane_node::Node& node);

}  // namespace pondra
