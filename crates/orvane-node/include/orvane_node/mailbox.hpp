#pragma once

// The node's mailbox: the messages it keeps for its host, the ids of the
// messages it took lately (so a sender whose proof was lost is proved again
// instead of filling the mailbox twice), the one answer to a mailbox command
// that waits to be sent, and the texts of those answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane_node/identity_lists.hpp"
#include "orvane_node/tables.hpp"

namespace orvane_node {

inline constexpr std::size_t kMailSlots = 16;
// The largest envelope the mailbox keeps.
inline constexpr std::size_t kMailMax = 448;
// Destination, source and signature: an envelope shorter than this has no
// payload at all.
inline constexpr std::size_t kEnvelopeHead = 96;

// One stored message.
struct MailEntry {
  std::array<std::uint8_t, kMailMax> bytes{};
  std::uint16_t len = 0;
  // The stored total just after this message was stored: the number a
  // reader names it by.
  std::uint16_t serial = 0;
  bool signature_checked = false;
  bool kept_by_host = false;
  // Neither authorized nor on the writers list.
  bool stranger = false;
  // The message id, when the payload gave one.
  std::optional<Hash16> id;

  std::span<const std::uint8_t> envelope() const { return {bytes.data(), len}; }
  // The sender's delivery destination (zero for an entry too short to name one).
  Hash16 source() const;
};

// What a new entry is stored with.
struct MailFlags {
  bool signature_checked = false;
  bool kept_by_host = false;
  bool stranger = false;
};

// A ring of 16 entries, oldest first, with the stored-total and refused
// counters. Positions count from the oldest entry.
class Mailbox {
 public:
  static constexpr std::size_t kCapacity = kMailSlots;

  std::size_t count() const { return count_; }
  bool full() const { return count_ == kCapacity; }
  const MailEntry* at(std::size_t pos) const;

  // Stores an envelope of at most 448 bytes after the newest entry; none
  // when the mailbox is full or the envelope too long. The entry's serial
  // is the stored total after it.
  const MailEntry* store(std::span<const std::uint8_t> envelope, const MailFlags& flags,
                         const std::optional<Hash16>& id);
  std::optional<MailEntry> pop();
  // Position 0 advances the head; any other moves the later entries one
  // place towards the head.
  std::optional<MailEntry> remove(std::size_t pos);
  // Answers how many entries it removed.
  std::size_t clear();

  std::optional<std::size_t> find_serial(std::uint16_t serial) const;
  std::optional<std::size_t> find_id(const Hash16& id) const;
  std::optional<std::size_t> oldest_kept_by_host() const;

  std::size_t kept_by_host_count() const;
  // Strangers' entries that no host keeps.
  std::size_t strangers_held() const;
  // Verified strangers' entries from one source.
  std::size_t verified_from(const Hash16& source) const;
  std::size_t unverified_held() const;

  std::uint16_t stored_total() const { return stored_total_; }
  std::uint16_t refused() const { return refused_; }
  void note_refused();

 private:
  std::size_t index(std::size_t pos) const { return (head_ + pos) % kCapacity; }

  std::array<MailEntry, kCapacity> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint16_t stored_total_ = 0;  // wraps
  std::uint16_t refused_ = 0;       // saturates
};

// The last 32 message ids taken, stored or answered.
class RecentMailIds {
 public:
  static constexpr std::size_t kCapacity = 32;

  bool contains(const Hash16& id) const;
  // Over the oldest once all are used.
  void add(const Hash16& id);

 private:
  std::array<Hash16, kCapacity> ids_{};
  std::array<bool, kCapacity> used_{};
  std::size_t next_ = 0;
};

// What take_mail made of a message. Taken messages are proved to their
// sender; refused ones are not.
class MailResult {
 public:
  // ToHost: too long for the mailbox, pushed to the host that holds the door.
  enum class Taken : std::uint8_t { Again, Stored, StoredUnchecked, Command, ToHost, ToHostUnchecked };
  // The first five are the mailbox's own shares and rules; BadSignature
  // is a known sender whose signature failed; NoHost a message too long for
  // the mailbox while no host holds the door (not counted as refused).
  enum class Refusal : std::uint8_t {
    Full = 0,
    StrangersShare = 1,
    SendersShare = 2,
    UnverifiedShare = 3,
    WriteRule = 4,
    BadSignature = 5,
    NoHost = 6,
  };

  static MailResult taken(Taken t) { return MailResult(true, static_cast<std::uint8_t>(t)); }
  static MailResult refused(Refusal r) { return MailResult(false, static_cast<std::uint8_t>(r)); }

  bool is_taken() const { return taken_; }
  std::optional<Taken> taken_as() const;
  std::optional<Refusal> refusal() const;
  std::string_view text() const;

  friend bool operator==(const MailResult&, const MailResult&) = default;

 private:
  MailResult(bool taken, std::uint8_t code) : taken_(taken), code_(code) {}
  bool taken_ = false;
  std::uint8_t code_ = 0;
};

namespace mbox {

// What a mailbox command asked for; the values are the answer codes.
enum class Kind : std::uint8_t {
  Help = 0,
  Status = 1,
  List = 2,
  Read = 3,
  ReadWhich = 4,
  Delete = 5,
  Clear = 6,
  AdminOnly = 7,
  Refused = 8,
};

// A command as its sender wrote it, before the node acts on it.
struct Command {
  enum class Verb : std::uint8_t { Help, Status, List, Read, ReadWhich, Delete, Clear };
  Verb verb = Verb::Help;
  std::uint16_t n = 0;     // list: first serial; read, delete: the serial
  std::uint16_t part = 1;  // read: the part, from 1
};

// The text a command is read from: the content without surrounding
// whitespace, or the title when the content is only whitespace.
std::span<const std::uint8_t> command_text(std::span<const std::uint8_t> title,
                                           std::span<const std::uint8_t> content);
// "mbox" in any letter case, then the end or whitespace.
bool is_command(std::span<const std::uint8_t> text);
// The words after "mbox"; the verbs match in lower case only.
Command parse_command(std::span<const std::uint8_t> text);

// The answer text, cut at a character boundary at the room it is given
// (at most 280 bytes).
class Answer {
 public:
  static constexpr std::size_t kCapacity = 280;

  explicit Answer(std::size_t room = kCapacity) : room_(room < kCapacity ? room : kCapacity) {}

  Answer& put(std::string_view text);
  Answer& bytes(std::span<const std::uint8_t> raw);
  Answer& num(std::uint64_t v);
  Answer& two(std::uint64_t v);
  Answer& hex(std::span<const std::uint8_t> raw);

  std::size_t size() const { return len_; }
  std::size_t room() const { return room_; }
  std::size_t left() const { return room_ - len_; }
  std::span<const std::uint8_t> view() const { return {buf_.data(), len_}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(buf_.data()), len_}; }

 private:
  std::array<std::uint8_t, kCapacity> buf_{};
  std::size_t len_ = 0;
  std::size_t room_ = kCapacity;
};

struct Utc {
  std::uint64_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};
// Seconds since 1970 on the civil calendar.
Utc utc(std::uint64_t seconds);

// The answer waiting to be sent, at most one.
struct PendingAnswer {
  Hash16 destination{};
  std::uint64_t deadline_ms = 0;  // 0 until a path was asked for
  Kind kind = Kind::Help;
  bool flag = false;
  std::uint16_t n = 0;
  std::uint16_t part = 0;
};

class AnswerSlot {
 public:
  // Takes the answer with deadline 0; true when it replaced one not yet sent.
  bool record(const Hash16& destination, Kind kind, bool flag, std::uint16_t n, std::uint16_t part);
  void wait_until(std::uint64_t deadline_ms);
  // Frees the slot and hands over what it held.
  std::optional<PendingAnswer> take();

  const std::optional<PendingAnswer>& pending() const { return pending_; }

 private:
  std::optional<PendingAnswer> pending_;
};

// What an answer tells about the node besides the mailbox itself.
struct AnswerContext {
  const Mailbox& mailbox;
  const MailboxRules& rules;
};

// The answer's text in out, which holds its room.
void write_answer(const PendingAnswer& a, const AnswerContext& ctx, Answer& out);

}  // namespace mbox

}  // namespace orvane_node
