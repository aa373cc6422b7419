// What the links ask of the rest of the node, and the greeting links'
// pass, which works on the greeting slots beside the links.

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace ol = orvane_link;
using orvane_core::hex_prefix;

namespace {

constexpr std::uint64_t kGreetWaitMs = 15'000;
constexpr std::uint64_t kGreetCloseMs = 8'000;

std::uint64_t since(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

}  // namespace

void Node::greeting_link_opened(const Hash16& link_id, const Hash16& destination, const Hash16& identity_hash,
                                std::uint64_t now) {
  greet_slots_.open(link_id, destination, identity_hash, now);
  greeted_.add(identity_hash);
}

void Node::greeting_link_dropped(const Hash16& link_id, const Hash16& peer) {
  static constexpr Hash16 kZero{};
  if (peer != kZero) greeted_.remove(peer);
  greet_slots_.clear_link(link_id);
}

void Node::count_link_accepted() { orvane_core::sat_inc(counters_.links_accepted); }

void Node::pass_greetings(Radios radios) {
  for (std::size_t i = 0; i < GreetSlots::kCapacity; ++i) {
    const GreetSlot& g = greet_slots_.slots()[i];
    const std::uint64_t now = platform_->now_ms();
    const bool gave_up = g.state == GreetSlot::kLinkRequested && since(now, g.since_ms) >= kGreetWaitMs;
    const bool done = g.state == GreetSlot::kGreetingSent && since(now, g.since_ms) >= kGreetCloseMs;
    if (!gave_up && !done) continue;
    // Both endings close the greeting link; a close packet goes only to a
    // link that has keys.
    const Hash16 link_id = g.link_id;
    const Hash16 peer = g.identity_hash;
    if (const ol::LinkRecord* link = links_.get(link_id);
        link && (link->state == ol::LinkState::Handshake || link->live()))
      send_link_close(radios, link_id);
    links_.close(link_id);
    clear_link_iface(link_id);
    lr_sent_remove(peer);
    greet_slots_.clear(i);
    if (gave_up) {
      orvane_log::info("[vesk] greet attempt gave up (no active) link_id={}", hex_prefix(link_id));
    } else {
      orvane_log::info("[vesk] greeting link closed link_id={}", hex_prefix(link_id));
    }
  }
}

}  // namespace orvane_node
