#pragma once

// Relay, path and announce policies of the node, set per station from the
// environment once at start-up. Every accepted value is acknowledged by one
// Info line and every rejected one by one Warn line, so a run's log shows
// which policies differ from the defaults.

#include <functional>
#include <optional>
#include <string>

namespace orvane_node {
class Node;
}

namespace pondra {

// An environment lookup: the value, or nullopt when unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Applies the 22 policy variables, in their order, to a booted node.
void apply_relay_policies(orvane_node::Node& node, const EnvLookup& env);

// Start-up: the policies from the process environment, on the booted node.
void relay_policies(orvane_node::Node& node);

}  // namespace pondra
