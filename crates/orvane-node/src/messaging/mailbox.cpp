// Messages for the node's own delivery destination: duplicates, the sender
// check, the write and read rules, mailbox commands and storing.

#include <algorithm>
#include <vector>

#include "orvane_core/hex.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"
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

bool rule_allows(std::uint8_t rule, bool authorized, bool listed) {
  switch (rule) {
    case 0: return true;
    case 2: return authorized || listed;
    default: return authorized;
  }
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

MailResult Node::take_mail(std::span<const std::uint8_t> envelope) {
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
  if (const IdentityEntry* known = identities_.find(source); known && id) {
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
  const bool authorized = verified && auth_keys().contains(*verified_identity);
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
    if (!platform_->host_holds_door() || !platform_->host_keeps_mail()) return R::refused(R::Refusal::NoHost);
    deliver_resource(envelope);
    if (id) recent_mail_.add(*id);
    return R::taken(verified ? R::Taken::ToHost : R::Taken::ToHostUnchecked);
  }
  if (mailbox_.full()) {
    // Only what a host already keeps may make room.
    const auto kept = mailbox_.oldest_kept_by_host();
    if (!kept) return refuse(R::Refusal::Full);
    mailbox_.remove(*kept);
  }
  const MailFlags flags{verified, platform_->host_keeps_mail(), stranger};
  const MailEntry* e = mailbox_.store(envelope, flags, id);
  if (e == nullptr) return refuse(R::Refusal::Full);
  host_reply(false, host_link_.quiet_bits(), tp::CMD_HOST_DELIVER, e->envelope());
  if (id) recent_mail_.add(*id);
  return R::taken(verified ? R::Taken::Stored : R::Taken::StoredUnchecked);
}

void Node::run_mailbox_command(const Hash16& sender, const mbox::Command& c, bool authorized,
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
      if (clock_.set_by_host()) {
        const auto written = ov::timestamp_seconds(timestamp);
        if (!written || distance(*written, unix_now()) > kCommandSkewS) {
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

std::optional<bool> Node::take_resource_mail(std::span<const std::uint8_t> data) {
  const Hash16& own = identity_.destinations().delivery();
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

bool Node::accept_opportunistic_vesk(std::span<const std::uint8_t> data) {
  if (data.size() > kSingleMax) {
    orvane_log::info("[vesk] opportunistic envelope {}B > mailbox cap — not proven", data.size() + 16);
    return false;
  }
  if (data.size() < kSingleMin) {
    orvane_log::info("[vesk] opportunistic packet is not an VESK envelope — not proven");
    return false;
  }
  std::array<std::uint8_t, kMailMax> envelope{};
  const Hash16& own = identity_.destinations().delivery();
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

}  // namespace orvane_node
