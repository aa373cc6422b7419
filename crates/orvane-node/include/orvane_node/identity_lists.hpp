#pragma once

// The node's lists of identity hashes (authorized keys, management list, the
// mailbox's writers and readers) and the mailbox rules that hold two of
// them. Each list keeps at most 8 hashes, each once, in slot order; the
// stored and wire forms are the shared records of the host protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_tarvik_proto/records.hpp"

namespace orvane_node {

class IdentityList {
 public:
  using Hash = orvane_tarvik_proto::Hash16;
  using AddResult = orvane_tarvik_proto::AuthStore::AddResult;
  static constexpr std::size_t kCapacity = orvane_tarvik_proto::AuthStore::kCapacity;
  static constexpr std::size_t kStoredLen = orvane_tarvik_proto::AuthStore::kStoredLen;

  bool contains(const Hash& h) const { return store_.contains(h); }
  // A hash already listed is not added again; a full list takes no more.
  AddResult add(const Hash& h) { return store_.add(h); }
  // The last entry moves into the freed slot; answers whether it was listed.
  bool remove(const Hash& h) { return store_.remove(h); }
  void clear() { store_ = {}; }

  std::size_t count() const { return store_.count; }
  bool empty() const { return store_.count == 0; }
  std::span<const Hash> entries() const { return std::span<const Hash>(store_.entries.data(), count()); }

  // A sender is listed by its source (delivery destination) hash or, once
  // its signature was verified, by its identity hash.
  bool lists_sender(const Hash& source, const std::optional<Hash>& verified_identity) const {
    return contains(source) || (verified_identity && contains(*verified_identity));
  }

  // [version 1][count][8 slots of 16, unused ones zero]
  std::array<std::uint8_t, kStoredLen> stored() const;
  // The list of a stored record; none unless it is whole and valid. A hash
  // stored twice is kept once.
  static std::optional<IdentityList> from_stored(std::span<const std::uint8_t> rec);
  // n hashes of 16 bytes back to back, each kept once; none for more than 8.
  static std::optional<IdentityList> from_hashes(std::span<const std::uint8_t> bytes);

  friend bool operator==(const IdentityList& a, const IdentityList& b);

 private:
  orvane_tarvik_proto::AuthStore store_{};
};

// Who may leave messages in the node's mailbox and who may read it from
// afar. Rule codes: 0 public, 1 admin (the authorized keys), 2 the list.
class MailboxRules {
 public:
  static constexpr std::uint8_t kMaxRule = 2;
  static constexpr std::size_t kMaxStoredLen = orvane_tarvik_proto::MailboxConfig::kMaxLen;

  MailboxRules() = default;
  // None when a rule is above 2.
  static std::optional<MailboxRules> make(std::uint8_t write_rule, std::uint8_t read_rule,
                                          const IdentityList& writers, const IdentityList& readers);

  std::uint8_t write_rule() const { return write_rule_; }
  std::uint8_t read_rule() const { return read_rule_; }
  const IdentityList& writers() const { return writers_; }
  const IdentityList& readers() const { return readers_; }

  // [version 1][write rule][read rule][nw][nw × 16][nr][nr × 16]; answers
  // the bytes written (5 to 261).
  std::size_t encode(std::span<std::uint8_t, kMaxStoredLen> out) const;
  // The rules of a stored record; none unless it is valid. Hashes listed
  // twice are kept once.
  static std::optional<MailboxRules> decode(std::span<const std::uint8_t> rec);

  friend bool operator==(const MailboxRules&, const MailboxRules&) = default;

 private:
  std::uint8_t write_rule_ = 0;
  std::uint8_t read_rule_ = 1;
  IdentityList writers_;
  IdentityList readers_;
};

}  // namespace orvane_node
