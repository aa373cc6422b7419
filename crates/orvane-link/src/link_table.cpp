/*
 * Holds link records in a fixed array of slots, with used_ telling which are live and count_ their
 * number. A link moves from insert_pending through promote_to_handshake to promote_to_active, then
 * between Active and Stale by mark_stale and touch. close only marks a record; wipe_closed and
 * evict_unproved give slots back through free_slot. Callers pass in the time, as no clock is read
 * here.
 */
#include "orvane_link/link_table.hpp"

#include <algorithm>

namespace orvane_link {

namespace {
constexpr std::uint64_t kKeepaliveMinMs = 5'000;
constexpr std::uint64_t kKeepaliveMaxMs = 360'000;
}  // namespace

std::uint32_t keepalive_interval_ms(std::uint32_t rtt_ms) {
  // The factor is about 205.7: an RTT of 100 ms gives 20571 ms, 10 ms is raised to 5000 and 2000
  // ms is cut to 360000. The 64-bit product matters because 32 bits would overflow from about 2.98
  // million ms.
  const std::uint64_t k = std::uint64_t{rtt_ms} * 1440 / 7;
  return static_cast<std::uint32_t>(std::clamp(k, kKeepaliveMinMs, kKeepaliveMaxMs));
}

LinkRecord* LinkTable::find(const Id16& link_id) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    // used_ must be tested too, since free_slot leaves the old link_id in the slot. The pointer
    // refers to the slot itself, so it must not be kept once the link may be freed.
    if (used_[i] && slots_[i].link_id == link_id) return &slots_[i];
  }
  return nullptr;
}

const LinkRecord* LinkTable::get(const Id16& link_id) const {
  return const_cast<LinkTable*>(this)->find(link_id);
}

orvane_core::Status<LinkTableError> LinkTable::insert_pending(
    const Id16& link_id, const Id16& peer, bool responder,
    std::optional<std::span<const std::uint8_t, 64>> secrets, std::uint64_t now) {
  // A closed link still holds its id until wipe_closed runs, so reinserting it before then fails
  // here.
  if (find(link_id) != nullptr) return LinkTableError::InvalidState;
  std::size_t i = 0;
  while (i < kSlots && used_[i]) ++i;
  if (i == kSlots) return LinkTableError::Full;
  LinkRecord& r = slots_[i];
  // Every field is set again below, because a reused slot still carries values of its last link.
  r.hmac_key.wipe();
  r.enc_key.wipe();
  r.initiator_secrets.wipe();
  if (secrets) std::copy(secrets->begin(), secrets->end(), r.initiator_secrets.data());
  r.link_id = link_id;
  r.peer = peer;
  r.identified_identity = {};
  r.created_ms = now;
  r.last_activity_ms = now;
  r.last_keepalive_ms = 0;
  r.establishment_budget_ms = 0;
  r.rtt_ms = 0;
  r.keepalive_ms = 0;
  r.stale_ms = 0;
  r.state = LinkState::Pending;
  r.mode = static_cast<std::uint8_t>(LinkMode::Aes256Cbc);
  r.responder = responder;
  r.identified = false;
  r.has_x25519_secret = secrets.has_value();
  r.initiator = secrets.has_value();
  used_[i] = true;
  ++count_;
  return {};
}

orvane_core::Status<LinkTableError> LinkTable::promote_to_handshake(const Id16& link_id,
                                                                    std::span<const std::uint8_t> hmac_key,
                                                                    std::span<const std::uint8_t> enc_key,
                                                                    std::uint64_t now) {
  LinkRecord* r = find(link_id);
  if (r == nullptr) return LinkTableError::NotFound;
  // Only a Pending link can take keys, so a repeated call cannot replace the keys of a running
  // link.
  if (r->state != LinkState::Pending) return LinkTableError::InvalidState;
  r->state = LinkState::Handshake;
  r->last_activity_ms = now;
  r->hmac_key.wipe();
  r->enc_key.wipe();
  // At most 32 bytes of each key are stored; a longer key is cut.
  std::copy_n(hmac_key.begin(), std::min<std::size_t>(hmac_key.size(), 32), r->hmac_key.data());
  std::copy_n(enc_key.begin(), std::min<std::size_t>(enc_key.size(), 32), r->enc_key.data());
  // The exchange is done; only the link-signing seed outlives it.
  orvane_core::secure_wipe(r->initiator_secrets.data(), 32);
  r->has_x25519_secret = false;
  return {};
}

orvane_core::Status<LinkTableError> LinkTable::promote_to_active(const Id16& link_id, std::uint64_t now,
                                                                 std::uint32_t rtt_ms) {
  LinkRecord* r = find(link_id);
  if (r == nullptr) return LinkTableError::NotFound;
  if (r->state != LinkState::Handshake) return LinkTableError::InvalidState;
  r->state = LinkState::Active;
  r->last_activity_ms = now;
  r->rtt_ms = rtt_ms;
  r->keepalive_ms = keepalive_interval_ms(rtt_ms);
  // Twice the interval, so one missed keepalive does not make a link stale: 20571 gives 41142. The
  // largest value, 720000, fits easily.
  r->stale_ms = 2 * r->keepalive_ms;
  return {};
}

orvane_core::Status<LinkTableError> LinkTable::set_identified(const Id16& link_id, const Id16& identity) {
  LinkRecord* r = find(link_id);
  if (r == nullptr) return LinkTableError::NotFound;
  // Any state before Closed will do, and a second call replaces the identity.
  if (r->state == LinkState::Closed) return LinkTableError::InvalidState;
  r->identified = true;
  r->identified_identity = identity;
  return {};
}

void LinkTable::touch(const Id16& link_id, std::uint64_t now) {
  LinkRecord* r = find(link_id);
  if (r == nullptr) return;
  r->last_activity_ms = now;
  // Traffic revives a stale link. A closed one gets a new activity time but stays closed.
  if (r->state == LinkState::Stale) r->state = LinkState::Active;
}

void LinkTable::close(const Id16& link_id) {
  // The keys stay in the record until wipe_closed, and find still returns it.
  if (LinkRecord* r = find(link_id)) r->state = LinkState::Closed;
}

void LinkTable::mark_stale(const Id16& link_id, std::uint64_t now) {
  LinkRecord* r = find(link_id);
  if (r == nullptr || r->state != LinkState::Active) return;
  r->state = LinkState::Stale;
  // Restarts the activity time, so the wait after this point counts from when the link went stale.
  r->last_activity_ms = now;
}

void LinkTable::note_keepalive(const Id16& link_id, std::uint64_t now) {
  if (LinkRecord* r = find(link_id)) r->last_keepalive_ms = now;
}

bool LinkTable::set_establishment_budget(const Id16& link_id, std::uint32_t budget_ms) {
  LinkRecord* r = find(link_id);
  if (r == nullptr) return false;
  r->establishment_budget_ms = budget_ms;
  return true;
}

// The slot must be in use, or count_ would drop without a link having gone.
void LinkTable::free_slot(std::size_t i) {
  LinkRecord& r = slots_[i];
  r.hmac_key.wipe();
  r.enc_key.wipe();
  r.initiator_secrets.wipe();
  r.identified_identity = {};
  r.identified = false;
  r.has_x25519_secret = false;
  r.initiator = false;
  r.responder = false;
  used_[i] = false;
  --count_;
}

std::optional<std::size_t> LinkTable::unproved_oldest() const {
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < kSlots; ++i) {
    const LinkRecord& r = slots_[i];
    if (!used_[i] || !r.responder) continue;
    if (r.state != LinkState::Pending && r.state != LinkState::Handshake) continue;
    // The strict comparison keeps the lowest slot when creation times are equal.
    if (!oldest || r.created_ms < slots_[*oldest].created_ms) oldest = i;
  }
  return oldest;
}

std::optional<Id16> LinkTable::eviction_candidate() const {
  const auto i = unproved_oldest();
  if (!i) return std::nullopt;
  return slots_[*i].link_id;
}

std::optional<Id16> LinkTable::evict_unproved() {
  // Picks the same link as eviction_candidate as long as the table has not changed in between.
  const auto i = unproved_oldest();
  if (!i) return std::nullopt;
  const Id16 id = slots_[*i].link_id;
  free_slot(*i);
  return id;
}

std::size_t LinkTable::wipe_closed() {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (used_[i] && slots_[i].state == LinkState::Closed) {
      free_slot(i);
      ++n;
    }
  }
  return n;
}

}  // namespace orvane_link
