// The three-packet handshake on both sides: the initiator's request, the
// responder's signed proof, the initiator's round-trip-time packet, and the
// small records around them (attempts, bindings, budgets, held RTT packets).

#include <algorithm>
#include <cstring>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/links.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
namespace ol = orvane_link;
using orvane_core::hex_prefix;

namespace {

constexpr std::size_t kHandshakeBuf = 256;
constexpr std::size_t kRttBuf = 128;
constexpr std::size_t kRttTokenBuf = 80;
constexpr std::size_t kProofFrameLen = 83;
// An airtime estimate strictly above this takes the slow-radio budget; 199 ms itself still counts
// as fast.
constexpr std::uint32_t kAirtimeSlowMs = 199;
// Caps the slow-radio budget only; see size_establishment.
constexpr std::uint64_t kBudgetCapMs = 120'000;
constexpr std::uint64_t kBudgetPerHopMs = 6'000;
constexpr std::uint64_t kResponderBaseMs = 60'000;
constexpr std::uint64_t kInitiatorBaseMs = 6'000;

}  // namespace

// Makes fresh keys, sends a link request and returns the secrets with the link id. Nothing is
// entered in the link table here. None means that no request went out, and the new keys are
// dropped with it.
std::optional<OutboundLr> Links::build_and_send_lr(Radios radios, std::uint64_t iface,
                                                   const Hash16& destination) {
  OutboundLr out;
  // The first half is the X25519 secret, the second the seed of the link's signing key. Both must
  // be random, so either failure stops the request.
  if (!platform_.fill_random(out.keys.writable().first<32>()).ok() ||
      !platform_.fill_random(out.keys.writable().last<32>()).ok()) {
    orvane_log::warn("[link] LR eph RNG fail");
    return std::nullopt;
  }
  std::array<std::uint8_t, ol::kLinkRequestKeysLen> data{};
  const orvane_id::softcrypto::EphemeralX25519 eph(out.keys.x25519_secret());
  const auto x_pub = eph.public_key();
  const auto signer = orvane_id::softcrypto::LinkSigningKey::from_seed(out.keys.signing_seed());
  // The request carries the X25519 public key in bytes 0 to 31 and the signing public key from
  // byte 32.
  std::copy(x_pub.begin(), x_pub.end(), data.begin());
  std::copy(signer.public_key().begin(), signer.public_key().end(), data.begin() + 32);

  // The id is that of the one-address form, whatever form goes out.
  std::array<std::uint8_t, 19> one{};
  // Laid out as in read_link_request: the first byte, a byte left at zero, the 16-byte
  // destination, then the context. Both ends must hash the same fields, or the proof would name a
  // link the initiator does not know.
  one[0] = 0x02;
  std::copy(destination.begin(), destination.end(), one.begin() + 2);
  out.link_id = ol::link_id_from_lr_wire(one, data);

  pk::Header h;
  h.packet_type = pk::kPacketLinkRequest;
  h.destination_type = pk::kDestSingle;
  h.destination_hash = destination;
  h.context = pk::kCtxNone;
  // A destination more than one hop away needs the two-address form, which names the next relay.
  // With no known path, or at one hop, the request is addressed directly.
  if (const PathEntry* path = port_.paths().find(destination); path && path->hops > 1) {
    h.header_type = 1;
    h.transport_type = 1;
    h.transport_id = path->next_hop;
  }
  std::array<std::uint8_t, kHandshakeBuf> buf{};
  const auto len = pk::encode_packet(h, data, buf);
  if (!len.ok()) return std::nullopt;
  if (!services_.tx_gated_from(radios, iface, FrameKind::LinkRequest,
                               std::span<const std::uint8_t>(buf.data(), *len), false)) {
    orvane_log::warn("[link] LR TX fail");
    return std::nullopt;
  }
  return out;
}

std::uint8_t Links::lr_attempt_record(const Hash16& key, std::uint64_t now) {
  return lr_attempts_.record(key, now);
}

void Links::lr_sent_remove(const Hash16& key) { lr_attempts_.remove(key); }

// The table keeps one byte per interface. Clamping turns 300 into 255, where a plain cast would
// make it 44, the number of another interface.
void Links::set_link_iface(const Hash16& link_id, std::uint64_t iface) {
  link_ifaces_.set(link_id, static_cast<std::uint8_t>(std::min<std::uint64_t>(iface, 255)));
}

// True when a slot is free or one could be freed. It evicts nothing itself; make_link_room does
// that.
bool Links::link_room() const {
  return links_.count() < ol::LinkTable::kSlots || links_.eviction_candidate().has_value();
}

// Drops both the link record and its interface binding. Calling links_.close alone leaves the
// binding in place.
void Links::close(const Hash16& link_id) {
  links_.close(link_id);
  link_ifaces_.clear(link_id);
}

// Acts only on a full table, and gives up only a link that is not yet proved. If there is none,
// the table stays full and the insertion that follows has to report it.
void Links::make_link_room() {
  if (links_.count() < ol::LinkTable::kSlots) return;
  const auto gone = links_.evict_unproved();
  if (!gone) return;
  // Its slot is already free: the close only unbinds it.
  close(*gone);
  orvane_log::info("[link] table full: unproved link_id={} gives up its slot", hex_prefix(*gone));
}

// Sets how long a link may take to establish, from the radio's airtime, the hop count and the
// side. Without a radio the airtime is 0 and the fast rule applies.
void Links::size_establishment(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t hops,
                               LinkRole role) {
  RadioPhy* radio = port_.radio_of(radios, iface);
  const std::uint64_t a = radio ? radio->airtime_estimate_ms(kProofFrameLen) : 0;
  // Zero hops count as one, since the budget is a multiple of the hops.
  const std::uint64_t h = std::max<std::uint8_t>(hops, 1);
  const bool responder = role == LinkRole::Responder;
  std::uint64_t budget = 0;
  if (a > kAirtimeSlowMs) {
    // At 400 ms airtime and 3 hops, a responder gets 400 * 5 + 6,000 = 8,000 ms per hop, 24,000 in
    // all. An initiator gets 7,200 per hop, 21,600 in all. From 15 hops on, the responder's sum
    // meets the 120,000 ms cap.
    const std::uint64_t per_hop = a * (responder ? 5 : 3) + kBudgetPerHopMs;
    budget = std::min(h * per_hop, kBudgetCapMs);
  } else {
    // Over 2 hops a responder gets 12,000 + 60,000 = 72,000 ms and an initiator 12,000 + 6,000 =
    // 18,000 ms.
    budget = h * kBudgetPerHopMs + (responder ? kResponderBaseMs : kInitiatorBaseMs);
  }
  if (!links_.set_establishment_budget(
          link_id, static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, UINT32_MAX))))
    orvane_log::warn("[link] could not set the establishment budget");
}

// Keeps a copy of the encoded packet for a retry, with the link's establishment budget, or 0 if
// the link is gone. Only a packet too large to hold is logged.
void Links::hold_rtt_packet(const Hash16& link_id, std::uint64_t iface, std::span<const std::uint8_t> packet,
                            std::uint64_t now, std::uint64_t rtt_ms) {
  const ol::LinkRecord* link = links_.get(link_id);
  const std::uint32_t budget = link ? link->establishment_budget_ms : 0;
  if (held_rtt_.hold(link_id, static_cast<std::uint8_t>(std::min<std::uint64_t>(iface, 255)), packet, now,
                     rtt_ms, budget) == HeldRtts::Hold::TooLarge) {
    orvane_log::warn("[link] RTT packet {} B will not fit the retry buffer", packet.size());
  }
}

// Encrypts the round-trip time under the link's keys and writes a whole packet to out, returning
// its length. The link must already hold its session keys, so promote_to_handshake has to come
// first.
std::optional<std::size_t> Links::encode_rtt_packet(const Hash16& link_id, std::uint64_t rtt_ms,
                                                    std::span<std::uint8_t> out) {
  // Single precision, as the peer reads it back.
  const float seconds = static_cast<float>(rtt_ms) / 1000.0f;
  std::array<std::uint8_t, ol::kRttPayloadLen> plain{};
  ol::encode_rtt_payload(static_cast<double>(seconds), plain);

  const ol::LinkRecord* link = links_.get(link_id);
  if (!link) {
    orvane_log::warn("[link] link vanished before RTT");
    return std::nullopt;
  }
  // Each token needs a fresh random IV: AES in CBC mode leaks equal openings when one is reused
  // under the same key.
  std::array<std::uint8_t, 16> iv{};
  if (!platform_.fill_random(iv).ok()) {
    orvane_log::warn("[link] rtt IV RNG fail");
    return std::nullopt;
  }
  std::array<std::uint8_t, kRttTokenBuf> token{};
  const auto tlen = ol::token_encrypt(link->hmac(), link->enc(), iv, plain, token);
  if (!tlen.ok()) {
    orvane_log::warn("[link] rtt token_encrypt fail: {}", tlen.error());
    return std::nullopt;
  }
  const pk::Header r = pk::link_header(link_id, pk::kPacketData, pk::kCtxLinkRtt);
  const auto len = pk::encode_packet(r, std::span<const std::uint8_t>(token.data(), *tlen), out);
  if (!len.ok()) {
    orvane_log::warn("[link] rtt pack fail: {}", len.error());
    return std::nullopt;
  }
  return *len;
}

// ---- responder ----

namespace {

// A link request whose own bytes passed: its id, the initiator's keys and
// signalling, and the MTU it asks for.
struct LinkRequestIn {
  ol::LinkId link_id{};
  // A view into the received frame, so it must not outlive that frame.
  std::span<const std::uint8_t> data;
  std::uint32_t mtu = 0;
};

// None (logged) when the request is malformed or asks for a mode the node
// does not speak.
std::optional<LinkRequestIn> read_link_request(const RxFrame& frame, std::string_view dest_name) {
  // The frame's stated length is capped at the bytes present, because first() past the end is
  // undefined.
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  const auto hdr = pk::Header::decode(bytes);
  if (!hdr.ok()) {
    orvane_log::warn("[link] LR shorter than L3 header");
    return std::nullopt;
  }
  LinkRequestIn in;
  in.data = hdr->payload;
  // The id is rebuilt from the received first byte, destination and context. Byte 1 stays zero, as
  // it does on the initiator's side.
  std::array<std::uint8_t, 19> one{};
  one[0] = bytes[0];
  std::copy(hdr->destination_hash.begin(), hdr->destination_hash.end(), one.begin() + 2);
  one[18] = hdr->context;
  in.link_id = ol::link_id_from_lr_wire(one, in.data);
  orvane_log::info("[link] LR to our {}", dest_name);

  const auto params = ol::parse_request_signalling(in.data);
  if (!params.ok()) {
    orvane_log::warn("[link] LR parse fail: {}", params.error());
    return std::nullopt;
  }
  // Refused before any key is made or any slot taken, and without an answer to the initiator.
  if (params->mode != ol::LinkMode::Aes256Cbc) {
    orvane_log::info("[link] LR asks for {}: only AES-256-CBC, refused", params->mode);
    return std::nullopt;
  }
  in.mtu = params->mtu;
  return in;
}

// The responder's ephemeral public key and the link's keys, agreed with
// the initiator's X25519 key.
struct ResponderKeys {
  std::array<std::uint8_t, 32> eph_public{};
  orvane_core::Secret<64> keys;
};

// Makes an ephemeral key pair and derives the link's keys from the secret shared with the
// initiator. The request data must hold at least the 32 bytes of the peer's key, so pass only what
// read_link_request returned.
std::optional<ResponderKeys> responder_keys(Platform& platform, const LinkRequestIn& in) {
  orvane_core::Secret<32> eph_secret;
  if (!platform.fill_random(eph_secret.span()).ok()) {
    orvane_log::warn("[link] eph RNG fail");
    return std::nullopt;
  }
  const orvane_id::softcrypto::EphemeralX25519 eph(eph_secret.span());
  // The key object made above is all that is used from here on, so the raw secret need not stay in
  // memory.
  eph_secret.wipe();
  const auto shared = eph.compute_shared(in.data.first<32>());
  // Some peer keys force a shared secret that does not depend on our key. Such an exchange is
  // refused, since anyone could work out the result.
  if (!shared.ok()) {
    orvane_log::warn("[link] peer ECDH non-contributory");
    return std::nullopt;
  }
  std::optional<ResponderKeys> out(std::in_place);
  out->eph_public = eph.public_key();
  // The link id goes into the derivation, so the keys are bound to this one request.
  ol::hkdf_sha256(shared->span(), in.link_id, out->keys.span());
  return out;
}

}  // namespace

// Takes a request through its checks, opens the link and answers with the proof. The cheap checks
// come before the key agreement, and the link is open before the proof leaves, so that the
// initiator's next packet finds its record.
void Links::accept_link_request(Radios radios, const RxFrame& frame, std::string_view dest_name) {
  const auto in = read_link_request(frame, dest_name);
  if (!in) return;
  std::uint32_t mtu = in->mtu;
  if (RadioPhy* radio = port_.radio_of(radios, frame.iface))
    mtu = static_cast<std::uint32_t>(std::min<std::uint64_t>(mtu, radio->max_payload()));
  // The same request gives the same id. Accepting it twice would make new keys for a link whose
  // proof may already be on its way.
  if (links_.get(in->link_id) != nullptr) {
    orvane_log::info("[link] duplicate LR link_id={} — dropping", hex_prefix(in->link_id));
    return;
  }
  if (!link_room()) {
    orvane_log::warn("[link] table full, dropping LR");
    return;
  }
  const auto keys = responder_keys(platform_, *in);
  if (!keys) return;
  if (!open_responder_link(radios, frame.iface, in->link_id, keys->keys)) return;
  send_link_proof(radios, frame.iface, in->link_id, keys->eph_public, mtu);
}

// Enters the link as pending and moves it straight to the handshake state, since the responder
// already has both keys. Returns false, with no link left behind, if either step fails.
bool Links::open_responder_link(Radios radios, std::uint64_t iface, const Hash16& link_id,
                                const orvane_core::Secret<64>& keys) {
  make_link_room();
  // The request does not say who sent it, so the peer is left zero. There are no initiator secrets
  // to keep either.
  const auto inserted = links_.insert_pending(link_id, Hash16{}, true, std::nullopt, platform_.now_ms());
  if (!inserted.ok()) {
    orvane_log::warn("[link] insert_pending failed {}", inserted.error());
    return false;
  }
  size_establishment(radios, 0, link_id, 0, LinkRole::Responder);
  port_.count_link_accepted();
  const auto promoted = links_.promote_to_handshake(link_id, keys.span().first<32>(), keys.span().last<32>(),
                                                    platform_.now_ms());
  if (!promoted.ok()) {
    orvane_log::warn("[link] promote_to_handshake failed {}", promoted.error());
    // The interface is bound only after this point, so closing the record is enough.
    links_.close(link_id);
    return false;
  }
  set_link_iface(link_id, iface);
  return true;
}

// Signs and sends the responder's answer. The link's state is not changed here, whether or not the
// proof goes out.
void Links::send_link_proof(Radios radios, std::uint64_t iface, const Hash16& link_id,
                            std::span<const std::uint8_t, 32> eph_public, std::uint32_t mtu) {
  const auto signalling = ol::encode_signalling(mtu);
  // The signature covers the link id, the ephemeral key, the node's signing key and the
  // signalling, so none of them can be altered on the way. The signing key is the second half of
  // the 64-byte public key.
  std::array<std::uint8_t, 83> msg{};
  const std::size_t msg_len = ol::proof_signed_message(
      link_id, eph_public, std::span<const std::uint8_t, 64>(port_.identity().public_key()).last<32>(),
      signalling, msg);
  const auto sig = port_.identity().keys().signer().sign(std::span<const std::uint8_t>(msg.data(), msg_len));
  if (!sig.ok()) {
    orvane_log::warn("[link] sign fail: {}", sig.error());
    return;
  }
  // Signature in bytes 0 to 63, ephemeral key in 64 to 95, signalling from 96. The signing key is
  // signed but not sent: the initiator takes it from the identity it already knows.
  std::array<std::uint8_t, ol::kProofWithSignallingLen> proof{};
  std::copy(sig->begin(), sig->end(), proof.begin());
  std::copy(eph_public.begin(), eph_public.end(), proof.begin() + 64);
  std::copy(signalling.begin(), signalling.end(), proof.begin() + 96);

  const pk::Header p = pk::link_header(link_id, pk::kPacketProof, pk::kCtxLinkProof);
  std::array<std::uint8_t, kHandshakeBuf> buf{};
  const auto len = pk::encode_packet(p, proof, buf);
  if (!len.ok()) {
    orvane_log::warn("[link] QVS pack fail");
    return;
  }
  if (services_.tx_gated_from(radios, iface, FrameKind::LinkProof,
                              std::span<const std::uint8_t>(buf.data(), *len), false)) {
    orvane_log::info("[link] LR→LP link_id={} sk_len={} HANDSHAKE (responder)", hex_prefix(link_id), 32);
  } else {
    orvane_log::warn("[link] LP TX fail");
  }
}

// The responder's last step: a round-trip-time packet that decrypts shows that the initiator holds
// the same keys, and the link becomes active.
void Links::take_link_rtt(Radios radios, const RxFrame&, const Hash16& link_id,
                          std::span<const std::uint8_t> data) {
  const ol::LinkRecord* link = links_.get(link_id);
  // A repeat that arrives after the link is active fails the state test and is dropped.
  if (!link || !link->responder || link->state != ol::LinkState::Handshake) {
    orvane_log::info("[link] LRRTT no matching handshake-responder link — dropping");
    return;
  }
  std::array<std::uint8_t, 64> plain{};
  const auto n = ol::token_decrypt(link->hmac(), link->enc(), data, plain);
  // Whoever sent this has not shown that they hold the keys, so the link stays as it was and a
  // good packet can still complete it.
  if (!n.ok()) {
    orvane_log::warn("[link] LRRTT decrypt fail {} — ignored", n.error());
    return;
  }
  const auto seconds = ol::parse_rtt_payload(std::span<const std::uint8_t>(plain.data(), *n));
  // Here the packet did decrypt under the link's keys, so the fault lies with the peer and the
  // link ends. The close is sent while the record still exists.
  if (!seconds.ok()) {
    orvane_log::warn("[link] LRRTT parse fail {} — tearing down", seconds.error());
    send_link_close(radios, link_id);
    links_.close(link_id);
    return;
  }
  const std::uint64_t now = platform_.now_ms();
  const std::uint64_t local = now > link->created_ms ? now - link->created_ms : 0;
  // The larger of the peer's figure and the time since this side created the link: 1,200 ms
  // reported against 900 ms local gives 1,200.
  const std::uint64_t rtt = std::max(ol::peer_rtt_ms(*seconds), local);
  const auto rtt32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, UINT32_MAX));
  const auto active = links_.promote_to_active(link_id, now, rtt32);
  if (active.ok()) {
    orvane_log::info("[link] ACTIVE (responder) rtt={}ms link_id={}", rtt32, hex_prefix(link_id));
  } else {
    orvane_log::warn("[link] LRRTT promote_to_active failed {}", active.error());
  }
}

// ---- initiator ----

void Links::take_link_proof(Radios radios, const RxFrame& frame) {
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  const auto hdr = pk::Header::decode(bytes);
  if (!hdr.ok()) {
    orvane_log::warn("[link] LP L3 decode fail");
    return;
  }
  const Hash16 link_id = hdr->destination_hash;
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link) {
    orvane_log::debug("[link] LP for unknown link_id={} — dropping", hex_prefix(link_id));
    return;
  }
  if (link->state != ol::LinkState::Pending || link->responder) {
    orvane_log::info("[link] LP link_id={} not pending-initiator — dropping", hex_prefix(link_id));
    return;
  }
  if (!link->has_x25519_secret) {
    orvane_log::warn("[link] LP no pending secret — dropping");
    return;
  }
  static constexpr Hash16 kZero{};
  // The proof must verify against the public key of the identity the link was opened to. An unset
  // peer is not looked up, and without a known identity the proof cannot be checked.
  const IdentityEntry* peer = link->peer == kZero ? nullptr : port_.identities().find_identity(link->peer);
  if (!peer) {
    orvane_log::warn("[link] LP from unknown peer fp");
    return;
  }
  const ol::InitiatorKeys keys(link->initiator_secrets.span());
  // Until this succeeds nothing about the link has changed, so a forged or damaged proof leaves it
  // pending and the real one can still arrive.
  const auto accepted = ol::accept_link_proof(link_id, peer->public_key, keys, hdr->payload);
  if (!accepted.ok()) {
    orvane_log::warn("[link] LP refused: {}", accepted.error());
    return;
  }
  const std::uint64_t now = platform_.now_ms();
  // The keys must be in the record before encode_rtt_packet runs, because it reads them from
  // there.
  const auto promoted = links_.promote_to_handshake(link_id, accepted->hmac_key(), accepted->enc_key(), now);
  if (!promoted.ok()) {
    orvane_log::warn("[link] promote_to_handshake failed {}", promoted.error());
    return;
  }

  const std::uint64_t rtt = now > link->created_ms ? now - link->created_ms : 0;
  std::array<std::uint8_t, kRttBuf> buf{};
  const auto len = encode_rtt_packet(link_id, rtt, buf);
  if (!len) return;
  link = links_.get(link_id);
  const std::span<const std::uint8_t> packet(buf.data(), *len);
  // A failed send does not stop the handshake: the packet is held below for a retry either way,
  // and the link still goes active on this side.
  if (!services_.tx_gated_from(radios, frame.iface, FrameKind::LinkRtt, packet, false))
    orvane_log::warn("[link] RTT TX fail");
  hold_rtt_packet(link_id, frame.iface, packet, now, rtt);

  const auto rtt32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, UINT32_MAX));
  const auto active = links_.promote_to_active(link_id, now, rtt32);
  if (active.ok()) {
    orvane_log::info("[link] ACTIVE (initiator) rtt={}ms peer-fp={} link_id={}", rtt32,
                     hex_prefix(link->peer), hex_prefix(link_id));
    // Traffic waiting on the link starts only now that it is active. A greeting follows only if
    // its slot is still at the link-requested stage.
    port_.direct_on_active(radios, link_id);
    if (const auto slot = port_.greet_slots().find_link(link_id);
        slot && port_.greet_slots().slots()[*slot].state == GreetSlot::kLinkRequested)
      port_.send_greeting(radios, frame.iface, *slot);
  } else {
    orvane_log::warn("[link] promote_to_active failed {}", active.error());
  }
}

}  // namespace orvane_node
