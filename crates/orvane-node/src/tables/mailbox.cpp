// The mailbox ring, the recent message ids and the pending answer slot.

#include <algorithm>

#include "orvane_node/mailbox.hpp"

namespace orvane_node {

Hash16 MailEntry::source() const {
  // Bytes 16 to 31 of the envelope hold the source, so an entry shorter than 32 bytes gives a hash
  // of zeros instead of a partly copied one.
  Hash16 s{};
  if (len >= 32) std::copy_n(bytes.begin() + 16, s.size(), s.begin());
  return s;
}

const MailEntry* Mailbox::at(std::size_t pos) const { return pos < count_ ? &slots_[index(pos)] : nullptr; }

// Appends behind the newest entry. A full ring or an oversized envelope gives null and leaves the
// ring as it was; no older mail is pushed out to make room. The returned pointer refers to a ring
// slot, so a later remove or clear may shift or wipe what it points at.
const MailEntry* Mailbox::store(std::span<const std::uint8_t> envelope, const MailFlags& flags,
                                const std::optional<Hash16>& id) {
  if (full() || envelope.size() > kMailMax) return nullptr;
  MailEntry& e = slots_[index(count_)];
  e = MailEntry{};
  std::copy(envelope.begin(), envelope.end(), e.bytes.begin());
  e.len = static_cast<std::uint16_t>(envelope.size());
  // Neither remove nor clear lowers this total, so a new entry does not take over the serial of
  // one that has just left.
  ++stored_total_;
  e.serial = stored_total_;
  e.signature_checked = flags.signature_checked;
  e.kept_by_host = flags.kept_by_host;
  e.stranger = flags.stranger;
  e.id = id;
  ++count_;
  return &e;
}

std::optional<MailEntry> Mailbox::pop() { return remove(0); }

// Takes an entry out by its position, 0 being the oldest, and returns a copy made before the slot
// is wiped. A position at or past the count gives nullopt, which is also how pop reports an empty
// ring.
std::optional<MailEntry> Mailbox::remove(std::size_t pos) {
  if (pos >= count_) return std::nullopt;
  MailEntry out = slots_[index(pos)];
  if (pos == 0) {
    slots_[head_] = MailEntry{};
    head_ = (head_ + 1) % kCapacity;
  } else {
    // Closes the gap by moving each later entry one place toward the head, which keeps arrival
    // order. With four entries and pos 1, entry 2 moves to 1 and 3 to 2, then place 3 is wiped;
    // head_ stays put.
    for (std::size_t p = pos; p + 1 < count_; ++p) slots_[index(p)] = slots_[index(p + 1)];
    slots_[index(count_ - 1)] = MailEntry{};
  }
  --count_;
  return out;
}

std::size_t Mailbox::clear() {
  const std::size_t n = count_;
  // The serial total and the refusal count are left alone; only the entries and the ring position
  // start over.
  slots_.fill(MailEntry{});
  head_ = 0;
  count_ = 0;
  return n;
}

std::optional<std::size_t> Mailbox::find_serial(std::uint16_t serial) const {
  for (std::size_t p = 0; p < count_; ++p)
    if (slots_[index(p)].serial == serial) return p;
  return std::nullopt;
}

std::optional<std::size_t> Mailbox::find_id(const Hash16& id) const {
  for (std::size_t p = 0; p < count_; ++p) {
    const MailEntry& e = slots_[index(p)];
    // Entries stored without an id, or shorter than the envelope head, are passed over even if the
    // rest would match.
    if (e.len >= kEnvelopeHead && e.id && *e.id == id) return p;
  }
  return std::nullopt;
}

std::optional<std::size_t> Mailbox::oldest_kept_by_host() const {
  for (std::size_t p = 0; p < count_; ++p)
    if (slots_[index(p)].kept_by_host) return p;
  return std::nullopt;
}

std::size_t Mailbox::kept_by_host_count() const {
  std::size_t n = 0;
  for (std::size_t p = 0; p < count_; ++p) n += slots_[index(p)].kept_by_host ? 1 : 0;
  return n;
}

// Mail from strangers that the host keeps is left out here, whereas verified_from counts it too.
std::size_t Mailbox::strangers_held() const {
  std::size_t n = 0;
  for (std::size_t p = 0; p < count_; ++p) {
    const MailEntry& e = slots_[index(p)];
    n += (e.stranger && !e.kept_by_host) ? 1 : 0;
  }
  return n;
}

std::size_t Mailbox::verified_from(const Hash16& source) const {
  std::size_t n = 0;
  for (std::size_t p = 0; p < count_; ++p) {
    const MailEntry& e = slots_[index(p)];
    n += (e.stranger && e.signature_checked && e.source() == source) ? 1 : 0;
  }
  return n;
}

// Counts by signature alone, so mail from known senders is included when its signature was not
// checked.
std::size_t Mailbox::unverified_held() const {
  std::size_t n = 0;
  for (std::size_t p = 0; p < count_; ++p) n += slots_[index(p)].signature_checked ? 0 : 1;
  return n;
}

void Mailbox::note_refused() {
  // Stops at 65535 so that the count does not wrap back to 0.
  if (refused_ < UINT16_MAX) ++refused_;
}

bool RecentMailIds::contains(const Hash16& id) const {
  for (std::size_t i = 0; i < kCapacity; ++i)
    if (used_[i] && ids_[i] == id) return true;
  return false;
}

// Writes over the oldest id once the ring has gone round. There is no check for duplicates: an id
// added twice takes two places, so callers that want the full span should ask contains first.
void RecentMailIds::add(const Hash16& id) {
  ids_[next_] = id;
  used_[next_] = true;
  next_ = (next_ + 1) % kCapacity;
}

// code_ holds either a Taken or a Refusal value, and taken_ tells which. Reading it without that
// test would turn a refusal into an unrelated Taken value.
std::optional<MailResult::Taken> MailResult::taken_as() const {
  if (!taken_) return std::nullopt;
  return static_cast<Taken>(code_);
}

std::optional<MailResult::Refusal> MailResult::refusal() const {
  if (taken_) return std::nullopt;
  return static_cast<Refusal>(code_);
}

std::string_view MailResult::text() const {
  if (taken_) {
    switch (static_cast<Taken>(code_)) {
      case Taken::Again: return "already taken here: proving it again";
      case Taken::Stored: return "stored";
      case Taken::StoredUnchecked: return "stored, its signature unchecked";
      case Taken::Command: return "a mailbox command";
      case Taken::ToHost: return "passed to the host";
      case Taken::ToHostUnchecked: return "passed to the host, its signature unchecked";
    }
    return "";
  }
  switch (static_cast<Refusal>(code_)) {
    case Refusal::Full: return "refused, the mailbox full";
    case Refusal::StrangersShare: return "refused, the strangers' share used";
    case Refusal::SendersShare: return "refused, its sender's share used";
    case Refusal::UnverifiedShare: return "refused, the unverified share used";
    case Refusal::WriteRule: return "refused by the write rule";
    case Refusal::BadSignature: return "refused, its signature failed";
    case Refusal::NoHost: return "no host holds the door to take it";
  }
  return "";
}

namespace mbox {

// Holds one answer at a time: a new one replaces whatever was pending, and the result tells the
// caller that this happened. The deadline starts at 0 until wait_until sets it, so record has to
// come first.
bool AnswerSlot::record(const Hash16& destination, Kind kind, bool flag, std::uint16_t n,
                        std::uint16_t part) {
  const bool replaced = pending_.has_value();
  pending_ = PendingAnswer{destination, 0, kind, flag, n, part};
  return replaced;
}

void AnswerSlot::wait_until(std::uint64_t deadline_ms) {
  if (pending_) pending_->deadline_ms = deadline_ms;
}

std::optional<PendingAnswer> AnswerSlot::take() {
  // Copied out before the reset, so an answer is handed over once and a second take gives nullopt.
  std::optional<PendingAnswer> out = pending_;
  pending_.reset();
  return out;
}

}  // namespace mbox

}  // namespace orvane_node
