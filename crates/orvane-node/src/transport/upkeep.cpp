// Transport upkeep of the service pass: the announce rebroadcast queue, the
// reverse-table expiry and the transported-link timeouts.

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <utility>

#include "orvane_core/bytes.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/transport.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
using orvane_core::hex_prefix;
using orvane_transport::AnnounceEntry;
using namespace transport;

namespace {

// Added to the pass's start time, and due_rebroadcasts wants start strictly past the due time, so
// an entry tried at 10000 comes up again from 15501.
constexpr std::uint64_t kRetryAfterMs = 5500;
// An entry with 0 or 1 retries may still go out. Once the count reaches 2, the next pass removes
// it unsent.
constexpr std::uint8_t kMaxTries = 2;
// Compared with <=, so an entry can be held until it is just under ten minutes old; at 600000 ms
// it no longer qualifies.
constexpr std::uint64_t kHoldAgeMs = 599'999;
// A 100 ms announce closes the cap for 5000 ms, which keeps relaying to about 2% of airtime.
constexpr std::uint64_t kCapAirtimes = 50;
constexpr std::uint16_t kDefaultSharePermille = 500;
// Used both for the wake-up time and for the expiry itself. The two must agree, or the pass would
// wake at the wrong moment.
constexpr std::uint64_t kReverseMaxAgeMs = 480'001;
// Tested with >=, so a link idle for exactly 900000 ms stays and goes one millisecond later.
constexpr std::uint64_t kLinkIdleMs = 900'001;
// Bounds the array of copies on the stack and the path requests one pass can send. Further
// timed-out links stay in their table for a later pass.
constexpr std::size_t kLinkTimeoutsPerPass = 8;

// Sort key of one due entry, compared field by field: an untried announce from 3 hops away goes
// before a once-tried one from 1 hop. The destination comes last to settle ties.
struct DueRelay {
  std::uint8_t retries = 0;
  std::uint8_t hops = 0;
  std::uint64_t queued_at = 0;
  Hash16 dest{};

  friend bool operator<(const DueRelay& a, const DueRelay& b) {
    return std::tie(a.retries, a.hops, a.queued_at, a.dest) <
           std::tie(b.retries, b.hops, b.queued_at, b.dest);
  }
};

}  // namespace

// Finds the earliest moment at which one of the passes below has work, or nullopt when nothing is
// waiting. Each time here mirrors a test in those passes, so a changed comparison there needs the
// same change here.
std::optional<std::uint64_t> Transport::transport_upkeep_due() const {
  std::optional<std::uint64_t> due;
  // The first time offered stands in for the missing minimum, so an empty due needs no case of its
  // own.
  auto at = [&due](std::uint64_t t) { due = std::min(due.value_or(t), t); };
  using orvane_core::sat_add;

  if (services_.settings().transport_enabled) {
    for (std::size_t i = 0; i < orvane_transport::AnnounceTable::kCapacity; ++i) {
      if (!announce_table_.occupied(i)) continue;
      // The added millisecond matches the strict start > due test: an entry due at 5000 is first
      // taken at 5001. Waking at 5000 would find nothing to do.
      const AnnounceEntry& s = announce_table_.slot(i);
      // Tried out: the pass completes it at once.
      at(s.retries >= kMaxTries ? 0 : sat_add<std::uint64_t>(s.due, 1));
    }
  }
  // Outside the transport_enabled test, as the reverse and link passes also run their timeouts
  // without looking at that setting.
  for (std::size_t i = 0; i < orvane_transport::ReverseTable::kCapacity; ++i) {
    if (reverse_table_.occupied(i)) at(sat_add(reverse_table_.slot(i).time, kReverseMaxAgeMs));
  }
  for (std::size_t i = 0; i < orvane_transport::TransportLinkTable::kCapacity; ++i) {
    if (!transport_links_.occupied(i)) continue;
    const orvane_transport::TransportLinkEntry& e = transport_links_.slot(i);
    at(sat_add(e.last_used_ms, kLinkIdleMs));
    // An unproven link has two deadlines, proof and idleness, and the earlier one counts. The
    // proof test is strict too, hence the extra millisecond.
    if (e.validated == 0) at(sat_add<std::uint64_t>(e.proof_deadline_ms, 1));
  }
  return due;
}

// The due list holds destinations, not slot numbers, and each is looked up again right before its
// turn. An entry that has left the table by then is passed over.
void Transport::pass_announce_queue(Radios radios) {
  if (!services_.settings().transport_enabled || announce_table_.count() == 0) return;
  const std::uint64_t start = platform_.now_ms();
  std::array<Hash16, orvane_transport::AnnounceTable::kCapacity> due{};
  const std::size_t n_due = due_rebroadcasts(start, due);
  for (std::size_t k = 0; k < n_due; ++k) {
    if (const auto at = announce_table_.find(due[k])) rebroadcast(radios, *at, start);
  }
}

// Splits the table into tried-out entries, which it removes, and due ones, whose destinations it
// writes to out. Only the first n entries of out, n being the return value, are filled. Removal
// waits until the walk is over, so the table does not change under it.
std::size_t Transport::due_rebroadcasts(std::uint64_t start,
                                        std::span<Hash16, orvane_transport::AnnounceTable::kCapacity> out) {
  constexpr std::size_t N = orvane_transport::AnnounceTable::kCapacity;
  std::array<Hash16, N> completed{};
  std::size_t n_completed = 0;
  std::array<DueRelay, N> due{};
  std::size_t n_due = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!announce_table_.occupied(i)) continue;
    const AnnounceEntry& s = announce_table_.slot(i);
    if (s.retries >= kMaxTries) {
      completed[n_completed++] = s.dest;
    } else if (start > s.due) {
      due[n_due++] = DueRelay{s.retries, s.hops, s.queued_at, s.dest};
    }
  }
  for (std::size_t i = 0; i < n_completed; ++i) {
    announce_table_.remove(completed[i]);
    orvane_log::info("[relay] completed announce processing for {}", hex_prefix(completed[i]));
  }

  // One order has to serve all interfaces, so a single narrow interface is enough to pick the
  // narrow policy here. Under Drop nothing waits for the cap by that policy, and the table's own
  // order is kept.
  const bool holding = relay_policy_.hold_on(port_.ifaces().any_narrow()) != RelayHold::Drop;
  // When the cap holds entries back, the least-tried and nearest go first.
  // A guarded insertion sort: std::sort's unguarded inner loop relies on a
  // sentinel the optimiser cannot see, and on so small an array it reads as
  // a walk past its end. Entries that compare equal are alike in every field,
  // so the order is std::sort's.
  if (holding) {
    for (std::size_t k = 1; k < n_due; ++k) {
      for (std::size_t j = k; j > 0 && due[j] < due[j - 1]; --j) std::swap(due[j], due[j - 1]);
    }
  }
  for (std::size_t k = 0; k < n_due; ++k) out[k] = due[k].dest;
  return n_due;
}

// Puts a fresh header naming this node as the transport in front of the stored announce's body,
// which is copied unchanged. On nullopt the caller releases the entry, since a retry would meet
// the same bytes.
std::optional<std::size_t> Transport::rebroadcast_packet(const AnnounceEntry& s,
                                                         std::span<std::uint8_t> out) const {
  if (s.len == 0) return std::nullopt;
  const std::span<const std::uint8_t> stored(s.frame.data(), std::min<std::size_t>(s.len, s.frame.size()));
  // The two-byte test stands first so that declared_header_len is not asked about a shorter frame.
  // The second test keeps the subspan below within the stored bytes.
  if (stored.size() < 2 || stored.size() < declared_header_len(stored)) {
    orvane_log::warn("[relay] cached announce no longer decodes — dropping");
    return std::nullopt;
  }
  pk::Header hdr;
  hdr.header_type = 1;
  hdr.transport_type = 1;
  hdr.transport_id = port_.identity().hash();
  hdr.destination_type = pk::kDestSingle;
  hdr.packet_type = pk::kPacketAnnounce;
  hdr.hops = s.hops;
  hdr.destination_hash = s.dest;
  hdr.context = s.answer ? pk::kCtxPathResponse : pk::kCtxNone;
  hdr.context_flag = s.context_flag ? 1 : 0;
  const auto enc = pk::encode_packet(hdr, stored.subspan(declared_header_len(stored)), out);
  if (!enc.ok()) {
    orvane_log::warn("[relay] rebroadcast pack fail {} — dropping", enc.error());
    return std::nullopt;
  }
  return enc.value();
}

// Offers one entry to each interface in use and gathers the answers, then settles the entry once:
// released, held for a cap to open, or marked as tried.
void Transport::rebroadcast(Radios radios, std::size_t slot_index, std::uint64_t start) {
  const std::uint64_t now = platform_.now_ms();
  const AnnounceEntry& s = announce_table_.slot(slot_index);
  // Copied because s refers into the table, and the stand-down log line below needs the
  // destination after the slot has been released.
  const Hash16 dest = s.dest;
  std::array<std::uint8_t, kForwardBuf> out{};
  const auto len = rebroadcast_packet(s, out);
  if (!len) {
    announce_table_.release(slot_index);
    return;
  }
  const std::span<const std::uint8_t> packet(out.data(), *len);
  const bool delivery =
      is_delivery_announce(port_.identity().destinations(),
                           std::span(s.frame).first(std::min<std::size_t>(s.len, s.frame.size())));

  std::uint8_t sent_mask = 0;
  bool held = false;
  bool stood_down = false;
  std::optional<std::uint64_t> earliest_open;
  for (const Interface& f : port_.ifaces().in_use()) {
    const std::size_t i = f.index();
    switch (relay_turn(radios, f, s, packet.size(), delivery, now)) {
      case RelayTurn::Skip: break;
      case RelayTurn::StandDown: stood_down = true; break;
      case RelayTurn::Hold:
        held = true;
        // The soonest opening among the holding interfaces wins: with caps opening at 9000 and
        // 7000, the entry is held until 7000.
        earliest_open = std::min(earliest_open.value_or(f.cap_open_at()), f.cap_open_at());
        break;
      case RelayTurn::Send:
        // The interface's bit is set only when the gate accepts the frame; a send on iface1 gives
        // 0b10. relay_turn skips interfaces whose bit is already in done_mask.
        if (services_.tx_gated_from(radios, i, FrameKind::Beacon, packet, false)) {
          sent_mask = static_cast<std::uint8_t>(sent_mask | (1u << i));
          orvane_log::info("[relay] rebroadcast {} on iface{} hops={} ctx={:#04x} ({}B)", hex_prefix(dest), i,
                           s.hops, s.answer ? pk::kCtxPathResponse : pk::kCtxNone, packet.size());
        }
        break;
    }
  }

  if (sent_mask != 0) {
    // Counts the announce once, however many interfaces it went out on.
    port_.count_relayed_announce();
  } else if (stood_down && !held && s.done_mask == 0) {
    // Dropped early only if nothing went out now or in an earlier pass, no interface is holding
    // it, and at least one stood down. Otherwise the entry still has a turn to come.
    announce_table_.release(slot_index);
    orvane_log::info("[relay] {} stood down — siblings have relayed it", hex_prefix(dest));
    return;
  }
  if (held) {
    // earliest_open has a value whenever held is true, as both are set in the same case. sent_mask
    // goes along so the interfaces already served are on record.
    announce_table_.hold(slot_index, sent_mask, *earliest_open);
  } else {
    announce_table_.tried(slot_index, orvane_core::sat_add(start, kRetryAfterMs));
  }
}

// The order of the tests matters. Path answers leave before any policy is asked, and the cap comes
// last because announce_cap books airtime when it says Send; a later refusal would waste that
// booking.
Transport::RelayTurn Transport::relay_turn(Radios radios, const Interface& f, const AnnounceEntry& s,
                                           std::size_t packet_len, bool delivery, std::uint64_t now) {
  const std::size_t i = f.index();
  if (services_.settings().iface_enabled[i] == 0 || !f.active() || (s.done_mask >> i) & 1)
    return RelayTurn::Skip;
  // A path answer goes out on the interface asked, whatever the policies.
  if (s.answer_only) return i == s.answer_iface ? RelayTurn::Send : RelayTurn::Skip;
  if (relay_policy_.delivery_only() && !delivery) return RelayTurn::Skip;

  if (relay_policy_.stands_down(f.narrow(), s.news) && s.siblings_relayed_on(i)) {
    return RelayTurn::StandDown;
  }

  const std::uint8_t mode = f.mode();
  if (mode == kModeAccessPoint) {
    orvane_log::info("[relay] blocking announce broadcast on iface{} due to AP mode", i);
    return RelayTurn::Skip;
  }
  if (mode == kModeRoaming) {
    // A roaming interface lists both roaming and boundary as blocked next-hop modes, while a
    // boundary interface lists only roaming.
    static constexpr std::array<std::uint8_t, 2> kBlocked{kModeRoaming, kModeBoundary};
    if (!next_hop_mode_allows(i, s.dest, kBlocked)) return RelayTurn::Skip;
  } else if (mode == kModeBoundary) {
    static constexpr std::array<std::uint8_t, 1> kBlocked{kModeRoaming};
    if (!next_hop_mode_allows(i, s.dest, kBlocked)) return RelayTurn::Skip;
  }

  // The node's own announces are never capped.
  if (!relay_policy_.announce_cap_enabled || s.hops == 0) return RelayTurn::Send;
  return announce_cap(radios, f, s, packet_len, delivery, now);
}

// While the cap is closed, this chooses between holding and dropping the entry for this interface.
// When it is open, it says Send and sets the time of the next opening.
Transport::RelayTurn Transport::announce_cap(Radios radios, const Interface& f, const AnnounceEntry& s,
                                             std::size_t packet_len, bool delivery, std::uint64_t now) {
  const std::size_t i = f.index();
  if (now < f.cap_open_at()) {
    const std::uint64_t left = f.cap_open_at() - now;
    // Saturating, so a queued_at later than now gives age 0 and not a huge one.
    const std::uint64_t age = orvane_core::sat_sub(now, s.queued_at);
    bool rule = false;
    switch (relay_policy_.hold_on(f.narrow())) {
      case RelayHold::All: rule = true; break;
      case RelayHold::News: rule = s.news; break;
      case RelayHold::Unknown: rule = s.unknown == 1; break;
      case RelayHold::Drop: rule = false; break;
    }
    // This can only add a reason to hold; it never overrides a hold the policy already grants.
    if (!rule && relay_policy_.delivery_first() && delivery) rule = true;
    // An entry that has been tried once is not held again, whatever its age.
    if (rule && age <= kHoldAgeMs && s.retries == 0) {
      orvane_log::info("[relay] announce cap: iface{} closed for another {}ms — holding {}", i, left,
                       hex_prefix(s.dest));
      return RelayTurn::Hold;
    }
    orvane_log::warn("[relay] announce cap: iface{} closed for another {}ms — dropping (canon would queue)",
                     i, left);
    return RelayTurn::Skip;
  }
  // Only interface 0 has a radio, and so a cap, in this build.
  if (i != 0) return RelayTurn::Skip;
  const std::uint64_t a = airtime0(port_, radios, packet_len);
  // For a = 200 ms the gap starts at 10000 ms.
  std::uint64_t gap = kCapAirtimes * a;
  const duty::DutyCycle& ledger = f.duty().own_ledger();
  if (ledger.enforce) {
    const std::uint64_t share = relay_policy_.relay_share_permille.value_or(kDefaultSharePermille);
    // Permille times permille gives parts per million. With a share of 500 and a budget of 10, per
    // is 5000, so a 200 ms frame needs 40000 ms, more than the 10000 above. The floor of 1
    // prevents a division by zero.
    const std::uint64_t per = std::max<std::uint64_t>(1, share * ledger.budget_permille);
    gap = std::max(gap, a * 1'000'000 / per);
  }
  if (relay_policy_.cap_jitter) {
    std::array<std::uint8_t, 2> rb{};
    const std::uint64_t bits = platform_.fill_random(rb).ok() ? orvane_core::load_be16(rb.data()) : 0;
    const std::uint64_t half = gap / 2;
    // Spreads the gap from three quarters to just under five quarters: 10000 ms becomes 7500 to
    // 12499. If no random bytes come, bits is 0 and the low end is used.
    gap = gap - gap / 4 + half * bits / 65'536;
  }
  port_.hold_cap_until(i, orvane_core::sat_add(now, gap));
  return RelayTurn::Send;
}

void Transport::pass_reverse_expiry() {
  const std::uint64_t now = platform_.now_ms();
  const std::size_t n = reverse_table_.expire(now, kReverseMaxAgeMs);
  if (n > 0) orvane_log::info("[relay] reverse: {} expired (now {})", n, reverse_table_.count());
}

// Works in two halves: timed-out links are copied and their slots freed, then the copies are
// handled. Logging and path requests therefore never run while the table is being walked. A proven
// link is only logged; an unproven one may lead to a new path search.
void Transport::pass_transported_links(Radios radios) {
  const std::uint64_t now = platform_.now_ms();
  std::array<orvane_transport::TransportLinkEntry, kLinkTimeoutsPerPass> gone{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < orvane_transport::TransportLinkTable::kCapacity && n < gone.size(); ++i) {
    if (!transport_links_.occupied(i)) continue;
    const orvane_transport::TransportLinkEntry& e = transport_links_.slot(i);
    const bool unproven = e.validated == 0 && now > e.proof_deadline_ms;
    const bool idle = orvane_core::sat_sub(now, e.last_used_ms) >= kLinkIdleMs;
    if (!unproven && !idle) continue;
    gone[n++] = e;
    transport_links_.release(i);
  }

  for (std::size_t k = 0; k < n; ++k) {
    const orvane_transport::TransportLinkEntry& e = gone[k];
    if (e.validated == 1) {
      orvane_log::info("[relay] link {} timed out", hex_prefix(e.link_id));
      continue;
    }
    const Hash16& d = e.destination;
    orvane_log::info("[relay] link to {} was never established (proof timeout)", hex_prefix(d));

    // Read before this link's own request goes out, and used by both branches below to avoid
    // asking again too soon.
    const bool recent = path_request_recent(d, now);
    const PathEntry* path = is_zero(d) ? nullptr : port_.paths().find(d);
    if (!path) {
      if (!recent) send_path_request_on(radios, d, std::nullopt, now);
      continue;
    }

    // The policy follows the interface the known path uses, not the one the link request belongs
    // to.
    const Rediscover rule = relay_policy_.rediscover_on(port_.ifaces().narrow(path->iface));
    if (rule == Rediscover::Never) continue;
    if (rule == Rediscover::SecondFailure) {
      // One unproven link may be bad luck; a second within ten minutes says
      // the path is bad.
      if (!failed_links_.second_failure(d, now)) continue;
    }

    // Canon.
    if (recent || (path->hops != 1 && e.request_hops != 1)) continue;
    // Reached only without a recent request and with the destination or the requester one hop
    // away: path hops 1 and request hops 3 pass, 2 and 3 do not. A boundary request interface
    // skips the marking, but the path request below is still sent.
    if (port_.ifaces().mode(e.request_iface) != kModeBoundary && services_.settings().transport_enabled) {
      port_.mark_path_unresponsive(d);
      orvane_log::info("[relay] marked path to {} unresponsive — a longer path may now rescue it",
                       hex_prefix(d));
    }
    // request_iface is passed on only if another usable interface exists; otherwise nullopt goes
    // in its place.
    bool other = false;
    for (const Interface& f : port_.ifaces().in_use()) {
      if (f.index() != e.request_iface && iface_usable(port_.ifaces(), services_.settings(), f.index()))
        other = true;
    }
    send_path_request_on(radios, d, other ? std::optional<std::uint64_t>(e.request_iface) : std::nullopt,
                         now);
  }
}

}  // namespace orvane_node
