// Relay decisions of the announce intake: stand-downs of queued
// rebroadcasts and the queueing of new ones, and the hop watch.

#include <algorithm>
#include <cstring>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/transport.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

using orvane_core::hex_prefix;
using orvane_transport::AnnounceEntry;
using namespace transport;

namespace {

// The comparison is strict: 19 is 4.75 dB and does not count, 20 is 5 dB and does.
constexpr std::int16_t kCloseSiblingSnr = 19;  // quarter dB; closer siblings are heard above it
constexpr std::uint64_t kHopWatchBaseMs = 1000;
constexpr std::uint64_t kMinWindowMs = 500;

}  // namespace

// The rotation must be compared before the new policy overwrites the old one. Watches are cleared
// when repeats are off because pass_hop_watch does not look at the policy and would go on
// repeating frames already watched.
void Transport::set_relay_policy(const RelayPolicy& policy) {
  if (policy.rotate_every != relay_policy_.rotate_every) port_.restart_announce_turns();
  relay_policy_ = policy;
  if (relay_policy_.hop_repeat == 0) hop_watch_.clear();
}

// Withdraws queued entries that others have made needless. Entries store the received hop count
// plus one, so an announce heard with 2 hops is queued as 3. Hearing it again with 3 means a
// sibling at our distance relayed it, and with 4 that a node further out did.
void Transport::relay_stand_downs(const RxFrame& frame, const orvane_announce::AnnounceFields& a) {
  const std::uint8_t h = a.header.hops == 255 ? 255 : static_cast<std::uint8_t>(a.header.hops + 1);
  const std::uint8_t r = static_cast<std::uint8_t>(h - 1);
  const std::uint64_t now = platform_.now_ms();
  const std::uint64_t iface = frame.iface;

  // A copy without a transport id was not relayed by anyone, so it says nothing about siblings.
  if (services_.settings().transport_enabled && a.header.transport_id) {
    if (const auto at = announce_table_.find(a.header.destination_hash)) {
      const AnnounceEntry& s = announce_table_.slot(*at);
      const std::uint8_t q = s.hops;
      bool removed = false;
      if (r == q) {
        const bool counts =
            relay_policy_.stand_down != StandDown::CloseSiblings || frame.snr > kCloseSiblingSnr;
        // The table keeps counts for the interfaces it has room for.
        announce_table_.heard_sibling(*at, counts ? std::optional<std::size_t>(iface) : std::nullopt);
        orvane_log::info("[relay] heard a sibling rebroadcast of {} ({} local)",
                         hex_prefix(a.header.destination_hash), s.local_rebroadcasts);
        // A rebroadcast that is still at zero retries is kept, however many siblings were heard.
        if (s.retries != 0 && s.local_rebroadcasts >= 2) {
          // After a release the slot index is stale; removed keeps the later check from using it
          // again.
          announce_table_.release(*at);
          removed = true;
          orvane_log::info("[relay] {} done — local rebroadcast limit reached",
                           hex_prefix(a.header.destination_hash));
        } else if (const Interface* f = port_.ifaces().slot(iface);
                   port_.ifaces().count() == 1 && f != nullptr) {
          const bool applies = relay_policy_.stands_down(f->narrow(), s.news);
          if (applies && !s.answer_only && s.siblings_relayed_on(iface)) {
            announce_table_.release(*at);
            removed = true;
            orvane_log::info("[relay] {} stood down — siblings have relayed it here",
                             hex_prefix(a.header.destination_hash));
          }
        }
      }
      // Heard one hop further out while our try is still fresh: a neighbour
      // has taken our rebroadcast on.
      if (!removed && r == std::min<unsigned>(q + 1u, 255u) && s.retries != 0 && now < s.due) {
        announce_table_.release(*at);
        orvane_log::info("[relay] {} passed on to another node — no further tries needed",
                         hex_prefix(a.header.destination_hash));
      }
    }
  }

  if (a.header.context == orvane_packet::kCtxPathResponse &&
      relay_policy_.path_answer_in_force() != PathAnswer::Canon) {
    // Looked up afresh, since the block above may have released the entry. This part runs with
    // transport off as well.
    if (const auto at = announce_table_.find(a.header.destination_hash)) {
      const AnnounceEntry& s = announce_table_.slot(*at);
      // An equally near or nearer answer on the same interface is enough: with ours at 3 hops, one
      // carrying 3 withdraws it and one carrying 4 does not.
      if (s.answer && s.answer_only && s.answer_iface == iface && r <= s.hops) {
        // Copied out because the log line needs it after the slot is released.
        const std::uint8_t ours = s.hops;
        announce_table_.release(*at);
        orvane_log::info("[pr] {}: another node answered first ({} hops against our {}) - standing down",
                         hex_prefix(a.header.destination_hash), r, ours);
      }
    }
  }
}

// Queues a heard announce for a later send. The steps before the transport check also run for path
// responses, which then leave without being queued.
void Transport::queue_rebroadcast(Radios radios, const RxFrame& frame,
                                  const orvane_announce::AnnounceFields& a, const PathUpdate& update) {
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  const std::uint8_t h = a.header.hops == 255 ? 255 : static_cast<std::uint8_t>(a.header.hops + 1);
  const std::uint64_t now = platform_.now_ms();
  const std::uint64_t iface = frame.iface;

  const std::uint32_t airtime = iface == 0 ? airtime0(port_, radios, bytes.size()) : 0;
  const std::uint64_t window = rebroadcast_window_ms(iface, airtime);
  const bool room = update.count_before < kPathCapacity;
  // A known destination is news only if this copy is strictly nearer than before; a new one only
  // if the path table had room for it.
  const bool news = update.new_destination ? room : h < update.previous_hops;
  const bool unknown = update.new_destination && room;

  // The SNR average moves with every announce heard while transport is on,
  // path responses included, though those are never queued.
  const bool snr_on = relay_policy_.snr_order.by_snr();
  // Thousandths, used as they stand when the interface has no slot: a 500 ms window then gives 500
  // * 0.5 * 0.6 = 150 ms.
  std::int64_t f = 500;
  std::uint64_t c = 600;
  if (snr_on && services_.settings().transport_enabled && port_.ifaces().slot(iface) != nullptr) {
    f = relay_policy_.snr_order.place(iface, frame.snr);
    // Spreads nodes with a similar place apart by a random factor from 0.6 to 1.0.
    c = 600 + services_.rand_below(401);
  }

  if (!services_.settings().transport_enabled || a.header.context == orvane_packet::kCtxPathResponse) return;

  // Multiplied and divided left to right in whole numbers: window 500, f 800 and c 700 give 400,
  // then 280 ms.
  const std::uint64_t delay =
      snr_on ? window * static_cast<std::uint64_t>(f) / 1000 * c / 1000 : services_.rand_below(window);

  // Must precede the copy into the fixed-size frame.
  if (bytes.size() > AnnounceEntry{}.frame.size()) {
    orvane_log::info("[relay] announce for {} is {}B — too large to re-emit, not queued",
                     hex_prefix(a.header.destination_hash), bytes.size());
    return;
  }

  AnnounceEntry e;
  std::memcpy(e.frame.data(), bytes.data(), bytes.size());
  e.dest = a.header.destination_hash;
  // An announce without a transport id came straight from its origin, so the destination itself
  // stands as the sender.
  e.received_from = a.header.transport_id.value_or(a.header.destination_hash);
  e.queued_at = now;
  e.due = orvane_core::sat_add(now, delay);
  e.len = static_cast<std::uint16_t>(bytes.size());
  e.retries = 0;
  e.hops = h;
  e.context_flag = a.header.context_flag != 0;
  e.news = news;
  e.unknown = unknown ? 1 : 0;

  const bool hold =
      port_.ifaces().count() != 0 && relay_policy_.hold_on(port_.ifaces().any_narrow()) != RelayHold::Drop;

  // Only a holding node makes room in a full queue.
  using Kind = orvane_transport::EvictingInsert::Kind;
  // Both branches yield the same result type, so the handling below need not know which insert
  // ran. The plain insert can only succeed or refuse.
  const orvane_transport::EvictingInsert res =
      hold ? announce_table_.insert_rebroadcast(e)
           : orvane_transport::EvictingInsert{announce_table_.insert(e) ? Kind::Inserted : Kind::Refused, {}};
  if (res.kind == Kind::Refused) {
    orvane_log::warn("[relay] announce table full — rebroadcast dropped");
    return;
  }
  if (res.kind == Kind::Evicted) {
    orvane_log::info("[relay] announce table full — {} made way for a nearer announce",
                     hex_prefix(res.evicted));
  }
  orvane_log::info("[relay] queued rebroadcast of {} hops={} in {}ms", hex_prefix(a.header.destination_hash),
                   h, e.due - now);
}

// Two airtimes per neighbour, at least 500 ms. With 100 ms airtime, 5 neighbours give 1000 ms,
// while 2 give 400, raised to 500. The count is held to 1..64 and the cap cannot push the result
// under 500. Wide interfaces and unknown airtime get the minimum.
std::uint64_t Transport::rebroadcast_window_ms(std::uint64_t iface, std::uint32_t airtime_ms) {
  if (airtime_ms == 0 || !port_.ifaces().narrow(iface)) return kMinWindowMs;
  const std::uint64_t n = std::clamp<std::uint64_t>(port_.neighbours().count(), 1, 64);
  const std::uint64_t w = 2 * std::uint64_t{airtime_ms} * n;
  if (w < kMinWindowMs) return kMinWindowMs;
  return std::min<std::uint64_t>(w, std::max<std::uint64_t>(kMinWindowMs, port_.window_cap_ms()));
}

// Remembers a frame so that pass_hop_watch can repeat it if nobody is heard passing it on. The
// wait is 1000 ms plus, on interface 0, three airtimes: 1600 ms for a 200 ms frame. Oversized or
// unhashable frames go unwatched.
void Transport::hop_watch_add(Radios radios, std::uint64_t iface, FrameKind kind,
                              std::span<const std::uint8_t> frame) {
  if (frame.size() > HopWatch::kMaxFrame || relay_policy_.hop_repeat == 0) return;
  const auto ph = orvane_link::qvs_packet_hash(frame);
  if (!ph.ok()) return;
  std::uint64_t t = kHopWatchBaseMs;
  if (iface == 0) t = orvane_core::sat_add<std::uint64_t>(t, 3ull * airtime0(port_, radios, frame.size()));
  if (!hop_watch_.watch(frame, head16(ph.value()), kind,
                        static_cast<std::uint8_t>(std::min<std::uint64_t>(iface, 255)),
                        relay_policy_.hop_repeat, platform_.now_ms(), t)) {
    orvane_log::info("[relay] hop watch full — this frame is not watched");
  }
}

// Repeats each watched frame whose wait has run out, then reports the outcome with a new wait.
void Transport::pass_hop_watch(Radios radios) {
  RadioPhy* radio = port_.radio_of(radios);
  for (std::size_t i = 0; i < HopWatch::kCapacity; ++i) {
    if (hop_watch_.slots()[i].is_free()) continue;
    // Read again for each slot, as sends happen inside the loop and time may pass.
    const std::uint64_t now = platform_.now_ms();
    const HopWatchSlot* slot = hop_watch_.due(i, now);
    if (!slot) continue;
    const FrameKind kind = frame_kind_from(slot->kind).value_or(FrameKind::Data);
    const bool ok = services_.tx_gated_from(radios, slot->iface, kind, slot->bytes(), false);
    orvane_log::info("[relay] {} not heard passed on — {}", hex_prefix(slot->packet_hash),
                     ok ? "repeated" : "could not repeat");
    std::uint64_t wait = 1000;
    if (slot->iface == 0 && radio)
      wait =
          orvane_core::sat_add<std::uint64_t>(wait, 3ull * radio->airtime_estimate_ms(slot->bytes().size()));
    // Comes last, after the slot's bytes and hash have been used, and is told of failed sends too.
    hop_watch_.repeated(i, ok, now, wait);
  }
}

}  // namespace orvane_node
