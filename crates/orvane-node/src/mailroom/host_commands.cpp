// The host's mailbox commands: count, read and pop.

#include "orvane_node/mailroom.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

void Mailroom::host_command(const HostRequest& r) {
  switch (r.cmd) {
    case tp::CMD_MBOX_COUNT: return mbox_count();
    case tp::CMD_MBOX_READ: return mbox_read(r.payload);
    case tp::CMD_MBOX_POP: return mbox_pop();
    default: return;
  }
}

}  // namespace orvane_node
