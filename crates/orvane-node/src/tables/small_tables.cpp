// The node's small tables that live in tables.hpp.

#include <algorithm>
#include <cstring>

#include "orvane_node/tables.hpp"

namespace orvane_node {

bool SentMessages::track(const SentMessage& message) {
  if (message.is_free()) return false;
  const auto free =
      std::find_if(slots_.begin(), slots_.end(), [](const SentMessage& m) { return m.is_free(); });
  if (free == slots_.end()) return false;
  *free = message;
  return true;
}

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

bool RouteTable::add(const Hash16& path_hash, std::uint8_t access, std::uint8_t handler_kind,
                     std::uint8_t handler_slot) {
  if (access == RouteSlot::kFree) return false;
  const auto free = std::find_if(slots_.begin(), slots_.end(),
                                 [](const RouteSlot& r) { return r.access == RouteSlot::kFree; });
  if (free == slots_.end()) return false;
  *free = RouteSlot{access, handler_kind, handler_slot, path_hash};
  return true;
}

}  // namespace orvane_node
