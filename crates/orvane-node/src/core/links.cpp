// What the links ask of the rest of the node.

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace ol = orvane_link;
using orvane_core::hex_prefix;

void Node::greeting_link_opened(const Hash16& link_id, const Hash16& destination, const Hash16& identity_hash,
                                std::uint64_t now) {
  mailroom_.greeting_link_opened(link_id, destination, identity_hash, now);
}

// The greeted mark is cleared so the peer can be greeted again.
void Node::greeting_link_dropped(const Hash16& link_id, const Hash16& peer) {
  static constexpr Hash16 kZero{};
  // An all-zero peer means that none is known for the link, so there is no mark to clear. The link
  // itself is dropped from the mailroom in both cases.
  if (peer != kZero) mailroom_.forget_greeted(peer);
  mailroom_.drop_greet_link(link_id);
}

void Node::count_link_accepted() { orvane_core::sat_inc(counters_.links_accepted); }

}  // namespace orvane_node
