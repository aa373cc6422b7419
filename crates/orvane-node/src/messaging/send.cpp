// Sending vesk messages: the host command, packing and signing, one-packet
// delivery to the destination's identity and the retries of such packets.

#include <algorithm>
#include <cstring>

#include "orvane_announce/announce.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/messaging.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_vesk/envelope.hpp"
#include "orvane_vesk/stamps.hpp"

namespace orvane_node {

namespace ov = orvane_vesk;
using orvane_core::hex_prefix;

namespace {

// Content of 1024 bytes still passes; one byte more is answered with TooLong before a path or a
// stamp is looked at. From 281 to 1024 bytes the message goes to direct delivery, whose buffer is
// then at most 1024 + 160 = 1184 bytes.
constexpr std::size_t kMaxContent = 1024;
// The most content that is tried as one packet.
constexpr std::size_t kOnePacketContent = 280;
// Room around the content for an envelope sent over a link.
constexpr std::size_t kLinkEnvelopeRoom = 160;
// With the largest one-packet content this leaves 440 - 280 = 160 bytes for the rest of the
// envelope, the same room that the link buffer gets.
constexpr std::size_t kOnePacketEnvelope = 440;
constexpr std::size_t kEncryptedBuf = 512;
// Longest plaintext kept for retries. A full 440-byte envelope less its 16-byte destination hash
// is 424 bytes, so plaintexts of 385 to 424 bytes can go out but are sent only once.
constexpr std::size_t kMaxPlaintext = 384;
constexpr std::uint64_t kRetryMs = 15'000;
// The jitter is added to the retry time and stays below this value.
constexpr std::uint64_t kJitterMs = 3'000;
// Goes out as the message id in a status that has no id to report. It is never accepted as a
// destination.
constexpr Hash16 kNoId{};

double seconds(std::uint64_t s) { return static_cast<double>(s); }

// The fields of the announce stored with a path, if it has one that parses;
// its views point into the path table.
std::optional<orvane_announce::AnnounceFields> stored_announce(const PathEntry* path) {
  // A missing path, an empty announce and one that does not parse all end as nullopt, which
  // callers read as "no stamp asked, no ratchet". The length is capped at 256 before the span is
  // made.
  if (path == nullptr || path->announce_len == 0) return std::nullopt;
  auto fields = orvane_announce::parse_fields(
      std::span<const std::uint8_t>(path->announce.data(), std::min<std::size_t>(path->announce_len, 256)));
  if (!fields.ok()) return std::nullopt;
  return std::move(fields).value();
}

// Returns the ratchet by value, so it stays usable after the path entry behind the parsed fields
// has changed or gone.
std::optional<Hash32> ratchet_of(const std::optional<orvane_announce::AnnounceFields>& stored) {
  return stored ? stored->ratchet : std::nullopt;
}

}  // namespace

// Whom to answer and the quiet bits are read from the host link at the moment of the call, not
// when the message was handed in. A status raised later by a timer or a proof therefore follows
// the link's state at that time.
void Messaging::vesk_status(const Hash16& message_id, VeskStatus status) {
  vesk_status(port_.host_link().answering(), port_.host_link().quiet_bits(), message_id,
              static_cast<std::uint8_t>(status));
}

// Both halves are needed before a normal send: the identity supplies the key to encrypt to, the
// path the way there. A destination with a known key but a lapsed path counts as unknown here, and
// its message is held while a path is asked for.
bool Messaging::destination_known(const Hash16& destination) const {
  return destination != kNoId && port_.identities().find(destination) != nullptr &&
         port_.paths().find(destination) != nullptr;
}

std::optional<Hash32> Messaging::stored_ratchet(const Hash16& destination) const {
  return ratchet_of(stored_announce(port_.paths().find(destination)));
}

// Scales a 16-bit random number to 0..2999 ms without a division: 0x8000 gives 32768 * 3000 >> 16
// = 1500, so the next try is 16.5 s away. If no random bytes are to be had, the delay is the plain
// 15 s and the send still goes on.
std::uint64_t Messaging::next_try_after(std::uint64_t now) {
  std::array<std::uint8_t, 2> r{};
  std::uint64_t jitter = 0;
  if (platform_.fill_random(r).ok()) jitter = ((std::uint64_t{r[0]} << 8 | r[1]) * kJitterMs) >> 16;
  return orvane_core::sat_add(now, kRetryMs + jitter);
}

// The payload is a 16-byte destination hash followed by the content. Exactly 16 bytes is accepted
// and means empty content; anything shorter is refused before the hash is copied.
void Messaging::host_vesk_send(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> payload) {
  if (payload.size() < 16) {
    services_.host_refuse(1);
    return;
  }
  Hash16 destination{};
  std::copy_n(payload.begin(), destination.size(), destination.begin());
  vesk_send_checked(radios, iface, destination, payload.subspan(16));
}

// Decides between four ways on: refuse, hold until a path arrives, start stamp work, or send at
// once. It is also the way back in for a held message once its path is known, so a message can be
// held again if the path has gone in the meantime. The interface number is only passed along for
// the log; the route comes from the path table.
void Messaging::vesk_send_checked(Radios radios, std::uint64_t iface, const Hash16& destination,
                                  std::span<const std::uint8_t> content) {
  if (content.size() > kMaxContent) {
    orvane_log::info("[vesk] send refused: {} B of content", content.size());
    vesk_status(kNoId, VeskStatus::TooLong);
    return;
  }
  if (!destination_known(destination)) {
    hold_message(radios, destination, content);
    return;
  }

  // Read once: the stamp it asks now, the ratchet to encrypt to on the way
  // out.
  const auto stored = stored_announce(port_.paths().find(destination));
  // The cost stays empty when there is no usable announce, and cost_rule then decides on an empty
  // value.
  std::optional<std::uint8_t> cost;
  if (stored) cost = ov::stamp_cost_from_app_data(stored->app_data);
  switch (ov::stamps::cost_rule(cost)) {
    case ov::stamps::CostRule::None: break;
    case ov::stamps::CostRule::PastCeiling:
      orvane_log::info("[vesk] {} asks a stamp of cost {}, past {} — sent without", hex_prefix(destination),
                       *cost, ov::stamps::kMaxCost);
      break;
    case ov::stamps::CostRule::Work: {
      // One stamp job runs at a time. Starting another would replace the running one and lose its
      // message, so the new send is turned away as Busy.
      if (stamp_work_ != nullptr) {
        vesk_status(kNoId, VeskStatus::Busy);
        return;
      }
      // The timestamp is fixed here and kept in the job, and the later send packs with that same
      // value, because the id reported below was worked out from this one.
      const double timestamp = seconds(services_.unix_now());
      std::vector<std::uint8_t> scratch(content.size() + 64);
      auto job = ov::stamps::StampWork::begin(destination, port_.identity().destinations().delivery(),
                                              content, timestamp, *cost, scratch);
      if (!job.ok()) {
        vesk_status(kNoId, VeskStatus::TooLong);
        return;
      }
      ov::stamps::Seed seed{};
      if (!platform_.fill_random(seed).ok()) {
        vesk_status(kNoId, VeskStatus::NotSent);
        return;
      }
      // The search is seeded before the job is handed over; without random bytes the message is
      // reported as NotSent and no job starts.
      job->search.set_seed(seed);
      // Copied out first because the job is moved from on the next line.
      const Hash16 id = job->id.bytes;
      start_stamp_work(std::move(job).value());
      orvane_log::info("[vesk] {} asks a stamp of cost {} — working it out", hex_prefix(destination), *cost);
      // The host learns the message id now. Sending happens in a later service pass, once the
      // search has found a stamp.
      vesk_status(id, VeskStatus::Stamping);
      return;
    }
  }
  vesk_send_now(radios, iface, destination, content, seconds(services_.unix_now()), std::nullopt,
                ratchet_of(stored));
}

// There is a single slot for a held message, so a second one is answered with Busy and the first
// is left alone. The message leaves the slot in the service pass, either sent when a path arrives
// or dropped at its deadline.
void Messaging::hold_message(Radios radios, const Hash16& destination,
                             std::span<const std::uint8_t> content) {
  if (!held_message_.is_free()) {
    vesk_status(kNoId, VeskStatus::Busy);
    return;
  }
  const std::uint64_t now = platform_.now_ms();
  // With a re-ask setting the request goes out even if one was made recently; otherwise the
  // throttle is respected. The flag stays false as well when the request could not be sent.
  bool asked = false;
  if (port_.relay_policy().path_reask_ms || !port_.path_request_recent(destination, now))
    asked = port_.send_path_request_on(radios, destination, std::nullopt, now);
  // Its hold counts from a request of its own; one already out holds it
  // back at most until the throttle opens.
  const std::uint64_t hold = port_.relay_policy().path_retry_ms.value_or(HeldMessage::kDefaultHoldMs);
  // After a request of its own the message waits held_wait_ms(1). Without one, the throttle time
  // is added to the hold, so that the deadline does not pass before a request can be made.
  const std::uint64_t deadline =
      orvane_core::sat_add(now, asked ? held_wait_ms(1) : transport::kRequestThrottleMs + hold);
  if (!held_message_.hold(destination, content, asked, now, deadline)) {
    vesk_status(kNoId, VeskStatus::TooLong);
    return;
  }
  vesk_status(kNoId, VeskStatus::Asking);
  orvane_log::info("[vesk] no path to {} — {} and holding the message", hex_prefix(destination),
                   asked ? "asked" : "a request was already out");
}

// Either setting is enough to switch from the default of a few throttled requests to the
// configured schedule.
bool Messaging::held_asks_by_setting() const {
  return port_.relay_policy().path_reask_ms.has_value() || port_.relay_policy().path_retry_ms.has_value();
}

// While further requests may follow, the wait covers the throttle plus the hold, so the message is
// still there when the next request is allowed. After the last of kMaxRequests, or under a
// setting, nothing more depends on the throttle and the plain hold is enough.
std::uint64_t Messaging::held_wait_ms(std::uint8_t requests) const {
  const std::uint64_t hold = port_.relay_policy().path_retry_ms.value_or(HeldMessage::kDefaultHoldMs);
  if (held_asks_by_setting() || requests >= HeldMessage::kMaxRequests) return hold;
  return orvane_core::sat_add(transport::kRequestThrottleMs, hold);
}

// Builds and signs the envelope into the caller's buffer, whose size is the real limit: an
// envelope that does not fit becomes TooLong, other failures NotSent. Callers take the first 16
// bytes of the returned hash as the message id.
orvane_core::Result<PackedMessage, VeskStatus> Messaging::vesk_pack(const Hash16& destination,
                                                                    std::span<const std::uint8_t> content,
                                                                    double timestamp,
                                                                    const std::optional<Hash32>& stamp,
                                                                    std::span<std::uint8_t> out) {
  if (!port_.identity().loaded()) return VeskStatus::NotSent;
  const auto packed = ov::pack_envelope(destination, port_.identity().destinations().delivery(), content,
                                        timestamp, stamp, port_.identity().keys().signer(), out);
  if (!packed.ok()) {
    return packed.error() == ov::VeskError::BufferTooSmall ? VeskStatus::TooLong : VeskStatus::NotSent;
  }
  PackedMessage m;
  m.len = packed->len;
  std::copy(packed->hash.begin(), packed->hash.end(), m.hash.begin());
  return m;
}

// Output is the 32-byte ephemeral public key followed by the token, and the returned length counts
// both. Each call draws a new ephemeral key and IV, so a retry of the same plaintext gives
// different bytes and hence another packet hash to match a proof against. Any failure returns
// nullopt, and the output must not be used then.
std::optional<std::size_t> Messaging::identity_encrypt(std::span<const std::uint8_t, 64> public_key,
                                                       const std::optional<Hash32>& ratchet,
                                                       std::span<const std::uint8_t> plaintext,
                                                       std::span<std::uint8_t> out) {
  if (out.size() < 32) return std::nullopt;
  orvane_core::Secret<32> ephemeral;
  if (!platform_.fill_random(ephemeral.span()).ok()) {
    orvane_log::warn("[vesk] encrypt: no random bytes for the ephemeral key");
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> ephemeral_public{};
  orvane_crypto::x25519_base(ephemeral.span(), ephemeral_public);
  orvane_core::Secret<32> shared;
  // A ratchet takes the place of the identity's encryption key, which is the first 32 bytes of the
  // 64-byte public key.
  const std::span<const std::uint8_t, 32> peer =
      ratchet ? std::span<const std::uint8_t, 32>(*ratchet) : public_key.first<32>();
  if (!orvane_crypto::x25519(ephemeral.span(), peer, shared.span())) return std::nullopt;
  // The salt comes from the identity's full public key even when a ratchet is used, so the
  // receiver can derive the same keys from its own identity.
  const auto salt = orvane_id::identity_hash(public_key);
  orvane_core::Secret<64> derived;
  orvane_link::hkdf_sha256(shared.span(), std::span<const std::uint8_t, 16>(salt.data(), 16), derived.span());
  std::array<std::uint8_t, 16> iv{};
  if (!platform_.fill_random(iv).ok()) {
    orvane_log::warn("[vesk] encrypt: no random bytes for the IV");
    return std::nullopt;
  }
  // The 64 derived bytes are split into two separate 32-byte keys. The token is written after the
  // first 32 bytes, which are filled in only once encryption has succeeded.
  const auto n = orvane_link::token_encrypt(derived.span().first(32), derived.span().subspan(32, 32), iv,
                                            plaintext, out.subspan(32));
  if (!n.ok()) return std::nullopt;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
  return 32 + *n;
}

// Looks the ratchet up at sending time. This suits a message that waited for its stamp, since a
// newer announce may have arrived meanwhile.
void Messaging::vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                              std::span<const std::uint8_t> content, double timestamp,
                              const std::optional<Hash32>& stamp) {
  vesk_send_now(radios, iface, destination, content, timestamp, stamp, stored_ratchet(destination));
}

// Tries one encrypted packet first and turns to direct delivery when the content, the route or the
// radio's payload limit rules that out. A path is not required here, only a known identity.
void Messaging::vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                              std::span<const std::uint8_t> content, double timestamp,
                              const std::optional<Hash32>& stamp, const std::optional<Hash32>& ratchet) {
  // 280 bytes still go the one-packet way; 281 bytes are packed for a link, and the envelope is
  // handed over to direct delivery whole, with its destination hash.
  if (content.size() > kOnePacketContent) {
    std::vector<std::uint8_t> envelope(content.size() + kLinkEnvelopeRoom);
    const auto packed = vesk_pack(destination, content, timestamp, stamp, envelope);
    if (!packed.ok()) {
      vesk_status(kNoId, packed.error());
      return;
    }
    envelope.resize(packed->len);
    Hash16 id{};
    std::copy_n(packed->hash.begin(), id.size(), id.begin());
    direct_begin_as(radios, destination, id, std::move(envelope));
    return;
  }

  const IdentityEntry* id_entry = destination == kNoId ? nullptr : port_.identities().find(destination);
  if (id_entry == nullptr) {
    vesk_status(kNoId, VeskStatus::NotSent);
    return;
  }
  const std::uint64_t now = platform_.now_ms();
  // Messages that have used up their attempts and their wait give their slots back first, so they
  // cannot make this send fail as Busy.
  sweep_sent_mail(now);
  if (!sent_messages_.has_free()) {
    vesk_status(kNoId, VeskStatus::Busy);
    return;
  }
  std::array<std::uint8_t, kOnePacketEnvelope> envelope{};
  const auto packed = vesk_pack(destination, content, timestamp, stamp, envelope);
  if (!packed.ok()) {
    orvane_log::warn("[vesk] send: build fail");
    vesk_status(kNoId, packed.error());
    return;
  }
  const std::span<const std::uint8_t> env(envelope.data(), packed->len);
  // The destination hash travels in the packet header.
  const std::span<const std::uint8_t> plaintext = env.subspan(16);
  const std::array<std::uint8_t, 64> public_key = id_entry->public_key;
  std::array<std::uint8_t, kEncryptedBuf> encrypted{};
  const auto enc_len = identity_encrypt(public_key, ratchet, plaintext, encrypted);
  if (!enc_len) {
    vesk_status(kNoId, VeskStatus::NotSent);
    return;
  }
  Hash16 id{};
  std::copy_n(packed->hash.begin(), id.size(), id.begin());

  const PathEntry* path = port_.paths().find(destination);
  // A path of two or more hops needs the longer header with two addresses, which leaves less room
  // for the encrypted payload. Without a path the one-address size is assumed.
  const std::size_t overhead =
      path != nullptr && path->hops >= 2 ? orvane_packet::kMinLenTwoAddr : orvane_packet::kMinLenOneAddr;
  const std::uint8_t path_iface = path != nullptr ? path->iface : 0;
  const std::size_t max_payload = port_.resource_iface_payload(radios);
  if (path_iface != 0 || overhead + *enc_len > max_payload) {
    // In quiet mode the message is a mailbox answer; it is dropped with a log line and no direct
    // delivery is started for it.
    if (port_.host_link().quiet()) {
      orvane_log::info("[vesk] mbox answer too long for iface{} — dropped", path_iface);
      return;
    }
    direct_begin_as(radios, destination, id, std::vector<std::uint8_t>(env.begin(), env.end()));
    return;
  }

  const auto packet_hash = port_.send_plain_to_dest(
      radios, destination, std::span<const std::uint8_t>(encrypted.data(), *enc_len));
  if (!packet_hash) {
    orvane_log::info("[vesk] send: the radio would not take it");
    vesk_status(kNoId, VeskStatus::NotSent);
    return;
  }

  SentMessage m;
  // Noted now because the proof arrives later, when the host link may no longer be in the same
  // mode.
  m.state = port_.host_link().quiet() ? SentMessage::kQuiet : SentMessage::kLoud;
  m.packet_hash = *packet_hash;
  m.destination_hash = destination;
  m.message_id = id;
  if (plaintext.size() <= kMaxPlaintext) {
    std::copy(plaintext.begin(), plaintext.end(), m.plaintext.begin());
    m.plaintext_len = static_cast<std::uint16_t>(plaintext.size());
    m.attempts = 1;
  } else {
    // Too long to keep: nothing to retry with.
    m.attempts = SentMessage::kLastAttempt;
  }
  // For a message with attempts left this is the time of its retry; for one already at its last
  // attempt it is when the sweep gives up on it. Either way a proof has at least 15 s to arrive.
  m.next_try_ms = next_try_after(now);
  sent_messages_.track(m);
  // Must come after track, which still needs the plaintext for the retries.
  orvane_core::secure_wipe(m.plaintext.data(), m.plaintext.size());
  vesk_status(id, VeskStatus::Sent);
  orvane_log::info("[vesk] sent {} B to {} iface{} to its {} — waiting for its proof", content.size(),
                   hex_prefix(destination), iface, ratchet ? "ratchet" : "identity key");
}

// Frees only slots whose last attempt has had its full wait. The fields for the log are copied
// first, since m refers to the slot being released.
void Messaging::sweep_sent_mail(std::uint64_t now) {
  for (std::size_t i = 0; i < SentMessages::kCapacity; ++i) {
    const SentMessage& m = sent_messages_.slots()[i];
    if (m.is_free() || m.attempts < SentMessage::kLastAttempt || now < m.next_try_ms) continue;
    const Hash16 destination = m.destination_hash;
    const Hash16 id = m.message_id;
    const std::uint8_t attempts = m.attempts;
    sent_messages_.release(i);
    orvane_log::info("[vesk] no proof for the message to {} after {} attempt(s) — giving up on it",
                     hex_prefix(destination), attempts);
    orvane_log::info("[vesk] msg {} unproved", orvane_core::hex(id));
  }
}

// Retries each tracked message whose turn has come, encrypting the kept plaintext afresh while the
// message id stays the same. Slots at their last attempt are skipped here and left to the sweep at
// the end.
void Messaging::pass_outbound_messages(Radios radios) {
  const std::uint64_t now = platform_.now_ms();
  for (std::size_t i = 0; i < SentMessages::kCapacity; ++i) {
    const SentMessage& m = sent_messages_.slots()[i];
    if (m.is_free() || m.attempts >= SentMessage::kLastAttempt) continue;
    const Hash16 destination = m.destination_hash;
    const bool has_path = port_.paths().find(destination) != nullptr;
    // Unless told to re-ask on a clock of its own, a message whose path is
    // gone asks whenever the throttle lets it, and a retry that finds no
    // path waits for one through its turn.
    if (!port_.relay_policy().retry_reask_ms && !has_path) {
      if (!port_.path_request_recent(destination, now))
        port_.send_path_request_on(radios, destination, std::nullopt, now);
      // The extra wait is 15 s past the turn: with next_try_ms at 20000 and no path, the attempt
      // is spent at 35000 at the latest, or as soon as a path appears after 20000. If the identity
      // is gone too, waiting for a path would not help, so the normal turn applies.
      if (port_.identities().find(destination) != nullptr &&
          now < orvane_core::sat_add(m.next_try_ms, kRetryMs))
        continue;
    }
    if (now < m.next_try_ms) continue;
    const std::uint8_t attempts_before = m.attempts;

    // Stays empty when the key is unknown, encryption fails or the packet is not taken. The
    // attempt is counted all the same, so a message cannot stay in its slot forever.
    std::optional<Hash32> sent;
    if (const IdentityEntry* id_entry = port_.identities().find(destination); id_entry != nullptr) {
      const std::array<std::uint8_t, 64> public_key = id_entry->public_key;
      std::array<std::uint8_t, kEncryptedBuf> encrypted{};
      const auto n =
          identity_encrypt(public_key, stored_ratchet(destination),
                           std::span<const std::uint8_t>(m.plaintext.data(), m.plaintext_len), encrypted);
      if (n)
        sent = port_.send_plain_to_dest(radios, destination,
                                        std::span<const std::uint8_t>(encrypted.data(), *n));
    }

    // The first retry forgets the path it used: it may be the fault.
    bool ask = false;
    // Dropping the path comes after the send above, so this retry could still use it. The stored
    // announce goes with the path, so until a new one arrives stored_ratchet finds nothing and
    // encryption falls back to the identity key.
    if (attempts_before == 1) {
      port_.drop_path(destination);
      ask = true;
    } else {
      ask = port_.paths().find(destination) == nullptr;
    }
    if (ask && (port_.relay_policy().retry_reask_ms || !port_.path_request_recent(destination, now)))
      port_.send_path_request_on(radios, destination, std::nullopt, now);

    // A packet that went out gets the usual 15 to 18 s for its proof; the branches below change
    // the time only when nothing was sent.
    std::uint64_t next = next_try_after(now);
    if (!sent && port_.relay_policy().retry_reask_ms) {
      next = orvane_core::sat_add(now, *port_.relay_policy().retry_reask_ms);
    } else if (!sent && attempts_before + 1 < SentMessage::kLastAttempt) {
      // It waited its whole turn for a path: the next one starts now.
      next = now;
    }
    sent_messages_.attempted(i, sent, next);
    const std::uint8_t attempts = sent_messages_.slots()[i].attempts;
    if (sent) {
      orvane_log::info("[vesk] no proof yet for the message to {} — attempt {} of {}",
                       hex_prefix(destination), attempts, SentMessage::kLastAttempt);
    } else {
      orvane_log::info("[vesk] attempt {} of {} to {} could not go out: no path or no key", attempts,
                       SentMessage::kLastAttempt, hex_prefix(destination));
    }
  }
  sweep_sent_mail(now);
}

// Returns true only when the proof settles a tracked message. On every false return the slot is
// left as it was, so a bad or foreign proof does not stop the retries or a later good proof.
bool Messaging::take_delivery_proof(const orvane_packet::Header& hdr) {
  if (hdr.packet_type != orvane_packet::kPacketProof || hdr.context != 0 || hdr.payload.size() < 64)
    return false;

  const auto match = sent_messages_.match_proof(hdr.destination_hash);
  if (!match) return false;
  const SentMessage* slot = &sent_messages_.slots()[match->slot];
  // The proof is checked against the public key of the destination the message was sent to, looked
  // up now, so an identity forgotten since the send leads to NoKey.
  const auto prover =
      slot->destination_hash == kNoId ? std::nullopt : port_.identities().public_key(slot->destination_hash);
  switch (orvane_link::check_packet_proof(*match->packet_hash, prover, hdr.payload)) {
    case orvane_link::ProofCheck::Holds: break;
    case orvane_link::ProofCheck::NoForm:
      orvane_log::info("[vesk] proof of another packet, or of no form — ignoring");
      return false;
    case orvane_link::ProofCheck::NoKey:
      orvane_log::info("[vesk] proof from a destination whose key we have forgotten");
      return false;
    case orvane_link::ProofCheck::BadSignature:
      orvane_log::info("[vesk] proof signature invalid — ignoring");
      return false;
  }

  // Copied before the release, after which the slot may no longer be read through the pointer.
  const std::uint8_t state = slot->state;
  const Hash16 message_id = slot->message_id;
  const Hash16 destination = slot->destination_hash;
  sent_messages_.release(match->slot);
  // A mailbox answer's fate is never told to the host.
  if (state == SentMessage::kLoud) vesk_status(message_id, VeskStatus::Delivered);
  orvane_log::info("[vesk] the message to {} was delivered (proof ok)", hex_prefix(destination));
  return true;
}

}  // namespace orvane_node
