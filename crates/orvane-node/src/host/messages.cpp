// Host commands that send messages.

#include "host.hpp"

namespace orvane_node::host {

void cmd_msg_send(Node& n, const Request& r) { n.host_vesk_send(r.radios, r.iface, r.payload); }

}  // namespace orvane_node::host
