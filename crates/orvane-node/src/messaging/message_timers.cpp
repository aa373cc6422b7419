// Message upkeep of the service pass: outbound messages, the held message,
// the mailbox answer, direct delivery and stamp work.

#include "orvane_core/hex.hpp"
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
  const auto& pending = mailbox_answer.pending();
  if (!pending) return std::nullopt;
  const std::uint64_t now = platform_->now_ms();
  const Hash16 dest = pending->destination;
  const PathEntry* path = paths.find(dest);
  if (path == nullptr || identities.find(dest) == nullptr) {
    if (pending->deadline_ms == 0) {
      // With a re-ask interval set the node asks at once; otherwise a path
      // request of its own from the last 20 s does.
      if (path_reask_ms || !path_request_recent(dest, now)) send_path_request_on(radios, dest, std::nullopt, now);
      mailbox_answer.wait_until(now + kAnswerPathWaitMs);
    } else if (now >= pending->deadline_ms) {
      orvane_log::info("[vesk] mbox: no path to {} — the answer is dropped", orvane_core::hex_prefix(dest));
      mailbox_answer.take();
    }
    return std::nullopt;
  }
  const mbox::PendingAnswer a = *mailbox_answer.take();
  std::size_t room = 0;
  if (path->iface == 0 && !radios.empty() && radios[0] != nullptr) {
    const std::size_t max = radios[0]->max_payload();
    const std::size_t overhead = path->hops < 2 ? kAnswerOverheadDirect : kAnswerOverheadRelayed;
    room = max > overhead ? max - overhead : 0;
  }
  if (room < kAnswerMinRoom) {
    orvane_log::info("[vesk] mbox: {} B is too little room for an answer — none sent", room);
    return std::nullopt;
  }
  DueAnswer due{dest, mbox::Answer(room)};
  mbox::write_answer(a, mbox::AnswerContext{mailbox, mailbox_rules}, due.text);
  return due;
}

void Node::pass_outbound_messages(Radios) {}

void Node::pass_held_message(Radios) {}

void Node::pass_mailbox_answer(Radios) {}

void Node::pass_direct_delivery(Radios) {}

void Node::pass_stamp_work(Radios) {}

}  // namespace orvane_node
