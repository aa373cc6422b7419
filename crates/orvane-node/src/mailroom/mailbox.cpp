// Messages for the node's own delivery destination: duplicates, the sender
// check, the write and read rules, mailbox commands and storing; the answers
// those commands are owed, and the host's count, read and pop.

#include <algorithm>
#include <array>
#include <vector>

#include "orvane_core/hex.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/mailroom.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_vesk/envelope.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;
namespace ov = orvane_vesk;
using orvane_core::hex_prefix;

namespace {

// Ids are given only to payloads whose signed part is this long at most.
constexpr std::size_t kMaxSignedForId = 400;
// Stranger shares of the 16 entries.
constexpr std::size_t kStrangersShare = 12;
constexpr std::size_t kPerSenderShare = 4;
constexpr std::size_t kUnverifiedShare = 4;
// A delete or clear written further than this from the node's clock is
// refused, so an old command cannot be replayed much later.
constexpr std::uint64_t kCommandSkewS = 600;
// Single-packet data: the envelope without its destination hash.
constexpr std::size_t kSingleMin = 81;
constexpr std::size_t kSingleMax = kMailMax - 16;
// What a signature check needs beyond the envelope: the message hash.
constexpr std::size_t kVerifyRoom = 64;

// What a single-packet message spends besides its text: the header, the
// ephemeral key, the token's IV, padding and MAC, the envelope's hashes and
// signature and the payload's framing. A path of two hops or more carries a
// transport id as well.
constexpr std::size_t kAnswerOverheadDirect = 211;
constexpr std::size_t kAnswerOverheadRelayed = 227;
constexpr std::size_t kAnswerMinRoom = 96;
constexpr std::uint64_t kAnswerPathWaitMs = 30'000;

bool rule_allows(std::uint8_t rule, bool authorized, bool listed) {
  switch (rule) {
    case 0: return true;
    case 2: return authorized || listed;
    default: return authorized;
  }
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

void Mailroom::boot_mailbox_rules() {
  std::array<std::uint8_t, MailboxRules::kMaxStoredLen> rec{};
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::MailboxRules, 0}, rec));
  mailbox_rules_ = MailboxRules{};
  if (len) {
    const auto stored = MailboxRules::decode(std::span<const std::uint8_t>(rec.data(), *len));
    if (stored) {
      mailbox_rules_ = *stored;
    } else {
      orvane_log::warn("[vesk] stored mailbox rules invalid — the defaults instead");
    }
  }
  orvane_log::info("[vesk] mailbox ready ({} slots) greet={}", kMailSlots, services_.settings().greet);
}

bool Mailroom::set_mailbox_rules(const MailboxRules& rules) {
  std::array<std::uint8_t, MailboxRules::kMaxStoredLen> rec{};
  const std::size_t len = rules.encode(rec);
  if (!platform_.kv_save(KvKey{KvKind::MailboxRules, 0}, std::span<const std::uint8_t>(rec.data(), len))
           .ok()) {
    orvane_log::warn("[vesk] mailbox rules not stored — unchanged");
    return false;
  }
  mailbox_rules_ = rules;
  orvane_log::info("[vesk] mailbox: write {} read {} ({} writers, {} readers listed)", rules.write_rule(),
                   rules.read_rule(), rules.writers().count(), rules.readers().count());
  return true;
}

MailResult Mailroom::take_mail(std::span<const std::uint8_t> envelope) {
  using R = MailResult;
  const auto env = ov::split_envelope(envelope);
  // Callers hand over whole envelopes; anything shorter is refused as no
  // rule could admit it.
  if (!env.ok()) {
    mailbox_.note_refused();
    return R::refused(R::Refusal::WriteRule);
  }
  const Hash16 source = [&] {
    Hash16 s{};
    std::copy(env->source.begin(), env->source.end(), s.begin());
    return s;
  }();

  // Only a whole resource brings more than the mailbox holds: it goes to the
  // host alone, and its id and signature are checked at its own length.
  const bool fits = envelope.size() <= kMailMax;
  std::optional<Hash16> id;
  if (const auto parts = ov::signed_parts(env->payload);
      parts.ok() && (!fits || parts->size() <= kMaxSignedForId)) {
    const ov::MsgId m = ov::MsgId::of(ov::compute_message_hash(env->destination, env->source, *parts));
    id = m.bytes;
  }
  if (id && (recent_mail_.contains(*id) || mailbox_.find_id(*id))) return R::taken(R::Taken::Again);

  // Only a sender whose key the node knows can be checked; an unchecked
  // message is kept apart from every list and never runs a command.
  std::optional<Hash16> verified_identity;
  if (const IdentityEntry* known = port_.identities().find(source); known && id) {
    std::array<std::uint8_t, kMailMax> fixed{};
    std::vector<std::uint8_t> grown(fits ? 0 : envelope.size() + kVerifyRoom);
    const auto checked = ov::verify_envelope(
        *env, known->public_key, fits ? std::span<std::uint8_t>(fixed) : std::span<std::uint8_t>(grown));
    if (checked.ok()) {
      verified_identity = known->identity_hash;
    } else if (checked.error() == ov::VeskError::SignatureInvalid) {
      orvane_log::warn("[vesk] message from src={} fails its signature — refused", hex_prefix(source));
      mailbox_.note_refused();
      return R::refused(R::Refusal::BadSignature);
    }
  }
  const bool verified = verified_identity.has_value();
  const bool authorized = verified && port_.auth_keys().contains(*verified_identity);
  const bool writer = verified && mailbox_rules_.writers().lists_sender(source, verified_identity);
  const bool reader = verified && mailbox_rules_.readers().lists_sender(source, verified_identity);
  const bool may_write = rule_allows(mailbox_rules_.write_rule(), authorized, writer);

  if (verified && rule_allows(mailbox_rules_.read_rule(), authorized, reader)) {
    if (const auto payload = ov::parse_payload(env->payload); payload.ok()) {
      const auto text = mbox::command_text(payload->title, payload->content);
      if (mbox::is_command(text)) {
        run_mailbox_command(source, mbox::parse_command(text), authorized, payload->timestamp);
        if (id) recent_mail_.add(*id);
        return R::taken(R::Taken::Command);
      }
    }
  }

  const auto refuse = [&](R::Refusal r) {
    mailbox_.note_refused();
    return R::refused(r);
  };
  if (!may_write) return refuse(R::Refusal::WriteRule);
  const bool stranger = !authorized && !writer;
  if (stranger) {
    if (mailbox_.strangers_held() >= kStrangersShare) return refuse(R::Refusal::StrangersShare);
    if (verified && mailbox_.verified_from(source) >= kPerSenderShare)
      return refuse(R::Refusal::SendersShare);
    if (!verified && mailbox_.unverified_held() >= kUnverifiedShare)
      return refuse(R::Refusal::UnverifiedShare);
  }
  if (!fits) {
    // Nothing keeps it here: unless a host that keeps mail takes it now it
    // is lost (a tool on the door drops it), and its sender must not hear
    // that it arrived.
    if (!platform_.host_holds_door() || !platform_.host_keeps_mail()) return R::refused(R::Refusal::NoHost);
    port_.deliver_resource(envelope);
    if (id) recent_mail_.add(*id);
    return R::taken(verified ? R::Taken::ToHost : R::Taken::ToHostUnchecked);
  }
  if (mailbox_.full()) {
    // Only what a host already keeps may make room.
    const auto kept = mailbox_.oldest_kept_by_host();
    if (!kept) return refuse(R::Refusal::Full);
    mailbox_.remove(*kept);
  }
  const MailFlags flags{verified, platform_.host_keeps_mail(), stranger};
  const MailEntry* e = mailbox_.store(envelope, flags, id);
  if (e == nullptr) return refuse(R::Refusal::Full);
  port_.host_reply(false, port_.host_link().quiet_bits(), tp::CMD_HOST_DELIVER, e->envelope());
  if (id) recent_mail_.add(*id);
  return R::taken(verified ? R::Taken::Stored : R::Taken::StoredUnchecked);
}

void Mailroom::run_mailbox_command(const Hash16& sender, const mbox::Command& c, bool authorized,
                                   double timestamp) {
  using V = mbox::Command::Verb;
  using K = mbox::Kind;
  K kind = K::Help;
  bool flag = false;
  std::uint16_t n = c.n;
  std::uint16_t part = c.part;
  switch (c.verb) {
    case V::Help: flag = authorized; break;
    case V::Status: kind = K::Status; break;
    case V::List: kind = K::List; break;
    case V::Read: kind = K::Read; break;
    case V::ReadWhich: kind = K::ReadWhich; break;
    case V::Delete:
    case V::Clear: {
      if (!authorized) {
        kind = K::AdminOnly;
        break;
      }
      if (port_.wall_clock().set_by_host()) {
        const auto written = ov::timestamp_seconds(timestamp);
        if (!written || distance(*written, services_.unix_now()) > kCommandSkewS) {
          kind = K::Refused;
          flag = true;
          break;
        }
      } else if (c.verb == V::Clear) {
        kind = K::Refused;
        flag = false;
        break;
      }
      if (c.verb == V::Delete) {
        kind = K::Delete;
        const auto pos = mailbox_.find_serial(c.n);
        flag = pos && mailbox_.remove(*pos).has_value();
      } else {
        kind = K::Clear;
        n = static_cast<std::uint16_t>(mailbox_.clear());
      }
      break;
    }
  }
  if (mailbox_answer_.record(sender, kind, flag, n, part))
    orvane_log::info("[vesk] mbox: an answer not yet sent is replaced by a newer one");
}

std::optional<bool> Mailroom::take_resource_mail(std::span<const std::uint8_t> data) {
  const Hash16& own = port_.destinations().delivery();
  if (data.size() < kEnvelopeHead || !std::equal(own.begin(), own.end(), data.begin()) ||
      !ov::parse_payload(data.subspan(kEnvelopeHead)).ok())
    return std::nullopt;
  const MailResult r = take_mail(data);
  const auto src = hex_prefix(data.subspan(16, 16));
  if (r.refusal() == MailResult::Refusal::NoHost) {
    orvane_log::warn("[vesk] rx {}B by resource from src={}: {} — not proven", data.size(), src, r.text());
  } else {
    orvane_log::info("[vesk] rx {}B by resource from src={}: {}{}", data.size(), src, r.text(),
                     r.is_taken() ? " → proving" : " — not proven");
  }
  return r.is_taken();
}

bool Mailroom::accept_opportunistic_vesk(std::span<const std::uint8_t> data) {
  if (data.size() > kSingleMax) {
    orvane_log::info("[vesk] opportunistic envelope {}B > mailbox cap — not proven", data.size() + 16);
    return false;
  }
  if (data.size() < kSingleMin) {
    orvane_log::info("[vesk] opportunistic packet is not an VESK envelope — not proven");
    return false;
  }
  std::array<std::uint8_t, kMailMax> envelope{};
  const Hash16& own = port_.destinations().delivery();
  std::copy(own.begin(), own.end(), envelope.begin());
  std::copy(data.begin(), data.end(), envelope.begin() + own.size());
  const std::span<const std::uint8_t> env(envelope.data(), own.size() + data.size());
  if (!ov::parse_payload(env.subspan(kEnvelopeHead)).ok()) {
    orvane_log::info("[vesk] opportunistic payload malformed — not proven");
    return false;
  }
  const MailResult r = take_mail(env);
  orvane_log::info("[vesk] rx {}B opportunistic from src={}: {}{}", env.size(),
                   hex_prefix(env.subspan(16, 16)), r.text(), r.is_taken() ? " → proving" : " — not proven");
  return r.is_taken();
}

std::optional<DueAnswer> Mailroom::take_due_mailbox_answer(Radios radios) {
  const auto& pending = mailbox_answer_.pending();
  if (!pending) return std::nullopt;
  const std::uint64_t now = platform_.now_ms();
  const Hash16 dest = pending->destination;
  const PathEntry* path = port_.paths().find(dest);
  if (path == nullptr || port_.identities().find(dest) == nullptr) {
    if (pending->deadline_ms == 0) {
      // With a re-ask interval set the node asks at once; otherwise a path
      // request of its own from the last 20 s does.
      if (port_.relay_policy().path_reask_ms || !port_.path_request_recent(dest, now))
        port_.send_path_request_on(radios, dest, std::nullopt, now);
      mailbox_answer_.wait_until(now + kAnswerPathWaitMs);
    } else if (now >= pending->deadline_ms) {
      orvane_log::info("[vesk] mbox: no path to {} — the answer is dropped", orvane_core::hex_prefix(dest));
      mailbox_answer_.take();
    }
    return std::nullopt;
  }
  const mbox::PendingAnswer a = *mailbox_answer_.take();
  std::size_t room = 0;
  if (RadioPhy* radio = port_.radio_of(radios, path->iface)) {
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

std::optional<std::uint64_t> Mailroom::mailbox_answer_due(std::uint64_t now) const {
  const auto& a = mailbox_answer_.pending();
  if (!a) return std::nullopt;
  // It goes (or first asks) at once when its destination is known or no
  // path was asked for yet.
  const bool known =
      port_.paths().find(a->destination) != nullptr && port_.identities().find(a->destination) != nullptr;
  return a->deadline_ms == 0 || known ? now : a->deadline_ms;
}

void Mailroom::pass_mailbox_answer(Radios radios) {
  const auto due = take_due_mailbox_answer(radios);
  if (!due) return;
  send_mailbox_answer(radios, due->destination, due->text.view(), static_cast<double>(services_.unix_now()));
}

void Mailroom::send_mailbox_answer(Radios radios, const Hash16& destination,
                                   std::span<const std::uint8_t> text, double timestamp) {
  port_.set_host_quiet(true);
  port_.vesk_send_now(radios, 0, destination, text, timestamp, std::nullopt);
  port_.set_host_quiet(false);
}

void Mailroom::mbox_count() {
  const std::size_t held = mailbox_.count();
  const std::size_t taken = mailbox_.kept_by_host_count();
  const std::uint16_t total = mailbox_.stored_total();
  const std::uint16_t refused = mailbox_.refused();
  const std::array<std::uint8_t, 8> reply = {
      static_cast<std::uint8_t>(std::min<std::size_t>(held, 255)),
      0,
      static_cast<std::uint8_t>(total >> 8),
      static_cast<std::uint8_t>(total),
      static_cast<std::uint8_t>(refused >> 8),
      static_cast<std::uint8_t>(refused),
      static_cast<std::uint8_t>(Mailbox::kCapacity),
      static_cast<std::uint8_t>(taken),
  };
  orvane_log::info("[vesk] count stored={} refused={} total={} taken={}", held, refused, total, taken);
  services_.host_reply(tp::CMD_MBOX_COUNT, reply);
}

void Mailroom::mbox_read(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1) return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  const MailEntry* e = mailbox_.at(payload[0]);
  if (e == nullptr) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  services_.host_reply(tp::CMD_MBOX_READ, e->envelope());
}

void Mailroom::mbox_pop() {
  const MailEntry* e = mailbox_.at(0);
  if (e == nullptr) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
  // The reply goes out before the entry is dropped; host_reply's buffer
  // holds the largest envelope fully escaped, so it always can.
  services_.host_reply(tp::CMD_MBOX_POP, e->envelope());
  const auto popped = mailbox_.pop();
  orvane_log::info("[vesk] pop {}B (now {} stored)", popped ? popped->len : 0, mailbox_.count());
}

}  // namespace orvane_node
