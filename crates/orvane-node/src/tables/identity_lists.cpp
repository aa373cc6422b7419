/*
 * Converts identity lists and mailbox rules between their working form and their stored records.
 * Reading decodes a record and then adds each entry to a fresh list, so repeats do not survive;
 * writing hands the entries to the record's encoder. Mailbox rules are built through make() on
 * both paths in, which keeps rule values within range. Bad input yields nullopt, never a partial
 * result.
 */
#include "orvane_node/identity_lists.hpp"

#include <algorithm>
#include <cstring>

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// The records' own readers keep what they read; re-adding drops repeats.
IdentityList relisted(const tp::AuthStore& s) {
  IdentityList out;
  // The record's own count is capped at the array's capacity, so a count that is too large cannot
  // index past entries.
  for (std::size_t i = 0; i < std::min<std::size_t>(s.count, tp::AuthStore::kCapacity); ++i)
    out.add(s.entries[i]);
  return out;
}

}  // namespace

std::array<std::uint8_t, IdentityList::kStoredLen> IdentityList::stored() const {
  std::array<std::uint8_t, kStoredLen> out{};
  store_.encode(out);
  return out;
}

std::optional<IdentityList> IdentityList::from_stored(std::span<const std::uint8_t> rec) {
  const auto s = tp::AuthStore::decode(rec);
  if (!s) return std::nullopt;
  return relisted(*s);
}

std::optional<IdentityList> IdentityList::from_hashes(std::span<const std::uint8_t> bytes) {
  // Takes whole 16-byte hashes only: 32 bytes give two entries and 33 are refused. Capacity is
  // judged before repeats are dropped, so a long input made of repeats is refused too. Empty input
  // gives an empty list, not nullopt.
  if (bytes.size() % 16 != 0 || bytes.size() / 16 > kCapacity) return std::nullopt;
  IdentityList out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    Hash h;
    std::memcpy(h.data(), bytes.data() + at, h.size());
    out.add(h);
  }
  return out;
}

bool operator==(const IdentityList& a, const IdentityList& b) {
  // Order counts: the same identities added in a different order compare as unequal.
  return std::ranges::equal(a.entries(), b.entries());
}

std::optional<MailboxRules> MailboxRules::make(std::uint8_t write_rule, std::uint8_t read_rule,
                                               const IdentityList& writers, const IdentityList& readers) {
  // Both rules are checked before anything is built. Since decode() also ends here, a stored
  // record with a rule out of range is refused as well.
  if (write_rule > kMaxRule || read_rule > kMaxRule) return std::nullopt;
  MailboxRules r;
  r.write_rule_ = write_rule;
  r.read_rule_ = read_rule;
  r.writers_ = writers;
  r.readers_ = readers;
  return r;
}

// Returns the number of bytes written, which depends on the list sizes, so callers should store
// that many and not the whole buffer.
std::size_t MailboxRules::encode(std::span<std::uint8_t, kMaxStoredLen> out) const {
  tp::MailboxConfig c;
  c.rule_a = write_rule_;
  c.rule_b = read_rule_;
  for (const IdentityList::Hash& h : writers_.entries()) c.list_a.add(h);
  for (const IdentityList::Hash& h : readers_.entries()) c.list_b.add(h);
  // Cannot fail: two full lists fill the buffer exactly.
  return c.encode(out).value_or(0);
}

std::optional<MailboxRules> MailboxRules::decode(std::span<const std::uint8_t> rec) {
  const auto c = tp::MailboxConfig::decode(rec);
  if (!c) return std::nullopt;
  return make(c->rule_a, c->rule_b, relisted(c->list_a), relisted(c->list_b));
}

}  // namespace orvane_node
