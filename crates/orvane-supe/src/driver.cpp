/*
 * Holds the driver's state between steps and sends the hails that open a meeting. hail picks a
 * rate step and burst size, draws a nonce whose meeting channel still has airtime, and tells the
 * engine what went out. Questions about airtime end in State::refusal, which reads the ledgers and
 * slice counters that book_airtime and the seeding methods fill. Ledger 0 belongs to the home
 * channel and ledger n to the plan's channel n, counted from 1. State::prepare must come before
 * turn_on, since it wipes what turn_on sets.
 */
#include "orvane_supe/driver.hpp"

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/airtime.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_supe/ladder.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_tarvik_proto/band_plan.hpp"

namespace orvane_supe::driver {

namespace {

constexpr std::uint32_t kRetryBaseMs = 300;
// Nonces tried for a hail whose meeting's channel can carry the burst.
constexpr std::size_t kNonceDraws = 32;
// The burst limit on the EU863 plan; on the other plan hail passes 0, which leaves the general cap
// of count_that_fits.
constexpr std::uint32_t kOwnBudgetMs = 1'000;
constexpr std::uint32_t kStatsEveryMs = 60'000;

namespace tp = orvane_tarvik_proto;

// The band-plan slice whose [low, high) holds the frequency.
std::optional<std::size_t> slice_at(std::uint32_t hz) {
  const auto& slices = tp::band_plan();
  for (std::size_t k = 0; k < slices.size(); ++k) {
    if (hz >= slices[k].low_hz && hz < slices[k].high_hz) return k;
  }
  return std::nullopt;
}

std::string tag_list(const Tag& t) { return fmt::format("[{}, {}, {}]", t[0], t[1], t[2]); }

// The ladder we share with a peer of that family at the radio's settings.
ladder::Ladder shared_ladder(const State& s, const Settings& r, std::uint8_t their_family) {
  // The EU863 channels are 500 kHz wide, so a meeting there may use wider steps than the home
  // bandwidth.
  const std::uint32_t widest = s.plan() == plan::kEu863Index ? std::max(r.bandwidth, 500'000u) : r.bandwidth;
  return ladder::Ladder::build_versioned(s.plan(), s.family(), their_family, r.spreading_factor, r.bandwidth,
                                         widest);
}

}  // namespace

// Compares only the field that carries meaning for the kind, so leftovers in the others do not
// make two equal turns look different to note_turn.
bool operator==(const Turn& a, const Turn& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Turn::Kind::Hailed:
    case Turn::Kind::HailedBack:
    case Turn::Kind::GaveUp: return a.tag == b.tag;
    case Turn::Kind::WantsBurst: return a.count == b.count;
    default: return true;
  }
}

std::string debug_text(const Turn& t) {
  using K = Turn::Kind;
  switch (t.kind) {
    case K::Idle: return "Idle";
    case K::Announced: return "Announced";
    case K::NothingToAnnounce: return "NothingToAnnounce";
    case K::Hailed: return "Hailed(" + tag_list(t.tag) + ")";
    case K::HailedBack: return "HailedBack(" + tag_list(t.tag) + ")";
    case K::SendRefused: return "SendRefused";
    case K::Listening: return "Listening";
    case K::Answered: return "Answered";
    case K::GaveUp: return "GaveUp(" + tag_list(t.tag) + ")";
    case K::WantsBurst: return fmt::format("WantsBurst {{ count: {} }}", t.count);
    case K::WantsEnd: return "WantsEnd";
    case K::Retuned: return "Retuned";
    case K::Closed: return "Closed";
  }
  return "?";
}

// Adds one frame, the header byte followed by the part, and keeps a CRC-8 over both as its id. A
// full burst, an empty part or one above kMaxPart returns false and changes nothing.
bool OurBurst::push(std::uint8_t header, std::span<const std::uint8_t> part) {
  if (count_ >= kSlots || part.empty() || part.size() > kMaxPart) return false;
  BurstFrame& f = frames_[count_];
  // Clears bytes left from an earlier burst, since clear only resets the counts.
  f = {};
  f.header = header;
  f.len = static_cast<std::uint16_t>(part.size() + 1);
  f.bytes[0] = header;
  std::copy(part.begin(), part.end(), f.bytes.begin() + 1);
  ids_[count_] = frame::crc8(std::span<const std::uint8_t>(f.bytes.data(), f.len));
  ++count_;
  return true;
}

const BurstFrame& OurBurst::frame(std::size_t i) const {
  // Being static, the empty frame outlives the call, so the returned reference stays valid for an
  // index out of range too.
  static const BurstFrame none{};
  return i < count_ ? frames_[i] : none;
}

void OurBurst::clear() {
  count_ = 0;
  repair_pos_ = 0;
}

void Driver::announced(std::uint32_t now, std::uint32_t r) {
  const std::uint32_t i = announce_interval_ms_;
  if (i == 0) {
    announcing_ = false;
  } else if (i < 100) {
    announce_at_ = now + i;
  } else {
    // Spreads the next announce from 10 % below the interval to just under 10 % above it, so nodes
    // do not keep announcing in step. For 60,000 ms tenth is 600, and the delay is 54,000 plus 0
    // to 11,999 ms.
    const std::uint32_t tenth = i / 100;  // in tens of the percent
    announce_at_ = now + i - tenth * 10 + r % (tenth * 20);
  }
}

void State::prepare(State& s, std::uint32_t announce_interval_ms, HashFn hash) {
  s = State{};
  s.driver_ = Driver(announce_interval_ms);
  s.hash_ = hash;
}

// An unknown plan index leaves the state as it was. Entry 0 must be our own, because hail takes
// its first three bytes as the sender's tag; entries added earlier are dropped with the count set
// back to 1.
void State::turn_on(std::uint8_t plan_index, const peers::Entry& own_entry, std::int16_t home_power_dbm,
                    std::uint32_t announce_at) {
  const plan::Plan* p = plan::by_index(plan_index);
  if (p == nullptr) return;
  plan_ = plan_index;
  announce_version_ = plan_index;
  driver_.engine().turn_on(!p->channels.empty());
  announce_entries_[0] = own_entry;
  announce_count_ = 1;
  home_power_ = home_power_dbm;
  driver_.schedule_announce(announce_at);
}

// False means the entry is already listed or the list is full; in both cases the list is
// unchanged.
bool State::add_announce_entry(const peers::Entry& entry) {
  const auto listed = announce_entries_.begin() + announce_count_;
  if (std::find(announce_entries_.begin(), listed, entry) != listed) return false;
  if (announce_count_ >= kMaxAnnounceEntries) return false;
  announce_entries_[announce_count_++] = entry;
  return true;
}

// Consumes the engine's report of an unanswered hail and charges it to the peer. No value can mean
// that nothing was given up or that the peer gets no hold.
std::optional<std::uint32_t> State::take_gave_up(std::uint64_t node_now) {
  const auto gave_up = driver_.engine().take_gave_up();
  if (!gave_up) return std::nullopt;
  const Tag t = lookup_tag(*gave_up);
  const auto hold = peers_.on_unanswered(t, node_now);
  if (hold) orvane_log::info("supe: {} did not answer — holding {} ms", orvane_core::hex(t), *hold);
  return hold;
}

void State::start_hailing(const Tag& partner, const Target& target, std::uint32_t now) {
  driver_.engine().start_hail_retry(partner, now);
  hail_target_ = target;
}

void State::stop_hailing() {
  driver_.engine().drop_hail_retry();
  hail_via_partner();
}

void State::take_hail(const Target& target, const HailRecord& hail) {
  hail_target_ = target;
  heard_peer(hail.rssi, hail.snr);
}

void State::heard_peer(std::int16_t rssi, std::int16_t snr) {
  peer_rssi_ = rssi;
  peer_snr_ = snr;
}

// Returns the appointment now due and moves its second slot, if any, into its place, so the next
// call enters that one. Without a second slot the appointment ends. One must be set before the
// call.
Appointment State::enter_appointment() {
  Appointment& a = *appointment_;
  const Appointment entered = a;
  if (!a.slot) {
    appointment_.reset();
  } else {
    a.at = a.slot->at;
    a.channel = a.slot->channel;
    a.word = a.slot->word;
    a.slot.reset();
  }
  return entered;
}

void State::answer_due(std::uint32_t at, bool from_followup) {
  answer_pending_ = true;
  answer_from_followup_ = from_followup;
  answer_due_at_ = at;
}

void State::listen_at_slot(std::uint32_t now, std::uint32_t until) {
  slot_listen_ = now;
  slot_listen_until_ = until;
}

void State::start_repairs(const meeting::RepairList& list) {
  repair_ = list;
  burst_.restart_repair();
}

bool State::note_turn(const Turn& t) {
  // Idle forgets the last turn, so the same turn coming again after a pause counts as a change.
  if (t.kind == Turn::Kind::Idle) {
    last_turn_.reset();
    return false;
  }
  const bool changed = !last_turn_ || !(*last_turn_ == t);
  last_turn_ = t;
  return changed;
}

void State::keep_silence_for(const Settings& r) {
  // The airtime is worked out again only when the settings differ from those last used.
  if (silence_for_ && *silence_for_ == r) return;
  const std::uint32_t full =
      orvane_lora_toa::tarvik_frame_ms(508, r.spreading_factor, r.bandwidth, r.coding_rate);
  const std::uint64_t twice = std::uint64_t{full} * 2;
  // The silence is twice the airtime of a 508-byte frame, held between 190 and 7,940 ms, plus 60.
  // A frame of 400 ms gives 860 ms, and the result stays within 250 to 8,000 ms.
  driver_.engine().set_silence_ms(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(twice, 190), 7'940)) + 60);
  silence_for_ = r;
}

void State::keep_calling_settings(const Settings& r) {
  // Only the first call of a meeting saves anything; a later one would store the meeting's own
  // tuning as the settings to return to.
  if (!meeting_return_) meeting_return_ = r;
}

std::optional<Settings> State::leave_meeting_tuning() {
  const std::optional<Settings> home = meeting_return_;
  meeting_return_.reset();
  return home;
}

// Decides on one transmission at the current channel and counts a refusal by its reason: 0 for a
// transmission too long, 1 for the plan's budget, 2 for the band's duty limit. An unknown plan
// refuses nothing.
bool State::airtime_allowed(const Settings& r, std::uint32_t now, std::uint32_t t) {
  const plan::Plan* p = plan::by_index(plan_);
  if (p == nullptr) return true;
  if (p->longest_tx_ms != 0 && t > p->longest_tx_ms) {
    orvane_core::sat_inc(stats_.refused_by[0]);
    return false;
  }
  const auto why =
      refusal(*p, std::min<std::size_t>(channel_, kLedgers - 1), r.frequency, r.bandwidth, now, t);
  if (!why) return true;
  orvane_core::sat_inc(stats_.refused_by[*why]);
  return false;
}

// Returns the reason as an index into refused_by, or none when the time t may be used. It books
// nothing, though it rolls the ledger to now first so that old minutes do not count.
std::optional<std::size_t> State::refusal(const plan::Plan& p, std::size_t channel, std::uint32_t frequency,
                                          std::uint32_t bandwidth, std::uint32_t now, std::uint32_t t) {
  auto& ledger = ledgers_[channel];
  if (p.budget_ms != 0) {
    ledger.roll(now);
    std::uint32_t used = t;
    if (p.window_ms != 0) {
      // Rounds the window up to whole minutes and adds one, because a window that starts inside a
      // minute touches one more: 3,600,000 ms gives 61, or fewer if the ledger has fewer buckets.
      const std::size_t minutes =
          std::min<std::size_t>((p.window_ms + 59'999) / 60'000 + 1, ledger::HourLedger::kBuckets);
      used = orvane_core::sat_add(used, ledger.last_minutes_ms(minutes));
    }
    // Using the budget up exactly is allowed: of 100,000 ms with 99,500 used, 500 more may fly and
    // 501 may not.
    if (p.budget_ms < used) return 1;
  }
  bool duty_refused = false;
  // Once figures per slice have been taken in they replace the hourly duty rule; what was sent
  // since is subtracted. A frequency in no slice is not refused here.
  if (airtime_fresh_) {
    if (const auto k = slice_at(frequency)) {
      // More may have been spent than was left, so the difference stops at 0 and does not wrap.
      const std::uint32_t left =
          airtime_left_[*k] > airtime_spent_[*k] ? airtime_left_[*k] - airtime_spent_[*k] : 0;
      duty_refused = left < t;
    }
  } else if (const auto d = tp::srd_duty_permille(frequency, bandwidth); d && d->duty_permille != 0) {
    ledger.roll(now);
    duty_refused =
        std::uint64_t{d->duty_permille} * 3'600 < std::uint64_t{orvane_core::sat_add(ledger.hour_ms(), t)};
  }
  if (duty_refused) return 2;
  return std::nullopt;
}

// Tells whether at least one channel open to a meeting has room for t. It is a first check without
// a hail; flies_where_appointed asks about the one channel a given hail appoints.
bool State::burst_could_fly(const Settings& home, std::uint32_t now, std::uint32_t t) {
  const plan::Plan* p = plan::by_index(plan_);
  if (p == nullptr) return true;
  // With the schedule a meeting flies on the plan's channels, else at home.
  if (!schedule_option_ || p->channels.empty()) return could_fly_on(*p, 0, home, now, t);
  const std::uint16_t mask = hook::permissive_mask(plan_, band_option_);
  // The mask counts channels from bit 0, while ledgers and could_fly_on count them from 1.
  for (std::size_t c = 0; c < p->channels.size() && c + 1 < kLedgers; ++c) {
    if ((mask & (1u << c)) && could_fly_on(*p, c + 1, home, now, t)) return true;
  }
  return false;
}

// Channel 0, or a number past the plan's channels or the ledgers, is judged by the home frequency
// and ledger 0.
bool State::could_fly_on(const plan::Plan& p, std::size_t c, const Settings& home, std::uint32_t now,
                         std::uint32_t t) {
  if (c == 0 || c > p.channels.size() || c >= kLedgers)
    return !refusal(p, 0, home.frequency, home.bandwidth, now, t).has_value();
  return !refusal(p, c, p.channels[c - 1].frequency, p.channels[c - 1].bandwidth, now, t).has_value();
}

schedule::Schedule State::meeting_schedule(std::span<const std::uint8_t> hail, std::uint8_t sf) const {
  if (hash_ == nullptr) return {};
  const auto d = hook::frame_digests(hash_, hail);
  // The channel count is the plan index times nine, so the single-channel plan yields 0 and EU863
  // yields 9.
  return schedule::Schedule::derive_within(
      schedule::Mode::Meeting, d.first, d.second, static_cast<std::uint8_t>(plan::kChannelsPerPlan * plan_),
      hook::permissive_mask(plan_, band_option_), sf, driver_.calling_word());
}

bool State::flies_where_appointed(std::span<const std::uint8_t> hail, const Settings& home, std::uint32_t now,
                                  std::uint32_t t) {
  const plan::Plan* p = plan::by_index(plan_);
  if (p == nullptr) return true;
  if (!schedule_option_ || p->channels.empty()) return could_fly_on(*p, 0, home, now, t);
  const auto sched = meeting_schedule(hail, home.spreading_factor);
  // An empty schedule appoints no channel, so there is nothing to refuse; otherwise only the first
  // slot is checked.
  if (sched.count() == 0) return true;
  return could_fly_on(*p, sched[0].channel, home, now, t);
}

// Adds a transmission to the slice counters whoever made it, but to the ledger and the
// per-frequency report only when it is our own.
void State::book_airtime(std::uint32_t frequency, std::uint32_t now, std::uint32_t t, bool own) {
  if (const auto k = slice_at(frequency)) airtime_spent_[*k] = orvane_core::sat_add(airtime_spent_[*k], t);
  if (!own) return;
  auto& ledger = channel_ledger();
  ledger.roll(now);
  ledger.add(t);
  // In own_airtime_ a time of 0 marks a free entry, so an empty booking must not claim one.
  if (t == 0) return;
  OwnAirtime* rec = nullptr;
  for (auto& o : own_airtime_) {
    if (o.frequency == frequency) {
      rec = &o;
      break;
    }
  }
  if (rec == nullptr) {
    for (auto& o : own_airtime_) {
      if (o.ms == 0) {
        rec = &o;
        rec->frequency = frequency;
        break;
      }
    }
  }
  // When the table is full of other frequencies the time is left out of the report, while the
  // ledger already has it.
  if (rec != nullptr) rec->ms = orvane_core::sat_add(rec->ms, t);
}

void State::roll_ledgers(std::uint32_t now) {
  for (auto& l : ledgers_) l.roll(now);
}

// Starts the spent counters again from 0 so that refusal subtracts only what is sent after these
// figures. Slices beyond the end of a short list keep their former value.
void State::take_airtime_left(std::span<const std::uint32_t> left_ms) {
  const std::size_t n = std::min(left_ms.size(), airtime_left_.size());
  std::copy_n(left_ms.begin(), n, airtime_left_.begin());
  airtime_spent_.fill(0);
  airtime_fresh_ = true;
}

void State::seed_hour_ledgers(const Settings& home, std::uint32_t now,
                              std::span<const std::uint32_t> spent_ms) {
  // Gives a channel the sum of the slices it touches: one across two slices with 3,000 and 500 ms
  // starts with 3,500. The time is booked as if spent now, so it weighs on the ledger from this
  // moment.
  auto seed = [&](std::size_t channel, std::uint32_t freq, std::uint32_t bw) {
    const auto e = tp::channel_edges(freq, bw);
    const auto& slices = tp::band_plan();
    std::uint32_t ms = 0;
    for (std::size_t k = 0; k < slices.size() && k < spent_ms.size(); ++k) {
      if (tp::touches(slices[k], e)) ms = orvane_core::sat_add(ms, spent_ms[k]);
    }
    if (ms == 0) return;
    ledgers_[channel].roll(now);
    ledgers_[channel].add(ms);
  };
  seed(0, home.frequency, home.bandwidth);
  // The plan may be chosen after boot: the channels are those of the one
  // plan that has any.
  const auto& chans = plan::EU863.channels;
  for (std::size_t c = 0; c < chans.size() && c + 1 < ledgers_.size(); ++c)
    seed(c + 1, chans[c].frequency, chans[c].bandwidth);
}

// Hands out one frequency's time per call and sets it to 0, so the caller repeats until none is
// returned.
std::optional<OwnAirtime> State::take_own_airtime() {
  for (auto& r : own_airtime_) {
    if (r.ms == 0) continue;
    const OwnAirtime out = r;
    r.ms = 0;
    return out;
  }
  return std::nullopt;
}

bool State::report_due(std::uint32_t now) {
  // The unsigned difference stays right when the clock wraps.
  if (now - stats_at_ < kStatsEveryMs) return false;
  stats_at_ = now;
  return true;
}

std::uint32_t State::hour_airtime_ms(std::uint32_t now) {
  std::uint32_t hour = 0;
  for (auto& l : ledgers_) {
    // Rolling first drops minutes that have left the hour, which a channel idle for long would
    // still hold.
    l.roll(now);
    hour = orvane_core::sat_add<std::uint32_t>(hour, l.hour_ms());
  }
  return hour;
}

void State::count_airtime(std::size_t kind, std::uint32_t t) {
  auto& by_kind = stats_.airtime_by_kind[kind];
  by_kind = orvane_core::sat_add(by_kind, t);
}

void State::count_held_back(HeldBack why) {
  orvane_core::sat_inc(stats_.held_back_by[static_cast<std::size_t>(why)]);
  orvane_core::sat_inc(stats_.held_back_count);
}

void State::count_held_dropped() { orvane_core::sat_inc(stats_.held_dropped); }

void State::count_lost_ours(std::uint8_t n) {
  stats_.lost_ours = orvane_core::sat_add<std::uint32_t>(stats_.lost_ours, n);
}

void State::count_lost_unconfirmed(std::uint8_t n) {
  stats_.lost_unconfirmed = orvane_core::sat_add<std::uint32_t>(stats_.lost_unconfirmed, n);
}

void State::count_lost_missing(std::uint8_t n) {
  stats_.lost_missing = orvane_core::sat_add<std::uint32_t>(stats_.lost_missing, n);
}

bool State::backing_off(std::uint32_t now) const {
  // The back-off holds only on the channel where it was armed, so changing channel lifts it.
  return backoff_.armed && backoff_.channel == channel_ && is_ahead(now, backoff_.until);
}

std::uint32_t State::preamble_since(std::uint32_t now) {
  // The first call fixes the time and later ones return it unchanged until the mark is disarmed.
  if (!preamble_.armed) preamble_ = {true, now};
  return preamble_.since;
}

void State::band_busy(std::uint32_t now) {
  polite_.quiet = false;
  polite_.busy = true;
  polite_.busy_until = now + 1;
}

void State::band_quiet(std::uint32_t now) {
  polite_.quiet = true;
  polite_.quiet_at = now;
}

void State::polite_sent(std::uint32_t now) {
  polite_.quiet = false;
  polite_.sent_at = now;
  polite_.sent = true;
}

std::optional<EndRecord> State::take_end_record() {
  const std::optional<EndRecord> r = end_record_;
  end_record_.reset();
  return r;
}

// Sends one hail to the tag. With back set it answers a hail, so it skips the choice of step and
// burst and the airtime check. Idle means nothing was sent, SendRefused that the host would not
// take it; in both cases the engine hears of no hail and waits for no answer.
Turn hail(State& s, Host& host, Xorshift32& rng, const HailContext& ctx, const Tag& tag, bool back,
          std::span<std::uint8_t, kFrameBuf> buf) {
  auto& e = s.driver().engine();
  const std::uint8_t held = s.held_now();
  auto idle = [&] {
    // With nothing held and no exchange under way, a pending retry would keep hailing for no
    // packet, so it is dropped.
    if (!back && held == 0 && e.phase().is(engine::Phase::Kind::Quiet) && e.hail_retry()) e.drop_hail_retry();
    return Turn::of(Turn::Kind::Idle);
  };
  if (s.plan() > plan::kEu863Index) return idle();

  frame::Hail h;
  h.version = s.plan();
  h.to = tag;
  h.power = s.home_power();
  if (s.announce_count() > 0) {
    const peers::Entry& own = s.announce_entries()[0];
    h.from = Tag{own[0], own[1], own[2]};
  }

  std::uint32_t burst = 0;
  if (!back) {
    const peers::PeerRow* row = s.peers().known(s.lookup_tag(tag), ctx.node_now);
    if (row == nullptr || row->family > 4) return idle();
    const Settings& r = ctx.radio;
    const auto l = shared_ladder(s, r, row->family);
    // The lower of the peer's own top step and the highest its last SNR can carry.
    std::uint8_t step = std::min(row->top, l.top_reachable(row->snr, r.bandwidth));
    step = hook::allowed_at_most(l, step, r, s.plan(), ctx.antenna_gain);
    if (!l.has(step) || held == 0) return idle();
    const std::uint32_t budget = s.plan() == plan::kEu863Index ? kOwnBudgetMs : 0;
    const std::uint16_t preamble =
        orvane_lora_toa::preamble_symbols(r.bandwidth, r.spreading_factor, r.coding_rate);
    const std::uint8_t fits = airtime::count_that_fits(budget, l[step], r.coding_rate, preamble);
    // The offer is bounded by airtime, by the packets held and by the largest burst a meeting can
    // take.
    const std::uint8_t frames = s.whole_offer(std::min<std::uint8_t>({fits, held, meeting::kMaxBurst}));
    if (frames == 0) return idle();
    burst = airtime::burst_ms(frames, l[step], r.coding_rate, preamble);
    // The burst length travels in one byte as units of 5 ms, rounded up: 904 ms becomes 181, and
    // more than 1,275 ms cannot be told.
    const std::uint32_t units = (burst + 4) / 5;
    if (units > 255) return idle();
    h.step = step;
    h.frames = frames;
    h.units = static_cast<std::uint8_t>(units);
  }
  // The hail's digest appoints the meeting's channel: a nonce that appoints
  // one the burst cannot fly on is drawn again. When no draw finds one the
  // hail is not sent, and the packet waits for plain sending.
  // The hail goes at the calling settings, whatever a meeting left tuned.
  const Settings& home = s.meeting_return() ? *s.meeting_return() : ctx.radio;
  std::span<const std::uint8_t> bytes;
  for (std::size_t draw = 0;; ++draw) {
    // The nonce is part of the hashed bytes, so a new one changes the digest and with it the
    // appointed channel.
    h.nonce = static_cast<std::uint8_t>(rng.next());
    const auto len = frame::Frame{h}.encode(buf);
    if (!len.ok()) return idle();
    bytes = std::span<const std::uint8_t>(buf.data(), *len);
    if (back || s.flies_where_appointed(bytes, home, s.clock(), burst)) break;
    // After 32 draws without a usable channel the retry is dropped too, else the same search would
    // come back.
    if (draw + 1 == kNonceDraws) {
      e.drop_hail_retry();
      return Turn::of(Turn::Kind::Idle);
    }
  }
  if (!host.tune(0, s.driver().calling_word(), std::nullopt)) return Turn::of(Turn::Kind::Idle);
  if (!host.send(bytes)) return Turn::of(Turn::Kind::SendRefused);

  const std::uint32_t r = rng.next();
  const std::uint32_t w = host.answer_window_ms();
  if (e.enabled()) {
    engine::HailSent sent;
    sent.at = s.clock();
    sent.window_ms = w;
    // Maps the low byte of the draw onto 0 to 200 ms, so a retry follows after 300 to 500 ms and
    // two nodes that collided are unlikely to collide again.
    sent.retry_in_ms = kRetryBaseMs + static_cast<std::uint32_t>((std::uint64_t{r % 256} * 6'579'400) >> 23);
    // When both sides hail each other, comparing the tags lets just one of them yield, the one
    // with the greater tag.
    sent.yields = h.from && tag < *h.from;
    sent.back = back;
    // The tag comes from the bytes exactly as sent.
    if (s.hash() != nullptr) sent.ours = engine::OurHail{tag_of(s.hash()(bytes)), h.step, h.frames};
    e.on_hail_sent(sent);
  }
  return Turn::with_tag(back ? Turn::Kind::HailedBack : Turn::Kind::Hailed, tag);
}

// Turns the step in a ready answer into the one to use, or none when the engine does not accept
// it. A peer no longer in the table gets the ladder of an unknown family, and the radio's limits
// are applied again.
std::optional<std::uint8_t> step_on_ready(const State& s, const HailContext& ctx, std::uint8_t ready_step) {
  const auto& e = s.driver().engine();
  const auto proposed = e.agreed_on_ready(ready_step);
  if (!proposed) return std::nullopt;
  const peers::PeerRow* row = s.peers().known(s.lookup_tag(e.partner()), ctx.node_now);
  const auto l = shared_ladder(s, ctx.radio, row ? row->family : ladder::kFamilyUnknown);
  return hook::allowed_at_most(l, *proposed, ctx.radio, s.plan(), ctx.antenna_gain);
}

}  // namespace orvane_supe::driver
