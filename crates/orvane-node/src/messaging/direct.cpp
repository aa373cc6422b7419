// Direct delivery: a message too large for one packet goes over a link of
// its own, as one link packet or as a resource; and the proof a node sends
// for a message it received over a link.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/messaging.hpp"
#include "orvane_resource/resource.hpp"

namespace orvane_node {

namespace ol = orvane_link;
namespace pk = orvane_packet;
using orvane_core::hex_prefix;

namespace {

// Runs from the link request to the proof, so it covers link setup and transfer together;
// pass_direct_delivery enforces it.
constexpr std::uint64_t kDirectDeadlineMs = 120'000;
// A link packet: header, the token's IV and HMAC and at least one block.
constexpr std::size_t kLinkPacketOverhead = 83;
// An upper bound even when the interface reports a larger payload.
constexpr std::size_t kLinkPacketMax = 500;
constexpr std::size_t kLinkPacketBuf = 1200;
// Has to hold the 96 bytes of hash and signature plus the packet header.
constexpr std::size_t kProofPacketBuf = 128;

}  // namespace

// Starts a delivery by requesting a link; the envelope itself goes out later, in direct_on_active.
// Each way out reports a status for message_id, so the host learns of a refusal at once.
void Messaging::direct_begin_as(Radios radios, const Hash16& destination, const Hash16& message_id,
                                std::vector<std::uint8_t> envelope) {
  // One delivery at a time, and none while another outbound transfer runs, since this message may
  // need that slot for a resource.
  if (direct_.running() || port_.transfers().outbound().busy()) {
    vesk_status(message_id, VeskStatus::Busy);
    return;
  }
  const PathEntry* path = port_.paths().find(destination);
  const IdentityEntry* id = port_.identities().find(destination);
  if (path == nullptr || id == nullptr) {
    vesk_status(message_id, VeskStatus::NoPath);
    return;
  }
  // The host's own message may take the slot of a link nobody proved.
  if (!port_.link_room()) {
    vesk_status(message_id, VeskStatus::Busy);
    return;
  }
  // Copied out before anything is sent or inserted, so the table pointers are not used after calls
  // that may change the tables.
  const std::uint8_t iface = path->iface;
  const std::uint8_t hops = path->hops;
  const Hash16 identity_hash = id->identity_hash;
  auto lr = port_.build_and_send_lr(radios, iface, destination);
  if (!lr) {
    vesk_status(message_id, VeskStatus::NotSent);
    return;
  }
  const std::uint64_t now = platform_.now_ms();
  // Done only once the request has gone out, so a failed send does not cost another link its slot.
  port_.make_link_room();
  const auto inserted = port_.insert_pending_link(lr->link_id, identity_hash, lr->keys.bytes(), now);
  if (!inserted.ok()) {
    orvane_log::warn("[vesk] direct: link table insert failed {}", inserted.error());
    vesk_status(message_id, VeskStatus::NotSent);
    return;
  }
  port_.set_link_iface(lr->link_id, iface);
  port_.size_establishment(radios, iface, lr->link_id, hops, LinkRole::Initiator);
  orvane_log::info("[vesk] {} B to {} by link: LR out on iface{}", envelope.size(), hex_prefix(destination),
                   iface);
  // Takes over the envelope, which is why its size is logged before this call. The saturating sum
  // keeps the deadline from wrapping.
  direct_.begin(std::move(envelope), destination, message_id, lr->link_id, iface,
                orvane_core::sat_add(now, kDirectDeadlineMs));
  // Sent means only that the link request is out; Delivered follows when a valid proof arrives.
  vesk_status(message_id, VeskStatus::Sent);
}

// The phase check makes this run once per delivery: a repeated activation of the same link does
// not send the message again.
void Messaging::direct_on_active(Radios radios, const Hash16& link_id) {
  if (!direct_.on_link(link_id) || direct_.phase() != DirectDelivery::Phase::LinkRequested) return;
  const std::span<const std::uint8_t> envelope = direct_.envelope();
  const std::size_t max_payload = port_.resource_iface_payload(radios);

  // Encryption pads to the next 16-byte block, and the overhead already counts one block, so the
  // length is rounded down. With a limit of 500, an envelope of 431 bytes needs 416 + 83 = 499 and
  // fits; 432 needs 515 and goes as a resource.
  if (direct_.iface() == 0 &&
      envelope.size() / 16 * 16 + kLinkPacketOverhead <= std::min(max_payload, kLinkPacketMax)) {
    const ol::LinkRecord* link = port_.links().get(link_id);
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, kLinkPacketBuf> token{};
    std::array<std::uint8_t, kLinkPacketBuf> buf{};
    bool sent = false;
    // A failure at any step from here to the transmission leaves sent false, so one exit below
    // ends the delivery. The random IV must be filled before encryption, or each message would use
    // the same zero IV.
    if (link != nullptr && link->live() && platform_.fill_random(iv).ok()) {
      const auto n = ol::token_encrypt(link->hmac(), link->enc(), iv, envelope, token);
      if (n.ok()) {
        const pk::Header h = pk::link_header(link_id, pk::kPacketData, pk::kCtxNone);
        const auto len = pk::encode_packet(h, std::span<const std::uint8_t>(token.data(), *n), buf);
        if (len.ok()) {
          const std::span<const std::uint8_t> packet(buf.data(), *len);
          // The hash of the packet exactly as sent is what the recipient signs, so it is kept for
          // direct_proof once the packet is out.
          const auto hash = ol::qvs_packet_hash(packet);
          if (hash.ok() && services_.tx_gated_from(radios, 0, FrameKind::LinkData, packet, false)) {
            Hash32 ph{};
            std::copy(hash->begin(), hash->end(), ph.begin());
            direct_.sent_as_link_packet(ph);
            sent = true;
          }
        }
      }
    }
    if (!sent) {
      // Also closes the link, which was opened for this message alone.
      direct_done(radios, VeskStatus::NotSent);
      return;
    }
    orvane_log::info("[vesk] direct: {} B as one link packet — waiting for its proof", envelope.size());
    return;
  }

  const ol::LinkRecord* link = port_.links().get(link_id);
  // Checked again because another transfer may have started while the link was being set up.
  if (link == nullptr || !link->live() || port_.transfers().outbound().busy()) {
    direct_done(radios, VeskStatus::NotSent);
    return;
  }
  // A delivery on an interface other than 0 ends here too, whatever its size.
  if (direct_.iface() != 0 || max_payload < orvane_resource::kMinIfacePayload) {
    orvane_log::warn("[res] vesk: interface payload {}B too small for a resource", max_payload);
    direct_done(radios, VeskStatus::NotSent);
    return;
  }
  const std::size_t size = envelope.size();
  const ResourceStart started = port_.start_resource(radios, link_id, envelope, std::nullopt);
  if (!started) {
    if (started.failure == ResourceStart::Failure::Sender) {
      orvane_log::warn("[res] vesk sender init failed: {}", started.sender_error);
    }
    direct_done(radios, VeskStatus::NotSent);
    return;
  }
  orvane_log::info("[res] vesk message as a resource: {} B in {} parts", size, started.parts);
  orvane_log::info("[vesk] direct: {} B as a resource", size);
  // Marks the outbound transfer as belonging to this delivery; without it both end_direct_sender
  // overloads would ignore the transfer's end. It comes after the start succeeded, so a failed
  // start leaves no mark.
  port_.carry_direct();
  direct_.sent_as_resource();
}

// Returns true only when the proof was accepted and ended the delivery. A bad proof changes
// nothing: the delivery keeps waiting for a good one until its link goes or its deadline passes.
bool Messaging::direct_proof(Radios radios, const Hash16& link_id, std::span<const std::uint8_t> proof) {
  if (!direct_.on_link(link_id) || direct_.phase() != DirectDelivery::Phase::LinkPacket) return false;
  // The key is the destination's identity key, not one made for the link, which matches how
  // send_delivery_proof signs when this node did not start the link.
  if (orvane_link::check_packet_proof(direct_.packet_hash(),
                                      port_.identities().public_key(direct_.destination()),
                                      proof) != orvane_link::ProofCheck::Holds) {
    orvane_log::info("[vesk] direct: proof signature invalid — ignored");
    return false;
  }
  orvane_log::info("[vesk] direct: delivered (proof ok)");
  direct_done(radios, VeskStatus::Delivered);
  return true;
}

void Messaging::direct_link_gone(Radios radios, const Hash16& link_id) {
  if (!direct_.on_link(link_id)) return;
  // Asked before reporting NotSent, since a message that fully went out may have arrived. The
  // first that applies ends the delivery and the other is skipped.
  if (end_unproved_transfer(radios) || end_unproved_packet(radios)) return;
  orvane_log::info("[vesk] direct: the link is gone — not sent");
  // Drops a sender still under way before its link is closed underneath it.
  port_.drop_direct_sender();
  direct_done(radios, VeskStatus::NotSent);
}

namespace {

// Every part went out: the message may be whole at the recipient though
// its proof never came back.
bool all_parts_out(const orvane_resource::ResourceSender& tx) {
  // A rejected transfer counts as a failure even if all its parts were sent.
  return tx.state() != orvane_resource::SenderState::Rejected && tx.parts_sent() >= tx.parts();
}

}  // namespace

// Ends the delivery and its link without telling the host; the caller decides what to report with
// the returned message id.
Hash16 Messaging::close_direct(Radios radios) {
  // Both ids are copied first because clear() ends the delivery that holds them.
  const Hash16 link_id = direct_.link_id();
  const Hash16 id = direct_.message_id();
  direct_.clear();
  port_.direct_ended();
  // The close packet needs a live link record, so it is sent before close_link removes the link.
  if (const ol::LinkRecord* link = port_.links().get(link_id); link != nullptr && link->live())
    port_.send_link_close(radios, link_id);
  // Also for a link closed already, which may still hold its binding.
  port_.close_link(link_id);
  return id;
}

void Messaging::direct_done(Radios radios, VeskStatus status) {
  // Makes a second ending harmless: whichever comes first reports, and later calls do nothing.
  if (!direct_.running()) return;
  vesk_status(close_direct(radios), status);
}

void Messaging::end_direct_sender(Radios radios, VeskStatus status) {
  // Transfers that do not belong to a direct delivery pass through here untouched.
  if (!port_.transfers().carries_direct()) return;
  direct_done(radios, status);
}

// Chooses the outcome from the sender itself: parts still missing mean NotSent, while a complete
// send without proof gives the host no further status.
void Messaging::end_direct_sender(Radios radios, const orvane_resource::ResourceSender& tx) {
  if (!port_.transfers().carries_direct()) return;
  if (!all_parts_out(tx)) {
    direct_done(radios, VeskStatus::NotSent);
    return;
  }
  // Not a failure to send: the host hears nothing more, as when a single
  // packet's proof does not come.
  const Hash16 id = close_direct(radios);
  orvane_log::info("[vesk] direct: every part went out, and no proof came back");
  orvane_log::info("[vesk] msg {} unproved", orvane_core::hex(id));
}

bool Messaging::end_unproved_transfer(Radios radios) {
  // The order matters: the sender is dereferenced only after busy() has shown there is one.
  if (!port_.transfers().carries_direct() || !port_.transfers().outbound().busy() ||
      !all_parts_out(*port_.transfers().outbound().get()))
    return false;
  // Holding the transfer in t keeps the engine alive while end_direct_sender reads it. That call
  // asks carries_direct() again, so taking the transfer must leave the mark in place.
  auto t = port_.take_outbound();
  end_direct_sender(radios, *t.engine);
  return true;
}

bool Messaging::end_unproved_packet(Radios radios) {
  // Only a delivery whose single packet was transmitted qualifies; one still waiting for its link
  // is left for the caller to report as NotSent.
  if (!direct_.running() || direct_.phase() != DirectDelivery::Phase::LinkPacket) return false;
  // As for a single packet whose proof does not come: the host hears
  // nothing more.
  const Hash16 id = close_direct(radios);
  orvane_log::info("[vesk] direct: the link packet went out, and no proof came back");
  orvane_log::info("[vesk] msg {} unproved", orvane_core::hex(id));
  return true;
}

// Has to be called repeatedly, as the deadline is checked nowhere else here. At the exact deadline
// the delivery already ends.
void Messaging::pass_direct_delivery(Radios radios) {
  if (!direct_.running()) return;
  // A link closed without a word to the delivery (its interface was
  // retuned) ends it now rather than at its deadline.
  if (port_.links().get(direct_.link_id()) == nullptr) {
    direct_link_gone(radios, direct_.link_id());
    return;
  }
  if (platform_.now_ms() < direct_.deadline_ms()) return;
  // The same order as in direct_link_gone: first see whether everything went out, and only then
  // call the message not sent.
  if (end_unproved_transfer(radios) || end_unproved_packet(radios)) return;
  orvane_log::info("[vesk] direct: no delivery in time — not sent");
  port_.drop_direct_sender();
  direct_done(radios, VeskStatus::NotSent);
}

// Answers a received packet with its hash and a signature over that hash. Failures are only
// logged, so without a proof the sender's own wait has to run out.
void Messaging::send_delivery_proof(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> packet,
                                    const Hash16& link_id) {
  const auto ph = ol::qvs_packet_hash(packet);
  if (!ph.ok()) {
    orvane_log::warn("[vesk] proof hash fail {}", ph.error());
    return;
  }
  const ol::LinkRecord* link = port_.links().get(link_id);
  // Starts as an error, so if no key is available below, the check after it stops the proof.
  orvane_core::Result<orvane_id::Signature, orvane_id::IdError> sig = orvane_id::IdError{};
  // On a link this node started, the signing key comes from the last 32 bytes of the link's own
  // secrets. Otherwise, and also when the link has no record, the node's identity signs.
  if (link != nullptr && link->initiator) {
    const auto key =
        orvane_id::softcrypto::LinkSigningKey::from_seed(link->initiator_secrets.span().last<32>());
    sig = key.sign(*ph);
  } else if (port_.identity().loaded()) {
    sig = port_.identity().keys().signer().sign(*ph);
  }
  if (!sig.ok()) {
    orvane_log::warn("[vesk] proof sign fail {}", sig.error());
    return;
  }
  // 32 bytes of packet hash followed by 64 bytes of signature.
  std::array<std::uint8_t, 96> payload{};
  std::copy(ph->begin(), ph->end(), payload.begin());
  std::copy(sig->begin(), sig->end(), payload.begin() + 32);
  std::array<std::uint8_t, kProofPacketBuf> buf{};
  const auto len = pk::encode_packet(pk::link_header(link_id, pk::kPacketProof, pk::kCtxNone), payload, buf);
  if (!len.ok()) {
    orvane_log::warn("[vesk] proof pack fail {}", len.error());
    return;
  }
  if (!services_.tx_gated_from(radios, iface, FrameKind::LinkData,
                               std::span<const std::uint8_t>(buf.data(), *len), false))
    orvane_log::warn("[vesk] proof TX fail");
}

}  // namespace orvane_node
