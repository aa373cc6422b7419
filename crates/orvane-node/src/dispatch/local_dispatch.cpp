// What the frame dispatch leaves for the node itself: announces, and the
// packets of its own destinations and links.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::dispatch_local(Radios radios, const RxFrame& frame) {
  switch (frame.kind) {
    case FrameKind::Beacon: handle_beacon(radios, frame); return;
    default:
      // Packets of the node's own destinations and links belong to the
      // link, transfer and messaging code.
      return;
  }
}

}  // namespace orvane_node
