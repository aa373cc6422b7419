#pragma once

// The rendezvous driver: the meeting engine with its announce schedule, the
// operations it needs of the interface (Host), the outcome of one tick
// (Turn), and the whole rendezvous state the interface carries.

#include <algorithm>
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
#include "orvane_supe/plan.hpp"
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

// The meeting engine with its announce schedule.
class Driver {
 public:
  static constexpr std::uint32_t kNothingToAnnounceMs = 15'000;

  explicit Driver(std::uint32_t announce_interval_ms = 0) : announce_interval_ms_(announce_interval_ms) {}

  engine::Engine& engine() { return engine_; }
  const engine::Engine& engine() const { return engine_; }

  // The first announce is due at `at`.
  void schedule_announce(std::uint32_t at) {
    announce_at_ = at;
    announcing_ = true;
  }
  bool announce_due(std::uint32_t now) const { return announcing_ && has_come(now, announce_at_); }
  // There was nothing to announce: it is tried again later.
  void nothing_to_announce(std::uint32_t now) { announce_at_ = now + kNothingToAnnounceMs; }
  // Our announce went out at `now`: the next comes an interval later, from
  // a tenth of it early to a tenth late by the random `r`; an interval under
  // a tenth of a second is kept exactly, and none means no more announces.
  void announced(std::uint32_t now, std::uint32_t r);

  std::uint32_t announce_at() const { return announce_at_; }
  bool announcing() const { return announcing_; }
  std::uint32_t announce_interval_ms() const { return announce_interval_ms_; }
  std::uint8_t calling_word() const { return calling_word_; }

 private:
  engine::Engine engine_;
  std::uint32_t announce_at_ = 0;
  bool announcing_ = false;
  std::uint32_t announce_interval_ms_ = 0;
  std::uint8_t calling_word_ = kCallingWord;
};

inline constexpr std::size_t kLedgers = 10;
inline constexpr std::size_t kBandSlices = 12;
inline constexpr std::size_t kMaxAnnounceEntries = 8;
inline constexpr std::size_t kBurstSlots = OurBurst::kSlots;

// Why listen-before-talk held a frame back.
enum class HeldBack : std::uint8_t { BusyBand = 0, ReuseGap = 1, Other = 2 };

// The rendezvous state of one LoRa interface. Fixed size; the interface
// keeps it for its life.
class State {
 public:
  // A fresh state: the protocol off, every table empty.
  static void prepare(State& s, std::uint32_t announce_interval_ms, HashFn hash);
  // Turns the protocol on with a plan (0 or 1) and our announce entry (the
  // first four bytes of our identity hash); the first announce is due at
  // `announce_at`.
  void turn_on(std::uint8_t plan_index, const peers::Entry& own_entry, std::int16_t home_power_dbm,
               std::uint32_t announce_at);
  // Meetings at the slots a hail's schedule names.
  void set_schedule_option(bool on) { schedule_option_ = on; }
  // Meeting channels only where the band grants the highest duty.
  void set_band_option(bool on) { band_option_ = on; }
  // The rendezvous clock reads `now`.
  void set_clock(std::uint32_t now) { clock_ = now; }
  void set_home_power(std::int16_t dbm) { home_power_ = dbm; }
  // Our transport identity's entry joins the announcement; false when it is
  // listed already or no room is left.
  bool add_announce_entry(const peers::Entry& entry);

  Driver& driver() { return driver_; }
  const Driver& driver() const { return driver_; }
  peers::Peers& peers() { return peers_; }
  const peers::Peers& peers() const { return peers_; }
  peers::AnnounceSources& sources() { return sources_; }
  const peers::AnnounceSources& sources() const { return sources_; }
  addr::Book& book() { return book_; }
  const addr::Book& book() const { return book_; }
  // Held packets and the follow-up record.
  hook::SupeSlot& slot() { return slot_; }
  const hook::SupeSlot& slot() const { return slot_; }
  OurBurst& burst() { return burst_; }
  const OurBurst& burst() const { return burst_; }

  // An answer is pending or a follow-up slot is being listened at.
  bool busy() const { return answer_pending_ || slot_listen_.has_value(); }
  // The tag rows are looked up by: the hail target's while it binds directly.
  Tag lookup_tag(const Tag& t) const {
    return hail_target_.cls == Target::Direct && t == driver_.engine().partner() ? hail_target_.tag : t;
  }
  std::uint8_t held_now() const { return slot_.held_now(hail_target_, driver_.engine().partner()); }
  // Frames of the packets held for the partner that fit one burst at the
  // step, the radio at r.
  std::uint8_t burst_fit(const Settings& r, const RateStep& step) const {
    return slot_.burst_fit(r, step, plan_, meeting_return_, hail_target_, driver_.engine().partner());
  }
  // What a hail, READY or GOT may offer of at most `cap` frames: whole held
  // packets for the partner only, as a burst carries them.
  std::uint8_t whole_offer(std::uint8_t cap) const {
    return slot_.whole_within(hail_target_, driver_.engine().partner(), cap);
  }

  // The hail to the tag that the engine gave up on, if any, goes on the
  // peer's record; the hold-off in ms when one starts.
  std::optional<std::uint32_t> take_gave_up(std::uint64_t node_now);

  // A round of hails to the partner begins for a packet held for the target.
  void start_hailing(const Tag& partner, const Target& target, std::uint32_t now);
  // Nothing is held for the hails any more: the round ends, and the target
  // binds through the partner.
  void stop_hailing();
  void bind_hail_target(const Target& t) { hail_target_ = t; }
  void hail_via_partner() { hail_target_.cls = Target::ViaPartner; }
  // The engine took a hail for the target: its signal report goes into our END.
  void take_hail(const Target& target, const HailRecord& hail);
  // The partner's last signal report, for our END.
  void heard_peer(std::int16_t rssi, std::int16_t snr);
  // The meeting schedule a hail implied, kept for the driver.
  void keep_meeting_schedule(const schedule::Schedule& s) { meeting_schedule_ = s; }
  void forget_meeting_schedule() { meeting_schedule_.reset(); }

  // A moment the node must be on a meeting's channel.
  void appoint(const Appointment& a) { appointment_ = a; }
  void drop_appointment() { appointment_.reset(); }
  // The appointment's slot passes unused; the appointment stays.
  void skip_appointment_slot() { appointment_->slot.reset(); }
  // The appointment is entered now: it goes on at its slot when it has
  // one, else it is over. As it was entered.
  Appointment enter_appointment();

  // Our answer to a hail falls due at `at`: at an appointment, or at a
  // follow-up slot of ours.
  void answer_due(std::uint32_t at, bool from_followup);
  void answer_over() { answer_pending_ = false; }
  // The peer's follow-up slot is listened at from `now`; it is over by `until`.
  void listen_at_slot(std::uint32_t now, std::uint32_t until);
  void end_slot_listen() { slot_listen_.reset(); }

  // Our burst has gone: the frames in `list` fly again, from the first.
  void start_repairs(const meeting::RepairList& list);
  // A held packet is being handed back to plain sending.
  void set_releasing(bool on) { releasing_ = on; }

  // The tick's outcome; whether it differs from the last one logged. An
  // idle turn is never logged and forgets the last.
  bool note_turn(const Turn& t);
  // The settings a meeting's silence is measured at: it is computed again
  // whenever they change.
  void keep_silence_for(const Settings& r);

  // The calling settings, kept while a meeting tuning is in place; a
  // record already kept stays.
  void keep_calling_settings(const Settings& r);
  // The meeting tuning ends: its record of the calling settings goes.
  std::optional<Settings> leave_meeting_tuning();
  void set_meeting_tx_rate(std::uint8_t rate) { meeting_tx_rate_ = rate; }
  void forget_meeting_tx_rate() { meeting_tx_rate_.reset(); }
  // Frames flown from now on are booked to that channel's ledger.
  void tuned_to_channel(std::uint8_t channel) { channel_ = channel; }

  // Whether t ms may fly at the radio's present tuning r: the plan's longest
  // transmission and airtime allowance on the channel, and the duty left in
  // the band slice of the frequency. A refusal is counted by its reason.
  // Every frame a meeting flies is checked here.
  bool airtime_allowed(const Settings& r, std::uint32_t now, std::uint32_t t);
  // Whether t ms could fly on some channel a meeting may use (the plan's
  // channels with the schedule, else home): the plan's allowance there and
  // the duty left in its slice. Nothing is counted.
  bool burst_could_fly(const Settings& home, std::uint32_t now, std::uint32_t t);
  // Whether t ms could fly where this hail appoints its meeting: the first
  // slot's channel of the schedule its digest implies, or home without the
  // schedule. Nothing is counted.
  bool flies_where_appointed(std::span<const std::uint8_t> hail, const Settings& home, std::uint32_t now,
                             std::uint32_t t);
  // The meeting schedule a HAIL implies, drawn from its digests at the SF.
  schedule::Schedule meeting_schedule(std::span<const std::uint8_t> hail, std::uint8_t sf) const;
  // Books t ms flown at the frequency: the channel's hour ledger and the
  // own-airtime records the node charges to the frequency's slice, and the
  // slice's running figure. Not `own`: the running figure only, the gate
  // having charged the node's ledger itself.
  void book_airtime(std::uint32_t frequency, std::uint32_t now, std::uint32_t t, bool own);
  void roll_ledgers(std::uint32_t now);
  // The node's figures of airtime left in each band slice; nothing is spent
  // of them yet.
  void take_airtime_left(std::span<const std::uint32_t> left_ms);
  // The hour ledgers start from what the node's slice ledgers kept over a
  // restart: each channel, the calling one at `home` too, as if it had
  // flown all that its slices hold. An over-count only refuses early.
  void seed_hour_ledgers(const Settings& home, std::uint32_t now, std::span<const std::uint32_t> spent_ms);
  // The next own-airtime record with airtime in it, emptied.
  std::optional<OwnAirtime> take_own_airtime();
  // A minute has passed since the last statistics report: one is due now.
  bool report_due(std::uint32_t now);
  // The airtime of the hour over every channel, the ledgers rolled to now.
  std::uint32_t hour_airtime_ms(std::uint32_t now);

  // Statistics.
  void count_airtime(std::size_t kind, std::uint32_t t);
  void count_held_back(HeldBack why);
  void count_held_dropped();
  void count_lost_ours(std::uint8_t n);
  void count_lost_unconfirmed(std::uint8_t n);
  void count_lost_missing(std::uint8_t n);

  // Send-gate records.
  // A frame that opens an exchange waits out its back-off on this channel.
  bool backing_off(std::uint32_t now) const;
  void backoff_over() { backoff_.armed = false; }
  void back_off(std::uint32_t until) { backoff_ = {true, channel_, until}; }
  // Since when a preamble without a header has been seen.
  std::uint32_t preamble_since(std::uint32_t now);
  void preamble_gone() { preamble_.armed = false; }
  // Listen-before-talk found the band busy, or quiet.
  void band_busy(std::uint32_t now);
  void band_quiet(std::uint32_t now);
  // A frame of ours went out at `now`.
  void polite_sent(std::uint32_t now);
  void keep_end_record(const EndRecord& r) { end_record_ = r; }
  std::optional<EndRecord> take_end_record();

  std::uint8_t plan() const { return plan_; }
  bool schedule_option() const { return schedule_option_; }
  bool band_option() const { return band_option_; }
  std::uint8_t family() const { return family_; }
  std::uint8_t announce_version() const { return announce_version_; }
  std::uint32_t clock() const { return clock_; }
  HashFn hash() const { return hash_; }
  std::int16_t home_power() const { return home_power_; }
  // 0 calling, 1..9 a channel of the plan.
  std::uint8_t channel() const { return channel_; }
  // Our announcement entries (4 bytes each); entry 0 is our rendezvous tag.
  std::span<const peers::Entry> announce_entries() const {
    return {announce_entries_.data(), announce_count_};
  }
  std::uint8_t announce_count() const { return announce_count_; }
  const std::optional<Appointment>& appointment() const { return appointment_; }
  const std::optional<std::uint32_t>& slot_listen() const { return slot_listen_; }
  std::uint32_t slot_listen_until() const { return slot_listen_until_; }
  bool answer_pending() const { return answer_pending_; }
  bool answer_from_followup() const { return answer_from_followup_; }
  std::uint32_t answer_due_at() const { return answer_due_at_; }
  const Target& hail_target() const { return hail_target_; }
  const std::optional<Turn>& last_turn() const { return last_turn_; }
  const std::optional<schedule::Schedule>& meeting_schedule() const { return meeting_schedule_; }
  std::int16_t peer_rssi() const { return peer_rssi_; }
  std::int16_t peer_snr() const { return peer_snr_; }
  const meeting::RepairList& repair() const { return repair_; }
  bool releasing() const { return releasing_; }
  const std::array<ledger::HourLedger, kLedgers>& ledgers() const { return ledgers_; }
  const Stats& stats() const { return stats_; }
  const std::array<std::uint32_t, kBandSlices>& airtime_left() const { return airtime_left_; }
  const std::array<std::uint32_t, kBandSlices>& airtime_spent() const { return airtime_spent_; }
  bool airtime_fresh() const { return airtime_fresh_; }
  const std::array<OwnAirtime, 4>& own_airtime() const { return own_airtime_; }
  const std::optional<Settings>& meeting_return() const { return meeting_return_; }
  const std::optional<std::uint8_t>& meeting_tx_rate() const { return meeting_tx_rate_; }
  const Polite& polite() const { return polite_; }
  const Backoff& backoff() const { return backoff_; }
  const PreambleSeen& preamble() const { return preamble_; }
  const std::optional<EndRecord>& end_record() const { return end_record_; }

 private:
  Driver driver_;

  // Plan selector (0 single channel, 1 EU 863-870), and the options.
  std::uint8_t plan_ = 0;
  bool schedule_option_ = false;
  bool band_option_ = false;
  std::uint8_t family_ = 0;
  std::uint8_t announce_version_ = 0;
  std::uint32_t clock_ = 0;  // the rendezvous clock
  HashFn hash_ = nullptr;
  std::int16_t home_power_ = 0;
  std::uint8_t channel_ = 0;

  std::array<peers::Entry, kMaxAnnounceEntries> announce_entries_{};
  std::uint8_t announce_count_ = 0;

  // Meeting arrangements of the driver tick.
  std::optional<Appointment> appointment_;
  std::optional<std::uint32_t> slot_listen_;
  std::uint32_t slot_listen_until_ = 0;  // the peer's slot is over by then
  bool answer_pending_ = false;
  bool answer_from_followup_ = false;
  std::uint32_t answer_due_at_ = 0;
  Target hail_target_{Target::ViaPartner, {}};
  std::optional<Turn> last_turn_;
  std::optional<schedule::Schedule> meeting_schedule_;
  std::int16_t peer_rssi_ = 0;
  std::int16_t peer_snr_ = 0;
  // The settings silence_ms was last computed for.
  std::optional<Settings> silence_for_;

  // Held packets, the follow-up record and our burst.
  hook::SupeSlot slot_;
  OurBurst burst_;
  meeting::RepairList repair_{};
  bool releasing_ = false;

  // Tables.
  peers::Peers peers_;
  peers::AnnounceSources sources_;
  addr::Book book_;

  // Airtime and statistics.
  std::array<ledger::HourLedger, kLedgers> ledgers_{};
  Stats stats_{};
  std::uint32_t stats_at_ = 0;
  std::array<std::uint32_t, kBandSlices> airtime_left_{};
  std::array<std::uint32_t, kBandSlices> airtime_spent_{};
  bool airtime_fresh_ = false;
  std::array<OwnAirtime, 4> own_airtime_{};

  // The calling settings while a meeting tuning is in place.
  std::optional<Settings> meeting_return_;
  std::optional<std::uint8_t> meeting_tx_rate_;

  // Send-gate records.
  Polite polite_{};
  Backoff backoff_{};
  PreambleSeen preamble_{};
  std::optional<EndRecord> end_record_;

  ledger::HourLedger& channel_ledger() { return ledgers_[std::min<std::size_t>(channel_, kLedgers - 1)]; }
  // Why t ms may not fly on that channel of the plan at the frequency: 1 the
  // plan's allowance, 2 the slice's duty (the indices of `refused_by`).
  std::optional<std::size_t> refusal(const plan::Plan& p, std::size_t channel, std::uint32_t frequency,
                                     std::uint32_t bandwidth, std::uint32_t now, std::uint32_t t);
  // Whether t ms could fly on channel c of the plan (0: home).
  bool could_fly_on(const plan::Plan& p, std::size_t c, const Settings& home, std::uint32_t now,
                    std::uint32_t t);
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
