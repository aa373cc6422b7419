// Relay decisions of the announce intake: stand-downs of queued
// rebroadcasts and the queueing of new ones.

#include "orvane_node/node.hpp"

namespace orvane_node {

void Node::relay_stand_downs(const RxFrame&, const orvane_announce::AnnounceFields&) {}

void Node::queue_rebroadcast(Radios, const RxFrame&, const orvane_announce::AnnounceFields&,
                             const PathUpdate&) {}

}  // namespace orvane_node
