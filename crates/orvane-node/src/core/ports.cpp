// What the parts ask of the core that they do not own themselves, and the
// wall clock kept in the node with the settings' periodic save beside it.

#include <algorithm>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node {

// The three hashes share one type, so a call with link id, destination and identity hash in
// another order still compiles. Keep the order the same here and in mailroom_.
void Node::greeting_link_opened(const Hash16& link_id, const Hash16& destination, const Hash16& identity_hash,
                                std::uint64_t now) {
  mailroom_.greeting_link_opened(link_id, destination, identity_hash, now);
}

void Node::greeting_link_dropped(const Hash16& link_id, const Hash16& peer) {
  mailroom_.greeting_link_dropped(link_id, peer);
}

// This bumps the counter and nothing else. In this file the counting methods are kept apart from
// the methods that do the work, so a caller that accepts a link must call this itself.
void Node::count_link_accepted() { orvane_core::sat_inc(counters_.links_accepted); }

void Node::serve_request(Radios radios, const RxFrame& frame, const Hash16& link_id,
                         std::span<const std::uint8_t> plaintext, const Hash16& path_hash) {
  // frame.len is cut to the size of frame.bytes first, because first() with a count beyond the
  // span is undefined behaviour. A len of 600 over a 512 byte span passes on 512 bytes, and a len
  // of 100 passes on 100.
  pages_.serve_request(radios, frame.iface,
                       frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size())), link_id,
                       plaintext, path_hash);
}

// serve_request above hands over to pages_ and does not touch this counter itself, so taking in a
// request and counting it as served stay two separate steps.
void Node::count_request_served() { orvane_core::sat_inc(counters_.requests_served); }

void Node::refresh_path(const Hash16& destination, std::uint64_t now, std::uint8_t iface_mode) {
  announces_.refresh_path(destination, now, iface_mode);
}

void Node::mark_path_unresponsive(const Hash16& destination) {
  announces_.mark_path_unresponsive(destination);
}

void Node::hold_cap_until(std::uint64_t iface, std::uint64_t until) {
  // slot() may give null, and then the hold is dropped without a report. A caller cannot tell from
  // here whether the hold took effect.
  if (Interface* f = ifaces_.slot(iface)) f->hold_cap_until(until);
}

void Node::restart_announce_turns() { announces_.restart_announce_turns(); }

void Node::count_forwarded_packet() { ++counters_.forwarded_packets; }

void Node::count_relayed_announce() { orvane_core::sat_inc(counters_.relayed_announces); }

void Node::count_path_request() { ++counters_.path_requests; }

void Node::note_announcer(const Hash16& identity_hash, const RxFrame& frame, std::uint64_t now) {
  neighbourhood_.note_announcer(identity_hash, frame, now);
}

void Node::count_announce_received() { orvane_core::sat_inc(counters_.announces_rx); }

// The increment comes first, so the caller gets the count with this announce included: if the
// counter stood at 4, it becomes 5 and 5 is returned. The other counting methods here return
// nothing.
std::uint32_t Node::count_announce_seen() { return ++counters_.announces_seen; }

void Node::count_announce_sent() { orvane_core::sat_inc(counters_.announces_tx); }

void Node::count_announce_skipped() { orvane_core::sat_inc(counters_.announces_skipped); }

// Wall time is worked out on demand from the platform's milliseconds and what clock_ was last set
// to, so no periodic tick has to run for it to move on.
std::uint64_t Node::unix_now() { return clock_.now_s(platform_->now_ms()); }

std::uint64_t Node::set_clock(std::uint64_t epoch_s) {
  // The given epoch is tied to the platform time of this moment, so the platform clock must be
  // read here and not earlier by the caller. The return value is read back through unix_now, so it
  // is what later readers will get rather than an echo of the argument.
  clock_.set(epoch_s, platform_->now_ms());
  return unix_now();
}

bool Node::persist_with_ledger() {
  // The settings result is kept in a variable before the ledger is saved, so both saves are tried
  // even when the first one fails. Joining them with && would skip the ledger after a failed
  // settings save.
  const bool settings_ok = persist_clock();
  // A ledger that fails is noted and tried again by the minute's rule; what
  // the callers report is the settings.
  (void)duty_gate_.save_duty_ledger();
  return settings_ok;
}

// The delegates whose bodies do not fit the header: what a part, the host
// or a test asks of the node, handed to the part that owns it.

bool Node::tx_gated_from(Radios radios, std::uint64_t iface, FrameKind kind,
                         std::span<const std::uint8_t> packet, bool from_host) {
  return duty_gate_.tx_gated_from(radios, iface, kind, packet, from_host);
}

TxGate Node::gate_for(std::uint64_t iface, std::uint32_t window_cap, std::uint16_t neighbours) {
  return duty_gate_.gate_for(iface, window_cap, neighbours);
}

void Node::send_announce(Radios radios, std::uint8_t kind, std::optional<std::uint64_t> only_iface,
                         std::uint8_t context) {
  announces_.send_announce(radios, kind, only_iface, context);
}

void Node::relay_stand_downs(const RxFrame& frame, const orvane_announce::AnnounceFields& announce) {
  transport_.relay_stand_downs(frame, announce);
}

std::optional<DueAnswer> Node::take_due_mailbox_answer(Radios radios) {
  return mailroom_.take_due_mailbox_answer(radios);
}

void Node::send_mailbox_answer(Radios radios, const Hash16& destination, std::span<const std::uint8_t> text,
                               double timestamp) {
  mailroom_.send_mailbox_answer(radios, destination, text, timestamp);
}

// There are three outcomes: no value, false and true. Testing the optional alone is not enough,
// since an optional that holds false still converts to true in a condition, so callers must look
// at both layers.
std::optional<bool> Node::take_resource_mail(std::span<const std::uint8_t> data) {
  return mailroom_.take_resource_mail(data);
}

void Node::send_link_close(Radios radios, const Hash16& link_id) { links_.send_link_close(radios, link_id); }

bool Node::send_link_response(Radios radios, std::uint64_t iface, const Hash16& link_id,
                              std::span<const std::uint8_t> plaintext, std::string_view label) {
  return links_.send_link_response(radios, iface, link_id, plaintext, label);
}

// Link id and request id are both Hash16 and stand side by side, so a swap would compile. Unlike
// serve_request, this takes the interface number in place of the whole frame.
void Node::serve_get(Radios radios, std::uint64_t iface, const Hash16& link_id, const Hash16& request_id,
                     std::span<const std::uint8_t> plaintext) {
  pages_.serve_get(radios, iface, link_id, request_id, plaintext);
}

ResourceStart Node::start_resource(Radios radios, const Hash16& link_id,
                                   std::span<const std::uint8_t> plaintext,
                                   const std::optional<Hash16>& request_id) {
  return transfer_desk_.start_resource(radios, link_id, plaintext, request_id);
}

void Node::vesk_send_now(Radios radios, std::uint64_t iface, const Hash16& destination,
                         std::span<const std::uint8_t> content, double timestamp,
                         const std::optional<Hash32>& stamp) {
  messaging_.vesk_send_now(radios, iface, destination, content, timestamp, stamp);
}

// The key is a span of fixed extent 64, so its length is a precondition of the type and is not
// tested at run time here. A caller with a span of dynamic length must check it before converting.
// An empty result has to be handled before the length is used.
std::optional<std::size_t> Node::identity_encrypt(std::span<const std::uint8_t, 64> public_key,
                                                  const std::optional<Hash32>& ratchet,
                                                  std::span<const std::uint8_t> plaintext,
                                                  std::span<std::uint8_t> out) {
  return messaging_.identity_encrypt(public_key, ratchet, plaintext, out);
}

bool Node::send_path_request_on(Radios radios, const Hash16& destination, std::optional<std::uint64_t> except,
                                std::uint64_t now) {
  return transport_.send_path_request_on(radios, destination, except, now);
}

bool Node::path_request_recent(const Hash16& destination, std::uint64_t now) const {
  return transport_.path_request_recent(destination, now);
}

bool Node::next_hop_mode_allows(std::uint64_t iface, const Hash16& destination,
                                std::span<const std::uint8_t> blocked_modes) {
  return transport_.next_hop_mode_allows(iface, destination, blocked_modes);
}

void Node::hop_watch_add(Radios radios, std::uint64_t iface, FrameKind kind,
                         std::span<const std::uint8_t> frame) {
  transport_.hop_watch_add(radios, iface, kind, frame);
}

// The caller gets a reference into transport_, not a copy. Its contents can change as further
// requests are handled, so code that needs a steady view over several calls must take its own
// copy.
const RecentPathRequests& Node::recent_path_requests() const { return transport_.recent_path_requests(); }

// The pointer may be null and has to be tested. take_single_packet, for one, then reckons with an
// airtime of 0 ms instead of asking the radio.
RadioPhy* Node::radio_of(Radios radios, std::uint64_t iface) const { return ifaces_.radio(radios, iface); }

void Node::remember_own_link_packet(std::span<const std::uint8_t> packet) {
  transport_.remember_own_link_packet(packet);
}

void Node::send_greeting(Radios radios, std::uint64_t iface, std::size_t slot) {
  mailroom_.send_greeting(radios, iface, slot);
}

void Node::queue_rebroadcast(Radios radios, const RxFrame& frame,
                             const orvane_announce::AnnounceFields& announce, const PathUpdate& update) {
  transport_.queue_rebroadcast(radios, frame, announce, update);
}

void Node::open_neighbour_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                               const Hash16& identity_hash, std::uint8_t h) {
  links_.open_neighbour_link(radios, iface, destination, identity_hash, h);
}

// The parameter list is the same as that of open_neighbour_link, so the compiler cannot tell a
// mix-up of the two calls. In both, the destination comes before the identity hash.
void Node::open_greeting_link(Radios radios, std::uint64_t iface, const Hash16& destination,
                              const Hash16& identity_hash, std::uint8_t h) {
  links_.open_greeting_link(radios, iface, destination, identity_hash, h);
}

std::optional<OutboundLr> Node::build_and_send_lr(Radios radios, std::uint64_t iface,
                                                  const Hash16& destination) {
  return links_.build_and_send_lr(radios, iface, destination);
}

void Node::size_establishment(Radios radios, std::uint64_t iface, const Hash16& link_id, std::uint8_t hops,
                              LinkRole role) {
  links_.size_establishment(radios, iface, link_id, hops, role);
}

void Node::set_link_iface(const Hash16& link_id, std::uint64_t iface) {
  links_.set_link_iface(link_id, iface);
}

// The keys come back by value, so the caller holds its own copy of key material, separate from the
// link table. An empty optional means there are no keys to use, and it must be tested first.
std::optional<LinkKeys> Node::link_keys(const Hash16& link_id) const { return links_.link_keys(link_id); }

std::optional<Hash32> Node::send_plain_to_dest(Radios radios, const Hash16& destination,
                                               std::span<const std::uint8_t> data) {
  return links_.send_plain_to_dest(radios, destination, data);
}

orvane_core::Result<PackedMessage, VeskStatus> Node::vesk_pack(const Hash16& destination,
                                                               std::span<const std::uint8_t> content,
                                                               double timestamp,
                                                               const std::optional<Hash32>& stamp,
                                                               std::span<std::uint8_t> out) {
  return messaging_.vesk_pack(destination, content, timestamp, stamp, out);
}

void Node::direct_on_active(Radios radios, const Hash16& link_id) {
  messaging_.direct_on_active(radios, link_id);
}

void Node::direct_link_gone(Radios radios, const Hash16& link_id) {
  messaging_.direct_link_gone(radios, link_id);
}

orvane_core::Status<orvane_link::LinkTableError> Node::insert_pending_link(
    const Hash16& link_id, const Hash16& peer, std::span<const std::uint8_t, 64> secrets, std::uint64_t now) {
  // The third argument of insert_pending is fixed to false here, so a caller of this method cannot
  // choose it. The secrets span has a fixed extent of 64 bytes, which the caller must guarantee.
  return links_.insert_pending(link_id, peer, false, secrets, now);
}

void Node::announce_interval_changed(std::uint32_t interval_ticks) {
  announces_.announce_interval_changed(interval_ticks);
}

void Node::deliver_resource(std::span<const std::uint8_t> data) { transfer_desk_.deliver_resource(data); }

void Node::end_direct_sender(Radios radios, VeskStatus status) {
  messaging_.end_direct_sender(radios, status);
}

// Overload resolution picks between this and the method above by the second argument: a VeskStatus
// ends the sender with a given outcome, while a ResourceSender leaves messaging_ to work from the
// transfer itself.
void Node::end_direct_sender(Radios radios, const orvane_resource::ResourceSender& tx) {
  messaging_.end_direct_sender(radios, tx);
}

std::size_t Node::resource_iface_payload(Radios radios) const {
  return transfer_desk_.resource_iface_payload(radios);
}

orvane_core::Status<std::uint8_t> Node::set_node_name(std::span<const std::uint8_t> name) {
  return settings_.set_node_name(name);
}

// An access that was not given travels on as an empty optional, so settings_ can tell it from an
// explicit 0. Replacing it with a default here would lose that difference.
orvane_core::Status<std::uint8_t> Node::set_status_page(std::uint8_t mode,
                                                        std::optional<std::uint8_t> access) {
  return settings_.set_status_page(mode, access);
}

std::uint64_t Node::rebroadcast_window_ms(std::uint64_t iface, std::uint32_t airtime_ms) {
  return transport_.rebroadcast_window_ms(iface, airtime_ms);
}

// The answer decides whether the sender gets a proof: take_single_packet proves a packet for the
// delivery destination only when this returns true. Returning true for a message that was not
// taken would confirm mail that is lost.
bool Node::accept_opportunistic_vesk(std::span<const std::uint8_t> data) {
  return mailroom_.accept_opportunistic_vesk(data);
}

// take_link_frame calls this with link proofs that messaging_.direct_proof did not take, so the
// data may belong to no greeting at all.
void Node::greeting_proof(const Hash16& link_id, std::span<const std::uint8_t> data) {
  mailroom_.greeting_proof(link_id, data);
}

void Node::host_vesk_send(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> payload) {
  messaging_.host_vesk_send(radios, iface, payload);
}

// Two time bases go in: now, and the wall time in seconds. Both are std::uint64_t, so the compiler
// does not catch a swap.
std::optional<orvane_announce::RatchetKey> Node::announced_ratchet(std::uint64_t now, std::uint64_t wall_s) {
  return keyring_.announced_ratchet(now, wall_s);
}

}  // namespace orvane_node
