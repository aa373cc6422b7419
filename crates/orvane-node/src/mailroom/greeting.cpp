// The greeting: one short signed message over a link the node opened to a
// delivery destination it newly heard, the proof that comes back, and the
// closing of that link.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/mailroom.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
namespace ol = orvane_link;
using orvane_core::hex_prefix;

namespace {

// A greeting is tracked in greet_slots_ from the opening of its link until its slot is cleared.
// greeting_link_opened fills the slot and lists the peer in greeted_, send_greeting encrypts and
// sends the text and notes its hash, and greeting_proof checks the returned proof against that
// hash. pass_greetings ends the slot by time, proof or not, and greeting_link_dropped ends it
// early when the link is lost.
constexpr std::size_t kGreetEnvelopeBuf = 256;
constexpr std::size_t kGreetTokenBuf = 400;
constexpr std::size_t kGreetPacketBuf = 440;

}  // namespace

// Returns the number of bytes written, with no terminator. The fixed head and tail take 11 and 53
// bytes, so a 5-byte name gives 69 and an empty one 64. A longer name is cut to kGreetingNameMax
// bytes, and kGreetingMax must be at least 64 more than that.
std::size_t greeting_text(std::span<const std::uint8_t> name, std::span<std::uint8_t, kGreetingMax> out) {
  static constexpr std::string_view kHead = "Hello from ";
  static constexpr std::string_view kTail = ". Automated greeting; no operator monitors this link.";
  const std::span<const std::uint8_t> shown =
      name.first(std::min<std::size_t>(name.size(), kGreetingNameMax));
  auto at = std::copy(kHead.begin(), kHead.end(), out.begin());
  at = std::copy(shown.begin(), shown.end(), at);
  at = std::copy(kTail.begin(), kTail.end(), at);
  return static_cast<std::size_t>(at - out.begin());
}

// Each early return leaves the slot as it was. A slot still in kLinkRequested is then ended by
// pass_greetings as an attempt given up, once kWaitMs has run out.
void Mailroom::send_greeting(Radios radios, std::uint64_t iface, std::size_t slot) {
  if (slot >= GreetSlots::kCapacity) return;
  // A copy rather than a reference, so the log line after greeting_sent does not depend on the
  // changed slot.
  const GreetSlot g = greet_slots_.slots()[slot];
  const ol::LinkRecord* link = port_.links().get(g.link_id);
  if (link == nullptr) {
    orvane_log::info("[vesk] greet link vanished before send");
    return;
  }
  std::array<std::uint8_t, kGreetingMax> text{};
  const std::size_t text_len = greeting_text(port_.node_name_bytes(), text);
  std::array<std::uint8_t, kGreetEnvelopeBuf> envelope{};
  const auto packed =
      port_.vesk_pack(g.destination_hash, std::span<const std::uint8_t>(text.data(), text_len),
                      static_cast<double>(services_.unix_now()), std::nullopt, envelope);
  if (!packed.ok()) {
    orvane_log::warn("[vesk] greet pack fail {}",
                     host::vesk_status_name(static_cast<std::uint8_t>(packed.error())));
    return;
  }
  std::array<std::uint8_t, 16> iv{};
  if (!platform_.fill_random(iv).ok()) {
    orvane_log::warn("[vesk] greet IV RNG fail");
    return;
  }
  std::array<std::uint8_t, kGreetTokenBuf> token{};
  // Encrypts just the packed->len bytes that were written, not the whole envelope buffer.
  const auto tlen = ol::token_encrypt(link->hmac(), link->enc(), iv,
                                      std::span<const std::uint8_t>(envelope.data(), packed->len), token);
  if (!tlen.ok()) {
    orvane_log::warn("[vesk] greet token_encrypt fail {}", tlen.error());
    return;
  }
  std::array<std::uint8_t, kGreetPacketBuf> buf{};
  const auto len = pk::encode_packet(pk::link_header(g.link_id, pk::kPacketData, pk::kCtxNone),
                                     std::span<const std::uint8_t>(token.data(), *tlen), buf);
  if (!len.ok()) {
    orvane_log::warn("[vesk] greet build fail");
    return;
  }
  const std::span<const std::uint8_t> packet(buf.data(), *len);
  // Needed before the send: without the hash, a returning proof could not be matched to this
  // greeting.
  const auto hash = ol::qvs_packet_hash(packet);
  if (!hash.ok()) {
    orvane_log::warn("[vesk] greet build fail");
    return;
  }
  if (!services_.tx_gated_from(radios, iface, FrameKind::LinkData, packet, false)) {
    orvane_log::warn("[vesk] greeting TX fail");
    return;
  }
  // Reached only when the packet was accepted for sending, so a refused send never starts the wait
  // for a proof.
  greet_slots_.greeting_sent(slot, *hash, platform_.now_ms());
  orvane_log::info("[vesk] greeting sent ({}B env) to {} link_id={}", packed->len,
                   hex_prefix(g.destination_hash), hex_prefix(g.link_id));
}

// Changes no state: whatever the proof says is only logged, and the link stays open until
// pass_greetings closes it on time.
void Mailroom::greeting_proof(const Hash16& link_id, std::span<const std::uint8_t> data) {
  std::optional<std::size_t> slot;
  for (std::size_t i = 0; i < GreetSlots::kCapacity && !slot; ++i) {
    const GreetSlot& g = greet_slots_.slots()[i];
    // The state must match as well as the link id, because message_hash is of use only once the
    // greeting has been sent.
    if (g.state == GreetSlot::kGreetingSent && g.link_id == link_id) slot = i;
  }
  if (!slot) {
    orvane_log::debug("[vesk] delivery proof for non-greeting link — ignoring");
    return;
  }
  const GreetSlot& g = greet_slots_.slots()[*slot];
  // The key is looked up by the greeted destination, not by anything in the proof. If no key is
  // known the outcome is NoKey, which is logged apart from a bad signature.
  switch (orvane_link::check_packet_proof(g.message_hash, port_.identities().public_key(g.destination_hash),
                                          data)) {
    case orvane_link::ProofCheck::Holds:
      orvane_log::info("[vesk] greeting delivered (proof ok) link_id={}", hex_prefix(link_id));
      return;
    case orvane_link::ProofCheck::NoForm:
      orvane_log::info("[vesk] greeting proof of another packet, or of no form — ignoring");
      return;
    case orvane_link::ProofCheck::NoKey:
      orvane_log::info("[vesk] greeting proof from unknown peer — logged only");
      return;
    case orvane_link::ProofCheck::BadSignature:
      orvane_log::info("[vesk] greeting proof sig invalid — logged only");
      return;
  }
}

void Mailroom::pass_greetings(Radios radios) {
  for (std::size_t i = 0; i < GreetSlots::kCapacity; ++i) {
    const GreetSlot& g = greet_slots_.slots()[i];
    const std::uint64_t now = platform_.now_ms();
    // The saturating subtraction gives 0 when since_ms lies after now, where a plain unsigned one
    // would wrap and end the slot at once. The limit is inclusive: a slot from 1000 is given up at
    // 1000 + kWaitMs.
    const bool gave_up =
        g.state == GreetSlot::kLinkRequested && orvane_core::sat_sub(now, g.since_ms) >= GreetSlots::kWaitMs;
    const bool done =
        g.state == GreetSlot::kGreetingSent && orvane_core::sat_sub(now, g.since_ms) >= GreetSlots::kCloseMs;
    if (!gave_up && !done) continue;
    // Both endings close the greeting link; a close packet goes only to a
    // link that has keys.
    const Hash16 link_id = g.link_id;
    const Hash16 peer = g.identity_hash;
    // The close packet has to go before close_link, as send_link_close still needs the link's keys
    // and interface.
    if (const ol::LinkRecord* link = port_.links().get(link_id);
        link && (link->state == ol::LinkState::Handshake || link->live()))
      port_.send_link_close(radios, link_id);
    port_.close_link(link_id);
    port_.lr_sent_remove(peer);
    // g refers to this slot, so after the clear only the copied link_id and the flags are used.
    greet_slots_.clear(i);
    if (gave_up) {
      orvane_log::info("[vesk] greet attempt gave up (no active) link_id={}", hex_prefix(link_id));
    } else {
      orvane_log::info("[vesk] greeting link closed link_id={}", hex_prefix(link_id));
    }
  }
}

// Unlike pass_greetings, this takes the peer out of greeted_, so a later announce may open a new
// greeting link. close_links_on_iface calls it for every link it closes, greeting or not, and
// passes a zero peer when the link had no record.
void Mailroom::greeting_link_dropped(const Hash16& link_id, const Hash16& peer) {
  static constexpr Hash16 kZero{};
  if (peer != kZero) greeted_.remove(peer);
  greet_slots_.clear_link(link_id);
}

// The peer counts as greeted from the opening of the link, not from delivery, so further announces
// during the attempt, or after it gave up, do not start another. The caller has already checked
// that a slot is free.
void Mailroom::greeting_link_opened(const Hash16& link_id, const Hash16& destination,
                                    const Hash16& identity_hash, std::uint64_t now) {
  greet_slots_.open(link_id, destination, identity_hash, now);
  greeted_.add(identity_hash);
}

}  // namespace orvane_node
