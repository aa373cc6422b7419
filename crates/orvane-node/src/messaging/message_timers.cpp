// Message upkeep of the service pass: the held message and stamp work.
// Retries of sent messages and the direct delivery's deadline live beside
// their senders.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/messaging.hpp"

namespace orvane_node {

using orvane_core::hex_prefix;

void Messaging::pass_held_message(Radios radios) {
  if (held_message_.is_free()) return;
  const std::uint64_t now = platform_.now_ms();
  const Hash16 destination = held_message_.destination();

  if (destination_known(destination)) {
    if (port_.relay_policy().path_settle_ms != 0) {
      held_message_.settle(now);
      if (now < orvane_core::sat_add(held_message_.settle_start_ms(), port_.relay_policy().path_settle_ms))
        return;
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
    const std::uint64_t hold_ms = port_.relay_policy().path_retry_ms.value_or(HeldMessage::kDefaultHoldMs);
    const std::uint64_t hold_end = orvane_core::sat_add(now, hold_ms);
    const bool by_setting = held_asks_by_setting();
    bool asked = false;
    if (port_.relay_policy().path_reask_ms &&
        (!held_message_.asked() ||
         now >= orvane_core::sat_add(held_message_.asked_ms(), *port_.relay_policy().path_reask_ms))) {
      if (port_.send_path_request_on(radios, destination, std::nullopt, now)) {
        held_message_.note_asked(now, hold_end);
        asked = true;
      }
    }
    // A request made for its destination since it was held (by a retry this
    // pass) serves as its own; so does one that found it waiting on
    // another's, which it asks itself once the throttle opens.
    if (!by_setting || !held_message_.asked()) {
      const auto at = port_.recent_path_requests().asked_at(destination);
      if (at && *at > held_message_.asked_ms()) {
        const auto n = static_cast<std::uint8_t>(held_message_.requests() + 1);
        held_message_.note_asked(*at, orvane_core::sat_add(*at, held_wait_ms(n)), !by_setting);
      }
    }
    // Unless a setting says when to ask, a request that brought nothing is
    // asked again once the throttle opens, a few times: a lost request or
    // answer must not end a message to a node in reach.
    const bool may_ask = by_setting ? port_.relay_policy().path_retry_ms || !held_message_.asked()
                                    : held_message_.requests() < HeldMessage::kMaxRequests;
    if (may_ask && !port_.path_request_recent(destination, now) &&
        port_.send_path_request_on(radios, destination, std::nullopt, now)) {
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
              port_.identities().find(destination) != nullptr ? VeskStatus::NoPath : VeskStatus::UnknownDest);
  orvane_log::info("[vesk] nobody answered for {} — the held message is dropped", hex_prefix(destination));
}

void Messaging::start_stamp_work(StampWork job) { stamp_work_ = std::make_unique<StampWork>(std::move(job)); }

void Messaging::step_stamp_work() {
  if (stamp_work_ != nullptr) stamp_work_->step();
}

void Messaging::pass_stamp_work(Radios radios) {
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

std::optional<std::uint64_t> Messaging::message_timers_due() const {
  std::optional<std::uint64_t> due;
  auto at = [&due](std::uint64_t t) { due = std::min(due.value_or(t), t); };
  for (const SentMessage& m : sent_messages_.slots()) {
    if (!m.is_free()) at(m.next_try_ms);
  }
  if (direct_.running()) at(direct_.deadline_ms());
  return due;
}

}  // namespace orvane_node
