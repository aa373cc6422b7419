// Link upkeep of the service pass: held round-trip packets and the link
// timers; and closing the links of an interface.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/links.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
namespace ol = orvane_link;
using orvane_core::hex_prefix;

namespace {

constexpr std::uint32_t kInitiatorBudgetMs = 12'000;
constexpr std::uint32_t kResponderBudgetMs = 66'000;
constexpr std::uint64_t kStaleNoRttMs = 30'000;
constexpr std::uint64_t kStaleGraceMs = 5'000;
constexpr std::size_t kKeepaliveBuf = 64;

std::uint64_t since(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

// When a link that is not yet active gives up: its sized budget, else the
// default of its side, after it was made.
std::uint64_t establishment_deadline(const ol::LinkRecord& l) {
  const std::uint32_t budget = l.establishment_budget_ms != 0
                                   ? l.establishment_budget_ms
                                   : (l.responder ? kResponderBudgetMs : kInitiatorBudgetMs);
  return orvane_core::sat_add<std::uint64_t>(l.created_ms, budget);
}

// When a stale link is closed: four round trips and a grace after its last
// activity, or a fixed time when no round trip was measured.
std::uint64_t stale_deadline(const ol::LinkRecord& l) {
  const std::uint64_t timeout = l.rtt_ms == 0 ? kStaleNoRttMs : 4ull * l.rtt_ms + kStaleGraceMs;
  return orvane_core::sat_add(l.last_activity_ms, timeout);
}

}  // namespace

std::optional<std::uint64_t> Links::link_upkeep_due(std::uint64_t now) const {
  std::optional<std::uint64_t> due;
  auto at = [&due](std::uint64_t t) { due = std::min(due.value_or(t), t); };
  using orvane_core::sat_add;

  for (const HeldRtt& h : held_rtt_.slots()) {
    if (!h.used) continue;
    if (links_.get(h.link_id) == nullptr) {
      at(now);
    } else if (h.resends < HeldRtts::kMaxResends) {
      at(std::min(h.next_resend_ms, h.give_up_ms));
    } else if (h.give_up_ms <= h.next_resend_ms) {
      // Resends used up: the slot goes quietly at its resend time, unless
      // it gives up (and says so) first.
      at(h.give_up_ms);
    }
  }
  for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
    if (!links_.used(i)) continue;
    const ol::LinkRecord& l = links_.slot(i);
    switch (l.state) {
      case ol::LinkState::Pending:
      case ol::LinkState::Handshake: at(establishment_deadline(l)); break;
      case ol::LinkState::Active:
        at(sat_add<std::uint64_t>(l.last_activity_ms, l.stale_ms));
        if (!l.responder) {
          at(std::max(sat_add<std::uint64_t>(l.last_activity_ms, l.keepalive_ms),
                      sat_add<std::uint64_t>(l.last_keepalive_ms, l.keepalive_ms)));
        }
        break;
      case ol::LinkState::Stale: at(stale_deadline(l)); break;
      // The pass wipes it at once.
      case ol::LinkState::Closed: at(0); break;
    }
  }
  for (const GreetSlot& g : port_.greet_slots().slots()) {
    if (g.state == GreetSlot::kLinkRequested) at(sat_add(g.since_ms, GreetSlots::kWaitMs));
    if (g.state == GreetSlot::kGreetingSent) at(sat_add(g.since_ms, GreetSlots::kCloseMs));
  }
  return due;
}

void Links::pass_held_rtt(Radios radios) {
  for (std::size_t i = 0; i < HeldRtts::kCapacity; ++i) {
    const HeldRtt& h = held_rtt_.slots()[i];
    if (!h.used) continue;
    const std::uint64_t now = platform_.now_ms();
    if (links_.get(h.link_id) == nullptr) {
      held_rtt_.release(i);
      continue;
    }
    if (now >= h.give_up_ms) {
      orvane_log::info("[link] RTT retry gave up for {} after {} resend(s)", hex_prefix(h.link_id),
                       h.resends);
      held_rtt_.release(i);
      continue;
    }
    if (now < h.next_resend_ms) continue;
    if (h.resends >= HeldRtts::kMaxResends) {
      held_rtt_.release(i);
      continue;
    }
    // Sent again as a fresh packet: a relay that passed the first copy on
    // drops the same bytes as a duplicate. A refused send stays due and is
    // tried on the next pass.
    std::array<std::uint8_t, HeldRtt::kMaxPacket> fresh{};
    const auto len = encode_rtt_packet(h.link_id, h.rtt_ms, fresh);
    const std::span<const std::uint8_t> packet =
        len ? std::span<const std::uint8_t>(fresh.data(), *len) : h.bytes();
    if (!services_.tx_gated_from(radios, h.iface, FrameKind::LinkRtt, packet, false)) continue;
    const std::uint8_t iface = h.iface;
    const Hash16 link_id = h.link_id;
    held_rtt_.resent(i, now);
    orvane_log::info("[link] RTT resent on iface{} for {}", iface, hex_prefix(link_id));
  }
}

bool Links::link_timer_scan(Radios radios, std::uint64_t now) {
  if (links_.wipe_closed() > 0) return true;
  for (std::size_t i = 0; i < ol::LinkTable::kSlots; ++i) {
    if (!links_.used(i)) continue;
    const ol::LinkRecord& l = links_.slot(i);
    const Hash16 link_id = l.link_id;
    switch (l.state) {
      case ol::LinkState::Pending:
      case ol::LinkState::Handshake: {
        if (now < establishment_deadline(l)) break;
        close(link_id);
        orvane_log::info("[link] establishment timed out link_id={}", hex_prefix(link_id));
        port_.direct_link_gone(radios, link_id);
        return true;
      }
      case ol::LinkState::Active: {
        const std::uint64_t idle = since(now, l.last_activity_ms);
        if (idle >= l.stale_ms) {
          links_.mark_stale(link_id, now);
          orvane_log::info("[link] became stale link_id={}", hex_prefix(link_id));
          return true;
        }
        if (!l.responder && idle >= l.keepalive_ms && since(now, l.last_keepalive_ms) >= l.keepalive_ms) {
          const std::uint8_t ask[] = {ol::kKeepaliveAsk};
          const pk::Header h = pk::link_header(link_id, pk::kPacketData, pk::kCtxKeepalive);
          std::array<std::uint8_t, kKeepaliveBuf> buf{};
          const auto len = pk::encode_packet(h, ask, buf);
          if (!len.ok()) {
            orvane_log::warn("[link] keepalive pack fail");
          } else if (!services_.tx_gated_from(radios, link_ifaces_.iface_of(link_id), FrameKind::LinkData,
                                              std::span<const std::uint8_t>(buf.data(), *len), false)) {
            orvane_log::warn("[link] keepalive TX fail");
          }
          links_.note_keepalive(link_id, now);
        }
        break;
      }
      case ol::LinkState::Stale: {
        if (now < stale_deadline(l)) break;
        const Hash16 peer = l.peer;
        send_link_close(radios, link_id);
        close(link_id);
        lr_sent_remove(peer);
        orvane_log::info("[link] stale timed out → closed link_id={}", hex_prefix(link_id));
        port_.direct_link_gone(radios, link_id);
        return true;
      }
      case ol::LinkState::Closed: break;
    }
  }
  return false;
}

void Links::pass_link_timers(Radios radios) {
  // Every change moves a link to a later state or a later time, so this ends.
  while (link_timer_scan(radios, platform_.now_ms())) {
  }
}

std::uint64_t Links::close_links_on_iface(std::uint64_t iface) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < LinkIfaceBindings::kCapacity; ++i) {
    const LinkIfaceBinding& b = link_ifaces_.slots()[i];
    if (!b.used || b.iface != iface) continue;
    const Hash16 link_id = b.link_id;
    std::optional<Hash16> peer;
    if (const ol::LinkRecord* link = links_.get(link_id)) peer = link->peer;
    close(link_id);
    held_rtt_.release_link(link_id);
    if (peer) lr_sent_remove(*peer);
    port_.greeting_link_dropped(link_id, peer.value_or(Hash16{}));
    ++n;
  }
  return n;
}

}  // namespace orvane_node
