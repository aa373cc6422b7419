#pragma once

// The node's small tables around its links: which interface each link
// uses, the round-trip packets kept for resending, the last signal heard
// on each link, the link requests sent and their back-off, and the
// greeting slots with the list of identities already greeted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_node/tables.hpp"

namespace orvane_node {

struct LinkIfaceBinding {
  bool used = false;
  Hash16 link_id{};
  std::uint8_t iface = 0;
};

class LinkIfaceBindings {
 public:
  static constexpr std::size_t kCapacity = 4;

  // Updates the link's binding, else takes the first unused entry; with all
  // in use nothing is recorded.
  void set(const Hash16& link_id, std::uint8_t iface);
  void clear(const Hash16& link_id);
  void release(std::size_t i);
  std::optional<std::uint8_t> find(const Hash16& link_id) const;
  // An unbound link goes out on interface 0.
  std::uint8_t iface_of(const Hash16& link_id) const { return find(link_id).value_or(0); }

  std::span<const LinkIfaceBinding, kCapacity> slots() const { return slots_; }

 private:
  std::array<LinkIfaceBinding, kCapacity> slots_{};
};

// A round-trip packet kept until the link answers.
struct HeldRtt {
  static constexpr std::size_t kMaxPacket = 96;

  bool used = false;
  std::array<std::uint8_t, kMaxPacket> packet{};
  std::uint8_t len = 0;
  Hash16 link_id{};
  std::uint8_t iface = 0;
  std::uint32_t rtt_ms = 0;
  std::uint64_t next_resend_ms = 0;
  std::uint64_t give_up_ms = 0;
  std::uint8_t resends = 0;

  std::span<const std::uint8_t> bytes() const { return std::span<const std::uint8_t>(packet.data(), len); }
};

class HeldRtts {
 public:
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::uint8_t kMaxResends = 2;

  enum class Hold : std::uint8_t { Kept, TooLarge, NoRoom };

  // First resend after clamp(2 x rtt, 1 s, 30 s); given up after the
  // establishment budget (12 s when 0).
  Hold hold(const Hash16& link_id, std::uint8_t iface, std::span<const std::uint8_t> packet,
            std::uint64_t now, std::uint64_t rtt_ms, std::uint32_t budget_ms);
  // The slot went out again: the next resend waits twice as long as the last.
  void resent(std::size_t i, std::uint64_t now);
  void release(std::size_t i);
  // Frees every slot of the link; answers how many.
  std::size_t release_link(const Hash16& link_id);

  std::span<const HeldRtt, kCapacity> slots() const { return slots_; }

 private:
  std::array<HeldRtt, kCapacity> slots_{};
};

// The signal of the latest packet heard on a link.
struct LinkSignal {
  bool used = false;
  Hash16 link_id{};
  std::uint64_t time_ms = 0;
  std::int16_t rssi = 0;
  std::int16_t snr = 0;
};

class LinkSignals {
 public:
  static constexpr std::size_t kCapacity = 4;

  // The link's own entry, else the first unused, else the oldest.
  void record(const Hash16& link_id, std::uint64_t now, std::int16_t rssi, std::int16_t snr);
  const LinkSignal* find(const Hash16& link_id) const;

  std::span<const LinkSignal, kCapacity> slots() const { return slots_; }

 private:
  std::array<LinkSignal, kCapacity> slots_{};
};

struct LinkRequestAttempt {
  Hash16 key{};
  std::uint64_t last_ms = 0;
  std::uint8_t count = 0;
};

// Link requests the node sent, by peer, so that it does not ask again too soon.
class LinkRequestAttempts {
 public:
  static constexpr std::size_t kCapacity = 8;

  // An existing entry: last = now, count + 1 (held at 255); else a new one,
  // over the oldest when all are used. Answers the count.
  std::uint8_t record(const Hash16& key, std::uint64_t now);
  // The last entry moves into the gap; an absent or all-zero key changes nothing.
  void remove(const Hash16& key);
  const LinkRequestAttempt* find(const Hash16& key) const;
  // Whether a new request to key may go now: 30 s after the first attempt,
  // doubling to at most 300 s.
  bool may_ask(const Hash16& key, std::uint64_t now) const;

  std::uint64_t count() const { return count_; }
  std::span<const LinkRequestAttempt> items() const {
    return std::span<const LinkRequestAttempt>(slots_.data(), static_cast<std::size_t>(count_));
  }

 private:
  std::array<LinkRequestAttempt, kCapacity> slots_{};
  std::uint64_t count_ = 0;
};

// A greeting link and the greeting sent over it.
struct GreetSlot {
  static constexpr std::uint8_t kFree = 0;
  static constexpr std::uint8_t kLinkRequested = 1;
  static constexpr std::uint8_t kGreetingSent = 2;

  Hash32 message_hash{};
  Hash16 link_id{};
  Hash16 destination_hash{};
  Hash16 identity_hash{};
  std::uint64_t since_ms = 0;
  std::uint8_t state = kFree;
};

class GreetSlots {
 public:
  static constexpr std::size_t kCapacity = 2;
  // A link requested and not active by then is given up; one that carried
  // its greeting closes this long after.
  static constexpr std::uint64_t kWaitMs = 15'000;
  static constexpr std::uint64_t kCloseMs = 8'000;

  std::optional<std::size_t> first_free() const;
  // Fills the first free slot in state 1; false when both are busy.
  bool open(const Hash16& link_id, const Hash16& destination, const Hash16& identity, std::uint64_t now);
  void greeting_sent(std::size_t i, const Hash32& message_hash, std::uint64_t now);
  void clear(std::size_t i);
  // Empties the slots that hold the link.
  void clear_link(const Hash16& link_id);
  // The slot of the link, or none.
  std::optional<std::size_t> find_link(const Hash16& link_id) const;

  std::span<const GreetSlot, kCapacity> slots() const { return slots_; }

 private:
  std::array<GreetSlot, kCapacity> slots_{};
};

// Identities greeted since boot, in the order added.
class GreetedList {
 public:
  static constexpr std::size_t kCapacity = 8;

  bool contains(const Hash16& identity) const;
  // False (and nothing kept) when the list is full.
  bool add(const Hash16& identity);
  // The last entry moves into the gap.
  void remove(const Hash16& identity);

  std::uint64_t count() const { return count_; }
  std::span<const Hash16> items() const {
    return std::span<const Hash16>(ids_.data(), static_cast<std::size_t>(count_));
  }

 private:
  std::array<Hash16, kCapacity> ids_{};
  std::uint64_t count_ = 0;
};

}  // namespace orvane_node
