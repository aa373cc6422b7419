// The host's mailbox commands: count, read and pop.

#include "host/host.hpp"

namespace orvane_node {

namespace host {

void cmd_mbox_count(Node& n, const Request&) { n.mbox_count(); }
void cmd_mbox_read(Node& n, const Request& r) { n.mbox_read(r.payload); }
void cmd_mbox_pop(Node& n, const Request&) { n.mbox_pop(); }

}  // namespace host

}  // namespace orvane_node
