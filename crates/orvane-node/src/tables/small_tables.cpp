// The node's small tables that live in tables.hpp.

#include <algorithm>
#include <cstring>

#include "orvane_node/tables.hpp"

#include "orvane_core/sat.hpp"

namespace orvane_node {

// A time ahead of now gives 0 instead of a huge wrapped age. Part seconds are dropped, so 1999 ms
// is 1.
std::uint32_t age_s(std::uint64_t now_ms, std::uint64_t then_ms) {
  return now_ms < then_ms ? 0 : orvane_core::sat_cast<std::uint32_t>((now_ms - then_ms) / 1000);
}

bool SentMessages::track(const SentMessage& message) {
  // Storing a message marked free would report success while its slot still looked empty and could
  // be taken again.
  if (message.is_free()) return false;
  const auto free =
      std::find_if(slots_.begin(), slots_.end(), [](const SentMessage& m) { return m.is_free(); });
  if (free == slots_.end()) return false;
  *free = message;
  return true;
}

// A proof is addressed to the first 16 bytes of the packet hash it proves. Hashes from earlier
// attempts count as well, so a late proof of a former send still finds its message. The returned
// pointer refers into the slot and holds only until that slot is changed.
std::optional<SentMessages::ProofMatch> SentMessages::match_proof(const Hash16& proof_destination) const {
  const auto names = [&](const Hash32& ph) {
    return std::memcmp(ph.data(), proof_destination.data(), 16) == 0;
  };
  for (std::size_t i = 0; i < kCapacity; ++i) {
    const SentMessage& m = slots_[i];
    if (m.is_free()) continue;
    if (names(m.packet_hash)) return ProofMatch{i, &m.packet_hash};
    const std::size_t n = std::min<std::size_t>(m.earlier_count, m.earlier_hashes.size());
    for (std::size_t k = 0; k < n; ++k) {
      if (names(m.earlier_hashes[k])) return ProofMatch{i, &m.earlier_hashes[k]};
    }
  }
  return std::nullopt;
}

void SentMessages::release(std::size_t i) {
  if (i < kCapacity) slots_[i].state = SentMessage::kFree;
}

bool SentMessages::has_free() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const SentMessage& m) { return m.is_free(); });
}

// Records one try. Attempts stop at kLastAttempt, and the next time is set even when no hash is
// given, in which case the current hash stays valid for proofs.
void SentMessages::attempted(std::size_t i, const std::optional<Hash32>& sent_hash,
                             std::uint64_t next_try_ms) {
  if (i >= kCapacity || slots_[i].is_free()) return;
  SentMessage& m = slots_[i];
  if (m.attempts < SentMessage::kLastAttempt) ++m.attempts;
  m.next_try_ms = next_try_ms;
  if (!sent_hash) return;
  // Moves the outgoing hash to the earlier list before it is replaced. Once that list is full, its
  // first hashes are kept and the outgoing one is not.
  if (m.earlier_count < m.earlier_hashes.size()) m.earlier_hashes[m.earlier_count++] = m.packet_hash;
  m.packet_hash = *sent_hash;
}

bool HeldMessage::hold(const Hash16& destination, std::span<const std::uint8_t> content, bool asked,
                       std::uint64_t now, std::uint64_t deadline_ms) {
  // Holds one message at a time; a second is refused until release, as is content larger than the
  // buffer.
  if (!is_free() || content.size() > content_.size()) return false;
  state_ = State::Waiting;
  settle_start_ms_ = 0;
  asked_ms_ = now;
  requests_ = asked ? 1 : 0;
  destination_ = destination;
  std::copy(content.begin(), content.end(), content_.begin());
  content_len_ = static_cast<std::uint16_t>(content.size());
  deadline_ms_ = deadline_ms;
  return true;
}

void HeldMessage::settle(std::uint64_t now) {
  // Only a waiting message starts to settle, so a repeated call does not restart the settling
  // time.
  if (state_ != State::Waiting) return;
  state_ = State::Settling;
  settle_start_ms_ = now;
}

void HeldMessage::note_asked(std::uint64_t now, std::uint64_t deadline_ms, bool restart) {
  // The first request sets the deadline, and later ones leave it alone unless restart is given. A
  // message held with asked set already counts one request, so it keeps the deadline from hold.
  if (requests_ == 0 || restart) deadline_ms_ = deadline_ms;
  asked_ms_ = now;
  // Stops at 255: wrapping to 0 would make the next request look like the first and move the
  // deadline.
  if (requests_ < 255) ++requests_;
}

void HeldMessage::release() {
  state_ = State::Free;
  content_len_ = 0;
}

// Takes over the envelope and resets the phase and packet hash, so nothing from an earlier
// delivery carries on. The phase then moves to a link packet or a resource, depending on how the
// envelope is sent.
void DirectDelivery::begin(std::vector<std::uint8_t> envelope, const Hash16& destination,
                           const Hash16& message_id, const Hash16& link_id, std::uint8_t iface,
                           std::uint64_t deadline_ms) {
  envelope_ = std::move(envelope);
  destination_ = destination;
  message_id_ = message_id;
  link_id_ = link_id;
  iface_ = iface;
  deadline_ms_ = deadline_ms;
  phase_ = Phase::LinkRequested;
  packet_hash_ = {};
}

void DirectDelivery::sent_as_link_packet(const Hash32& packet_hash) {
  phase_ = Phase::LinkPacket;
  packet_hash_ = packet_hash;
}

void DirectDelivery::sent_as_resource() { phase_ = Phase::Resource; }

void DirectDelivery::clear() {
  envelope_.clear();
  // clear alone keeps the vector's capacity; this asks for the memory to be given back.
  envelope_.shrink_to_fit();
  phase_ = Phase::LinkRequested;
  link_id_ = {};
}

bool RouteTable::add(const Hash16& path_hash, std::uint8_t access, std::uint8_t handler_kind,
                     std::uint8_t handler_slot) {
  // A route with this access value would leave its slot looking free, and the next add would
  // overwrite it.
  if (access == RouteSlot::kFree) return false;
  const auto free = std::find_if(slots_.begin(), slots_.end(),
                                 [](const RouteSlot& r) { return r.access == RouteSlot::kFree; });
  if (free == slots_.end()) return false;
  *free = RouteSlot{access, handler_kind, handler_slot, path_hash};
  return true;
}

void RebroadcastOrder::order_by_snr() {
  // Makes the next place call on each interface start a new average.
  for (SnrOrder& o : records_) o.state = 0;
}

// Returns 500 for a packet heard at the interface's average, more for a stronger one and less for
// a weaker one, within 100 to 1000. With a level of 40 and a reading of 48, it gives 500 + 8 *
// 1000 / 80 = 600, and the level then moves to 41. The first reading, or an interface out of
// range, gives 500.
std::int64_t RebroadcastOrder::place(std::size_t iface, std::int16_t snr_q) {
  if (iface >= kIfaces) return 500;
  SnrOrder& o = records_[iface];
  const std::int64_t snr = snr_q;
  std::int64_t f = 500;
  // Integer division truncates toward zero, as the order is defined.
  if (o.state == 1) {
    // Worked out before the level moves, so the reading is compared with earlier ones only.
    f = std::clamp<std::int64_t>(500 + (snr - o.level) * 1000 / 80, 100, 1000);
    o.level = static_cast<std::int32_t>(o.level + (snr - o.level) / 8);
  } else {
    o.level = static_cast<std::int32_t>(snr);
  }
  o.state = 1;
  return f;
}

}  // namespace orvane_node
