#pragma once

// The node's encrypted links: at most four at a time, opened by the node
// (initiator) or accepted by it (responder). The table keeps each link's
// keys, identities and times; it sends nothing itself. Every change of a
// slot goes through a method here; readers see slots as const.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "orvane_core/result.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_link/error.hpp"

namespace orvane_link {

using Id16 = std::array<std::uint8_t, 16>;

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
  Id16 link_id{};
  Id16 peer{};
  Id16 identified_identity{};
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
  LinkMode link_mode() const { return mode == 0 ? LinkMode::Aes128Cbc : LinkMode::Aes256Cbc; }
  // Both halves cut to the mode's key length.
  std::span<const std::uint8_t> hmac() const { return hmac_key.span().first(key_len(link_mode())); }
  std::span<const std::uint8_t> enc() const { return enc_key.span().first(key_len(link_mode())); }
};

// rtt x 1440 / 7, held to 5 s .. 360 s.
std::uint32_t keepalive_interval_ms(std::uint32_t rtt_ms);
// The one byte of a keep-alive: the initiator asks, the responder answers.
inline constexpr std::uint8_t kKeepaliveAsk = 0xFF;
inline constexpr std::uint8_t kKeepaliveAnswer = 0xFE;

class LinkTable {
 public:
  static constexpr std::size_t kSlots = 4;

  LinkTable() = default;
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // A new link in the first empty slot, pending. InvalidState when the id is
  // already held (in any state), Full when every slot is used.
  orvane_core::Status<LinkTableError> insert_pending(const Id16& link_id, const Id16& peer, bool responder,
                                                     std::optional<std::span<const std::uint8_t, 64>> secrets,
                                                     std::uint64_t now);
  // Pending to handshake with the derived keys; the X25519 secret goes.
  orvane_core::Status<LinkTableError> promote_to_handshake(const Id16& link_id,
                                                           std::span<const std::uint8_t> hmac_key,
                                                           std::span<const std::uint8_t> enc_key,
                                                           std::uint64_t now);
  // Handshake to active; sets the keep-alive and stale times from the rtt.
  orvane_core::Status<LinkTableError> promote_to_active(const Id16& link_id, std::uint64_t now,
                                                        std::uint32_t rtt_ms);
  orvane_core::Status<LinkTableError> set_identified(const Id16& link_id, const Id16& identity);
  // Last activity = now; a stale link is active again. A missing link is ignored.
  void touch(const Id16& link_id, std::uint64_t now);
  // State closed; the slot stays until wipe_closed. A missing link is ignored.
  void close(const Id16& link_id);

  // Timer upkeep. Active to stale, its activity time restarted.
  void mark_stale(const Id16& link_id, std::uint64_t now);
  void note_keepalive(const Id16& link_id, std::uint64_t now);
  // False when the link is not held.
  bool set_establishment_budget(const Id16& link_id, std::uint32_t budget_ms);
  // Frees every closed slot, its secrets wiped; answers how many.
  std::size_t wipe_closed();

  // A full table makes room for a new link by giving up the oldest responder
  // link whose peer has not yet proved it (its handshake is unfinished):
  // anyone can send a link request, so such slots are cheap to fill. Proved
  // links and the node's own requests are never given up. The link that
  // would go, none when there is none.
  std::optional<Id16> eviction_candidate() const;
  // Frees that slot, its secrets wiped, without a word to the peer; answers
  // the link it held.
  std::optional<Id16> evict_unproved();

  // The slot holding the link, or none; empty slots are skipped.
  const LinkRecord* get(const Id16& link_id) const;
  bool used(std::size_t i) const { return i < kSlots && used_[i]; }
  const LinkRecord& slot(std::size_t i) const { return slots_[i]; }
  std::uint64_t count() const { return count_; }

 private:
  LinkRecord* find(const Id16& link_id);
  void free_slot(std::size_t i);
  std::optional<std::size_t> unproved_oldest() const;

  std::array<LinkRecord, kSlots> slots_{};
  std::array<bool, kSlots> used_{};
  std::uint64_t count_ = 0;
};

}  // namespace orvane_link

template <>
struct fmt::formatter<orvane_link::LinkTableError> : fmt::formatter<std::string_view> {
  auto format(orvane_link::LinkTableError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane_link::debug_name(e), ctx);
  }
};
