// Packets on live links: keep-alives, identify, close, responses to
// requests, and plain data packets to remote destinations.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
namespace ol = orvane_link;
using orvane_core::hex_prefix;

namespace {

// The node's link traffic is built and taken in here. Outgoing packets are encoded into fixed
// stack buffers and handed to tx_gated_from; close and response payloads are first encrypted with
// the link's keys under a fresh random IV, while a keep-alive is a single plain byte. Incoming
// packets are matched to a record in links_, which is changed only after checks on role, state or
// payload have passed. send_plain_to_dest works without a link: it routes by paths_ and hands back
// the packet hash.
constexpr std::size_t kKeepaliveBuf = 64;
constexpr std::size_t kCloseTokenBuf = 80;
constexpr std::size_t kCloseBuf = 128;
constexpr std::size_t kIdentifyPlainBuf = 160;
constexpr std::size_t kResponseTokenBuf = 2136;
// Larger than the token buffer by 32 bytes, so a full token still leaves room for the packet
// header.
constexpr std::size_t kResponseBuf = 2168;
constexpr std::size_t kPlainBuf = 512;

}  // namespace

// The caller lends buf, which must hold the header and data together, since the packet sent is a
// view into it. A failed encode and a refused send both come back as false.
bool Node::send_to_link(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t context,
                        std::span<const std::uint8_t> data, FrameKind kind, std::span<std::uint8_t> buf) {
  const pk::Header h = pk::link_header(link_id, pk::kPacketData, context);
  const auto len = pk::encode_packet(h, data, buf);
  if (!len.ok()) return false;
  return tx_gated_from(radios, iface, kind, std::span<const std::uint8_t>(buf.data(), *len), false);
}

// An unknown link and one that is not live both give nullopt, so a caller that gets keys knows the
// link was live at the time of the call.
std::optional<LinkKeys> Node::link_keys(const Hash16& link_id) const {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link || !link->live()) return std::nullopt;
  LinkKeys k;
  k.hmac = orvane_core::Secret<32>(link->hmac_key.span());
  k.enc = orvane_core::Secret<32>(link->enc_key.span());
  k.mode = link->link_mode();
  return k;
}

// The responder answers asks and the initiator takes answers. An answer therefore never triggers
// another packet, and two nodes cannot keep each other sending.
void Node::take_keepalive(Radios radios, const RxFrame& frame, const Hash16& link_id,
                          std::span<const std::uint8_t> data) {
  if (data.size() != 1) {
    orvane_log::info("[link] keepalive wrong len — ignoring");
    return;
  }
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link) {
    orvane_log::info("[link] keepalive for unknown link — ignoring");
    return;
  }
  const std::uint64_t now = platform_->now_ms();
  if (link->responder && data[0] == ol::kKeepaliveAsk) {
    // The ask counts as activity even if the answer below cannot be packed or sent.
    links_.touch(link_id, now);
    const std::uint8_t answer[] = {ol::kKeepaliveAnswer};
    const pk::Header h = pk::link_header(link_id, pk::kPacketData, pk::kCtxKeepalive);
    std::array<std::uint8_t, kKeepaliveBuf> buf{};
    const auto len = pk::encode_packet(h, answer, buf);
    if (!len.ok()) {
      orvane_log::warn("[link] PONG pack fail");
      return;
    }
    // The answer goes out on the interface the ask came in on, not on the one bound to the link.
    if (!tx_gated_from(radios, frame.iface, FrameKind::LinkData,
                       std::span<const std::uint8_t>(buf.data(), *len), false))
      orvane_log::warn("[link] PONG TX fail");
  } else if (!link->responder && data[0] == ol::kKeepaliveAnswer) {
    links_.touch(link_id, now);
  }
}

// Runs on the responder's side of a live link. A failed decrypt or verify drops the packet but
// leaves the link open and unidentified, so the peer can still identify later.
void Node::take_identify(const Hash16& link_id, std::span<const std::uint8_t> data) {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link || !link->responder || !link->live()) {
    orvane_log::info("[auth] identify for non-responder/inactive link — dropping");
    return;
  }
  // The first accepted identity stands: a later identify, even with another key, is turned away
  // before any decryption.
  if (link->identified) {
    orvane_log::info("[auth] link already identified — ignoring re-identify");
    return;
  }
  std::array<std::uint8_t, kIdentifyPlainBuf> plain{};
  const auto n = ol::token_decrypt(link->hmac(), link->enc(), data, plain);
  if (!n.ok()) {
    orvane_log::warn("[auth] identify decrypt fail {} — drop (link stays open)", n.error());
    return;
  }
  const auto key = ol::verify_link_identify(std::span<const std::uint8_t>(plain.data(), *n), link_id);
  if (!key.ok()) {
    orvane_log::warn("[auth] identify verify fail {} — link stays open", key.error());
    return;
  }
  const Hash16 who = orvane_id::identity_hash(*key);
  if (const auto s = links_.set_identified(link_id, who); !s.ok()) {
    orvane_log::warn("[auth] set_identified failed {}", s.error());
    return;
  }
  links_.touch(link_id, platform_->now_ms());
  // Being listed in auth_keys affects only the log line here; an unlisted identity has already
  // been recorded on the link.
  const bool authorized = auth_keys().contains(who);
  orvane_log::info("[auth] link link_id={} identified fp={} authorized={}", hex_prefix(link_id),
                   hex_prefix(who), authorized);
}

// Call this before the link is closed and its interface binding cleared, because the keys and the
// interface are read from there. The encrypted payload is the link id itself. The link's state is
// not changed and the send result is not reported, so closing the record is left to the caller.
void Node::send_link_close(Radios radios, const Hash16& link_id) {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link) return;
  std::array<std::uint8_t, 16> iv{};
  if (!platform_->fill_random(iv).ok()) return;
  std::array<std::uint8_t, kCloseTokenBuf> token{};
  const auto n = ol::token_encrypt(link->hmac(), link->enc(), iv, link_id, token);
  if (!n.ok()) {
    orvane_log::warn("[link] teardown encode fail {}", n.error());
    return;
  }
  std::array<std::uint8_t, kCloseBuf> buf{};
  send_to_link(radios, link_ifaces_.iface_of(link_id), link_id, pk::kCtxLinkClose,
               std::span<const std::uint8_t>(token.data(), *n), FrameKind::LinkClose, buf);
}

void Node::take_link_close(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> data) {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link) {
    orvane_log::info("[link] LINKCLOSE for unknown link — dropping");
    return;
  }
  // A close that does not check out is not worth a line: anyone can send one.
  if (!ol::verify_linkclose_payload(*link, data).ok()) return;
  // Copied first because link points into the table that close() changes, and the peer is still
  // needed afterwards.
  const Hash16 peer = link->peer;
  links_.close(link_id);
  clear_link_iface(link_id);
  lr_sent_remove(peer);
  orvane_log::info("[link] closed by peer link_id={}", hex_prefix(link_id));
  // Told last, once the record is closed and the interface binding is gone.
  direct_link_gone(radios, link_id);
}

// Encrypts the plaintext into one link packet and sends it whole or not at all. Failures up to the
// size check are logged under label; a refused send only returns false.
bool Node::send_link_response(Radios radios, std::uint64_t iface, const Hash16& link_id,
                              std::span<const std::uint8_t> plaintext, std::string_view label) {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link || !link->live()) {
    orvane_log::warn("[resp] {} link vanished before send", label);
    return false;
  }
  std::array<std::uint8_t, 16> iv{};
  if (!platform_->fill_random(iv).ok()) {
    orvane_log::warn("[resp] {} IV RNG fail — drop", label);
    return false;
  }
  std::array<std::uint8_t, kResponseTokenBuf> token{};
  const auto n = ol::token_encrypt(link->hmac(), link->enc(), iv, plaintext, token);
  if (!n.ok()) {
    orvane_log::warn("[resp] {} token_encrypt fail {} — drop", label, n.error());
    return false;
  }
  pk::Header h;
  h.packet_type = pk::kPacketData;
  h.destination_type = pk::kDestLink;
  h.destination_hash = link_id;
  h.context = pk::kCtxResponse;
  std::array<std::uint8_t, kResponseBuf> buf{};
  const auto len = pk::encode_packet(h, std::span<const std::uint8_t>(token.data(), *n), buf);
  if (!len.ok()) {
    orvane_log::warn("[resp] {} pack fail {} — drop", label, len.error());
    return false;
  }
  RadioPhy* radio = radio_of(radios, iface);
  // An interface without a radio counts as a limit of 0, so the packet is dropped below.
  const std::size_t max = radio ? radio->max_payload() : 0;
  // The limit applies to the whole packet, header and token included, not to the plaintext. With a
  // max of 255, a packet of 255 bytes passes and one of 256 is dropped.
  if (*len > max) {
    orvane_log::warn("[resp] {} response {}B exceeds iface{} max_payload {}B — dropping (needs a Resource)",
                     label, *len, iface, max);
    return false;
  }
  return tx_gated_from(radios, iface, FrameKind::LinkData, std::span<const std::uint8_t>(buf.data(), *len),
                       false);
}

// Returns a hash only for a packet that tx_gated_from accepted. A zero destination or one without
// a path gives nullopt at once; no path is requested here.
std::optional<Hash32> Node::send_plain_to_dest(Radios radios, const Hash16& destination,
                                               std::span<const std::uint8_t> data) {
  static constexpr Hash16 kZero{};
  if (destination == kZero) return std::nullopt;
  const PathEntry* path = paths_.find(destination);
  if (!path) return std::nullopt;
  pk::Header h;
  h.packet_type = pk::kPacketData;
  h.destination_type = pk::kDestSingle;
  h.destination_hash = destination;
  h.context = pk::kCtxNone;
  // From two hops on, the header must also name the relay that carries the packet on, so next_hop
  // becomes its transport id. With hops at 1 the packet names just the destination; with hops at 2
  // it names both.
  if (path->hops >= 2) {
    h.header_type = 1;
    h.transport_type = 1;
    h.transport_id = path->next_hop;
  }
  const std::uint8_t iface = path->iface;
  std::array<std::uint8_t, kPlainBuf> buf{};
  const auto len = pk::encode_packet(h, data, buf);
  if (!len.ok()) return std::nullopt;
  const std::span<const std::uint8_t> packet(buf.data(), *len);
  // Hashed before sending, so no packet goes out whose hash could not be returned.
  const auto hash = ol::qvs_packet_hash(packet);
  if (!hash.ok()) return std::nullopt;
  if (!tx_gated_from(radios, iface, FrameKind::Data, packet, false)) return std::nullopt;
  // Added only after the send was accepted, so a refused packet leaves no entry behind.
  hop_watch_add(radios, iface, FrameKind::Data, packet);
  return *hash;
}

}  // namespace orvane_node
