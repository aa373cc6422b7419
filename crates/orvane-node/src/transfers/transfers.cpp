// Resource transfers on the node: the one outbound and the one inbound
// slot, the admission of offers, and the packets of both sides.

#include <algorithm>
#include <vector>

#include "orvane_core/sat.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/transfer_desk.hpp"
#include "orvane_resource/resource.hpp"
#include "slot_io.hpp"

namespace orvane_node {

namespace ores = orvane_resource;
namespace pk = orvane_packet;

namespace {

// Used when the link record holds a round trip time of 0.
constexpr std::uint64_t kDefaultRttMs = 250;
constexpr std::uint8_t kHostResourceCmd = 0x8D;
constexpr std::size_t kRefusalTokenBuf = 400;
// Leaves 40 bytes beyond the token buffer for the packet header.
constexpr std::size_t kRefusalBuf = 440;
// This many random bytes go in front of the plaintext before it is encrypted.
constexpr std::size_t kStreamPrefix = 4;

// Events share one byte with the FailReason values, which count from the low end up to Sequencing.
// These three must stay above that range, or resource_rx_event would take them for failures.
constexpr std::uint8_t kEventLinkGone = 253;
constexpr std::uint8_t kEventNone = 254;
constexpr std::uint8_t kEventAssembled = 255;

std::uint8_t event_of(ores::FailReason r) { return static_cast<std::uint8_t>(r); }

// The deferral slots that hold a part request on the link, as bits.
unsigned parked_requests(const DeferralPair* deferral, const Hash16& link_id) {
  // Slot i sets bit i, so matches in slots 0 and 1 give 3. No deferral pair gives 0, which callers
  // read as nothing waiting.
  unsigned bits = 0;
  if (deferral == nullptr) return bits;
  for (std::size_t i = 0; i < DeferralPair::kCapacity; ++i) {
    const DeferredTx& d = (*deferral)[i];
    if (d.is_free() || d.kind != static_cast<std::uint8_t>(FrameKind::LinkData)) continue;
    // The slot holds a finished packet, so its header is decoded again to tell part requests on
    // this link from other link data. A packet that does not decode is left alone.
    const auto h = pk::Header::decode(d.bytes());
    if (h.ok() && h->packet_type == pk::kPacketData && h->destination_type == pk::kDestLink &&
        h->destination_hash == link_id && h->context == ores::kCtxRequest)
      bits |= 1u << i;
  }
  return bits;
}

}  // namespace

// A part that arrived answers what an older request still waiting for the
// channel asks: sent after it, that request only makes its sender repeat
// parts the receiver has.
void TransferDesk::drop_stale_requests(const Hash16& link_id, unsigned parked_before) {
  // The intersection spares a request that the part itself set off. With 0b01 before and 0b11 now,
  // still is 0b01: slot 0 is released, and the new request in slot 1 stays.
  const unsigned still = parked_before & parked_requests(port_.deferral(), link_id);
  for (std::size_t i = 0; i < DeferralPair::kCapacity; ++i) {
    if ((still & (1u << i)) == 0) continue;
    port_.release_deferred(i);
    orvane_log::info("[res] a part request waiting for the channel is answered already — not sent");
  }
}

namespace {}  // namespace

// The gate is made anew for each io, with the window cap and neighbour count of this moment. The
// count is clamped to 16 bits, so a larger one becomes 65535 instead of wrapping.
McuResourceIo resource_io(Platform& platform, TransferDeskPort& port, Radios radios, std::uint64_t iface,
                          const Hash16& link_id, LinkKeys keys) {
  TxGate gate =
      port.gate_for(0, port.window_cap_ms(), orvane_core::sat_cast<std::uint16_t>(port.neighbours().count()));
  return McuResourceIo(platform, gate, port.ifaces().first(), radios, iface, link_id, std::move(keys));
}

std::optional<McuResourceIo> resource_io_on_link(Platform& platform, TransferDeskPort& port, Radios radios,
                                                 std::uint64_t iface, const Hash16& link_id) {
  // A link without usable keys yields no io, and the callers give up the transfer they were about
  // to work on.
  auto keys = port.link_keys(link_id);
  if (!keys) return std::nullopt;
  return resource_io(platform, port, radios, iface, link_id, std::move(*keys));
}

std::optional<McuResourceIo> inbound_io(Platform& platform, TransferDeskPort& port, Radios radios,
                                        const InboundTransfer::Taken& t) {
  auto io = resource_io_on_link(platform, port, radios, t.iface, t.link_id);
  if (!io) orvane_log::warn("[res] link vanished — dropping the inbound transfer");
  return io;
}

std::size_t TransferDesk::resource_iface_payload(Radios radios) const {
  RadioPhy* radio = port_.radio_of(radios);
  // No radio reads as a payload of 0, which the checks against kMinIfacePayload are meant to turn
  // down like a radio that is too small.
  return radio ? radio->max_payload() : 0;
}

// Encrypts the whole plaintext into one stream, builds a sender over it and advertises it. The
// outbound slot is touched only after the advertisement has gone through, so a failure on the way
// leaves a transfer already in the slot as it was.
ResourceStart TransferDesk::start_resource(Radios radios, const Hash16& link_id,
                                           std::span<const std::uint8_t> plaintext,
                                           const std::optional<Hash16>& request_id) {
  using Failure = ResourceStart::Failure;
  const std::size_t payload = resource_iface_payload(radios);
  if (payload < ores::kMinIfacePayload) return {Failure::NoLink};
  const orvane_link::LinkRecord* link = port_.links().get(link_id);
  // The link record supplies the round trip time and the keys are fetched separately; both must be
  // there.
  auto keys = port_.link_keys(link_id);
  if (link == nullptr || !keys) return {Failure::NoLink};
  const std::uint64_t rtt = link->rtt_ms != 0 ? link->rtt_ms : kDefaultRttMs;

  // Sized for prefix and plaintext together. The plaintext is copied in only after both random
  // draws succeeded, so the early return leaves no copy of it behind.
  std::vector<std::uint8_t> prefixed(kStreamPrefix + plaintext.size());
  std::array<std::uint8_t, 16> iv{};
  if (!platform_.fill_random(std::span<std::uint8_t>(prefixed).first(kStreamPrefix)).ok() ||
      !platform_.fill_random(iv).ok())
    return {Failure::Random};
  std::copy(plaintext.begin(), plaintext.end(), prefixed.begin() + kStreamPrefix);
  // A token adds at most an IV, a block of padding and its HMAC.
  std::vector<std::uint8_t> stream(prefixed.size() + 16 + 16 + 32);
  // For 100 bytes of plaintext, prefixed holds 104 bytes and stream has room for 168.
  const std::size_t key_len = orvane_link::key_len(keys->mode);
  const auto n = orvane_link::token_encrypt(keys->hmac.span().first(key_len), keys->enc.span().first(key_len),
                                            iv, prefixed, stream);
  // Wiped before the result is checked, so the plaintext copy is cleared on a failed encryption
  // too.
  orvane_core::secure_wipe(prefixed.data(), prefixed.size());
  if (!n.ok()) return {Failure::Encrypt};
  // Cuts the spare room off, because the sender takes the vector's size as the length of the
  // stream.
  stream.resize(*n);

  ores::ResourceMeta meta;
  meta.flags = ores::kFlagEncrypted;
  // A request id marks the resource as the answer to that request; without one it goes out as a
  // plain resource.
  if (request_id) {
    meta.request_id = std::vector<std::uint8_t>(request_id->begin(), request_id->end());
    meta.is_response = true;
  }
  // The keys move into the io here, so the encryption above has to come first.
  McuResourceIo io = resource_io(platform_, port_, radios, 0, link_id, std::move(*keys));
  auto sender = ores::ResourceSender::create(
      plaintext, std::move(stream), ores::ResourceConfig::for_link(payload, rtt), std::move(meta), io);
  if (!sender.ok()) return {Failure::Sender, sender.error()};
  auto box = std::make_unique<ores::ResourceSender>(std::move(sender).value());
  box->advertise(io);
  // An advertisement held back for duty budget does not set failed, so the transfer still starts
  // and the watchdog takes it from there.
  if (io.failed() || box->finished()) return {Failure::Advertise};
  // Read now, since box is given away to the slot below.
  const std::size_t parts = box->parts();
  // Ends a direct message tied to the slot with NotSent before the new sender takes its place.
  port_.end_direct_sender(radios, VeskStatus::NotSent);
  transfers_.outbound().fill(std::move(box), link_id, 0);
  return {Failure::None, {}, parts};
}

void TransferDesk::resource_offered(Radios radios, std::uint64_t, const Hash16& link_id, std::uint8_t context,
                                    std::span<const std::uint8_t> payload) {
  // Other contexts belong to a transfer already accepted; an advertisement alone can open or
  // continue one.
  if (context != ores::kCtxAdvertisement) return resource_rx_packet(radios, link_id, context, payload);

  const auto adv = ores::parse_advertisement(payload);
  if (!adv.ok()) {
    orvane_log::info("[res] inbound advertisement did not parse — dropping");
    return;
  }
  // On a link that is already receiving, the same hash is a repeat and a fitting next segment
  // continues the transfer. Any other advertisement falls through to admit_resource, which refuses
  // it because the slot is busy.
  if (transfers_.inbound().busy_on(link_id)) {
    const ores::SegmentedReceiver& current = *transfers_.inbound().get();
    if (adv->hash == current.receiver().hash()) {
      orvane_log::info("[res] advertisement sent again for the transfer in progress — ignored");
      return;
    }
    if (current.is_continuation(*adv)) return continue_resource_rx(radios, payload);
  }
  admit_resource(radios, link_id, *adv, payload);
}

void TransferDesk::resource_rx_packet(Radios radios, const Hash16& link_id, std::uint8_t context,
                                      std::span<const std::uint8_t> payload) {
  // Checked before the slot is taken: a frame from another link must not disturb the receiver, and
  // the step relies on an engine being there.
  if (!transfers_.inbound().busy_on(link_id)) {
    orvane_log::info("[res] resource frame for a transfer we are not receiving — dropping");
    return;
  }
  std::uint8_t event = kEventNone;
  // The slot is empty while the step runs, so the code inside uses engine and does not look in the
  // slot. The event is only noted here and handled after the receiver is back.
  const bool kept = with_resource_rx_io(radios, [&](ores::SegmentedReceiver& engine, McuResourceIo& io) {
    ores::ResourceReceiver& rx = engine.receiver();
    switch (context) {
      case ores::kCtxPart: {
        // Noted before receive_part, which may send a new request that ends up waiting as well;
        // the earlier bits tell the old requests from that one.
        const unsigned parked = parked_requests(port_.deferral(), link_id);
        if (rx.receive_part(payload, io) == ores::PartOutcome::Stored && parked != 0)
          drop_stale_requests(link_id, parked);
        // Checked whatever the part's outcome was, and independent of the stale requests above.
        if (rx.state() == ores::ReceiverState::Assembled) event = kEventAssembled;
        break;
      }
      case ores::kCtxHashmapUpdate: rx.receive_hashmap_update(payload, io); break;
      case ores::kCtxSenderCancel:
        // The event is raised only if the receiver accepts the cancel; otherwise the transfer goes
        // on.
        if (rx.receive_cancel(payload)) event = event_of(ores::FailReason::RemoteCancelled);
        break;
      default: break;
    }
    return true;
  });
  if (kept) resource_rx_event(radios, event);
}

void TransferDesk::continue_resource_rx(Radios radios, std::span<const std::uint8_t> advertisement) {
  const bool kept = with_resource_rx_io(radios, [&](ores::SegmentedReceiver& engine, McuResourceIo& io) {
    // A refused continuation gives up the whole transfer, including the segments received before
    // it, since false keeps the engine out of the slot.
    if (const auto s = engine.continue_with(advertisement, io); !s.ok()) {
      orvane_log::warn("[res] continuation refused: {} — slot released", s.error());
      return false;
    }
    orvane_log::info("[res] next segment accepted");
    return true;
  });
  // Even without an event the receiver's state is looked at, so a request that failed inside
  // continue_with frees the slot now.
  if (kept) resource_rx_event(radios, kEventNone);
}

// Tests the cheap limits first, then the radio and the link, and lets the engine judge the
// advertisement last. A refusal answers the peer with a cancel, so it need not wait for a timeout.
// The refusals made through refuse are counted; the later ones are not.
void TransferDesk::admit_resource(Radios radios, const Hash16& link_id,
                                  const ores::ResourceAdvertisement& adv,
                                  std::span<const std::uint8_t> payload) {
  const std::uint64_t size = adv.transfer_size;
  const auto refuse = [&] {
    transfers_.count_refused();
    refuse_inbound_resource(radios, link_id, payload);
  };
  // Tested apart from the ceiling, because an offer of 0 B would pass the size test below when the
  // limit is 0.
  if (transfers_.limit() == 0) {
    orvane_log::info("[res] refusing {} B — this board accepts no resources", size);
    return refuse();
  }
  // A size equal to the limit is accepted: with a limit of 1000, 1000 passes and 1001 is refused.
  if (size > transfers_.limit()) {
    orvane_log::info("[res] refusing {} B — over this board's {} B ceiling", size, transfers_.limit());
    return refuse();
  }
  // There is one inbound slot for the whole node, so a transfer on another link blocks this offer
  // too.
  if (transfers_.inbound().busy()) {
    orvane_log::info("[res] refusing {} B — already receiving one", size);
    return refuse();
  }

  const std::size_t iface_payload = resource_iface_payload(radios);
  if (iface_payload < ores::kMinIfacePayload) {
    orvane_log::info("[res] interface payload {}B too small to receive a resource", iface_payload);
    refuse_inbound_resource(radios, link_id, payload);
    return;
  }
  const orvane_link::LinkRecord* link = port_.links().get(link_id);
  const std::uint64_t rtt = link != nullptr && link->rtt_ms != 0 ? link->rtt_ms : kDefaultRttMs;
  auto io = resource_io_on_link(platform_, port_, radios, 0, link_id);
  // No cancel is sent here, as there is no usable link to carry it.
  if (!io) return;
  auto config = ores::ResourceConfig::for_link(iface_payload, rtt);
  // The airtime is estimated for a full part with its overhead, capped at what the interface can
  // carry in one packet.
  if (RadioPhy* radio = port_.radio_of(radios))
    config.part_airtime_ms = radio->airtime_estimate_ms(
        std::min<std::size_t>(iface_payload, static_cast<std::size_t>(config.sdu) + ores::kPartOverhead));
  // The io goes in because accepting already sends the first part request. The limit is passed
  // along so that the engine can hold the transfer to it as well.
  auto rx = ores::SegmentedReceiver::accept(payload, config, *io, transfers_.limit());
  if (!rx.ok()) {
    orvane_log::info("[res] advertisement refused: {}", rx.error());
    refuse_inbound_resource(radios, link_id, payload);
    return;
  }
  orvane_log::info("[res] accepting {} B in {} part(s), {} segment(s)", size, adv.parts, adv.total_segments);
  // The slot must be filled before the event call below, which reads the receiver from it.
  transfers_.inbound().fill(std::make_unique<ores::SegmentedReceiver>(std::move(rx).value()), link_id, 0);
  // The first request may already have failed.
  resource_rx_event(radios, kEventNone);
}

// Settles the inbound slot after a call on the receiver. Failures empty the slot, an assembled
// segment is decrypted, finished and delivered, and the remaining events leave the receiver in
// place. It must run while the receiver is in its slot, not inside a with_resource_rx_io step.
void TransferDesk::resource_rx_event(Radios radios, std::uint8_t event) {
  // A receiver fails inside a call (a request that could not go out, a
  // sequencing fault) without an event of its own; it must not hold the
  // slot until a watchdog that no longer runs for it.
  if (const ores::SegmentedReceiver* s = transfers_.inbound().get();
      s != nullptr && event != kEventAssembled) {
    const ores::ResourceReceiver& rx = s->receiver();
    // The receiver's own reason replaces the event passed in, so a caller that reports kEventNone
    // still gets the failure handled. SendFailed stands in when the receiver names no reason.
    if (rx.state() == ores::ReceiverState::Failed)
      event = event_of(rx.fail_reason().value_or(ores::FailReason::SendFailed));
    if (rx.state() == ores::ReceiverState::Corrupt) {
      orvane_log::warn("[res] inbound transfer failed: corrupt — slot released");
      transfers_.inbound().reset();
      return;
    }
  }
  // Nothing happened that ends a segment, so the receiver keeps the slot.
  if (event == kEventLinkGone || event == kEventNone) return;
  // Values up to Sequencing are FailReason values, which makes the cast below valid.
  if (event <= event_of(ores::FailReason::Sequencing)) {
    orvane_log::warn("[res] inbound transfer failed: {} — slot released",
                     static_cast<ores::FailReason>(event));
    transfers_.inbound().reset();
    return;
  }
  if (event != kEventAssembled) return;

  // The slot is empty while the transfer is finished; only a segment that
  // leaves more to come goes back.
  auto t = transfers_.inbound().take();
  // An assembled event with an empty slot has nothing to finish.
  if (!t.engine) return;
  ores::ResourceReceiver& rx = t.engine->receiver();
  // Moves the stream out of the receiver. The returns from here on that do not put t back drop the
  // transfer.
  auto stream = rx.take_stream();
  if (!stream) {
    orvane_log::warn("[res] stream assembled but not available — slot released");
    return;
  }
  std::vector<std::uint8_t> plain;
  if ((rx.flags() & ores::kFlagEncrypted) != 0) {
    // The link is looked up again, as it may have closed while the parts came in, and its keys are
    // needed now.
    const orvane_link::LinkRecord* link = port_.links().get(t.link_id);
    if (link == nullptr || !link->live()) {
      orvane_log::warn("[res] link vanished before the stream could be read");
      return;
    }
    // The plaintext is shorter than the token, so the stream's size is room enough; the resize
    // after the decryption cuts it to the true length.
    plain.resize(stream->size());
    const auto n = orvane_link::token_decrypt(link->hmac(), link->enc(), *stream, plain);
    if (!n.ok()) {
      orvane_log::warn("[res] stream decrypt failed: {} — slot released", n.error());
      return;
    }
    plain.resize(*n);
  } else {
    // A stream without the flag is used as it came, without looking for link keys.
    plain = std::move(*stream);
  }
  auto io = inbound_io(platform_, port_, radios, t);
  if (!io) return;
  // A message is taken in like any other before its sender hears it arrived.
  bool mail = false;
  // No value from the intake means the data is not mail, and true lets the segment finish. A value
  // means it was mail, and its bool decides whether it is accepted. mail is kept so the host does
  // not get the message a second time.
  const auto admit = [&](std::span<const std::uint8_t> data) {
    const auto taken = port_.take_resource_mail(data);
    mail = taken.has_value();
    return taken.value_or(true);
  };
  const auto done = t.engine->finish_segment(plain, *io, admit);
  if (!done.ok()) {
    // A refused message was logged by its intake.
    if (done.error() != ores::FinalizeError::Refused)
      orvane_log::warn("[res] finalize failed: {} — slot released", done.error());
    return;
  }
  // The engine goes back with the segments gathered so far, ready for resource_offered to match
  // the next advertisement against it.
  if (*done == ores::SegmentDone::AwaitingNext) {
    orvane_log::info("[res] segment proven — awaiting the next");
    transfers_.inbound().put_back(std::move(t));
    return;
  }
  // Reached only when no further segment is due, so the data is complete.
  const std::vector<std::uint8_t> data = t.engine->take_data();
  orvane_log::info("[res] inbound transfer complete: {} B", data.size());
  if (!mail) deliver_resource(data);
}

// Answers an offer with an encrypted cancel that carries the resource hash, which tells the sender
// which transfer to end. Any step that fails just gives up; the inbound slot is not touched.
void TransferDesk::refuse_inbound_resource(Radios radios, const Hash16& link_id,
                                           std::span<const std::uint8_t> adv) {
  const auto parsed = ores::parse_advertisement(adv);
  if (!parsed.ok()) {
    orvane_log::info("[res] inbound advertisement did not parse — dropping");
    return;
  }
  orvane_log::info("[res] inbound resource {}B in {} part(s) — this node cannot receive one, cancelling",
                   parsed->transfer_size, parsed->parts);
  const orvane_link::LinkRecord* link = port_.links().get(link_id);
  if (link == nullptr || !link->live()) return;
  std::array<std::uint8_t, 16> iv{};
  if (!platform_.fill_random(iv).ok()) return;
  std::array<std::uint8_t, kRefusalTokenBuf> token{};
  const auto n = orvane_link::token_encrypt(link->hmac(), link->enc(), iv, parsed->hash, token);
  if (!n.ok()) return;
  std::array<std::uint8_t, kRefusalBuf> buf{};
  const auto len = pk::encode_packet(ores::link_header(link_id, pk::kPacketData, ores::kCtxReceiverCancel),
                                     std::span<const std::uint8_t>(token.data(), *n), buf);
  if (!len.ok()) return;
  // Uses the interface recorded for the link and the general gated send, not a transfer io,
  // because no transfer exists.
  services_.tx_gated_from(radios, port_.link_ifaces().iface_of(link_id), FrameKind::LinkData,
                          std::span<const std::uint8_t>(buf.data(), *len), false);
}

void TransferDesk::deliver_resource(std::span<const std::uint8_t> data) {
  transfers_.count_delivered();
  // Escaping can turn every data byte into two, and the 8 extra bytes leave room for the frame
  // marks and the command: 100 B of data get a 208 B buffer.
  std::vector<std::uint8_t> buf(2 * data.size() + 8);
  const auto n = orvane_hdlc::encode_frame_raw(kHostResourceCmd, data, buf);
  if (!n.ok()) {
    orvane_log::warn("[res] {} B assembled but could not be framed for the host: {}", data.size(), n.error());
    return;
  }
  // Not an answer to a host command: the host hears it whenever it comes.
  platform_.host_send(std::span<const std::uint8_t>(buf.data(), *n), false);
}

void TransferDesk::resource_inbound(Radios radios, const Hash16& link_id, std::uint8_t context,
                                    std::span<const std::uint8_t> payload) {
  // Only the transfer's own link speaks for its receiver.
  if (!transfers_.outbound().busy_on(link_id)) return;
  // The step decides the sender's fate: false drops it from the slot, true puts it back. Each
  // branch that returns false first reports one outcome for a direct message.
  with_resource_tx_io(radios, [&](ores::ResourceSender& tx, McuResourceIo& io) {
    switch (context) {
      case ores::kCtxReceiverCancel: tx.handle_cancel(payload); break;
      case ores::kCtxProof: tx.handle_proof(payload); break;
      // Only a request can lead to sending, so it alone gets the io; the cancel and the proof just
      // change the sender's state, which is read below.
      case ores::kCtxRequest: tx.handle_request(payload, io); break;
      default: break;
    }
    // Comes before the state switch, so a failed send is reported once even if the sender has also
    // moved to Failed.
    if (io.failed()) {
      orvane_log::warn("[res] transfer failed — slot released");
      port_.end_direct_sender(radios, VeskStatus::NotSent);
      return false;
    }
    if (io.duty_short()) orvane_log::info("[res] duty budget short — transfer stalled, will resume");
    switch (tx.state()) {
      case ores::SenderState::Complete:
        orvane_log::info("[res] transfer complete (proof verified)");
        port_.end_direct_sender(radios, VeskStatus::Delivered);
        return false;
      case ores::SenderState::Rejected:
        orvane_log::info("[res] receiver rejected the resource");
        port_.end_direct_sender(radios, VeskStatus::NotSent);
        return false;
      case ores::SenderState::Failed:
        orvane_log::warn("[res] transfer failed: {}",
                         tx.fail_reason().value_or(ores::FailReason::SendFailed));
        port_.end_direct_sender(radios, VeskStatus::NotSent);
        return false;
      // A sender still at work keeps the slot.
      default: break;
    }
    return true;
  });
}

}  // namespace orvane_node
