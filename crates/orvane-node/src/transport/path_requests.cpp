// Path requests: sending them and answering the ones the node hears.

#include <algorithm>
#include <cstring>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node/transport.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
using orvane_core::hex_prefix;
using namespace transport;

namespace {

constexpr std::size_t kTagLen = 16;
// The payload built below is at most 48 bytes (destination, identity, tag at 16 each), which
// leaves half of this buffer for the header.
constexpr std::size_t kRequestBuf = 96;
// Only 48 payload bytes are ever used, so a longer request is read as if it ended here.
constexpr std::size_t kPayloadRead = 64;
constexpr std::uint64_t kAnswerBaseMs = 400;
constexpr std::uint64_t kRoamingAnswerBaseMs = 1900;
constexpr std::uint64_t kAnswerPerHopMs = 250;

}  // namespace

// This only asks. The note is made by send_path_request_on, which does not check it, so a caller
// that wants throttling must ask here first.
bool Transport::path_request_recent(const Hash16& destination, std::uint64_t now) const {
  return recent_path_requests_.recent(destination, now, kRequestThrottleMs);
}

// Returns true once at least one interface took the frame. The same tag goes out on each
// interface, so a node that hears the request twice can drop the second copy as a duplicate.
bool Transport::send_path_request_on(Radios radios, const Hash16& destination,
                                     std::optional<std::uint64_t> except, std::uint64_t now) {
  std::array<std::uint8_t, kTagLen> tag{};
  if (!platform_.fill_random(tag).ok()) {
    orvane_log::warn("[pr] tag RNG fail");
    return false;
  }
  // Exactly three 16-byte fields fit: 48 bytes with transport on, 32 with it off. The receiving
  // side tells the two forms apart by length alone, so no other length may be produced here.
  std::array<std::uint8_t, 48> payload{};
  std::size_t plen = 0;
  std::memcpy(payload.data(), destination.data(), destination.size());
  plen += destination.size();
  // A transport node names itself, so that its own next hop does not answer
  // with a path through it.
  if (services_.settings().transport_enabled) {
    std::memcpy(payload.data() + plen, port_.identity().hash().data(), port_.identity().hash().size());
    plen += port_.identity().hash().size();
  }
  std::memcpy(payload.data() + plen, tag.data(), tag.size());
  plen += tag.size();

  pk::Header hdr;
  hdr.destination_type = pk::kDestPlain;
  hdr.packet_type = pk::kPacketData;
  hdr.destination_hash = port_.identity().destinations().path_request();
  std::array<std::uint8_t, kRequestBuf> packet{};
  const auto len = pk::encode_packet(hdr, std::span<const std::uint8_t>(payload.data(), plen), packet);
  if (!len.ok()) {
    orvane_log::warn("[pr] request pack fail {}", len.error());
    return false;
  }
  const std::span<const std::uint8_t> bytes(packet.data(), len.value());

  bool any = false;
  for (const Interface& f : port_.ifaces().in_use()) {
    const std::size_t i = f.index();
    // Lets a caller leave one interface out, while nullopt sends on all usable ones.
    if (except && *except == i) continue;
    if (!iface_usable(port_.ifaces(), services_.settings(), i)) continue;
    if (services_.tx_gated_from(radios, i, FrameKind::Data, bytes, false)) any = true;
  }
  if (!any) return false;

  // Noted only after a real send. If every interface was skipped or gated, the destination stays
  // unthrottled and the next attempt is not held back.
  recent_path_requests_.note(destination, now);
  orvane_log::info("[pr] requested path to {} ({}B)", hex_prefix(destination), bytes.size());
  return true;
}

void Transport::handle_path_request(Radios radios, const RxFrame& frame, const pk::Header& hdr) {
  const std::span<const std::uint8_t> p = hdr.payload.first(std::min(hdr.payload.size(), kPayloadRead));
  // read_path_request copies 16 bytes without checking, and relies on this test.
  if (p.size() < 16) return;
  port_.count_path_request();
  const std::uint64_t r = frame.iface;
  const std::uint64_t now = platform_.now_ms();

  const auto req = read_path_request(p);
  if (!req) return;
  // Runs before either kind of answer, so a repeat with the same destination and tag is dropped
  // even if the first one led to no answer. A new tag makes it a new request.
  if (answered_path_requests_.seen_or_note(req->destination, req->tag, now)) {
    orvane_log::info("[pr] ignoring duplicate path request for {}", hex_prefix(req->destination));
    return;
  }
  // Comes before the transport check, because a node that relays nothing must still answer for
  // itself.
  if (answer_for_own_destination(radios, req->destination, r)) return;
  if (!services_.settings().transport_enabled) return;
  answer_from_path_table(radios, *req, r, now);
}

// Splits the payload by length. 20 bytes give a destination and a 4-byte tag; 48 give destination,
// requester and a 16-byte tag; 40 give a requester and an 8-byte tag. Exactly 16 bytes carry no
// tag, so duplicates could not be told apart, and the request is refused. The caller must pass at
// least 16 bytes.
std::optional<Transport::PathRequest> Transport::read_path_request(std::span<const std::uint8_t> p) {
  PathRequest req;
  std::memcpy(req.destination.data(), p.data(), req.destination.size());
  if (p.size() == 16) {
    orvane_log::info("[pr] ignoring tagless path request for {}", hex_prefix(req.destination));
    return std::nullopt;
  }
  if (p.size() <= 32) {
    req.tag = p.subspan(16);
  } else {
    Hash16 id{};
    std::memcpy(id.data(), p.data() + 16, id.size());
    req.requester = id;
    req.tag = p.subspan(32, std::min<std::size_t>(p.size() - 32, kTagLen));
  }
  return req;
}

// Returns true when the request was for this node, which ends the handling. The first matching
// kind wins, and optional ones match only while their setting, or a non-empty management list,
// turns them on.
bool Transport::answer_for_own_destination(Radios radios, const Hash16& q, std::uint64_t r) {
  // Own destinations answer with a fresh announce, transport or not. The
  // propagation destination is left to whoever keeps a path to it.
  const auto own = [&](DestKind k) -> bool {
    switch (k) {
      case DestKind::Node: return q == port_.identity().destinations().node();
      case DestKind::Delivery: return q == port_.identity().destinations().delivery();
      case DestKind::Velder:
        return services_.settings().page_node_enabled && q == port_.identity().destinations().velder();
      case DestKind::Management:
        return !port_.mgmt_acl().empty() && q == port_.identity().destinations().management();
      case DestKind::Probe:
        return services_.settings().probe_enabled && q == port_.identity().destinations().probe();
      case DestKind::Propagation: return false;
    }
    return false;
  };
  for (const DestKind k :
       {DestKind::Node, DestKind::Delivery, DestKind::Velder, DestKind::Management, DestKind::Probe}) {
    if (!own(k)) continue;
    const auto kind = static_cast<std::uint8_t>(k);
    orvane_log::info("[pr] answering path request for our {} on iface{}", kDestAspects[kind], r);
    // Goes to the asking interface only. The path-response context keeps queue_rebroadcast from
    // relaying it further.
    port_.send_announce(radios, kind, r, pk::kCtxPathResponse);
    return true;
  }
  return false;
}

// Nothing is sent here: the announce kept with the path is queued in the announce table with a due
// time, so that relay_stand_downs can still withdraw it if another node answers first.
void Transport::answer_from_path_table(Radios radios, const PathRequest& req, std::uint64_t r,
                                       std::uint64_t now) {
  const Hash16& q = req.destination;
  // An all-zero destination counts as unknown without a lookup.
  const PathEntry* path = is_zero(q) ? nullptr : port_.paths().find(q);
  if (!path) {
    orvane_log::info("[pr] ignoring path request for {} — no path known", hex_prefix(q));
    return;
  }
  // Besides catching a path with no kept announce, this bounds the span and the copy below.
  if (path->announce_len == 0 || path->announce_len > path->announce.size()) {
    orvane_log::info("[pr] could not retrieve announce from cache for {} — ignoring path request",
                     hex_prefix(q));
    return;
  }
  const bool roaming = port_.ifaces().mode(r) == kModeRoaming;
  if (roaming && path->iface == r) {
    orvane_log::info("[pr] not answering on roaming iface{} — next hop is on the same roaming interface", r);
    return;
  }
  // The requester would be told to reach the destination through us, while we reach it through the
  // requester, which is a loop. A request without a requester field cannot be checked this way.
  if (req.requester && *req.requester == path->next_hop) {
    orvane_log::info("[pr] not answering path request for {} — the requestor IS our next hop", hex_prefix(q));
    return;
  }

  const std::span<const std::uint8_t> kept(path->announce.data(), path->announce_len);
  const std::uint64_t delay = path_answer_delay(radios, r, roaming, path->hops, kept.size());

  orvane_transport::AnnounceEntry e;
  std::memcpy(e.frame.data(), kept.data(), kept.size());
  e.len = static_cast<std::uint16_t>(kept.size());
  e.dest = q;
  e.received_from = path->next_hop;
  e.queued_at = now;
  e.due = orvane_core::sat_add(now, delay);
  // Rebroadcasts start at 0. Starting at 1 lets the stand-down rules that need a non-zero count
  // apply to an answer from the start.
  e.retries = 1;
  e.hops = path->hops;
  // Exempts the entry from the siblings-relayed rule and, together with answer and answer_iface,
  // marks it for the path-response rule in relay_stand_downs.
  e.answer_only = true;
  e.answer_iface = static_cast<std::uint8_t>(std::min<std::uint64_t>(r, 255));
  e.answer = true;
  const auto decoded = pk::Header::decode(kept);
  e.context_flag = decoded.ok() && decoded.value().context_flag != 0;
  e.news = false;
  e.unknown = 0;
  const std::uint8_t hops = path->hops;

  // With answer_first a full table may give up a queued rebroadcast for this answer; otherwise a
  // full table simply refuses it.
  if (relay_policy_.answer_first) {
    const auto res = announce_table_.insert_answer(e);
    if (res.kind == orvane_transport::EvictingInsert::Kind::Evicted) {
      orvane_log::info("[pr] announce table full — the rebroadcast of {} made way for the answer",
                       hex_prefix(res.evicted));
    } else if (res.kind == orvane_transport::EvictingInsert::Kind::Refused) {
      orvane_log::warn("[pr] announce table full — path response dropped");
      return;
    }
  } else if (!announce_table_.insert(e)) {
    orvane_log::warn("[pr] announce table full — path response dropped");
    return;
  }
  orvane_log::info("[pr] answering path request for {} on iface{} — path is known ({} hops), in {}ms",
                   hex_prefix(q), r, hops, delay);
}

// Base delay plus whatever the policy in force adds. For NearestFirst, 3 hops and 200 ms airtime:
// per hop max(250, 400) = 400, two extra hops make 800, so 400 + 800 = 1200 ms plus a random part
// of the window. Airtime is known for interface 0 only; elsewhere the step is 250 ms.
std::uint64_t Transport::path_answer_delay(Radios radios, std::uint64_t r, bool roaming, std::uint8_t hops,
                                           std::size_t announce_len) {
  const std::uint32_t a = r == 0 ? airtime0(port_, radios, announce_len) : 0;
  std::uint64_t delay = roaming ? kRoamingAnswerBaseMs : kAnswerBaseMs;
  switch (relay_policy_.path_answer_in_force()) {
    // No random part here, and relay_stand_downs does not withdraw answers under this policy
    // either.
    case PathAnswer::Canon: break;
    case PathAnswer::OneIsEnough: delay += services_.rand_below(rebroadcast_window_ms(r, a)); break;
    case PathAnswer::NearestFirst: {
      // Nearer nodes answer first, so farther ones can hear them and stand down.
      const std::uint64_t per_hop = std::max<std::uint64_t>(kAnswerPerHopMs, 2ull * a);
      // Guards the unsigned subtraction: 0 and 1 hops both add nothing.
      const std::uint64_t extra_hops = hops > 1 ? hops - 1u : 0;
      delay += per_hop * extra_hops + services_.rand_below(rebroadcast_window_ms(r, a));
      break;
    }
  }
  return delay;
}

// Judges by the mode of the interface the path leads out on, not the one about to be sent on;
// iface serves the log only. Without a known path the announce is blocked.
bool Transport::next_hop_mode_allows(std::uint64_t iface, const Hash16& destination,
                                     std::span<const std::uint8_t> blocked_modes) {
  const PathEntry* path = is_zero(destination) ? nullptr : port_.paths().find(destination);
  if (!path) {
    orvane_log::info(
        "[relay] blocking announce broadcast on iface{} — no next-hop interface for the destination", iface);
    return false;
  }
  const std::uint8_t m = port_.ifaces().mode(path->iface);
  // At most the first two modes are compared, and an empty list blocks nothing.
  const auto blocked = blocked_modes.first(std::min<std::size_t>(blocked_modes.size(), 2));
  if (std::find(blocked.begin(), blocked.end(), m) != blocked.end()) {
    orvane_log::info("[relay] blocking announce broadcast on iface{} due to {}-mode next-hop interface",
                     iface, mode_name(m));
    return false;
  }
  return true;
}

}  // namespace orvane_node
