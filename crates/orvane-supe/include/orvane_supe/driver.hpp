#pragma once

// The rendezvous driver: the meeting engine with its announce schedule, the
// operations it needs of the interface (Host), the outcome of one tick
// (Turn), and the whole rendezvous state the interface carries.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "orvane_supe/addr.hpp"
#include "orvane_supe/engine.hpp"
#include "orvane_supe/hash.hpp"
#include "orvane_supe/hook.hpp"
#include "orvane_supe/ledger.hpp"
#include "orvane_supe/meeting.hpp"
#include "orvane_supe/peers.hpp"
#include "orvane_supe/rate_step.hpp"
#include "orvane_supe/schedule.hpp"
#include "orvane_supe/tag.hpp"

namespace orvane_supe::driver {

using engine::HailRecord;
using hook::Settings;
using hook::Target;

inline constexpr std::uint8_t kCallingWord = 0x12;
inline constexpr std::size_t kFrameBuf = 64;

// What the driver asks of the radio interface for one tick. The interface
// implements it over its radio; tests record what is asked.
class Host {
 public:
  virtual ~Host() = default;

  // That step of the ladder shared with the peer.
  virtual std::optional<RateStep> resolve_step(const Tag& peer, std::uint8_t step) = 0;
  // Writes our ANNOUNCE; its length, 0 for none.
  virtual std::size_t build_announce(std::span<std::uint8_t, kFrameBuf> out) = 0;
  // How long to wait for an answer to a frame sent now.
  virtual std::uint32_t answer_window_ms() = 0;
  // The peer answered: its row is refreshed and its hold-off ends.
  virtual void on_peer_answered(const Tag& peer) = 0;
  // Sends one control frame; whether it went out.
  virtual bool send(std::span<const std::uint8_t> frame) = 0;
  // Channel 0 is the calling channel; no step keeps the rate.
  virtual bool tune(std::uint8_t channel, std::uint8_t word, const std::optional<RateStep>& step) = 0;
  // A burst of n full frames at the current settings.
  virtual std::uint32_t burst_ms(std::uint8_t n) = 0;
  // Writes our GOT for the hail; its length, 0 for none.
  virtual std::size_t build_got(const HailRecord& hail, std::optional<std::span<const std::uint8_t>> mask,
                                std::span<std::uint8_t, kFrameBuf> out) = 0;

 protected:
  Host() = default;
  Host(const Host&) = default;
  Host& operator=(const Host&) = default;
};

// The outcome of one tick, as the log shows it.
struct Turn {
  enum class Kind : std::uint8_t {
    Idle = 0,
    Announced = 1,
    NothingToAnnounce = 2,
    Hailed = 3,
    HailedBack = 4,
    SendRefused = 5,
    Listening = 6,
    Answered = 7,
    GaveUp = 8,
    WantsBurst = 9,
    WantsEnd = 10,
    Retuned = 11,
    Closed = 12,
  };
  Kind kind = Kind::Idle;
  Tag tag{};               // Hailed, HailedBack, GaveUp
  std::uint8_t count = 0;  // WantsBurst

  static Turn of(Kind k) { return {k, {}, 0}; }
  static Turn with_tag(Kind k, const Tag& t) { return {k, t, 0}; }
  static Turn wants_burst(std::uint8_t n) { return {Kind::WantsBurst, {}, n}; }

  friend bool operator==(const Turn& a, const Turn& b);
};

// "Hailed([1, 2, 3])", "WantsBurst { count: 1 }", "Idle".
std::string debug_text(const Turn& t);

// The interface's xorshift32 generator.
struct Xorshift32 {
  std::uint32_t x = 1;
  std::uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// A moment at which the node must be on a given channel: to answer a hail
// heard (answering 1) or to listen for the answer to ours (0).
struct Appointment {
  struct Slot {
    std::uint32_t at = 0;
    std::uint8_t channel = 0;
    std::uint8_t word = 0;
  };
  std::optional<Slot> slot;
  std::uint16_t answering = 0;
  HailRecord hail{};
  Target target{};
  std::uint32_t at = 0;
  std::uint8_t channel = 0;
  std::uint8_t word = 0;
  Tag peer{};
  std::uint8_t rate = 0;

  // The time the meeting is at: its slot's when it has one.
  std::uint32_t when() const { return slot ? slot->at : at; }
};

// Listen-before-talk and pacing records of the send gate.
struct Polite {
  bool quiet = false;
  std::uint32_t quiet_at = 0;
  bool busy = false;
  std::uint32_t busy_until = 0;
  bool sent = false;
  std::uint32_t sent_at = 0;
};

struct Backoff {
  bool armed = false;
  std::uint8_t channel = 0;
  std::uint32_t until = 0;
};

struct PreambleSeen {
  bool armed = false;
  std::uint32_t since = 0;
};

// A short END we sent, kept to seed a follow-up when the peer answers it.
struct EndRecord {
  static constexpr std::size_t kMaxLen = 17;
  Settings settings{};
  std::uint32_t until = 0;
  std::array<std::uint8_t, kMaxLen> bytes{};
  std::uint8_t len = 0;
};

struct OwnAirtime {
  std::uint32_t frequency = 0;
  std::uint32_t ms = 0;
};

// One frame of our burst: the radio frame's header byte and packet part.
struct BurstFrame {
  std::uint16_t len = 0;  // 0: empty
  std::uint8_t header = 0;
  std::array<std::uint8_t, 255> bytes{};
};

// Our burst as it flew, kept for a repair round: its frames in sending
// order with their CRC-8 ids, and how many frames of the repair round have
// gone since it began.
class OurBurst {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kMaxPart = 254;

  std::uint8_t count() const { return count_; }
  // Stores the next frame: its header byte and a part of at most 254 bytes
  // of its packet. False, and nothing stored, when the burst is full or the
  // part empty or too long.
  bool push(std::uint8_t header, std::span<const std::uint8_t> part);
  // Frame i as stored; an empty frame for one not stored.
  const BurstFrame& frame(std::size_t i) const;
  // The ids of the frames stored, in sending order.
  std::span<const std::uint8_t> ids() const { return {ids_.data(), count_}; }
  // Forgets the frames: a new burst opens or the meeting is over.
  void clear();

  std::uint8_t repair_pos() const { return repair_pos_; }
  void restart_repair() { repair_pos_ = 0; }
  void repair_frame_sent() { ++repair_pos_; }

 private:
  std::array<BurstFrame, kSlots> frames_{};
  std::array<std::uint8_t, kSlots> ids_{};
  std::uint8_t count_ = 0;
  std::uint8_t repair_pos_ = 0;
};

struct Stats {
  std::array<std::uint32_t, 5> airtime_by_kind{};  // announce, hail, answer, end, close
  std::uint32_t held_back_count = 0;
  std::array<std::uint32_t, 3> held_back_by{};  // busy band, our own reuse gap, other
  std::array<std::uint32_t, 3> refused_by{};    // too long for the rate, plan allowance, regulator's duty
  std::array<std::uint32_t, 5> plain_by{};      // no node, not a peer, busy, queue lifetime, other
  std::uint32_t held_dropped = 0;               // held packets that failed on release
  std::uint32_t lost_ours = 0;         // frames of ours the peer's verdict names missing after the repairs
  std::uint32_t lost_unconfirmed = 0;  // frames of ours a meeting closed without a verdict on
  std::uint32_t lost_missing = 0;      // frames of theirs still missing after the repairs
};

class Driver {
 public:
  engine::Engine engine;
  std::uint32_t announce_at = 0;
  bool announce_due = false;
  std::uint32_t announce_interval_ms = 0;
  std::uint8_t calling_word = kCallingWord;
};

inline constexpr std::size_t kLedgers = 10;
inline constexpr std::size_t kBandSlices = 12;
inline constexpr std::size_t kMaxAnnounceEntries = 8;
inline constexpr std::size_t kBurstSlots = OurBurst::kSlots;

// The rendezvous state of one LoRa interface. Fixed size; the interface
// keeps it for its life.
struct State {
  Driver driver;

  // Plan selector (0 single channel, 1 EU 863-870), and the options.
  std::uint8_t plan = 0;
  bool schedule_option = false;
  bool band_option = false;
  std::uint8_t family = 0;
  std::uint8_t announce_version = 0;
  std::uint32_t clock = 0;  // the rendezvous clock
  HashFn hash = nullptr;
  std::int16_t home_power = 0;
  std::uint8_t channel = 0;  // 0 calling, 1..9 a channel of the plan

  // Our announcement entries (4 bytes each); entry 0 is our rendezvous tag.
  std::array<peers::Entry, kMaxAnnounceEntries> announce_entries{};
  std::uint8_t announce_count = 0;

  // Meeting arrangements of the driver tick.
  std::optional<Appointment> appointment;
  std::optional<std::uint32_t> slot_listen;
  std::uint32_t slot_listen_until = 0;  // the peer's slot is over by then
  bool answer_pending = false;
  bool answer_from_followup = false;
  std::uint32_t answer_due_at = 0;
  Target hail_target{Target::ViaPartner, {}};
  std::optional<Turn> last_turn;
  // The meeting schedule a hail implied, kept for the driver.
  std::optional<schedule::Schedule> meeting_schedule;
  // The partner's last signal report, for our END.
  std::int16_t peer_rssi = 0;
  std::int16_t peer_snr = 0;
  // The settings silence_ms was last computed for.
  std::optional<Settings> silence_for;

  // Held packets, the follow-up record and our burst.
  hook::SupeSlot slot;
  OurBurst burst;
  meeting::RepairList repair{};
  bool releasing = false;

  // Tables.
  peers::Peers peers;
  peers::AnnounceSources sources;
  addr::Book book;

  // Airtime and statistics.
  std::array<ledger::HourLedger, kLedgers> ledgers{};
  Stats stats{};
  std::uint32_t stats_at = 0;
  std::array<std::uint32_t, kBandSlices> airtime_left{};
  std::array<std::uint32_t, kBandSlices> airtime_spent{};
  bool airtime_fresh = false;
  std::array<OwnAirtime, 4> own_airtime{};

  // The calling settings while a meeting tuning is in place.
  std::optional<Settings> meeting_return;
  std::optional<std::uint8_t> meeting_tx_rate;

  // Send-gate records.
  Polite polite{};
  Backoff backoff{};
  PreambleSeen preamble{};
  std::optional<EndRecord> end_record;

  // A fresh state: the protocol off, every table empty.
  static void prepare(State& s, std::uint32_t announce_interval_ms, HashFn hash);
  // Turns the protocol on with a plan (0 or 1) and our announce entry (the
  // first four bytes of our identity hash); the first announce is due at
  // `announce_at`.
  void turn_on(std::uint8_t plan_index, const peers::Entry& own_entry, std::int16_t home_power_dbm,
               std::uint32_t announce_at);

  // An answer is pending or a follow-up slot is being listened at.
  bool busy() const { return answer_pending || slot_listen.has_value(); }
  // The tag rows are looked up by: the hail target's while it binds directly.
  Tag lookup_tag(const Tag& t) const {
    return hail_target.cls == Target::Direct && t == driver.engine.partner ? hail_target.tag : t;
  }
  std::uint8_t held_now() const { return slot.held_now(hail_target, driver.engine.partner); }

  // The hail to the tag that the engine gave up on, if any, goes on the
  // peer's record; the hold-off in ms when one starts.
  std::optional<std::uint32_t> take_gave_up(std::uint64_t node_now);
};

// What a hail needs beyond the state: the radio as it is now.
struct HailContext {
  Settings radio{};
  std::int8_t antenna_gain = 0;
  std::uint64_t node_now = 0;  // for the peer table's 64-bit ages
};

// Builds and sends our HAIL to the tag: with an offer of what we hold, or,
// for a hail-back, without one.
Turn hail(State& s, Host& host, Xorshift32& rng, const HailContext& ctx, const Tag& tag, bool back,
          std::span<std::uint8_t, kFrameBuf> buf);

// The step a hailer meets at on a READY: never faster than its own
// proposal, and lowered to one the plan allows where the READY's is not.
// None without a hail of ours.
std::optional<std::uint8_t> step_on_ready(const State& s, const HailContext& ctx, std::uint8_t ready_step);

}  // namespace orvane_supe::driver

template <>
struct fmt::formatter<orvane_supe::driver::Turn> : fmt::formatter<std::string> {
  auto format(const orvane_supe::driver::Turn& t, format_context& ctx) const {
    return fmt::formatter<std::string>::format(orvane_supe::driver::debug_text(t), ctx);
  }
};
