#pragma once

// Records of the node's short fixed tables. A table with rules of its own
// is a small class that owns its slots and count (PathTable, IdentityTable,
// NeighbourTable, SignalTable, HeardRing, HopWatch, FailedLinks, the path
// request lists, DeferralPair, SentMessages, HeldMessage, DirectDelivery,
// RouteTable, RebroadcastOrder, Ratchets, IdentityList, MailboxRules, and
// the link tables of link_tables.hpp): its rules (insert, find, evict,
// expire, free) are its methods, readers see its slots as const, and
// nothing outside it writes a slot.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane_node {

using Hash16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;
using NameHash = std::array<std::uint8_t, 10>;

// Whole seconds from then_ms to now_ms, zero when then is later; the ages
// the host reads.
std::uint32_t age_s(std::uint64_t now_ms, std::uint64_t then_ms);

// The node's own destinations.
enum class DestKind : std::uint8_t {
  Node = 0,         // "orvane.node"
  Delivery = 1,     // "vesk.delivery"
  Velder = 2,       // "veldergrid.node"
  Propagation = 3,  // "vesk.propagation"
  Management = 4,   // "qvstransport.remote.management"
  Probe = 5,        // "qvstransport.probe"
};
inline constexpr std::size_t kDestKinds = 6;

// One request route: which handler answers a path, and who may ask.
struct RouteSlot {
  static constexpr std::uint8_t kFree = 0xFF;

  std::uint8_t access = kFree;
  std::uint8_t handler_kind = 0;
  std::uint8_t handler_slot = 0;
  Hash16 path_hash{};
};
inline constexpr std::size_t kRouteSlots = 12;

// Who may use a route: anyone, nobody, links identified as a listed
// manager, or as the status-page settings say.
enum class RouteAccess : std::uint8_t { Open = 0, Closed = 1, Managed = 2, StatusPageRule = 3 };
enum class RouteKind : std::uint8_t {
  Page = 0,
  PageSlot = 1,
  Get = 2,
  Status = 3,
  Path = 4,
  StatusPage = 5,
  Radio = 6
};

// The request routes, in the order they were added.
class RouteTable {
 public:
  static constexpr std::size_t kCapacity = kRouteSlots;

  // Takes the route in the first free slot; false when every slot is taken
  // or the access byte is the free marker.
  bool add(const Hash16& path_hash, std::uint8_t access, std::uint8_t handler_kind,
           std::uint8_t handler_slot);

  std::span<const RouteSlot, kCapacity> slots() const { return slots_; }

 private:
  std::array<RouteSlot, kCapacity> slots_{};
};

// A message sent on its own, waiting for its delivery proof.
struct SentMessage {
  static constexpr std::uint8_t kFree = 2;
  static constexpr std::uint8_t kLoud = 0;
  static constexpr std::uint8_t kQuiet = 1;  // a mailbox answer: the host hears nothing of it
  static constexpr std::uint8_t kLastAttempt = 5;

  std::uint8_t state = kFree;  // kLoud or kQuiet while in use
  Hash32 packet_hash{};
  std::array<Hash32, 4> earlier_hashes{};
  std::uint8_t earlier_count = 0;
  Hash16 destination_hash{};
  Hash16 message_id{};
  std::array<std::uint8_t, 384> plaintext{};
  std::uint16_t plaintext_len = 0;
  std::uint64_t next_try_ms = 0;
  std::uint8_t attempts = 0;

  bool is_free() const { return state == kFree; }
};

// The messages sent on their own that wait for their delivery proofs.
class SentMessages {
 public:
  static constexpr std::size_t kCapacity = 4;

  struct ProofMatch {
    std::size_t slot = 0;
    const Hash32* packet_hash = nullptr;  // the transmission the proof names
  };

  // Keeps the message (state 0 or 1) in the first free slot; false when
  // every slot is taken.
  bool track(const SentMessage& message);
  // The first message whose latest, else an earlier, transmission has a
  // packet hash beginning with the proof's destination.
  std::optional<ProofMatch> match_proof(const Hash16& proof_destination) const;
  void release(std::size_t i);
  bool has_free() const;
  // One more attempt of slot i, due again at next_try_ms. A transmission
  // that went out becomes the current one; the one before it joins the
  // earlier hashes while there is room.
  void attempted(std::size_t i, const std::optional<Hash32>& sent_hash, std::uint64_t next_try_ms);

  std::span<const SentMessage, kCapacity> slots() const { return slots_; }

 private:
  std::array<SentMessage, kCapacity> slots_{};
};

// The one message parked until its destination is known.
class HeldMessage {
 public:
  enum class State : std::uint8_t { Waiting = 0, Settling = 1, Free = 2 };
  static constexpr std::size_t kMaxContent = 1024;
  // How long it waits for its path after its own request, unless set.
  static constexpr std::uint64_t kDefaultHoldMs = 15'000;
  // Requests of its own a message makes, unless a setting says when to ask:
  // one that brings nothing is followed by another once the throttle opens.
  static constexpr std::uint8_t kMaxRequests = 4;

  bool is_free() const { return state_ == State::Free; }
  State state() const { return state_; }
  const Hash16& destination() const { return destination_; }
  std::span<const std::uint8_t> content() const { return {content_.data(), content_len_}; }
  std::uint64_t deadline_ms() const { return deadline_ms_; }
  std::uint64_t settle_start_ms() const { return settle_start_ms_; }
  bool asked() const { return requests_ > 0; }
  std::uint64_t asked_ms() const { return asked_ms_; }
  // Requests counted as its own so far.
  std::uint8_t requests() const { return requests_; }

  // Parks the message; false when the slot is taken or the content is
  // longer than the slot holds.
  bool hold(const Hash16& destination, std::span<const std::uint8_t> content, bool asked, std::uint64_t now,
            std::uint64_t deadline_ms);
  // The path arrived: the settle time starts now.
  void settle(std::uint64_t now);
  // A request of its own went out; the first one, or any with restart set,
  // starts the hold again, to end at deadline_ms.
  void note_asked(std::uint64_t now, std::uint64_t deadline_ms, bool restart = false);
  void release();

 private:
  State state_ = State::Free;
  std::uint64_t settle_start_ms_ = 0;
  std::uint64_t asked_ms_ = 0;
  std::uint8_t requests_ = 0;
  Hash16 destination_{};
  std::array<std::uint8_t, kMaxContent> content_{};
  std::uint16_t content_len_ = 0;
  std::uint64_t deadline_ms_ = 0;
};

// The one message delivered over a link of its own: the link is asked
// for, then the envelope goes as one link packet or as a resource.
class DirectDelivery {
 public:
  enum class Phase : std::uint8_t { LinkRequested = 0, LinkPacket = 1, Resource = 2 };

  bool running() const { return !envelope_.empty(); }
  bool on_link(const Hash16& link_id) const { return running() && link_id_ == link_id; }
  std::span<const std::uint8_t> envelope() const { return envelope_; }
  const Hash16& destination() const { return destination_; }
  const Hash16& message_id() const { return message_id_; }
  const Hash16& link_id() const { return link_id_; }
  std::uint8_t iface() const { return iface_; }
  std::uint64_t deadline_ms() const { return deadline_ms_; }
  Phase phase() const { return phase_; }
  const Hash32& packet_hash() const { return packet_hash_; }

  // Starts in phase LinkRequested; the envelope must not be empty.
  void begin(std::vector<std::uint8_t> envelope, const Hash16& destination, const Hash16& message_id,
             const Hash16& link_id, std::uint8_t iface, std::uint64_t deadline_ms);
  void sent_as_link_packet(const Hash32& packet_hash);
  void sent_as_resource();
  // Ends the delivery; the record is free afterwards.
  void clear();

 private:
  std::vector<std::uint8_t> envelope_;
  Hash16 destination_{};
  Hash16 message_id_{};
  Hash16 link_id_{};
  std::uint8_t iface_ = 0;
  std::uint64_t deadline_ms_ = 0;
  Phase phase_ = Phase::LinkRequested;
  Hash32 packet_hash_{};
};

// Battery samples in millivolts; nothing in this build adds any.
struct BatteryTrack {
  std::array<std::uint16_t, 8> samples{};
  std::uint32_t count = 0;
  std::uint8_t charge_mode = 0;
  std::uint8_t fixed_state = 0;

  void clear() { count = 0; }
  // 0 unknown, 1 discharging, 2 charging, 3 charged.
  std::uint8_t state() const;
  // Mean of the samples held (at most 8); 0 without samples.
  std::uint16_t average_mv() const;
};

// What the node knows of its battery.
struct BatteryNow {
  bool known = false;
  std::uint8_t percent = 0;
  std::uint8_t state = 0;
  std::uint16_t mv = 0;  // 0 when unknown
};

// The per-interface rebroadcast order record.
struct SnrOrder {
  std::uint32_t state = 2;  // 0 no level yet, 1 level known, 2 off
  std::int32_t level = 0;   // quarter dB
};

// The rebroadcast order: random unless placed by SNR, where an announce
// heard weaker than its interface's running average goes out earlier.
class RebroadcastOrder {
 public:
  static constexpr std::size_t kIfaces = 4;

  // Orders by SNR from now on, every average forgotten.
  void order_by_snr();
  bool by_snr() const { return records_[0].state != 2; }
  // The delay factor (per mille of the window, 100..1000; 500 for the first
  // announce on the interface) of an announce heard on iface at snr, which
  // then moves the interface's average by an eighth of the difference.
  std::int64_t place(std::size_t iface, std::int16_t snr);

  std::span<const SnrOrder, kIfaces> records() const { return records_; }

 private:
  std::array<SnrOrder, kIfaces> records_{};
};

}  // namespace orvane_node
