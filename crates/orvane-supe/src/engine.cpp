#include "orvane_supe/engine.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"

namespace orvane_supe::engine {

namespace {

constexpr std::uint32_t kAnswerPauseMs = 10;
constexpr std::uint32_t kConfirmGapMs = 11;
constexpr std::uint32_t kGotGapMs = 2;

bool bit(std::span<const std::uint8_t> mask, std::size_t i) {
  return i / 8 < mask.size() && (mask[i / 8] >> (i % 8)) & 1;
}

}  // namespace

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

void Engine::touch(std::uint32_t now) {
  started_at = now;
  last_heard_at = now;
  heard = false;
}

void Engine::close(Close c) {
  last_close = c;
  sender = Sender{};
  receiver.reset();
  our_hail.reset();
  listen_until.reset();
  hail_id.reset();
  got_timer.reset();
  repair_until.reset();
  receiver_step.reset();
  phase = Phase::quiet();
}

void Engine::open(std::uint8_t n, std::uint8_t step) {
  sender = Sender{Sender::Opened, multi_channel, Step::of(Step::Kind::SendBurst, 0), n, step, 0};
  phase = Phase::of(Phase::Kind::Sending);
}

void Engine::clear_owed_partner() {
  for (auto& o : owed_) {
    if (o && o->tag == partner) o.reset();
  }
}

bool Engine::open_burst(std::uint8_t a, std::uint8_t b, std::uint8_t step) {
  if (!enabled) return false;
  const std::uint8_t n = std::min(a, b);
  if (n == 0) {
    close(Close::whole());
    return false;
  }
  open(n, step);
  return true;
}

void Engine::on_answered(std::uint32_t now) {
  if (!enabled) return;
  clear_owed_partner();
  hail_retry.reset();
  if (phase.is(Phase::Kind::Hailing)) {
    hail_id = our_hail ? std::optional<Tag>(our_hail->id) : std::nullopt;
  }
  touch(now);
  phase = Phase::of(Phase::Kind::Sending);
}

bool Engine::hailed(Phase::Kind k, const HailRecord& hail, std::uint32_t now, const Tag& tag,
                    std::optional<std::uint32_t> listen) {
  if (!enabled || !phase.is(Phase::Kind::Quiet)) return false;
  partner = tag;
  hail_retry.reset();
  touch(now);
  listen_until = listen;
  hail_id = hail.id;
  phase = Phase::with_hail(k, hail);
  return true;
}

bool Engine::on_hailed_by(const HailRecord& hail, std::uint32_t now, const Tag& tag) {
  return hailed(Phase::Kind::Answering, hail, now, tag, std::nullopt);
}

bool Engine::on_hailed_holding(const HailRecord& hail, std::uint32_t now, const Tag& tag) {
  return hailed(Phase::Kind::AnsweringHolding, hail, now, tag, std::nullopt);
}

bool Engine::on_followup_got(const HailRecord& hail, std::uint32_t now, const Tag& tag) {
  return hailed(Phase::Kind::Answering, hail, now, tag, now + kAnswerPauseMs);
}

bool Engine::on_opened_with_got(const HailRecord& hail, std::uint32_t now) {
  if (!enabled || !phase.is(Phase::Kind::Hailing) || !our_hail || our_hail->id != hail.id) return false;
  clear_owed_partner();
  hail_retry.reset();
  touch(now);
  listen_until = now + kAnswerPauseMs;
  hail_id = hail.id;
  phase = Phase::with_hail(Phase::Kind::Answering, hail);
  return true;
}

std::optional<std::uint8_t> Engine::on_answering_got(std::span<const std::uint8_t> mask,
                                                     std::uint16_t split_pairs) {
  if (!enabled || !phase.is(Phase::Kind::Sending) || sender.idle() || !sender.step.is(Step::Kind::SendEnd)) {
    return std::nullopt;
  }
  std::uint8_t k = 0;
  if (split_pairs == 0) {
    for (std::uint8_t i = 0; i < sender.frames; ++i) k = static_cast<std::uint8_t>(k + bit(mask, i));
  } else {
    k = meeting::repair_list(mask, sender.frames, split_pairs).count;
  }
  sender.resend = k;
  sender.mode = Sender::TurnedAround;
  sender.step = Step::of(Step::Kind::SendGot);
  receiver = Receiver{};
  heard = true;
  return k;
}

bool Engine::on_got_confirmed(std::uint8_t step, std::uint8_t frames, std::uint8_t cap, std::uint32_t now) {
  if (!phase.is(Phase::Kind::AwaitingConfirm)) return false;
  const Phase was = phase;
  if (step > was.hail.step) {
    if (enabled) close(Close::silent());
    return false;
  }
  touch(now);
  got_timer = now + kConfirmGapMs;
  phase = Phase::of(Phase::Kind::Sending);
  if (!enabled) return false;
  const std::uint8_t n = std::min({frames, cap, was.offered});
  if (n == 0) {
    close(Close::whole());
    return false;
  }
  open(n, step);
  return true;
}

bool Engine::on_got_sent(std::uint32_t now, std::uint8_t frames, std::uint8_t step) {
  receiver_step.reset();
  listen_until.reset();
  if (receiver && receiver->awaiting_repairs()) {
    receiver->got_sent = true;
  } else {
    receiver.reset();
  }
  clear_owed_partner();
  hail_retry.reset();
  touch(now);
  got_timer = now + kGotGapMs;
  phase = Phase::of(Phase::Kind::Sending);
  if (!enabled) return false;
  if (frames == 0) {
    close(Close::whole());
    return false;
  }
  open(frames, step);
  return true;
}

std::optional<std::pair<bool, std::uint8_t>> Engine::receiver_result() const {
  if (!receiver || receiver->got_sent || !receiver->missing_any) return std::nullopt;
  return std::pair{*receiver->missing_any, receiver->missing};
}

void Engine::on_bye_sent() {
  receiver_step.reset();
  listen_until.reset();
  repair_until.reset();
  if (receiver && !receiver->missing_any) {
    const std::uint8_t m = receiver->missing_now();
    receiver->missing_any = m > 0;
    receiver->missing = m;
  }
  const bool counts = receiver && !receiver->got_sent;
  std::optional<std::pair<bool, std::uint8_t>> r;
  if (counts) r = std::pair{*receiver->missing_any, receiver->missing};

  std::optional<Close> s;
  if (!sender.idle()) {
    if (!sender.step.is(Step::Kind::Closed)) return;
    s = sender.step.close;
  }
  if (!receiver && !s) return;
  if (enabled) close(meeting::outcome(r, s));
}

void Engine::drop_turnaround() {
  if (!receiver_step || !receiver_step->is(Step::Kind::SendGot)) return;
  const bool missing = receiver && receiver->count > 0 && receiver->missing_now() > 0;
  receiver_step = Step::of(missing ? Step::Kind::SendResend : Step::Kind::SendBye);
}

void Engine::on_hail_unanswerable(const Tag& tag, std::uint32_t now) {
  if (!enabled || is_anonymous(tag)) return;
  const std::uint32_t until = now + kHailBackMs;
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
  std::size_t best = 0;
  for (std::size_t i = 1; i < owed_.size(); ++i) {
    if (owed_[i]->until - now < owed_[best]->until - now) best = i;
  }
  owed_[best] = Owed{until, tag};
}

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
    partner = o->tag;
    return o->tag;
  }
  return std::nullopt;
}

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

bool Engine::on_resend(std::uint8_t count) {
  if (!enabled || !phase.is(Phase::Kind::Sending) || sender.idle() || !sender.step.is(Step::Kind::SendEnd)) {
    return false;
  }
  if (count == 0) {
    sender.step = Step::closed(Close::whole());
  } else {
    sender.resend = count;
    sender.step = Step::of(Step::Kind::SendResend);
  }
  heard = true;
  return true;
}

void Engine::on_bye_received() {
  heard = true;
  if (!enabled || sender.idle()) return;
  using K = Step::Kind;
  if (sender.step.is(K::SendEnd) || sender.step.is(K::SendResend) || sender.step.is(K::SendBye)) {
    sender.step = Step::closed(Close::whole());
  }
}

bool Engine::on_verdict(std::uint8_t missing) {
  if (!enabled || !phase.is(Phase::Kind::Sending) || sender.idle() || !sender.step.is(Step::Kind::SendBye)) {
    return false;
  }
  sender.step = Step::closed(missing > 0 ? Close::holed(missing) : Close::whole());
  heard = true;
  return true;
}

std::optional<Step> Engine::on_end_received(std::span<const std::uint8_t> ids, bool holding,
                                            std::uint32_t now) {
  if (!enabled || !receiver) return std::nullopt;
  heard = true;
  receiver->take_end(ids);
  if (!sender.idle() && sender.step.is(Step::Kind::SendGot)) {
    sender.step = sender.resend > 0 ? Step::of(Step::Kind::Listen) : Step::closed(Close::whole());
  }
  using K = Step::Kind;
  const Step next = Step::of(holding ? K::SendGot : receiver->missing_count > 0 ? K::SendResend : K::SendBye);
  receiver_step = next;
  listen_until = now + kAnswerPauseMs;
  return next;
}

std::optional<std::uint8_t> Engine::agreed_on_ready(std::uint8_t ready_step) const {
  if (!our_hail) return std::nullopt;
  return std::min(ready_step, our_hail->step);
}

}  // namespace orvane_supe::engine
