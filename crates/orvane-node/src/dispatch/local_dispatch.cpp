// What the frame dispatch leaves for the node itself: announces, and the
// packets of its own destinations and links.

#include <algorithm>
#include <array>
#include <optional>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/request.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/mailbox.hpp"
#include "orvane_node/node.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_resource/wire.hpp"
#include "orvane_vesk/envelope.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
namespace ol = orvane_link;
namespace ores = orvane_resource;
using orvane_core::hex_prefix;

namespace {

// The first four size the plaintext array of one handler each, so they bound how much that handler
// can decrypt. kProbeAnswerLen is no buffer: it is the length handed to the radio to estimate the
// airtime of a probe answer.
constexpr std::size_t kLinkDataBuf = 448;
constexpr std::size_t kRequestBuf = 440;
constexpr std::size_t kSingleBuf = 512;
constexpr std::size_t kResourceCtlBuf = 512;
constexpr std::size_t kProbeAnswerLen = 82;

// The enum value is used as the index without a check, so kDestAspects must have an entry for each
// DestKind, in the enum's order. Adding or moving a kind means changing both together.
std::string_view aspect(DestKind k) { return kDestAspects[static_cast<std::size_t>(k)]; }

// Keeps the log line in take_link_data within bounds for short payloads: a one byte payload 7f is
// logged as 7f00, and an empty one as 0000.
std::uint8_t byte_or_zero(std::span<const std::uint8_t> p, std::size_t i) { return i < p.size() ? p[i] : 0; }

}  // namespace

// Frames are sorted by frame.kind, not by the header, and the frame dispatch also sends frames
// here whose header did not decode. The handlers therefore have to check the bytes themselves. The
// switch has no default, so a compiler can warn when a new FrameKind is left out.
void Node::dispatch_local(Radios radios, const RxFrame& frame) {
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  switch (frame.kind) {
    case FrameKind::Beacon: handle_beacon(radios, frame); return;
    case FrameKind::LinkRequest:
      // This test must stay ahead of take_own_link_request, which copies the destination hash from
      // offset 2 with no length check of its own.
      if (bytes.size() < pk::kMinLenOneAddr) {
        orvane_log::warn("[link] LR shorter than L3 header");
        return;
      }
      take_own_link_request(radios, frame, bytes);
      return;
    case FrameKind::LinkProof:
      if (bytes.size() < pk::kMinLenOneAddr) {
        orvane_log::warn("[link] LP shorter than L3 header");
        return;
      }
      links_.take_link_proof(radios, frame);
      return;
    case FrameKind::LinkRtt:
    case FrameKind::LinkData:
    case FrameKind::LinkClose: take_link_frame(radios, frame); return;
    case FrameKind::Data: take_single_packet(radios, frame, bytes); return;
  }
}

void Node::take_own_link_request(Radios radios, const RxFrame& frame, std::span<const std::uint8_t> bytes) {
  Hash16 dest{};
  std::copy_n(bytes.begin() + 2, dest.size(), dest.begin());
  // Own destinations, in the order they are matched, with the condition
  // under which each accepts links.
  const std::pair<DestKind, bool> ours[] = {
      {DestKind::Propagation, true},
      {DestKind::Node, true},
      {DestKind::Delivery, true},
      {DestKind::Velder, settings().page_node_enabled},
      {DestKind::Management, !mgmt_acl().empty()},
      {DestKind::Probe, settings().probe_enabled},
  };
  for (const auto& [kind, on] : ours) {
    // A destination that is switched off is skipped just like one that does not match. With
    // page_node_enabled false, a request for Velder runs through the whole table and ends in the
    // log line for a foreign destination, uncounted. The first row that is on and matches ends the
    // search.
    if (!on || keyring_.identity().destinations().of(kind) != dest) continue;
    // Only requests to our own destinations count as received.
    orvane_core::sat_inc(counters_.link_requests);
    // The probe has its row although it takes no links, so such a request is counted and gets its
    // own log line before it is turned away.
    if (kind == DestKind::Probe) {
      orvane_log::info("[link] LR to the probe destination — it accepts no links");
      return;
    }
    links_.accept_link_request(radios, frame, aspect(kind));
    return;
  }
  orvane_log::info("[link] LR for {} — not one of our destinations, ignored", hex_prefix(dest));
}

void Node::take_single_packet(Radios radios, const RxFrame& frame, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return;
  const auto hdr = pk::Header::decode(bytes);
  if (!hdr.ok() || hdr->packet_type != pk::kPacketData || hdr->destination_type != pk::kDestSingle) return;
  const std::optional<DestKind> to = keyring_.single_packet_taker(hdr->destination_hash);
  if (!to) return;
  const std::string_view name = aspect(*to);
  const std::uint64_t iface = frame.iface;

  // The airtime test comes before decryption, so an answer that cannot be afforded costs no crypto
  // work. An interface without a slot counts as not affordable. A missing radio gives an estimate
  // of 0 ms, and then the airtime already spent decides alone.
  if (*to == DestKind::Probe) {
    RadioPhy* radio = radio_of(radios, iface);
    const std::uint32_t a = radio ? radio->airtime_estimate_ms(kProbeAnswerLen) : 0;
    const Interface* f = ifaces_.slot(iface);
    const bool affordable =
        f != nullptr && f->duty().own_ledger().can_afford_discretionary(platform_->now_ms(), a);
    if (!affordable) {
      orvane_log::info("[probe] iface{} over its discretionary airtime share — not answering", iface);
      return;
    }
  }

  std::array<std::uint8_t, kSingleBuf> plain{};
  const std::optional<std::size_t> opened = keyring_.open_single_packet(hdr->payload, plain);
  if (!opened) {
    orvane_log::info("[qvs] data for {} did not decrypt — not proven", name);
    return;
  }
  // A single-packet message is proven only once the mailbox has taken it.
  const bool prove = *to != DestKind::Delivery || accept_opportunistic_vesk(std::span(plain).first(*opened));
  // The wipe covers the whole buffer, not just the opened length. It can come before the proof
  // because that is made from the received packet bytes.
  orvane_core::secure_wipe(plain.data(), plain.size());
  if (prove) keyring_.prove_single_packet(radios, iface, bytes, name);
}

void Node::take_link_frame(Radios radios, const RxFrame& frame) {
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  if (bytes.size() < pk::kMinLenOneAddr) {
    orvane_log::warn("[link] on-link frame shorter than L3 header");
    return;
  }
  const auto hdr = pk::Header::decode(bytes);
  if (!hdr.ok()) {
    orvane_log::warn("[link] on-link L3 decode fail");
    return;
  }
  const Hash16 link_id = hdr->destination_hash;
  const std::span<const std::uint8_t> data = hdr->payload;
  const std::uint64_t now = platform_->now_ms();
  // Hearing the frame and releasing a held RTT happen for each frame whose header decodes, before
  // the context is looked at. Frames that are dropped further down have therefore already had
  // these two effects.
  neighbourhood_.hear_on_link(link_id, frame, now);
  links_.release_held_rtt(link_id);

  const std::uint8_t ctx = hdr->context;
  // A proof without a context must be caught before the switch, where the same context value
  // stands for link data and would send the proof to decryption.
  if (ctx == pk::kCtxNone && hdr->packet_type == pk::kPacketProof) {
    // Direct delivery first; what it does not take may prove a greeting.
    if (messaging_.direct_proof(radios, link_id, data)) return;
    greeting_proof(link_id, data);
    return;
  }
  switch (ctx) {
    case pk::kCtxNone: take_link_data(radios, frame, link_id, data); return;
    case pk::kCtxRequest: take_link_request_packet(radios, frame, link_id, data); return;
    case pk::kCtxResponse: orvane_log::debug("[page] RESPONSE nobody asked for — dropping"); return;
    case pk::kCtxKeepalive: links_.take_keepalive(radios, frame, link_id, data); return;
    case pk::kCtxIdentify: links_.take_identify(link_id, data); return;
    case pk::kCtxLinkClose: links_.take_link_close(radios, link_id, data); return;
    case pk::kCtxLinkRtt: links_.take_link_rtt(radios, frame, link_id, data); return;
    default: break;
  }
  // The range test takes in each context from kCtxPart to kCtxReceiverCancel, so the resource
  // contexts must stay contiguous. Contexts with a case above have returned by now; a new one
  // inside this range needs its own case to avoid ending up here.
  if (ctx >= ores::kCtxPart && ctx <= ores::kCtxReceiverCancel) {
    take_resource_frame(radios, frame, link_id, ctx, data);
    return;
  }
  orvane_log::debug("[link] unknown on-link context 0x{:02x} — dropping", ctx);
}

// Frames split two ways. Resource requests, receiver cancels and proofs go to resource_inbound;
// parts and the remaining contexts go to resource_offered, which also gets the interface. Parts
// and proofs skip the token decryption, while the others need a live link and must decrypt first.
void Node::take_resource_frame(Radios radios, const RxFrame& frame, const Hash16& link_id, std::uint8_t ctx,
                               std::span<const std::uint8_t> data) {
  const std::uint64_t now = platform_->now_ms();
  // Parts are slices of the encrypted stream and proofs are plain.
  if (ctx == ores::kCtxPart || ctx == ores::kCtxProof) {
    links_.touch(link_id, now);
    if (ctx == ores::kCtxPart) {
      transfer_desk_.resource_offered(radios, frame.iface, link_id, ctx, data);
    } else {
      transfer_desk_.resource_inbound(radios, link_id, ctx, data);
    }
    return;
  }
  const bool to_receiver = ctx == ores::kCtxRequest || ctx == ores::kCtxReceiverCancel;
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link || !link->live()) {
    if (to_receiver) {
      orvane_log::info("[res] control on non-active link — dropping");
    } else {
      orvane_log::info("[res] advertisement on non-active link — dropping");
    }
    return;
  }
  std::array<std::uint8_t, kResourceCtlBuf> plain{};
  const auto n = ol::token_decrypt(link->hmac(), link->enc(), data, plain);
  if (!n.ok()) {
    if (to_receiver) {
      orvane_log::warn("[res] control decrypt fail {} — drop", n.error());
    } else {
      orvane_log::warn("[res] advertisement decrypt fail {} — drop", n.error());
    }
    return;
  }
  links_.touch(link_id, now);
  const std::span<const std::uint8_t> p(plain.data(), *n);
  if (to_receiver) {
    transfer_desk_.resource_inbound(radios, link_id, ctx, p);
  } else {
    transfer_desk_.resource_offered(radios, frame.iface, link_id, ctx, p);
  }
}

void Node::take_link_data(Radios radios, const RxFrame& frame, const Hash16& link_id,
                          std::span<const std::uint8_t> data) {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link || !link->live()) {
    orvane_log::info("[link] data for non-active link — dropping");
    return;
  }
  std::array<std::uint8_t, kLinkDataBuf> plain{};
  const auto n = ol::token_decrypt(link->hmac(), link->enc(), data, plain);
  if (!n.ok()) {
    orvane_log::warn("[link] data decrypt fail {} — drop", n.error());
    return;
  }
  // The link is touched only after the token has decrypted, so a frame that fails leaves the
  // link's last activity as it was.
  links_.touch(link_id, platform_->now_ms());
  const std::span<const std::uint8_t> p(plain.data(), *n);
  const Hash16& own = keyring_.identity().destinations().delivery();
  // Data counts as mail when it starts with our own delivery hash and the rest parses as a
  // payload. The size test must come first, since both the comparison and subspan rely on it. Data
  // that fails any of the three is logged and goes no further.
  if (p.size() >= kEnvelopeHead && std::equal(own.begin(), own.end(), p.begin()) &&
      orvane_vesk::parse_payload(p.subspan(kEnvelopeHead)).ok()) {
    take_link_mail(radios, frame, link_id, p);
    return;
  }
  orvane_log::info("[link] data {}B from link {} first={:02x}{:02x}", p.size(), hex_prefix(link_id),
                   byte_or_zero(p, 0), byte_or_zero(p, 1));
}

void Node::take_link_mail(Radios radios, const RxFrame& frame, const Hash16& link_id,
                          std::span<const std::uint8_t> envelope) {
  // The plaintext buffer is the mailbox's size, so nothing longer decrypts;
  // the check stays for a larger buffer.
  if (envelope.size() > kMailMax) {
    orvane_log::info("[vesk] rx envelope {}B > mailbox cap — dropped", envelope.size());
    return;
  }
  const MailResult r = take_mail(envelope);
  // Bytes 16 to 31 of the envelope are logged as the source, after the 16 byte destination hash.
  // The slice has no check here and relies on the head length tested in take_link_data.
  orvane_log::info("[vesk] rx {}B from src={}: {}{}", envelope.size(), hex_prefix(envelope.subspan(16, 16)),
                   r.text(), r.is_taken() ? " → proof sent" : " — no proof");
  if (!r.is_taken()) return;
  // The proof is built over the packet as it was received, still encrypted, and not over the
  // envelope.
  const std::span<const std::uint8_t> packet =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  messaging_.send_delivery_proof(radios, frame.iface, packet, link_id);
}

void Node::take_link_request_packet(Radios radios, const RxFrame& frame, const Hash16& link_id,
                                    std::span<const std::uint8_t> data) {
  const ol::LinkRecord* link = links_.get(link_id);
  if (!link || !link->live()) {
    orvane_log::info("[page] request on non-active link — dropping");
    return;
  }
  std::array<std::uint8_t, kRequestBuf> plain{};
  const auto n = ol::token_decrypt(link->hmac(), link->enc(), data, plain);
  if (!n.ok()) {
    orvane_log::warn("[page] request decrypt fail {} — drop", n.error());
    return;
  }
  links_.touch(link_id, platform_->now_ms());
  // Parsing here rejects malformed requests and yields the path hash. The whole plaintext is
  // passed on beside it, so the page side still gets the other fields.
  const auto req = ol::request::parse_request(std::span<const std::uint8_t>(plain.data(), *n));
  if (!req) {
    orvane_log::warn("[page] malformed request msgpack — drop");
    return;
  }
  serve_request(radios, frame, link_id, std::span<const std::uint8_t>(plain.data(), *n), req->path_hash);
}

}  // namespace orvane_node
