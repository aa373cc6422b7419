/*
 * Gives a built node its limits and policies before its boot announce is scheduled; the
 * one-argument form looks settings up through env_text.
 */
#include "node_setup.hpp"

#include "env.hpp"
#include "orvane_node/node.hpp"

namespace pondra {

void finish_node(orvane_node::Node& node, const EnvLookup& env) {
  node.attach_deferral();
  node.set_transfer_limit(kResourceLimit);
  apply_relay_policies(node, env);
  node.schedule_boot_announce();
}

void finish_node(orvane_node::Node& node) {
  finish_node(node, [](const char* name) { return env_text(name); });
}

}  // namespace pondra
