// Message upkeep of the service pass: the held message, the mailbox answer
// and stamp work. Retries of sent messages and the direct delivery's
// deadline live beside their senders.

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace {

// What a single-packet message spends besides its text: the header, the
// ephemeral key, the token's IV, padding and MAC, the envelope's hashes and
// signature and the payload's framing. A path of two hops or more carries a
// transport id as well.
constexpr std::size_t kAnswerOverheadDirect = 211;
constexpr std::size_t kAnswerOverheadRelayed = 227;
constexpr std::size_t kAnswerMinRoom = 96;
constexpr std::uint64_t kAnswerPathWaitMs = 30'000;

}  // namespace

std::optional<Node::DueAnswer> Node::take_due_mailbox_answer(Radios radios) {
  const auto& pending = mailbox_answer_.pending();
  if (!pending) return std::nullopt;
  const std::uint64_t now = platform_->now_ms();
  const Hash16 dest = pending->destination;
  const PathEntry* path = paths_.find(dest);
  if (path == nullptr || identities_.find(dest) == nullptr) {
    if (pending->deadline_ms == 0) {
      // With a re-ask interval set the node asks at once; otherwise a path
      // request of its own from the last 20 s does.
      if (relay_policy().path_reask_ms || !path_request_recent(dest, now))
        send_path_request_on(radios, dest, std::nullopt, now);
      mailbox_answer_.wait_until(now + kAnswerPathWaitMs);
    } else if (now >= pending->deadline_ms) {
      orvane_log::info("[vesk] mbox: no path to {} — the answer is dropped", orvane_core::hex_prefix(dest));
      mailbox_answer_.take();
    }
    return std::nullopt;
  }
  const mbox::PendingAnswer a = *mailbox_answer_.take();
  std::size_t room = 0;
  if (RadioPhy* radio = radio_of(radios, path->iface)) {
    const std::size_t max = radio->max_payload();
    const std::size_t overhead = path->hops < 2 ? kAnswerOverheadDirect : kAnswerOverheadRelayed;
    room = max > overhead ? max - overhead : 0;
  }
  if (room < kAnswerMinRoom) {
    orvane_log::info("[vesk] mbox: {} B is too little room for an answer — none sent", room);
    return std::nullopt;
  }
  DueAnswer due{dest, mbox::Answer(room)};
  mbox::write_answer(a, mbox::AnswerContext{mailbox_, mailbox_rules_}, due.text);
  return due;
}

using orvane_core::hex_prefix;

void Node::pass_held_message(Radios radios) {
  if (held_message_.is_free()) return;
  const std::uint64_t now = platform_->now_ms();
  const Hash16 destination = held_message_.destination();

  if (destination_known(destination)) {
    if (relay_policy().path_settle_ms != 0) {
      held_message_.settle(now);
      if (now < orvane_core::sat_add(held_message_.settle_start_ms(), relay_policy().path_settle_ms)) return;
    }
    // A copy: sending it on may park it again.
    std::array<std::uint8_t, HeldMessage::kMaxContent> content{};
    const std::span<const std::uint8_t> held = held_message_.content();
    std::copy(held.begin(), held.end(), content.begin());
    const std::size_t len = held.size();
    held_message_.release();
    orvane_log::info("[vesk] the path to {} arrived — sending the held message", hex_prefix(destination));
    vesk_send_checked(radios, 0, destination, std::span<const std::uint8_t>(content.data(), len));
    return;
  }

  if (now < held_message_.deadline_ms()) {
    const std::uint64_t hold_ms = relay_policy().path_retry_ms.value_or(HeldMessage::kDefaultHoldMs);
    const std::uint64_t hold_end = orvane_core::sat_add(now, hold_ms);
    const bool by_setting = held_asks_by_setting();
    bool asked = false;
    if (relay_policy().path_reask_ms &&
        (!held_message_.asked() ||
         now >= orvane_core::sat_add(held_message_.asked_ms(), *relay_policy().path_reask_ms))) {
      if (send_path_request_on(radios, destination, std::nullopt, now)) {
        held_message_.note_asked(now, hold_end);
        asked = true;
      }
    }
    // A request made for its destination since it was held (by a retry this
    // pass) serves as its own; so does one that found it waiting on
    // another's, which it asks itself once the throttle opens.
    if (!by_setting || !held_message_.asked()) {
      const auto at = recent_path_requests().asked_at(destination);
      if (at && *at > held_message_.asked_ms()) {
        const auto n = static_cast<std::uint8_t>(held_message_.requests() + 1);
        held_message_.note_asked(*at, orvane_core::sat_add(*at, held_wait_ms(n)), !by_setting);
      }
    }
    // Unless a setting says when to ask, a request that brought nothing is
    // asked again once the throttle opens, a few times: a lost request or
    // answer must not end a message to a node in reach.
    const bool may_ask = by_setting ? relay_policy().path_retry_ms || !held_message_.asked()
                                    : held_message_.requests() < HeldMessage::kMaxRequests;
    if (may_ask && !path_request_recent(destination, now) &&
        send_path_request_on(radios, destination, std::nullopt, now)) {
      if (!by_setting) {
        const auto n = static_cast<std::uint8_t>(held_message_.requests() + 1);
        held_message_.note_asked(now, orvane_core::sat_add(now, held_wait_ms(n)), true);
      } else if (!held_message_.asked()) {
        held_message_.note_asked(now, hold_end);
      }
      asked = true;
    }
    if (asked) orvane_log::info("[vesk] still no path to {} — asked again", hex_prefix(destination));
    return;
  }

  held_message_.release();
  vesk_status(Hash16{},
              identities_.find(destination) != nullptr ? VeskStatus::NoPath : VeskStatus::UnknownDest);
  orvane_log::info("[vesk] nobody answered for {} — the held message is dropped", hex_prefix(destination));
}

void Node::pass_mailbox_answer(Radios radios) {
  const auto due = take_due_mailbox_answer(radios);
  if (!due) return;
  send_mailbox_answer(radios, due->destination, due->text.view(), static_cast<double>(unix_now()));
}

void Node::send_mailbox_answer(Radios radios, const Hash16& destination, std::span<const std::uint8_t> text,
                               double timestamp) {
  host_link_.set_quiet(true);
  vesk_send_now(radios, 0, destination, text, timestamp, std::nullopt);
  host_link_.set_quiet(false);
}

void Node::start_stamp_work(StampWork job) { stamp_work_ = std::make_unique<StampWork>(std::move(job)); }

void Node::step_stamp_work() {
  if (stamp_work_ != nullptr) stamp_work_->step();
}

void Node::pass_stamp_work(Radios radios) {
  if (stamp_work_ == nullptr) return;
  stamp_work_->step();
  if (!stamp_work_->found) return;
  const std::unique_ptr<StampWork> job = std::move(stamp_work_);
  const Hash16 destination = job->destination;
  if (!destination_known(destination)) {
    orvane_log::info("[vesk] the path to {} lapsed while its stamp was worked out", hex_prefix(destination));
    vesk_status(job->id.bytes, VeskStatus::NotSent);
    return;
  }
  orvane_log::info("[vesk] stamp for {} found after {} tries — sending", hex_prefix(destination),
                   job->search.counter());
  vesk_send_now(radios, 0, destination, job->content, job->timestamp, job->stamp);
}

}  // namespace orvane_node
