/*
 * Sends one message through a board and reports what becomes of it until the outcome is known or
 * time runs out. The words are parsed into SendArgs; send_on makes the request and hands the reply
 * to Follow, which treats that reply and later status frames alike. Follow keeps a deadline that
 * some statuses push back, and the id the board gave, so that a proof for another message does not
 * end the wait. Naming a node changes the command, the payload head and the wait together.
 */
#include "qvcfg/send.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
using orvane_core::sat_add;
using orvane_hostlink::Clock;
using orvane_hostlink::Frame;
using orvane_hostlink::Link;

namespace {

constexpr std::uint64_t kUsPerS = 1'000'000;
// A status frame: the message id, then the code.
constexpr std::size_t kStatusLen = 17;

// One leading plus is allowed, then digits only. The running value is held at 1000, so a long word
// cannot overflow: "99999" goes 9, 99, 999, 1000, 1000 before the check against kStampCostMax.
Res<std::uint8_t> parse_cost(std::string_view word) {
  const Failure bad = fail("send: --via HASH:COST, COST 0-{}", kStampCostMax);
  std::string_view digits = word;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return bad;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return bad;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
  }
  if (value > kStampCostMax) return bad;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

Res<SendArgs> parse_send_args(Words words) {
  SendArgs a;
  std::optional<std::string_view> via_word;
  std::size_t i = 0;
  // Options count only ahead of the destination: the first other word ends the loop, so a later
  // "--no-wait" is part of the text. A repeated --via keeps the last node.
  for (; i < words.size(); ++i) {
    if (words[i] == "--no-wait") {
      a.no_wait = true;
    } else if (words[i] == "--via") {
      if (i + 1 == words.size()) return fail("send: --via wants a node, as HASH or HASH:COST");
      via_word = words[++i];
    } else {
      break;
    }
  }
  if (i + 1 >= words.size()) return fail("send: give a destination hash and something to say");

  std::optional<std::string_view> pn_word;
  if (via_word) {
    SendVia via;
    // Without a colon, substr takes the whole word and the cost keeps the default of SendVia.
    // "HASH:" is refused, since parse_cost takes no empty word.
    const auto colon = via_word->find(':');
    pn_word = via_word->substr(0, colon);
    if (colon != std::string_view::npos) {
      auto cost = parse_cost(via_word->substr(colon + 1));
      if (!cost) return cost.error();
      via.cost = *cost;
    }
    a.via = via;
  }
  if (pn_word) {
    auto pn = parse_dest_hash(*pn_word);
    if (!pn) return pn.error();
    a.via->node = *pn;
  }
  a.dest_word = words[i];
  auto dest = parse_dest_hash(a.dest_word);
  if (!dest) return dest.error();
  a.dest = *dest;

  // Words are rejoined by single spaces. The cap below counts bytes, so an "é" in UTF-8 uses two.
  for (std::size_t w = i + 1; w < words.size(); ++w) {
    if (w > i + 1) a.text += ' ';
    a.text += words[w];
  }
  if (a.text.size() > kSendTextMax) {
    return fail(
        "send: {} bytes is more than a board sends — the cap is {}.\n  Up to {} goes as one packet, and past "
        "it "
        "by link.",
        a.text.size(), kSendTextMax, kSendOnePacketMax);
  }
  return a;
}

std::uint8_t send_command(const SendArgs& args) {
  return args.via ? proto::CMD_MSG_SEND_VIA : proto::CMD_MSG_SEND;
}

// The text carries no length of its own: it is whatever follows the destination. Node and cost
// lead only when send_command picks the via command, as both test args.via.
Bytes send_payload(const SendArgs& args) {
  Bytes p;
  if (args.via) {
    p.insert(p.end(), args.via->node.begin(), args.via->node.end());
    p.push_back(args.via->cost);
  }
  p.insert(p.end(), args.dest.begin(), args.dest.end());
  p.insert(p.end(), args.text.begin(), args.text.end());
  return p;
}

// A text of exactly kSendOnePacketMax bytes still gets 90 s and one byte more gets 130 s; with a
// node the length does not matter.
std::uint64_t send_wait_s(const SendArgs& args) {
  if (args.via) return 190;
  return args.text.size() > kSendOnePacketMax ? 130 : 90;
}

namespace {

// One run's wait for news of its message.
class Follow {
 public:
  // Members are initialised in the order they are declared, so clock_ and base_us_ must stay ahead
  // of deadline_. The referenced arguments must outlive this object.
  Follow(Link& link, Clock& clock, const SendArgs& args)
      : link_(link),
        clock_(clock),
        args_(args),
        base_us_(send_wait_s(args) * kUsPerS),
        deadline_(sat_add(clock_.now_us(), base_us_)),
        keep_alive_(link, clock_.now_us()) {}

  // Handles the request's reply, then waits; answers how the command ends.
  Done run(Bytes reply) {
    if (auto end = on_status(std::move(reply))) return *end;
    for (;;) {
      const std::uint64_t now = clock_.now_us();
      if (now >= deadline_) return timed_out();
      if (auto st = keep_alive_.tick(now); !st) return st;
      // Wakes at the deadline or the next keep-alive, whichever is first; an empty result goes
      // round the loop, where the clock picks between giving up and a tick.
      auto got = link_.recv(std::min(deadline_, keep_alive_.due_us()));
      if (!got) return fail("read error: {}", got.error().text);
      if (!*got || !is_status(**got)) continue;
      if (auto end = on_status(std::move((*got)->data))) return *end;
    }
  }

 private:
  static bool is_status(const Frame& f) {
    return f.cmd == proto::CMD_MSG_SEND && f.data.size() >= kStatusLen;
  }

  static bool zero_id(const Bytes& data) {
    return std::all_of(data.begin(), data.begin() + 16, [](auto b) { return b == 0; });
  }

  // Nothing when the wait goes on.
  std::optional<Done> on_status(Bytes data) {
    for (;;) {
      const auto status = static_cast<proto::VeskStatus>(data[16]);
      // A "no key" or "no path" that names no message, before this one got
      // anywhere, may be about an older message: wait for what follows it.
      if (taken_ || (status != proto::VeskStatus::UnknownDest && status != proto::VeskStatus::NoPath) ||
          !zero_id(data))
        return act(status, data);
      auto got = link_.recv(deadline_);
      if (!got) return Done(fail("read error: {}", got.error().text));
      // Silence, or another kind of frame, hands the wait back to run.
      if (!*got || !is_status(**got)) return std::nullopt;
      data = std::move((*got)->data);
    }
  }

  std::optional<Done> act(proto::VeskStatus status, const Bytes& data) {
    using enum proto::VeskStatus;
    const std::string id = hex_encode(std::span(data).first(16));
    switch (status) {
      case Sent:
        taken_ = true;
        id_ = id;
        sent_ = true;
        say("sent    : {}\n", id);
        if (args_.no_wait) return Done{};
        return std::nullopt;
      case Delivered:
        taken_ = true;
        // Counts only after Sent and for the same id, so a late proof of an earlier message leaves
        // the wait going.
        if (!sent_ || id != id_) return std::nullopt;
        say("delivered: the recipient proved it\n");
        return Done{};
      case UnknownDest:
        return Done(fail(
            "send: this board has heard no announce from {} and asking brought none, so it has no key to "
            "encrypt to.",
            args_.dest_word));
      case NoPath:
        return Done(
            fail("send: no path to that destination, and nobody answered the board's path request.\n  It has "
                 "been heard of, but not lately."));
      case TooLong: return Done(fail("send: the board says that is too long for one packet"));
      case Busy:
        return Done(fail(
            "send: the board is already holding as many messages as it can.\n  Give it a minute: unproved "
            "messages release their slots."));
      case NotSent:
        return Done(
            fail("send: the board could not put it on the air or deliver it over its link (duty budget, a "
                 "busy channel, a link that never came up, or a recipient that refused it)"));
      case Asking:
        taken_ = true;
        say("asking  : the board has no path yet and is asking for one, holding the message\n");
        if (args_.no_wait) return Done{};
        stretch(15);
        return std::nullopt;
      case Propagated:
        taken_ = true;
        if (!sent_ || id != id_) return std::nullopt;
        say("propagated: the node holds it for the recipient's next sync\n");
        return Done{};
      case Stamping:
        taken_ = true;
        // The id is kept but sent_ is not set, so running out of time while stamping is still a
        // failure.
        id_ = id;
        say("stamping: {} — the recipient asks a stamp; the board is working it out\n", id);
        if (args_.no_wait) return Done{};
        stretch(300);
        return std::nullopt;
    }
    return Done(fail("send: unknown status 0x{:02x}", static_cast<std::uint8_t>(status)));
  }

  // Restarts the wait from now instead of adding to the old deadline: a one-packet message with no
  // node that is Asking gets 90 + 15 = 105 s from that status.
  void stretch(std::uint64_t extra_s) {
    deadline_ = sat_add(clock_.now_us(), sat_add(base_us_, extra_s * kUsPerS));
  }

  Done timed_out() {
    if (sent_) {
      say("(no proof after the board's attempts — it may still arrive; sending again stores it twice if it "
          "did)\n");
      return {};
    }
    // Nothing went out: a script must not take this for a sent message. The
    // note already says why, so the failure carries no text of its own.
    say("(the board never said it went out — try again)\n");
    return Failure{};
  }

  Link& link_;
  Clock& clock_;
  const SendArgs& args_;
  const std::uint64_t base_us_;
  std::uint64_t deadline_;
  KeepAlive keep_alive_;
  std::string id_;
  bool sent_ = false;
  bool taken_ = false;
};

}  // namespace

Done send_on(Port& port, const SendArgs& args, Clock& clock) {
  // The wait reads on the link that made the request, so a status frame that
  // came in with the reply is not lost.
  Link link(port, clock);
  auto reply = link.request(send_command(args), send_payload(args), proto::CMD_MSG_SEND, reply_timeout_ms());
  if (!reply) return Failure{worded(reply.error())};
  // on_status reads byte 16 without a check, so a shorter reply has to stop here.
  if (reply->size() < kStatusLen) return fail("send: reply is {} bytes, want {}", reply->size(), kStatusLen);
  return Follow(link, clock, args).run(std::move(*reply));
}

Done cmd_send(const std::string& port, Words rest) {
  auto args = parse_send_args(rest);
  if (!args) return args.error();
  return with_port(port, [&](Port& p) { return send_on(p, *args); });
}

}  // namespace qvcfg
