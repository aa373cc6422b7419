// Host commands of the identity lists: the authorized keys, the management
// list, the mailbox rules with their writers and readers, and the page-node
// switch that shares the node-option command with them.

#include <array>

#include "host/host.hpp"
#include "orvane_log/log.hpp"

namespace orvane_node {

namespace host {

void cmd_auth_add(Node& n, const Request& r) { n.auth_add(r.payload); }
void cmd_auth_del(Node& n, const Request& r) { n.auth_del(r.payload); }
void cmd_auth_list(Node& n, const Request& r) { n.auth_list(r.payload); }
void cmd_auth_clear(Node& n, const Request& r) { n.auth_clear(r.payload); }
void cmd_mgmt_acl(Node& n, const Request& r) { n.mgmt_auth_cmd(r.payload); }
void cmd_node_opt(Node& n, const Request& r) { n.node_opt(r.payload); }

}  // namespace host

}  // namespace orvane_node
