// The rendezvous driver tick: what the engine's service step does while the
// protocol is on. It keeps the announce schedule, enters appointments and
// follow-up slots, decides the one action due for the meeting engine and
// performs it, then returns the radio to the calling settings, reports the
// statistics, paces a repair burst and releases held packets.

#include <algorithm>
#include <array>
#include <limits>

#include "internal.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/supe_hook.hpp"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_supe/frame.hpp"
#include "orvane_supe/plan.hpp"
#include "orvane_sx1262/commands.hpp"

namespace orvane_lora_radio::iface::supe_hook {

namespace supe = orvane_supe;
using orvane_sx1262::Sx1262Radio;
using supe::has_come;
using supe::is_ahead;
using supe::driver::Appointment;
using supe::driver::Settings;
using supe::driver::Turn;
using supe::engine::HailRecord;
using supe::engine::Phase;
using supe::hook::FollowUp;
using supe::hook::Target;
using supe::meeting::Close;
using supe::meeting::Step;
using K = Phase::Kind;

namespace {

constexpr std::uint32_t kOwnHailLeadMs = 40;
constexpr std::uint32_t kArrivingGraceMs = 20;
constexpr std::uint32_t kHailRetryMs = 3'000;
constexpr std::uint8_t kHailTries = 3;
constexpr std::uint32_t kAnswerLateMs = 21;
constexpr std::uint32_t kSlotListenMs = 1'000;
constexpr std::uint32_t kHeldWaitMs = 3'000;
constexpr std::uint32_t kRepairSlackMs = 60;
constexpr std::uint8_t kFollowUpFrames = 12;
constexpr std::uint16_t kPreambleAndSync =
    orvane_sx1262::irq::kPreambleDetected | orvane_sx1262::irq::kSyncWordValid;

bool same_radio(const Settings& a, const Settings& b) {
  return a.frequency == b.frequency && a.bandwidth == b.bandwidth && a.spreading_factor == b.spreading_factor;
}

// Symbol time in µs and the automatic preamble at the settings.
std::uint64_t symbol_us(const Settings& r) {
  return (std::uint64_t{1'000'000} << r.spreading_factor) / std::max<std::uint32_t>(1, r.bandwidth);
}
std::uint64_t preamble_of(const Settings& r) {
  return orvane_lora_toa::preamble_symbols(r.bandwidth, r.spreading_factor, r.coding_rate);
}

// How early a follow-up slot is entered: a preamble and sync word's worth.
std::uint32_t followup_margin_ms(const Settings& r) {
  const std::uint64_t quarter = 4 * preamble_of(r) + 17 + (r.spreading_factor < 7 ? 8 : 0);
  const std::uint64_t us = symbol_us(r) * quarter;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((us + 3999) / 4000, 0xFFFF'FFFFu));
}

// The one action the decision found due.
enum class Action : std::uint8_t {
  Nothing,
  Hail,
  HailBack,
  GiveUp,
  Burst,
  End,
  Resend,  // RESEND, or a BYE when nothing is missing
  Bye,
  Got,
  Ready,
  GotAnswer,
  Retune,
};

class Tick {
 public:
  Tick(SupeRendezvous& rv, std::uint32_t now)
      : rv_(rv),
        s_(rv.state()),
        e_(s_.driver().engine()),
        iface_(rv.iface()),
        radio_(iface_.radio()),
        now_(now),
        node_(rv.node_now(now)),
        rng_{iface_.next_random()} {}

  void run();

 private:
  void prepare();
  // The appointment due now is entered, or given up while a frame arrives.
  void reach_appointment();
  // A follow-up slot that is due, ours to speak at or theirs to listen at.
  void find_followup();
  void enter(supe::driver::Host& host);
  void enter_appointment(supe::driver::Host& host);
  void enter_followup(supe::driver::Host& host);
  Turn decide_and_perform(supe::driver::Host& host);
  Turn announce(supe::driver::Host& host);
  Action decide();
  // What is due with the engine quiet: a hail of the round, or a hail-back.
  Action decide_quiet(bool missed);
  // What is due in a meeting that is sending or receiving a burst.
  Action decide_meeting();
  // The answer the receiver's step names, once the pause is over.
  Action decide_answer();
  Turn perform(Action a, supe::driver::Host& host);
  // The actions that send a frame, each answering the turn it came to.
  Turn send_end(supe::driver::Host& host);
  Turn send_resend_or_bye(bool resend_asked, supe::driver::Host& host);
  Turn send_got(supe::driver::Host& host);
  Turn send_ready(supe::driver::Host& host);
  Turn send_got_answer(supe::driver::Host& host);
  void bookkeeping(const Turn& t);
  // An answer pending went out, or is given up once it is too late.
  void settle_answer(const Turn& t);
  // Our hail-back goes to the peer it names, directly where the book knows
  // the node behind it.
  void bind_hail_back(const Tag& tag);
  // With the engine quiet, a round of hails starts for the oldest packet
  // held directly for a known peer.
  void hail_for_held();
  void return_home();
  void log_turn(const Turn& t);
  void statistics();
  void repair_or_release();
  void release(bool burst_due);
  bool wanted(const supe::hook::HeldSlot& h, bool* burst_claim) const;
  supe::driver::HailContext hail_ctx() const { return {radio_.settings(), iface_.antenna_gain(), node_}; }
  bool send_frame(supe::driver::Host& host, const supe::frame::Frame& f, std::size_t* len = nullptr);
  // The engine is answering the hail this appointment was made for.
  bool waiting_on(const Appointment& a) const {
    const Phase& ph = e_.phase();
    return (ph.is(K::Answering) || ph.is(K::AnsweringHolding)) && ph.hail.id == a.hail.id;
  }
  // The hail a GOT of ours names: this meeting's, never one answered in an
  // earlier meeting (its step may not be this one's). A hailer, or a node
  // whose GOT opened the meeting, answered no READY in it and names the
  // meeting's own hail at the agreed step.
  std::optional<HailRecord> meeting_hail() const {
    if (!e_.hail_id()) return std::nullopt;
    if (e_.answered_hail() && e_.answered_hail()->id == *e_.hail_id()) return e_.answered_hail();
    const std::uint64_t offered = e_.receiver() ? e_.receiver()->count : 0;
    return HailRecord{s_.peer_rssi(), s_.peer_snr(), *e_.hail_id(), e_.sender().rate_step,
                      static_cast<std::uint8_t>(std::min<std::uint64_t>(offered, supe::meeting::kMaxFrames))};
  }
  // A hail whose meeting was appointed is answered there, not before.
  bool answer_awaits_meeting() const {
    return s_.appointment() && s_.appointment()->answering == 1 && !s_.answer_pending();
  }
  // Closes the meeting silent; what our burst sent that the peer never
  // confirmed is a loss only we can know of.
  void close_silent();
  void lost_in_repairs(std::uint8_t missing);

  SupeRendezvous& rv_;
  State& s_;
  supe::engine::Engine& e_;
  LoRaIface& iface_;
  const orvane_sx1262::Sx1262Radio& radio_;
  std::uint32_t now_;
  std::uint64_t node_;
  supe::driver::Xorshift32 rng_;

  std::uint8_t held_ = 0;
  std::uint8_t fits_ = 0;
  Settings before_{};
  bool began_away_ = false;
  std::optional<Appointment> entered_;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> entered_tuning_;  // channel, word before entering
  std::optional<supe::hook::SlotDue> followup_;
  Action action_ = Action::Nothing;
  bool return_due_ = false;
  std::optional<Settings> going_home_;
  std::array<std::uint8_t, supe::driver::kFrameBuf> buf_{};
};

void Tick::run() {
  prepare();
  IfaceHost host(rv_, {now_, IfaceHost::header_margin_ms(radio_.settings()), held_, fits_});
  enter(host);
  Turn t = Turn::of(Turn::Kind::Idle);
  if (e_.enabled()) t = decide_and_perform(host);
  bookkeeping(t);
  return_home();
  log_turn(t);
  if (!e_.enabled()) return;
  statistics();
  repair_or_release();
}

void Tick::prepare() {
  s_.peers().expire(node_);
  held_ = s_.held_now();

  if (s_.appointment()) reach_appointment();

  if (e_.enabled() && e_.phase().is(K::Quiet) && held_ == 0 && e_.hail_retry()) s_.stop_hailing();

  if (!s_.appointment() && !entered_ && !s_.slot_listen() && e_.enabled() && e_.phase().is(K::Quiet) &&
      !e_.hail_retry()) {
    find_followup();
  }

  before_ = radio_.settings();
  began_away_ = s_.meeting_return().has_value();
  const supe::RateStep here{before_.bandwidth, before_.spreading_factor,
                            orvane_lora_toa::ldro_for(before_.spreading_factor, before_.bandwidth)};
  fits_ = s_.burst_fit(before_, here);
  s_.keep_silence_for(before_);
}

void Tick::reach_appointment() {
  const Appointment& a = *s_.appointment();
  const std::uint32_t due = a.answering == 1 ? a.at : a.at - kOwnHailLeadMs;
  if (!has_come(now_, due)) return;
  if (a.answering != 1 && !(e_.enabled() && e_.phase().is(K::Hailing))) {
    s_.drop_appointment();
    return;
  }
  std::uint8_t lock = iface_.read_rx_lock();
  // A frame is arriving: the appointment waits for a later tick.
  if (lock != Sx1262Radio::kRxIdle && is_ahead(now_, a.at + kArrivingGraceMs)) return;
  if (lock == Sx1262Radio::kRxPreamble) {
    iface_.clear_flags(kPreambleAndSync);
    lock = Sx1262Radio::kRxIdle;
  }
  if (lock != Sx1262Radio::kRxHeader) {
    entered_ = s_.enter_appointment();
    entered_tuning_ = std::pair{entered_->channel, entered_->word};
    if (entered_->answering == 1) {
      s_.answer_due(entered_->at, false);
      held_ = s_.slot().held_for(entered_->target, entered_->peer);
    }
    return;
  }
  const bool had_slot = a.slot.has_value();
  if (a.answering == 1 && !had_slot && !supe::is_anonymous(a.peer)) e_.on_hail_unanswerable(a.peer, now_);
  if (had_slot) {
    s_.skip_appointment_slot();
  } else {
    // The hail waited for this meeting; with no slot left it must not be
    // answered on the calling channel instead.
    if (a.answering == 1 && waiting_on(a)) e_.drop_answer();
    s_.drop_appointment();
  }
  orvane_log::info("supe: slot given up — a frame was arriving");
}

void Tick::find_followup() {
  const FollowUp& f = s_.slot().followup();
  const std::uint32_t m = f.state == FollowUp::Gone ? 0 : followup_margin_ms(radio_.settings());
  followup_ = s_.slot().followup_due(now_, m);
  // A packet already arriving is not dropped for a follow-up slot: the
  // slot waits, and passes if the packet outlasts it.
  if (followup_ && iface_.read_rx_lock() == Sx1262Radio::kRxHeader) followup_.reset();
  if (followup_ && followup_->ours && f.state != FollowUp::Gone) {
    s_.answer_due(followup_->at, true);
    held_ = s_.slot().held_for(f.target, f.peer);
  }
}

void Tick::enter(supe::driver::Host& host) {
  if (entered_) enter_appointment(host);
  if (followup_ && s_.slot().followup().state != FollowUp::Gone) enter_followup(host);
}

void Tick::enter_appointment(supe::driver::Host& host) {
  const Appointment& a = *entered_;
  s_.set_meeting_tx_rate(a.rate);
  if (host.tune(entered_tuning_->first, entered_tuning_->second, std::nullopt)) {
    orvane_log::info("supe: at the meeting — chan {}, sync {:#04x}", entered_tuning_->first,
                     entered_tuning_->second);
  } else {
    orvane_log::warn("supe: could not reach chan {} — meeting missed", entered_tuning_->first);
  }
  if (a.answering != 1) return;
  // Reception kept the hail for this meeting; after an answer that did not
  // go in time at the first slot the engine takes it again here.
  const bool taken = waiting_on(a) || (held_ > 0 ? e_.on_hailed_holding(a.hail, now_, a.peer)
                                                 : e_.on_hailed_by(a.hail, now_, a.peer));
  if (taken) {
    s_.take_hail(a.target, a.hail);
  } else {
    s_.answer_over();
    if (!a.slot && !supe::is_anonymous(a.peer)) e_.on_hail_unanswerable(a.peer, now_);
  }
}

void Tick::enter_followup(supe::driver::Host& host) {
  const FollowUp& f = s_.slot().followup();
  s_.set_meeting_tx_rate(followup_->raw);
  const std::optional<supe::RateStep> step =
      f.rate_step != 0 ? std::optional<supe::RateStep>(f.step) : std::nullopt;
  if (!host.tune(followup_->channel, followup_->word, step)) {
    s_.answer_over();
  } else if (!followup_->ours) {
    s_.listen_at_slot(now_, followup_->listen_until);
  } else {
    const HailRecord hail{f.rssi, f.snr, f.hail_id, f.rate_step, kFollowUpFrames};
    if (e_.on_hailed_holding(hail, now_, f.peer)) {
      s_.bind_hail_target(f.target);
      s_.slot().followup_spoken();
      orvane_log::info("supe: follow-up slot — speaking, chan {}", followup_->channel);
    }
  }
}

Turn Tick::decide_and_perform(supe::driver::Host& host) {
  if (s_.driver().announce_due(now_) && e_.phase().is(K::Quiet)) return announce(host);
  action_ = decide();
  if (e_.gave_up_on()) (void)s_.take_gave_up(node_);
  return perform(action_, host);
}

Turn Tick::announce(supe::driver::Host& host) {
  auto& d = s_.driver();
  const std::size_t n = host.build_announce(buf_);
  if (n == 0) {
    d.nothing_to_announce(now_);
    return Turn::of(Turn::Kind::NothingToAnnounce);
  }
  if (!host.tune(0, d.calling_word(), std::nullopt) ||
      !host.send(std::span<const std::uint8_t>(buf_.data(), n)))
    return Turn::of(Turn::Kind::SendRefused);
  d.announced(now_, rng_.next());
  return Turn::of(Turn::Kind::Announced);
}

Action Tick::decide() {
  if (e_.time_passes(now_)) close_silent();
  // A hold-off that starts now already binds the hail this tick would send.
  const bool missed = e_.gave_up_on().has_value();
  if (missed) (void)s_.take_gave_up(node_);

  if (e_.retune()) return Action::Retune;
  const Phase& ph = e_.phase();
  if (ph.is(K::Quiet)) return decide_quiet(missed);
  if (ph.is(K::Sending) || ph.is(K::Receiving)) return decide_meeting();
  if (ph.is(K::Answering)) {
    if (answer_awaits_meeting()) return Action::Nothing;
    if (e_.listen_until() && is_ahead(now_, *e_.listen_until())) return Action::Nothing;
    return Action::Ready;
  }
  if (ph.is(K::AnsweringHolding)) return answer_awaits_meeting() ? Action::Nothing : Action::GotAnswer;
  if (ph.is(K::AwaitingConfirm) && has_come(now_, ph.deadline)) close_silent();
  return Action::Nothing;
}

Action Tick::decide_quiet(bool missed) {
  const supe::peers::PeerRow* row = s_.peers().find(s_.lookup_tag(e_.partner()));
  const bool peer_free = row == nullptr || row->free_at(node_);
  if (const auto& retry = e_.hail_retry()) {
    if (has_come(now_, retry->first_at + kHailRetryMs) || retry->tries >= kHailTries) {
      // The hail that just went unanswered was this round's one miss.
      e_.give_up_hailing(missed);
      return Action::GiveUp;
    }
    if (has_come(now_, retry->next_at) && peer_free) return Action::Hail;
    return Action::Nothing;
  }
  return e_.next_hail_back(now_) ? Action::HailBack : Action::Nothing;
}

Action Tick::decide_meeting() {
  const auto& sender = e_.sender();
  const Step& st = sender.step;
  if (!sender.idle() && (st.is(Step::Kind::SendBurst) || st.is(Step::Kind::SendRepair) ||
                         st.is(Step::Kind::SendResend) || st.is(Step::Kind::Listen))) {
    if (!e_.burst_may_fly(now_)) return Action::Nothing;
    if (st.is(Step::Kind::SendRepair)) return Action::End;
    return Action::Burst;
  }
  // The receiving side.
  if (e_.repair_until() && e_.receiver()) {
    const auto& rcv = *e_.receiver();
    // A split packet's second half may still be on its way after the
    // missing frames themselves.
    const bool expected = rcv.awaiting_repairs() || iface_.half_waiting();
    if (!(rcv.repairing && expected && is_ahead(now_, *e_.repair_until()))) {
      const std::uint8_t m = rcv.missing_now();
      const supe::engine::RepairsOver over = e_.end_repairs(now_);
      if (m > 0) lost_in_repairs(m);
      if (over == supe::engine::RepairsOver::Silence) return Action::Nothing;
    }
  }
  if (e_.receiver_step()) return decide_answer();
  const auto& rcv = e_.receiver();
  if (sender.idle() && !rcv) return Action::Nothing;
  if (!sender.idle() && !st.is(Step::Kind::Closed)) return Action::Nothing;
  if (rcv && !rcv->got_sent && !rcv->missing_any) return Action::Nothing;
  std::optional<Close> sc;
  if (!sender.idle()) sc = st.close;
  e_.close(supe::meeting::outcome(e_.receiver_result(), sc));
  return Action::Nothing;
}

Action Tick::decide_answer() {
  if (e_.listen_until() && is_ahead(now_, *e_.listen_until())) return Action::Nothing;
  const Step& next = *e_.receiver_step();
  if (next.is(Step::Kind::SendGot)) {
    if (meeting_hail()) return Action::Got;
    // Without a hail of theirs to answer with a GOT, what is missing is
    // asked for: a BYE would tell the sender it all arrived.
    return e_.receiver() && e_.receiver()->missing_now() > 0 ? Action::Resend : Action::Bye;
  }
  if (next.is(Step::Kind::SendBye)) return Action::Bye;
  if (next.is(Step::Kind::SendResend)) return Action::Resend;
  return Action::Nothing;
}

void Tick::close_silent() {
  std::uint8_t unconfirmed = 0;
  const auto& sender = e_.sender();
  if (!sender.idle()) {
    const Step& st = sender.step;
    if (st.is(Step::Kind::SendBurst) || st.is(Step::Kind::SendRepair) || st.is(Step::Kind::SendEnd)) {
      unconfirmed = s_.burst().count();
    } else if (!st.is(Step::Kind::Closed)) {
      unconfirmed = sender.resend;
    }
  }
  e_.close(Close::silent());
  if (unconfirmed == 0) return;
  s_.count_lost_unconfirmed(unconfirmed);
  orvane_log::warn("supe: the meeting went silent — {} frame(s) of ours unconfirmed", unconfirmed);
}

void Tick::lost_in_repairs(std::uint8_t missing) {
  s_.count_lost_missing(missing);
  orvane_log::warn("supe: repairs over — {} frame(s) never arrived", missing);
}

bool Tick::send_frame(supe::driver::Host& host, const supe::frame::Frame& f, std::size_t* len) {
  const auto n = f.encode(buf_);
  if (!n.ok() || *n == 0) return false;
  if (len != nullptr) *len = *n;
  return host.send(std::span<const std::uint8_t>(buf_.data(), *n));
}

Turn Tick::perform(Action a, supe::driver::Host& host) {
  switch (a) {
    case Action::Nothing: return Turn::of(Turn::Kind::Idle);
    case Action::Hail:
    case Action::HailBack: {
      const Tag partner = e_.partner();
      return supe::driver::hail(s_, host, rng_, hail_ctx(), partner, a == Action::HailBack, buf_);
    }
    case Action::GiveUp: return Turn::with_tag(Turn::Kind::GaveUp, e_.partner());
    case Action::Burst:
      return Turn::wants_burst(e_.sender().step.is(Step::Kind::SendBurst) ? e_.sender().frames
                                                                          : e_.sender().resend);
    case Action::End: return send_end(host);
    case Action::Resend:
    case Action::Bye: return send_resend_or_bye(a == Action::Resend, host);
    case Action::Got: return send_got(host);
    case Action::Ready: return send_ready(host);
    case Action::GotAnswer: return send_got_answer(host);
    case Action::Retune:
      if (host.tune(0, s_.driver().calling_word(), e_.retune())) {
        e_.retuned();
        return Turn::of(Turn::Kind::Retuned);
      }
      return Turn::of(Turn::Kind::Idle);
  }
  return Turn::of(Turn::Kind::Idle);
}

Turn Tick::send_end(supe::driver::Host& host) {
  if (s_.burst().count() == 0) return Turn::of(Turn::Kind::WantsEnd);
  supe::frame::End end;
  end.power = s_.home_power();
  end.nonce = static_cast<std::uint8_t>(rng_.next());
  end.rssi = s_.peer_rssi();
  end.snr = s_.peer_snr();
  end.ids = s_.burst().ids();
  const auto n = supe::frame::Frame{end}.encode(buf_);
  if (!n.ok() || *n == 0) return Turn::of(Turn::Kind::WantsEnd);
  if (!host.send(std::span<const std::uint8_t>(buf_.data(), *n))) return Turn::of(Turn::Kind::SendRefused);
  e_.on_end_sent();
  return Turn::of(Turn::Kind::Closed);
}

Turn Tick::send_resend_or_bye(bool resend_asked, supe::driver::Host& host) {
  std::array<std::uint8_t, 2> mask{};
  std::size_t mlen = 0;
  if (resend_asked && e_.receiver()) mlen = e_.receiver()->write_mask(mask);
  const bool any = std::any_of(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(mlen),
                               [](std::uint8_t b) { return b != 0; });
  const bool resend = resend_asked && any;
  const supe::frame::Frame f =
      resend ? supe::frame::Frame{supe::frame::Resend{std::span<const std::uint8_t>(mask.data(), mlen)}}
             : supe::frame::Frame{supe::frame::Bye{}};
  if (!send_frame(host, f)) return Turn::of(Turn::Kind::SendRefused);
  if (resend && e_.receiver()->verdict) {
    e_.on_bye_sent();
  } else if (resend_asked) {
    const std::uint8_t expected = e_.receiver() ? e_.receiver()->repair_frames_expected() : 0;
    e_.on_resend_sent(now_ + host.burst_ms(expected) + kRepairSlackMs);
    if (!resend) e_.on_bye_sent();
  } else {
    e_.on_bye_sent();
  }
  return Turn::of(Turn::Kind::Answered);
}

Turn Tick::send_got(supe::driver::Host& host) {
  std::array<std::uint8_t, 2> mask{};
  std::size_t mlen = 0;
  if (e_.receiver()) mlen = e_.receiver()->write_mask(mask);
  const HailRecord hail = *meeting_hail();
  const std::size_t n = host.build_got(hail, std::span<const std::uint8_t>(mask.data(), mlen), buf_);
  if (n == 0) {
    e_.drop_turnaround();
    return Turn::of(Turn::Kind::Idle);
  }
  if (!host.send(std::span<const std::uint8_t>(buf_.data(), n))) return Turn::of(Turn::Kind::SendRefused);
  host.on_peer_answered(e_.partner());
  // The burst this GOT offers is one of its own: what an earlier burst of
  // the meeting stored would fill its room and head its END.
  if (e_.on_got_sent(now_, s_.whole_offer(std::min<std::uint8_t>({held_, fits_, supe::meeting::kMaxBurst})),
                     hail.step))
    s_.burst().clear();
  return Turn::of(Turn::Kind::Answered);
}

Turn Tick::send_ready(supe::driver::Host& host) {
  const HailRecord hail = e_.phase().hail;
  supe::frame::Ready r{hail.id, s_.home_power(), hail.step, hail.frames, hail.rssi, hail.snr};
  const auto n = supe::frame::Frame{r}.encode(buf_);
  if (!n.ok() || *n == 0) return Turn::of(Turn::Kind::Idle);
  if (!host.send(std::span<const std::uint8_t>(buf_.data(), *n))) return Turn::of(Turn::Kind::SendRefused);
  e_.on_ready_sent(hail, held_ > 0);
  const auto q = host.resolve_step(e_.partner(), hail.step);
  if (q && hail.step != 0) {
    e_.retune_to(*q);
    if (host.tune(0, s_.driver().calling_word(), q)) e_.retuned();
  }
  return Turn::of(Turn::Kind::Answered);
}

Turn Tick::send_got_answer(supe::driver::Host& host) {
  const HailRecord hail = e_.phase().hail;
  const std::size_t n = host.build_got(hail, std::nullopt, buf_);
  if (n == 0) {
    e_.answer_without_got();
    return Turn::of(Turn::Kind::Idle);
  }
  if (!host.send(std::span<const std::uint8_t>(buf_.data(), n))) return Turn::of(Turn::Kind::SendRefused);
  std::uint8_t offered = 0;
  if (const auto f = supe::frame::Frame::decode(std::span<const std::uint8_t>(buf_.data(), n), {}); f.ok()) {
    if (const auto* g = f->get<supe::frame::Got>()) offered = g->own_frames;
  }
  if (e_.phase().is(K::AnsweringHolding))
    e_.on_got_answer_sent(offered, now_, now_ + host.answer_window_ms());
  return Turn::of(Turn::Kind::Answered);
}

void Tick::bookkeeping(const Turn& t) {
  if (entered_) s_.set_meeting_tx_rate(entered_->rate);
  settle_answer(t);

  const bool quiet_now = e_.enabled() && e_.phase().is(K::Quiet);
  const auto& a = s_.appointment();
  if (quiet_now && (!a || a->answering == 0)) s_.answer_over();
  if (a && a->answering == 0 && !(e_.enabled() && e_.phase().is(K::Hailing))) s_.drop_appointment();

  if (quiet_now && s_.slot().followup().state == FollowUp::Spoken && s_.slot().followup_unanswered())
    orvane_log::info("supe: follow-up abandoned — spoken twice, answered never");

  // The listen lasts the peer's slot: ended at once, the next tick would
  // tune to the same slot again.
  if (s_.slot_listen() && has_come(now_, s_.slot_listen_until())) {
    if (iface_.read_rx_lock() == Sx1262Radio::kRxIdle || now_ - *s_.slot_listen() >= kSlotListenMs)
      s_.end_slot_listen();
  }

  // Only settings the tick began at home with are the calling ones: a tick
  // that began away and went home must not remember the meeting's.
  const Settings& r = radio_.settings();
  if ((!same_radio(r, before_) || t.kind == Turn::Kind::Retuned) && !began_away_)
    s_.keep_calling_settings(before_);

  if (quiet_now && !s_.slot_listen()) {
    return_due_ = true;
    if (s_.meeting_return()) {
      going_home_ = s_.leave_meeting_tuning();
      s_.forget_meeting_tx_rate();
    }
  }
  if (quiet_now) {
    s_.burst().clear();
  }

  if (t.kind == Turn::Kind::HailedBack) bind_hail_back(t.tag);
  if (quiet_now && !e_.hail_retry()) hail_for_held();
}

void Tick::settle_answer(const Turn& t) {
  if (!s_.answer_pending()) return;
  if (t.kind == Turn::Kind::Answered) {
    s_.answer_over();
    if (s_.appointment() && s_.appointment()->answering != 0) s_.drop_appointment();
    return;
  }
  const bool answering = e_.phase().is(K::Answering) || e_.phase().is(K::AnsweringHolding);
  if (static_cast<std::int32_t>(now_ - s_.answer_due_at() - kAnswerLateMs) < 0 || !e_.enabled() || !answering)
    return;
  e_.drop_answer();
  s_.answer_over();
  if (!s_.appointment() && !supe::is_anonymous(e_.partner()) && !s_.answer_from_followup())
    e_.on_hail_unanswerable(e_.partner(), now_);
  if (s_.answer_from_followup()) s_.slot().followup_rearmed();
  orvane_log::info("supe: slot given up — our answer could not go in time");
}

void Tick::bind_hail_back(const Tag& tag) {
  const supe::addr::PeerDirectory directory(s_.peers(), s_.sources());
  if (const auto peer = s_.book().relay_hop(tag, node_, directory)) {
    s_.bind_hail_target(Target{Target::Direct, *peer});
  } else {
    s_.bind_hail_target(Target{Target::ViaPartner, tag});
  }
}

void Tick::hail_for_held() {
  const FollowUp& f = s_.slot().followup();
  const auto& a = s_.appointment();
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < supe::hook::SupeSlot::kHeldSlots; ++i) {
    const auto& h = s_.slot().slot(i);
    if (h.empty() || h.target.cls != Target::Direct) continue;
    if (s_.peers().known(h.target.tag, node_) == nullptr) continue;
    if (f.state != FollowUp::Gone &&
        (f.target.cls == Target::Direct ? f.target.tag == h.target.tag : f.peer == h.peer))
      continue;
    if (a && a->answering == 1 && a->target.cls == Target::Direct && a->target.tag == h.target.tag) continue;
    if (!pick || now_ - h.held_at >= now_ - s_.slot().slot(*pick).held_at) pick = i;
  }
  if (pick) {
    const auto& h = s_.slot().slot(*pick);
    const supe::peers::PeerRow* row = s_.peers().find(h.target.tag);
    if (row == nullptr || row->free_at(node_)) {
      s_.start_hailing(h.peer, Target{Target::Direct, h.target.tag}, now_);
      return;
    }
  }
  s_.hail_via_partner();
}

void Tick::return_home() {
  if (!return_due_) return;
  const Settings& r = radio_.settings();
  if (radio_.tx_sf() && *radio_.tx_sf() != r.spreading_factor) {
    orvane_log::info(
        "supe: meeting over — sending at the calling rate SF{} again, the receiver never left it",
        r.spreading_factor);
  }
  iface_.send_as_settings();
  if (!going_home_) return;
  const Settings& m = *going_home_;
  if (!same_radio(r, m)) {
    orvane_log::info("supe: meeting over — back to the calling rate SF{} BW{} at {} Hz", m.spreading_factor,
                     m.bandwidth, m.frequency);
    iface_.configure_radio(m);
  }
  rv_.calling_word_again();
  iface_.restart_rx();
}

void Tick::log_turn(const Turn& t) {
  if (s_.note_turn(t)) orvane_log::info("supe: {}", t);
}

void Tick::statistics() {
  if (!s_.report_due(now_)) return;
  const std::uint32_t hour = s_.hour_airtime_ms(now_);
  const auto& st = s_.stats();
  orvane_log::info(
      "supe: {} ms airtime this hour, {} send attempts held back, {} peers,                  {} "
      "hail-backs owed",
      hour, st.held_back_count, s_.peers().known_count(), e_.owed_count());
  orvane_log::info(
      "supe: airtime by kind since boot — announce {} ms, hail {} ms, answer {} ms,                  "
      "end {} ms, close {} ms",
      st.airtime_by_kind[0], st.airtime_by_kind[1], st.airtime_by_kind[2], st.airtime_by_kind[3],
      st.airtime_by_kind[4]);
  orvane_log::info("supe: held back by — busy band {}, our own reuse gap {}, other {}", st.held_back_by[0],
                   st.held_back_by[1], st.held_back_by[2]);
  auto any = [](const auto& a) {
    return std::any_of(a.begin(), a.end(), [](std::uint32_t v) { return v != 0; });
  };
  if (any(st.plain_by)) {
    orvane_log::info(
        "supe: unicast sent plainly since boot — no node behind the address {}, a node not among our "
        "peers {},                  SUPE busy with another node {}, waited out its queue lifetime {}, "
        "other {}",
        st.plain_by[0], st.plain_by[1], st.plain_by[2], st.plain_by[3], st.plain_by[4]);
  }
  if (st.lost_ours != 0 || st.lost_missing != 0 || st.lost_unconfirmed != 0) {
    orvane_log::info(
        "supe: lost in meetings since boot — {} frame(s) of ours, {} of theirs; {} of ours unconfirmed, "
        "no verdict heard",
        st.lost_ours, st.lost_missing, st.lost_unconfirmed);
  }
  if (any(st.refused_by)) {
    orvane_log::info(
        "supe: REFUSED by the budget — too long for the rate {}, plan allowance {},                  "
        "regulator's duty {}",
        st.refused_by[0], st.refused_by[1], st.refused_by[2]);
  }
}

void Tick::repair_or_release() {
  const auto& sender = e_.sender();
  const Step& st = sender.step;
  const bool resending = !sender.idle() && (st.is(Step::Kind::SendResend) || st.is(Step::Kind::Listen));
  const bool open =
      e_.enabled() && !e_.retune() && e_.burst_may_fly(now_) && e_.phase().is(K::Sending) && !sender.idle();
  if (open && resending) {
    IfaceHost host(rv_, {now_, IfaceHost::header_margin_ms(radio_.settings()), held_, fits_});
    (void)host.send_repair_frame();
    return;
  }
  if (resending) return;
  release(open && st.is(Step::Kind::SendBurst));
}

bool Tick::wanted(const supe::hook::HeldSlot& h, bool* burst_claim) const {
  const Target& ht = s_.hail_target();
  const bool for_target =
      h.target.cls == Target::Direct && ht.cls == Target::Direct && ht.tag == h.target.tag;
  const bool for_partner = !supe::is_anonymous(e_.partner()) && h.peer == e_.partner() &&
                           (h.target.cls == Target::ViaPartner || ht.cls != Target::Direct);
  *burst_claim = for_target || for_partner;
  if (*burst_claim) return true;
  const FollowUp& f = s_.slot().followup();
  if (f.state != FollowUp::Gone) {
    const bool names =
        h.target.cls == Target::ViaPartner
            ? f.peer == h.peer
            : (f.target.cls == Target::Direct ? f.target.tag == h.target.tag : f.peer == h.peer);
    if (names) return true;
  }
  if (h.target.cls != Target::Direct) return false;
  const auto& a = s_.appointment();
  if (a && a->answering == 1 && a->target.cls == Target::Direct && a->target.tag == h.target.tag) return true;
  return s_.peers().known(h.target.tag, node_) != nullptr;
}

void Tick::release(bool burst_due) {
  const auto& sender = e_.sender();
  const std::uint8_t room = std::min<std::uint8_t>(supe::driver::kBurstSlots, sender.frames);
  const bool plain_held = rv_.retuned() || rv_.meeting_under_way();
  // Oldest first, so a burst carries packets in the order they were handed in.
  for (const std::uint8_t i : s_.slot().oldest_first()) {
    const auto& h = s_.slot().slot(i);
    if (h.empty()) continue;
    bool burst_claim = false;
    const bool want = wanted(h, &burst_claim);
    const bool into_burst = burst_due && burst_claim;
    if (into_burst && s_.burst().count() + h.frames() > room) {
      // A packet flies whole or not at all: the burst ends with the last
      // one it could carry, and this one waits.
      if (s_.burst().count() > 0) e_.on_burst_sent();
      return;
    }
    const bool go =
        into_burst || !want || static_cast<std::int32_t>(now_ - h.held_at) >= std::int32_t{kHeldWaitMs};
    if (!go) continue;
    // Plainly it would only be put back while a meeting holds plain
    // sending; tried each tick, it would keep the burst from the packets
    // behind it, and the burst would neither fly them nor end.
    if (!into_burst && plain_held) continue;
    (void)rv_.release_held(i, into_burst);
    return;
  }
  // Nothing held is left for the burst: what it carries is all it will.
  if (burst_due && s_.burst().count() > 0) e_.on_burst_sent();
}

}  // namespace

void SupeRendezvous::service(std::uint32_t now) {
  State& s = *state_;
  iface_->set_tick_now(now);
  s.set_clock(now);
  s.roll_ledgers(now);
  iface_->drain_radio();
  if (!s.driver().engine().enabled()) return;
  Tick(*this, now).run();
}

bool SupeRendezvous::wants_fine_steps() const {
  const State& s = *state_;
  const auto& e = s.driver().engine();
  if (!e.enabled()) return false;
  return !e.phase().is(K::Quiet) || s.appointment().has_value() || s.busy() ||
         s.slot().followup().state == FollowUp::Armed;
}

}  // namespace orvane_lora_radio::iface::supe_hook
