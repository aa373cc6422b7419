/*
 * Tracks one radio meeting between two nodes as a state machine: callers report what was sent,
 * heard or timed out, and read back the next step to send. The phase decides which events are
 * accepted, while sender_ and receiver_ hold the two directions of traffic and may both be live
 * after a turnaround. A meeting starts from a hail, ours or the peer's, passes through an answer,
 * a burst, its end and one round of repairs, and is wiped by close(). Hails owed to peers and hail
 * retries live outside that wipe. Times are wrapping millisecond counts, so they are compared
 * through has_come() and is_ahead().
 */
#include "orvane_supe/engine.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_supe::engine {

namespace {

// The first burst waits this long after started_at_ when no got set got_timer_; the two got gaps
// below replace it.
constexpr std::uint32_t kStartGapMs = 50;
constexpr std::uint32_t kConfirmGapMs = 11;
constexpr std::uint32_t kGotGapMs = 2;
constexpr std::uint32_t kEndPauseMs = 10;

// Bits run from the lowest up, so i = 10 reads bit 2 of byte 1. An index past the mask reads as
// clear instead of out of bounds.
bool bit(std::span<const std::uint8_t> mask, std::size_t i) {
  return i / 8 < mask.size() && (mask[i / 8] >> (i % 8)) & 1;
}

}  // namespace

// Compares just the fields that the kind uses, so leftovers in the others cannot make two equal
// phases differ.
bool operator==(const Phase& a, const Phase& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Phase::Kind::Hailing: return a.slot_index == b.slot_index;
    case Phase::Kind::Answering:
    case Phase::Kind::AnsweringHolding: return a.hail == b.hail;
    case Phase::Kind::AwaitingConfirm:
      return a.hail == b.hail && a.offered == b.offered && a.deadline == b.deadline;
    default: return true;
  }
}

// open() copies the channel mode into the sender, so a change here reaches the next burst, not one
// already open.
void Engine::turn_on(bool multi_channel) {
  enabled_ = true;
  multi_channel_ = multi_channel;
}

// Restarts both clocks that time_passes() checks, silence and total length. Clearing heard_ keeps
// a frame from before the restart from counting as traffic after it.
void Engine::touch(std::uint32_t now) {
  started_at_ = now;
  last_heard_at_ = now;
  heard_ = false;
}

// The result comes by value, so it survives the wipe of sender_. Owed hails, the retry record and
// partner_ are left as they are, because they outlive a meeting.
void Engine::close(Close c) {
  last_close_ = c;
  sender_ = Sender{};
  receiver_.reset();
  our_hail_.reset();
  listen_until_.reset();
  hail_id_.reset();
  got_timer_.reset();
  repair_until_.reset();
  receiver_step_.reset();
  phase_ = Phase::quiet();
}

// A listening pause still running holds the burst back first. After that the got timer decides, or
// the start gap without one: a meeting started at 1000 may send from 1050, but one confirmed by a
// got at 1000 from 1011.
bool Engine::burst_may_fly(std::uint32_t now) const {
  if (listen_until_ && is_ahead(now, *listen_until_)) return false;
  return has_come(now, got_timer_ ? *got_timer_ : started_at_ + kStartGapMs);
}

void Engine::open(std::uint8_t n, std::uint8_t step) {
  sender_ = Sender{Sender::Opened, multi_channel_, Step::of(Step::Kind::SendBurst, 0), n, step, 0};
  phase_ = Phase::of(Phase::Kind::Sending);
}

// Works on partner_, which must already name this meeting's peer. Being in a meeting with it
// settles the hail we owed.
void Engine::clear_owed_partner() {
  for (auto& o : owed_) {
    if (o && o->tag == partner_) o.reset();
  }
}

void Engine::start_hail_retry(const Tag& partner, std::uint32_t now) {
  partner_ = partner;
  hail_retry_ = HailRetry{now, now, 0};
}

// A missed hail ends quietly; otherwise the partner is left for take_gave_up() to report.
void Engine::give_up_hailing(bool missed) {
  hail_retry_.reset();
  if (!missed) gave_up_on_ = partner_;
}

void Engine::on_hail_sent(const HailSent& h) {
  if (!enabled_) return;
  if (hail_retry_) {
    orvane_core::sat_inc(hail_retry_->tries);
    // With a hail at 1000, a retry after 300 and a window of 200, the next try is due at 1300, or
    // at 1700 if this is the first try and we yield.
    hail_retry_->next_at = h.at + h.retry_in_ms;
    // Two nodes that hail each other at once hear neither hail, and their
    // answer windows keep their retries in step. The higher tag sits out
    // two windows after its first hail, so that a later hail of the other
    // finds it at home and is answered.
    if (hail_retry_->tries == 1 && h.yields) hail_retry_->next_at += 2 * h.window_ms;
  }
  if (h.back) hail_back_sent(h.at, h.window_ms);
  hail_sent_at_ = h.at;
  answer_window_ms_ = h.window_ms;
  // Slot 0 is what lets time_passes() end this hail when its answer window is over.
  phase_ = Phase::hailing(0);
  our_hail_ = h.ours;
}

// Leaves gave_up_on_ alone, so a crossed hail is not reported as a partner given up on.
void Engine::on_hail_crossed() {
  phase_ = Phase::quiet();
  hail_retry_.reset();
}

// Returns true when the meeting has run out of time, and leaves closing it to the caller. An
// unanswered hail is settled here instead and gives false.
bool Engine::time_passes(std::uint32_t now) {
  if (phase_.is(Phase::Kind::Hailing)) {
    if (phase_.slot_index == 0 && has_come(now, hail_sent_at_ + answer_window_ms_)) {
      gave_up_on_ = partner_;
      phase_ = Phase::quiet();
    }
    heard_ = false;
    return false;
  }
  // Relies on the order of Phase::Kind: kinds placed before Sending have no silence limit here.
  if (static_cast<std::uint8_t>(phase_.kind) < static_cast<std::uint8_t>(Phase::Kind::Sending)) return false;
  // The receiving methods have no clock and merely raise heard_; it becomes a time on the next
  // call. A frame heard at 500 and noticed at 520 counts from 520.
  if (heard_) {
    heard_ = false;
    last_heard_at_ = now;
  }
  // Traffic pushes the silence limit back but not the total one, so a talkative peer cannot hold
  // the meeting open past kMeetingMaxMs.
  return has_come(now, last_heard_at_ + silence_ms_) || has_come(now, started_at_ + kMeetingMaxMs);
}

// Clears the tag as it hands it over, so each giving up is reported once.
std::optional<Tag> Engine::take_gave_up() {
  const std::optional<Tag> t = gave_up_on_;
  gave_up_on_.reset();
  return t;
}

// The burst is the smaller of both counts; if either is zero there is nothing to send and the
// meeting closes as whole.
bool Engine::open_burst(std::uint8_t a, std::uint8_t b, std::uint8_t step) {
  if (!enabled_) return false;
  const std::uint8_t n = std::min(a, b);
  if (n == 0) {
    close(Close::whole());
    return false;
  }
  open(n, step);
  return true;
}

void Engine::on_answered(std::uint32_t now) {
  if (!enabled_) return;
  clear_owed_partner();
  hail_retry_.reset();
  // Must run before the phase changes below, since only a hail of ours still in flight lends its
  // id to the meeting.
  if (phase_.is(Phase::Kind::Hailing)) {
    hail_id_ = our_hail_ ? std::optional<Tag>(our_hail_->id) : std::nullopt;
  }
  touch(now);
  phase_ = Phase::of(Phase::Kind::Sending);
}

// A hail is taken up only from quiet; in any other phase it is refused with nothing changed. Any
// retry is dropped because partner_ now names the hailing peer.
bool Engine::hailed(Phase::Kind k, const HailRecord& hail, std::uint32_t now, const Tag& tag,
                    std::optional<std::uint32_t> listen) {
  if (!enabled_ || !phase_.is(Phase::Kind::Quiet)) return false;
  partner_ = tag;
  hail_retry_.reset();
  touch(now);
  listen_until_ = listen;
  hail_id_ = hail.id;
  phase_ = Phase::with_hail(k, hail);
  return true;
}

bool Engine::on_hailed_by(const HailRecord& hail, std::uint32_t now, const Tag& tag) {
  return hailed(Phase::Kind::Answering, hail, now, tag, std::nullopt);
}

// The holding kind is the one that on_got_answer_sent() accepts; answer_without_got() turns it
// into a plain answer.
bool Engine::on_hailed_holding(const HailRecord& hail, std::uint32_t now, const Tag& tag) {
  return hailed(Phase::Kind::AnsweringHolding, hail, now, tag, std::nullopt);
}

bool Engine::on_followup_got(const HailRecord& hail, std::uint32_t now, const Tag& tag) {
  return hailed(Phase::Kind::Answering, hail, now, tag, now + kAnswerPauseMs);
}

// The peer took our hail but opens with a got, so we change from hailing to answering. The id must
// match our own hail, which keeps out a got meant for another.
bool Engine::on_opened_with_got(const HailRecord& hail, std::uint32_t now) {
  if (!enabled_ || !phase_.is(Phase::Kind::Hailing) || !our_hail_ || our_hail_->id != hail.id) return false;
  clear_owed_partner();
  hail_retry_.reset();
  touch(now);
  listen_until_ = now + kAnswerPauseMs;
  hail_id_ = hail.id;
  phase_ = Phase::with_hail(Phase::Kind::Answering, hail);
  return true;
}

void Engine::on_ready_sent(const HailRecord& hail, bool holding) {
  listen_until_.reset();
  // The Receiving phase carries no hail, so the answered one is kept aside here.
  answered_hail_ = hail;
  receiver_ = Receiver{};
  receiver_->holding = holding;
  phase_ = Phase::of(Phase::Kind::Receiving);
}

void Engine::answer_without_got() { phase_ = Phase::with_hail(Phase::Kind::Answering, phase_.hail); }

// Keeps the offered count in the phase, because on_got_confirmed() later caps our burst with it.
void Engine::on_got_answer_sent(std::uint8_t offered, std::uint32_t now, std::uint32_t deadline) {
  if (!phase_.is(Phase::Kind::AnsweringHolding)) return;
  last_heard_at_ = now;
  phase_ = Phase::awaiting(offered, phase_.hail, deadline);
}

void Engine::drop_answer() {
  phase_ = Phase::quiet();
  listen_until_.reset();
  hail_id_.reset();
}

// Valid only while our end awaits its answer. The peer's got both names the frames it wants again
// and announces a burst of its own, so the sender stays open with the repair count while a fresh
// receiver takes that burst.
std::optional<std::uint8_t> Engine::on_answering_got(std::span<const std::uint8_t> mask,
                                                     std::uint16_t split_pairs) {
  if (!enabled_ || !phase_.is(Phase::Kind::Sending) || sender_.idle() ||
      !sender_.step.is(Step::Kind::SendEnd)) {
    return std::nullopt;
  }
  std::uint8_t k = 0;
  if (split_pairs == 0) {
    // Only bits for frames we sent are counted: mask 0b101 over two frames gives 1, over three
    // gives 2.
    for (std::uint8_t i = 0; i < sender_.frames; ++i) k = static_cast<std::uint8_t>(k + bit(mask, i));
  } else {
    k = meeting::repair_list(mask, sender_.frames, split_pairs).count;
  }
  sender_.resend = k;
  sender_.mode = Sender::TurnedAround;
  sender_.step = Step::of(Step::Kind::SendGot);
  receiver_ = Receiver{};
  heard_ = true;
  return k;
}

bool Engine::on_got_confirmed(std::uint8_t step, std::uint8_t frames, std::uint8_t cap, std::uint32_t now) {
  if (!phase_.is(Phase::Kind::AwaitingConfirm)) return false;
  // A copy is needed because phase_ is overwritten before the offered count is used.
  const Phase was = phase_;
  // The peer may lower the step of the hail but not raise it; a higher one ends the meeting as
  // silent.
  if (step > was.hail.step) {
    if (enabled_) close(Close::silent());
    return false;
  }
  touch(now);
  got_timer_ = now + kConfirmGapMs;
  phase_ = Phase::of(Phase::Kind::Sending);
  if (!enabled_) return false;
  // With 6 frames confirmed, a cap of 4 and 5 offered, the burst is 4.
  const std::uint8_t n = std::min({frames, cap, was.offered});
  if (n == 0) {
    close(Close::whole());
    return false;
  }
  open(n, step);
  return true;
}

bool Engine::on_got_sent(std::uint32_t now, std::uint8_t frames, std::uint8_t step) {
  receiver_step_.reset();
  listen_until_.reset();
  // A receiver still owed repairs is kept, marked so that its tally stays out of receiver_result()
  // and of the outcome in on_bye_sent().
  if (receiver_ && receiver_->awaiting_repairs()) {
    receiver_->got_sent = true;
  } else {
    receiver_.reset();
  }
  clear_owed_partner();
  hail_retry_.reset();
  touch(now);
  got_timer_ = now + kGotGapMs;
  phase_ = Phase::of(Phase::Kind::Sending);
  if (!enabled_) return false;
  if (frames == 0) {
    close(Close::whole());
    return false;
  }
  open(frames, step);
  return true;
}

std::optional<std::pair<bool, std::uint8_t>> Engine::receiver_result() const {
  if (!receiver_ || receiver_->got_sent || !receiver_->missing_any) return std::nullopt;
  return std::pair{*receiver_->missing_any, receiver_->missing};
}

void Engine::on_bye_sent() {
  receiver_step_.reset();
  listen_until_.reset();
  repair_until_.reset();
  // end_repairs() may have settled the tally already; otherwise it is taken now, so missing_any
  // has a value when it is read below.
  if (receiver_ && !receiver_->missing_any) {
    const std::uint8_t m = receiver_->missing_now();
    receiver_->missing_any = m > 0;
    receiver_->missing = m;
  }
  const bool counts = receiver_ && !receiver_->got_sent;
  std::optional<std::pair<bool, std::uint8_t>> r;
  if (counts) r = std::pair{*receiver_->missing_any, receiver_->missing};

  std::optional<Close> s;
  if (!sender_.idle()) {
    // Our own burst is still open, so the meeting goes on after this bye.
    if (!sender_.step.is(Step::Kind::Closed)) return;
    s = sender_.step.close;
  }
  if (!receiver_ && !s) return;
  if (enabled_) close(meeting::outcome(r, s));
}

void Engine::on_resend_sent(std::uint32_t repairs_until) {
  receiver_step_.reset();
  listen_until_.reset();
  repair_until_ = repairs_until;
}

// Replaces a got still to be sent with the answer we would give if we held nothing: a resend when
// frames are missing, else a bye.
void Engine::drop_turnaround() {
  if (!receiver_step_ || !receiver_step_->is(Step::Kind::SendGot)) return;
  const bool missing = receiver_ && receiver_->count > 0 && receiver_->missing_now() > 0;
  receiver_step_ = Step::of(missing ? Step::Kind::SendResend : Step::Kind::SendBye);
}

void Engine::on_hail_unanswerable(const Tag& tag, std::uint32_t now) {
  if (!enabled_ || is_anonymous(tag)) return;
  const std::uint32_t until = now + kHailBackMs;
  // One entry per peer: a repeated hail only renews its time, so one peer cannot fill the table.
  for (auto& o : owed_) {
    if (o && o->tag == tag) {
      o->until = until;
      return;
    }
  }
  for (auto& o : owed_) {
    if (!o) {
      o = Owed{until, tag};
      return;
    }
  }
  // No free entry was found above, so every entry has a value and may be dereferenced.
  std::size_t best = 0;
  for (std::size_t i = 1; i < owed_.size(); ++i) {
    if (owed_[i]->until - now < owed_[best]->until - now) best = i;
  }
  owed_[best] = Owed{until, tag};
}

// Also sets partner_ to the tag returned. The entry stays until a meeting with that peer clears it
// or its time passes, so the same peer may be returned again.
std::optional<Tag> Engine::next_hail_back(std::uint32_t now) {
  if (hail_back_rest_) {
    if (is_ahead(now, *hail_back_rest_)) return std::nullopt;
    hail_back_rest_.reset();  // kept past its time it would read as ahead once the clock wraps
  }
  for (auto& o : owed_) {
    if (!o) continue;
    if (has_come(now, o->until)) {
      o.reset();
      continue;
    }
    partner_ = o->tag;
    return o->tag;
  }
  return std::nullopt;
}

// The rest is our own answer window plus the two spent at home: with a window of 200, a hail at
// 1000 rests until 1600.
void Engine::hail_back_sent(std::uint32_t now, std::uint32_t window_ms) {
  // The peer we owe is likely hailing us too, and after each hail of its own
  // it waits on the meeting's channel, as we do after ours: hailing back at
  // the same pace, neither is ever at home for the other's hail. Staying in
  // for two windows lets its next hail find us.
  hail_back_rest_ = now + 3 * window_ms;
}

std::size_t Engine::owed_count() const {
  return static_cast<std::size_t>(
      std::count_if(owed_.begin(), owed_.end(), [](const auto& o) { return o.has_value(); }));
}

void Engine::retune_to(const RateStep& step) {
  if (enabled_) retune_ = step;
}

// The count is the total sent so far, not an increase; reaching the burst size moves the sender
// on.
void Engine::on_burst_frames(std::uint8_t count) {
  if (sender_.idle() || !sender_.step.is(Step::Kind::SendBurst)) return;
  sender_.step.count = count;
  if (count >= sender_.frames) sender_.on_burst_sent();
}

void Engine::on_burst_sent() {
  if (!sender_.idle()) sender_.on_burst_sent();
}

void Engine::on_end_sent() {
  if (sender_.step.is(Step::Kind::SendRepair)) sender_.step = Step::of(Step::Kind::SendEnd);
}

void Engine::on_burst_frame(std::uint8_t crc, Receiver::Half half) {
  if (!receiver_) return;
  heard_ = true;
  receiver_->on_frame(crc, half);
}

// Zero means nothing is missing and closes our sending side only; the meeting itself stays open
// until close().
bool Engine::on_resend(std::uint8_t count) {
  if (!enabled_ || !phase_.is(Phase::Kind::Sending) || sender_.idle() ||
      !sender_.step.is(Step::Kind::SendEnd)) {
    return false;
  }
  if (count == 0) {
    sender_.step = Step::closed(Close::whole());
  } else {
    sender_.resend = count;
    sender_.step = Step::of(Step::Kind::SendResend);
  }
  heard_ = true;
  return true;
}

bool Engine::awaits_answer() const {
  using K = Step::Kind;
  return enabled_ && phase_.is(Phase::Kind::Sending) && !sender_.idle() &&
         (sender_.step.is(K::SendEnd) || sender_.step.is(K::SendBye));
}

bool Engine::on_bye_received() {
  if (!awaits_answer()) return false;
  heard_ = true;
  sender_.step = Step::closed(Close::whole());
  return true;
}

// Taken only after the repairs, where on_resend() no longer applies: frames still missing now make
// the result holed, with no second round.
bool Engine::on_verdict(std::uint8_t missing) {
  if (!enabled_ || !phase_.is(Phase::Kind::Sending) || sender_.idle() ||
      !sender_.step.is(Step::Kind::SendBye)) {
    return false;
  }
  sender_.step = Step::closed(missing > 0 ? Close::holed(missing) : Close::whole());
  heard_ = true;
  return true;
}

std::optional<Step> Engine::on_end_received(std::span<const std::uint8_t> ids, bool holding,
                                            std::uint32_t now) {
  if (!enabled_ || !receiver_) return std::nullopt;
  heard_ = true;
  receiver_->take_end(ids);
  // The peer's burst after a turnaround is over: we listen on if it asked for repairs, else our
  // side is done.
  if (!sender_.idle() && sender_.step.is(Step::Kind::SendGot)) {
    sender_.step = sender_.resend > 0 ? Step::of(Step::Kind::Listen) : Step::closed(Close::whole());
  }
  using K = Step::Kind;
  // Holding frames wins over missing ones, since a got can carry the repair mask along with our
  // offer.
  const Step next = Step::of(holding                        ? K::SendGot
                             : receiver_->missing_count > 0 ? K::SendResend
                                                            : K::SendBye);
  receiver_step_ = next;
  listen_until_ = now + kAnswerPauseMs;
  return next;
}

// Needs a live receiver_. A repair deadline that was never set counts as timed out.
RepairsOver Engine::end_repairs(std::uint32_t now) {
  const bool timed_out = !repair_until_ || !is_ahead(now, *repair_until_);
  const std::uint8_t m = receiver_->missing_now();
  receiver_->missing_any = m > 0;
  receiver_->missing = m;
  repair_until_.reset();
  // After a timeout we may answer at once; otherwise a short pause follows the last traffic.
  listen_until_ = timed_out ? now : last_heard_at_ + kEndPauseMs;
  if (m == 0) {
    receiver_step_ = Step::of(Step::Kind::SendBye);
    return RepairsOver::AllHere;
  }
  // Some repairs came but not all, so the peer is told what is still missing. If none came, the
  // meeting is settled below without an answer.
  if (receiver_->repair_pos > 0) {
    receiver_->verdict = true;
    receiver_step_ = Step::of(Step::Kind::SendResend);
    return RepairsOver::Verdict;
  }
  on_bye_sent();
  return RepairsOver::Silence;
}

// The lower step wins: our hail at 3 and a ready at 5 give 3. Without a hail of ours there is
// nothing to agree on.
std::optional<std::uint8_t> Engine::agreed_on_ready(std::uint8_t ready_step) const {
  if (!our_hail_) return std::nullopt;
  return std::min(ready_step, our_hail_->step);
}

}  // namespace orvane_supe::engine
