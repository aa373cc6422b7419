// The node's small tables around its links.

#include "orvane_node/link_tables.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_node {

namespace {

constexpr std::uint64_t kRttFirstMinMs = 1'000;
constexpr std::uint64_t kRttMaxWaitMs = 30'000;
constexpr std::uint64_t kRttSmallMs = 500;
constexpr std::uint32_t kRttDefaultGiveUpMs = 12'000;
// Waits used by may_ask: the first is doubled for each further attempt until it reaches the
// maximum.
constexpr std::uint64_t kAskFirstMs = 30'000;
constexpr std::uint64_t kAskMaxMs = 300'000;

bool is_zero(const Hash16& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// ---- interface bindings ----

void LinkIfaceBindings::set(const Hash16& link_id, std::uint8_t iface) {
  // An existing binding is looked for first, so a link that moves to another interface keeps one
  // slot. Taking a free slot straight away could leave two bindings, and find would return
  // whichever came first.
  for (LinkIfaceBinding& b : slots_) {
    if (b.used && b.link_id == link_id) {
      b.iface = iface;
      return;
    }
  }
  // If every slot is taken, the new binding is dropped without notice and find will return nullopt
  // for that link.
  for (LinkIfaceBinding& b : slots_) {
    if (!b.used) {
      b = LinkIfaceBinding{true, link_id, iface};
      return;
    }
  }
}

void LinkIfaceBindings::clear(const Hash16& link_id) {
  for (LinkIfaceBinding& b : slots_) {
    if (b.used && b.link_id == link_id) b = LinkIfaceBinding{};
  }
}

// Frees a slot by position, for callers walking the table; an index out of range is ignored.
void LinkIfaceBindings::release(std::size_t i) {
  if (i < kCapacity) slots_[i] = LinkIfaceBinding{};
}

std::optional<std::uint8_t> LinkIfaceBindings::find(const Hash16& link_id) const {
  for (const LinkIfaceBinding& b : slots_) {
    if (b.used && b.link_id == link_id) return b.iface;
  }
  return std::nullopt;
}

// ---- held round-trip packets ----

HeldRtts::Hold HeldRtts::hold(const Hash16& link_id, std::uint8_t iface, std::span<const std::uint8_t> packet,
                              std::uint64_t now, std::uint64_t rtt_ms, std::uint32_t budget_ms) {
  // Refuses anything longer than kMaxPacket before a slot is touched. The length is then stored in
  // one byte, so kMaxPacket must not exceed 255.
  if (packet.size() >= HeldRtt::kMaxPacket + 1) return Hold::TooLarge;
  const auto free = std::find_if(slots_.begin(), slots_.end(), [](const HeldRtt& h) { return !h.used; });
  if (free == slots_.end()) return Hold::NoRoom;
  HeldRtt& h = *free;
  // Resets the slot first, so no bytes of an earlier, longer packet remain behind the new one.
  h = HeldRtt{};
  h.used = true;
  std::copy(packet.begin(), packet.end(), h.packet.begin());
  h.len = static_cast<std::uint8_t>(packet.size());
  h.link_id = link_id;
  h.iface = iface;
  // Capped before narrowing, so an enormous round trip cannot wrap to a small one and cause rapid
  // resends.
  h.rtt_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt_ms, UINT32_MAX));
  // The first wait is twice the round trip, held between 1 and 30 seconds: 200 ms gives 1000, 4000
  // ms gives 8000 and 20000 ms gives 30000.
  const std::uint64_t d = std::clamp<std::uint64_t>(orvane_core::sat_mul<std::uint64_t>(rtt_ms, 2),
                                                    kRttFirstMinMs, kRttMaxWaitMs);
  h.next_resend_ms = orvane_core::sat_add(now, d);
  // A budget of 0 selects the default of 12 seconds. The deadline is fixed here and resends do not
  // extend it.
  h.give_up_ms = orvane_core::sat_add<std::uint64_t>(now, budget_ms == 0 ? kRttDefaultGiveUpMs : budget_ms);
  h.resends = 0;
  return Hold::Kept;
}

// Call this after each resend. The count goes up before the wait is worked out, so the first
// resend already doubles the base: with a 200 ms round trip the waits run 2000, 4000, 8000, 16000
// and then 30000 ms.
void HeldRtts::resent(std::size_t i, std::uint64_t now) {
  if (i >= kCapacity || !slots_[i].used) return;
  HeldRtt& h = slots_[i];
  ++h.resends;
  const std::uint64_t base =
      h.rtt_ms <= kRttSmallMs ? kRttFirstMinMs : std::min<std::uint64_t>(2ull * h.rtt_ms, kRttMaxWaitMs);
  // The shift is limited to 16, which keeps the product of a base up to 30000 well inside 64 bits
  // before the cap is applied.
  const std::uint64_t wait =
      std::min<std::uint64_t>(base << std::min<std::uint8_t>(h.resends, 16), kRttMaxWaitMs);
  h.next_resend_ms = orvane_core::sat_add(now, wait);
}

void HeldRtts::release(std::size_t i) {
  if (i < kCapacity) slots_[i] = HeldRtt{};
}

// Goes through the whole table, since hold does not stop one link from having several packets.
// Returns how many were released.
std::size_t HeldRtts::release_link(const Hash16& link_id) {
  std::size_t n = 0;
  for (HeldRtt& h : slots_) {
    if (h.used && h.link_id == link_id) {
      h = HeldRtt{};
      ++n;
    }
  }
  return n;
}

// ---- link signals ----

void LinkSignals::record(const Hash16& link_id, std::uint64_t now, std::int16_t rssi, std::int16_t snr) {
  // Picks a slot in three steps: the link's own, then a free one, then the one with the oldest
  // time. A new reading is therefore always stored, possibly at the cost of another link's.
  LinkSignal* at = nullptr;
  for (LinkSignal& s : slots_) {
    if (s.used && s.link_id == link_id) {
      at = &s;
      break;
    }
  }
  if (!at) {
    for (LinkSignal& s : slots_) {
      if (!s.used) {
        at = &s;
        break;
      }
    }
  }
  if (!at) {
    at = &slots_[0];
    for (LinkSignal& s : slots_) {
      // The strict comparison means that among equal times the lowest slot is replaced.
      if (s.time_ms < at->time_ms) at = &s;
    }
  }
  *at = LinkSignal{true, link_id, now, rssi, snr};
}

// The pointer refers to the table itself, so a later record may change what it shows, even to
// another link. Copy the values to keep them.
const LinkSignal* LinkSignals::find(const Hash16& link_id) const {
  for (const LinkSignal& s : slots_) {
    if (s.used && s.link_id == link_id) return &s;
  }
  return nullptr;
}

// ---- link request attempts ----

std::uint8_t LinkRequestAttempts::record(const Hash16& key, std::uint64_t now) {
  // Entries fill the first count_ slots without gaps, so the search can stop there. remove keeps
  // it that way.
  for (std::size_t i = 0; i < count_; ++i) {
    LinkRequestAttempt& a = slots_[i];
    if (a.key == key) {
      a.last_ms = now;
      // Stops at 255. Wrapping to 0 would drop a very persistent key back to the shortest wait in
      // may_ask.
      if (a.count < 255) ++a.count;
      return a.count;
    }
  }
  if (count_ < kCapacity) {
    slots_[count_++] = LinkRequestAttempt{key, now, 1};
    return 1;
  }
  // With the table full, the entry not seen for longest gives way. The forgotten key starts again
  // at 1 if it returns, and so may ask at once.
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < kCapacity; ++i) {
    if (slots_[i].last_ms < slots_[oldest].last_ms) oldest = i;
  }
  slots_[oldest] = LinkRequestAttempt{key, now, 1};
  return 1;
}

void LinkRequestAttempts::remove(const Hash16& key) {
  if (is_zero(key)) return;
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].key == key) {
      // The last entry moves into the gap, which keeps the used slots together but changes their
      // order. It also works when the removed entry is the last one.
      slots_[i] = slots_[count_ - 1];
      slots_[count_ - 1] = LinkRequestAttempt{};
      --count_;
      return;
    }
  }
}

const LinkRequestAttempt* LinkRequestAttempts::find(const Hash16& key) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].key == key) return &slots_[i];
  }
  return nullptr;
}

// An unknown key may ask immediately. Otherwise the wait grows with the recorded attempts: 30 s
// after the first, then 60, 120, 240, and 300 s from the fifth on. This only reads; the caller has
// to record the attempt.
bool LinkRequestAttempts::may_ask(const Hash16& key, std::uint64_t now) const {
  const LinkRequestAttempt* a = find(key);
  if (!a) return true;
  const unsigned doublings = std::min(a->count > 0 ? a->count - 1u : 0u, 5u);
  const std::uint64_t wait = std::min(kAskFirstMs << doublings, kAskMaxMs);
  // A time earlier than the last attempt counts as no time passed. Plain unsigned subtraction
  // would give a huge value and let the request through.
  const std::uint64_t since = now > a->last_ms ? now - a->last_ms : 0;
  return since >= wait;
}

// ---- greeting slots ----

std::optional<std::size_t> GreetSlots::first_free() const {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    if (slots_[i].state == GreetSlot::kFree) return i;
  }
  return std::nullopt;
}

// Starts a greeting in the link-requested state with an empty message hash, which greeting_sent
// fills in later. Returns false when no slot is free; it does not look for an existing slot for
// the same link.
bool GreetSlots::open(const Hash16& link_id, const Hash16& destination, const Hash16& identity,
                      std::uint64_t now) {
  const auto i = first_free();
  if (!i) return false;
  slots_[*i] = GreetSlot{Hash32{}, link_id, destination, identity, now, GreetSlot::kLinkRequested};
  return true;
}

void GreetSlots::greeting_sent(std::size_t i, const Hash32& message_hash, std::uint64_t now) {
  // A slot may have been cleared since the caller obtained its index. Ignoring free slots keeps a
  // late report from reviving one without a link.
  if (i >= kCapacity || slots_[i].state == GreetSlot::kFree) return;
  slots_[i].message_hash = message_hash;
  // The time now counts from the sending of the greeting and no longer from the link request.
  slots_[i].since_ms = now;
  slots_[i].state = GreetSlot::kGreetingSent;
}

void GreetSlots::clear(std::size_t i) {
  if (i < kCapacity) slots_[i] = GreetSlot{};
}

void GreetSlots::clear_link(const Hash16& link_id) {
  for (GreetSlot& s : slots_) {
    if (s.state != GreetSlot::kFree && s.link_id == link_id) s = GreetSlot{};
  }
}

std::optional<std::size_t> GreetSlots::find_link(const Hash16& link_id) const {
  for (std::size_t i = 0; i < kCapacity; ++i) {
    if (slots_[i].state != GreetSlot::kFree && slots_[i].link_id == link_id) return i;
  }
  return std::nullopt;
}

// ---- greeted identities ----

bool GreetedList::contains(const Hash16& identity) const {
  // Only the first count_ entries are searched, so the blank ones behind them cannot match.
  return std::find(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(count_), identity) !=
         ids_.begin() + static_cast<std::ptrdiff_t>(count_);
}

bool GreetedList::add(const Hash16& identity) {
  // A full list refuses the identity and evicts nothing. Repeats are not checked here, and remove
  // takes out a single match, so callers should ask contains first.
  if (count_ >= kCapacity) return false;
  ids_[count_++] = identity;
  return true;
}

void GreetedList::remove(const Hash16& identity) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (ids_[i] == identity) {
      // Fills the gap with the last entry, so the used entries stay contiguous for contains and
      // add; their order is not kept.
      ids_[i] = ids_[count_ - 1];
      ids_[count_ - 1] = Hash16{};
      --count_;
      return;
    }
  }
}

}  // namespace orvane_node
