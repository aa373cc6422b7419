#pragma once

// The node's encrypted links: at most four at a time, opened by the node
// (initiator) or accepted by it (responder). The table keeps each link's
// keys, identities and times; it sends nothing itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane_core/wipe.hpp"

namespace orvane_link {

enum class LinkState : std::uint8_t { Pending = 0, Handshake = 1, Active = 2, Stale = 3, Closed = 4 };

enum class LinkTableError : std::uint8_t { Full = 0, NotFound = 1, InvalidState = 2 };

inline std::string_view debug_name(LinkTableError e) {
  switch (e) {
    case LinkTableError::Full: return "Full";
    case LinkTableError::NotFound: return "NotFound";
    case LinkTableError::InvalidState: return "InvalidState";
  }
  return "?";
}

// One link. Key material lives in wiped fixed buffers.
struct LinkRecord {
  orvane_core::Secret<32> hmac_key;
  orvane_core::Secret<32> enc_key;
  orvane_core::Secret<64> initiator_secrets;  // X25519 secret, then the link-signing seed
  std::array<std::uint8_t, 16> link_id{};
  std::array<std::uint8_t, 16> peer{};
  std::array<std::uint8_t, 16> identified_identity{};
  std::uint64_t created_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t last_keepalive_ms = 0;
  std::uint32_t establishment_budget_ms = 0;  // 0 = not set
  std::uint32_t rtt_ms = 0;
  std::uint32_t keepalive_ms = 0;
  std::uint32_t stale_ms = 0;
  LinkState state = LinkState::Pending;
  std::uint8_t mode = 1;
  bool responder = false;
  bool identified = false;
  bool has_x25519_secret = false;
  bool initiator = false;

  bool live() const { return state == LinkState::Active || state == LinkState::Stale; }
};

class LinkTable {
 public:
  static constexpr std::size_t kSlots = 4;

  LinkTable() = default;
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // The slot holding the link, or none; empty slots are skipped.
  LinkRecord* get(const std::array<std::uint8_t, 16>& link_id) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (used_[i] && slots_[i].link_id == link_id) return &slots_[i];
    }
    return nullptr;
  }
  const LinkRecord* get(const std::array<std::uint8_t, 16>& link_id) const {
    return const_cast<LinkTable*>(this)->get(link_id);
  }

  bool used(std::size_t i) const { return i < kSlots && used_[i]; }
  LinkRecord& slot(std::size_t i) { return slots_[i]; }
  const LinkRecord& slot(std::size_t i) const { return slots_[i]; }
  std::uint64_t count() const { return count_; }

 private:
  std::array<LinkRecord, kSlots> slots_{};
  std::array<bool, kSlots> used_{};
  std::uint64_t count_ = 0;
};

}  // namespace orvane_link
