// Links the node opens on its own when it hears an announce: to a directly
// heard neighbour, and the greeting link to a delivery destination.

#include "orvane_core/hex.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace ol = orvane_link;
using orvane_core::hex_prefix;

// A heard announce leads here to a link request and a pending initiator record whose peer is the
// announcing identity. Both methods check their limits first, then send, and insert the record
// under the link id that the request yields; the interface binding and establishment budget follow
// because they belong to that id. Existing links and recent attempts hold back a neighbour link,
// while greeted identities and free greet slots hold back a greeting link.
void Node::open_neighbour_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                               const Hash16& identity_hash, std::uint8_t h) {
  const Interface* f = ifaces_.slot(iface);
  if (f == nullptr || f->narrow()) return;
  if (h >= 2) return;
  // A bound link to this peer blocks a second one in any state but Closed, so a pending or stale
  // link counts too.
  for (const LinkIfaceBinding& b : link_ifaces_.slots()) {
    if (!b.used) continue;
    const ol::LinkRecord* l = links_.get(b.link_id);
    if (l && l->peer == identity_hash && l->state != ol::LinkState::Closed) return;
  }
  const std::uint64_t now = platform_->now_ms();
  if (!lr_attempts_.may_ask(identity_hash, now)) return;
  if (links_.count() >= ol::LinkTable::kSlots) return;

  auto lr = build_and_send_lr(radios, iface, destination);
  if (!lr) return;
  // Recorded before the insert: a request that went out counts as an attempt even if the table
  // then refuses the link.
  lr_attempt_record(identity_hash, now);
  const auto inserted = links_.insert_pending(lr->link_id, identity_hash, false, lr->keys.bytes(), now);
  if (!inserted.ok()) {
    orvane_log::warn("[link] table insert failed {}", inserted.error());
    return;
  }
  set_link_iface(lr->link_id, iface);
  size_establishment(radios, iface, lr->link_id, h, LinkRole::Initiator);
  orvane_log::info("[link] outbound LR sent to {} link_id={}", hex_prefix(identity_hash),
                   hex_prefix(lr->link_id));
}

void Node::open_greeting_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                              const Hash16& identity_hash, std::uint8_t h) {
  if (!settings_.greet || greeted().contains(identity_hash) || !greet_slots().first_free() ||
      links_.count() > ol::LinkTable::kSlots - 1)
    return;
  auto lr = build_and_send_lr(radios, iface, destination);
  if (!lr) return;
  const std::uint64_t now = platform_->now_ms();
  const auto inserted = links_.insert_pending(lr->link_id, identity_hash, false, lr->keys.bytes(), now);
  if (!inserted.ok()) {
    orvane_log::warn("[vesk] greet table insert failed {}", inserted.error());
    return;
  }
  set_link_iface(lr->link_id, iface);
  size_establishment(radios, iface, lr->link_id, h, LinkRole::Initiator);
  // The mailroom is told last, so an earlier return neither takes a greet slot nor marks the peer
  // as greeted.
  mailroom_.greeting_link_opened(lr->link_id, destination, identity_hash, now);
  orvane_log::info("[vesk] greet LR → {} link_id={}", hex_prefix(identity_hash), hex_prefix(lr->link_id));
}

}  // namespace orvane_node
