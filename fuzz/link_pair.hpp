#pragma once

// Two nodes over the test fakes with live links between them, each finished
// as pondra's start-up finishes one: A hears B's node and delivery announces
// on a wide interface and opens a neighbour link and a greeting link to B.
// The keys of both links are known, so a target can put anything on them as
// B's peer would. B carries traffic for others, knows A's delivery
// destination and lets A's identity use its mailbox; on a link identified as
// `peer` it serves every managed route. The boot table keeps "/get" closed:
// requests for it are also handed to its handler directly.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_input.hpp"
#include "node_fixture.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/link_table.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/request.hpp"
#include "orvane_link/token.hpp"
#include "orvane_node/classify.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_fuzz {

class LinkPair {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::uint8_t kWideIface = 4;
  // A link's MTU, with room for a header.
  static constexpr std::size_t kMaxData = 480;

  LinkPair() {
    quiet_logs();
    a.board = {orvane_node_testsupport::lora_iface({}, kWideIface)};
    if (!a.boot(0x10) || !b.boot(0x90)) std::abort();
    for (auto* s : {&a, &b}) as_pondra_runs(*s->node, s->radio);
    namespace tp = orvane_tarvik_proto;
    // A greets and B carries traffic, as their hosts set it.
    const std::uint8_t greet_on[] = {1};
    a.node->host_command(a.radios, tp::CMD_GREET, greet_on);
    b.node->set_transport_enabled(true);
    if (!a.node->settings().greet) std::abort();
    namespace on = orvane_node;
    a.node->send_announce(a.radios, static_cast<std::uint8_t>(on::DestKind::Delivery), std::nullopt, 0);
    run(300);
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(on::DestKind::Node), std::nullopt, 0);
    run(300);
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(on::DestKind::Delivery), std::nullopt, 0);
    run(300);
    for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
      if (a.node->links().used(i) && a.node->links().slot(i).state == orvane_link::LinkState::Active)
        ids_.push_back(a.node->links().slot(i).link_id);
    }
    if (ids_.empty()) std::abort();
    // The peer that identifies itself may manage B and fetch from it, as
    // B's host lists them.
    std::array<std::uint8_t, 17> manager{tp::MGMT_ADD};
    std::copy(peer().hash().begin(), peer().hash().end(), manager.begin() + 1);
    b.node->host_command(b.radios, tp::CMD_MGMT_ACL, manager);
    b.node->host_command(b.radios, tp::CMD_AUTH_ADD, peer().hash());
    b.node->host_command(b.radios, tp::CMD_AUTH_ADD, a.node->identity().hash());
    if (!b.node->mgmt_acl().contains(peer().hash()) || b.node->auth_keys().count() != 2) std::abort();
  }

  // The identity A's side identifies itself with on a link.
  static const orvane_id::Identity& peer() {
    static const orvane_id::Identity id = [] {
      std::array<std::uint8_t, orvane_id::Identity::kStoredLen> stored{};
      for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(0x61 + i);
      return orvane_id::Identity::from_stored(stored);
    }();
    return id;
  }

  orvane_node_testsupport::Station a;  // the initiator of every link
  orvane_node_testsupport::Station b;  // their responder
  std::uint64_t now = 1'000;

  // One of the live links' ids, by a byte of the input.
  const orvane_link::LinkId& link(std::uint8_t which) const { return ids_[which % ids_.size()]; }

  // Both nodes run in steps of step_ms for ms, each hearing what the other sent.
  void run(std::uint64_t ms, std::uint64_t step_ms = 100) {
    for (const std::uint64_t end = now + ms; now <= end; now += step_ms) {
      a.poll_at(now);
      a.carry_to(b);
      b.poll_at(now);
      b.carry_to(a);
    }
    // Only what is still to be carried matters; the fakes must not grow.
    trim(a);
    trim(b);
  }

  // A packet on the link; the data sealed with the link's keys when `seal`.
  Bytes packet(const orvane_link::LinkId& id, std::uint8_t packet_type, std::uint8_t context,
               std::span<const std::uint8_t> data, bool seal) {
    namespace pk = orvane_packet;
    Bytes body(data.begin(), data.end());
    const orvane_link::LinkRecord* l = a.node->links().get(id);
    if (seal && l != nullptr) {
      std::array<std::uint8_t, 16> iv{};
      iv[0] = ++iv_count_;
      iv[1] = static_cast<std::uint8_t>(iv_count_ >> 8);
      body.resize(orvane_link::token_len(data.size()));
      const auto n = orvane_link::token_encrypt(l->hmac(), l->enc(), iv, data, body);
      if (!n.ok()) std::abort();
      body.resize(*n);
    }
    pk::Header h;
    h.packet_type = packet_type & 3;
    h.destination_type = pk::kDestLink;
    h.destination_hash = id;
    h.context = context;
    Bytes out(body.size() + 64);
    const auto n = pk::encode_packet(h, body, out);
    out.resize(n.ok() ? *n : 0);
    return out;
  }

 private:
  static void trim(orvane_node_testsupport::Station& s) {
    s.radio.sent.clear();
    s.carried = 0;
    s.platform->host_frames.clear();
  }

  std::vector<orvane_link::LinkId> ids_;
  std::uint16_t iv_count_ = 0;
};

// The 128 bytes an initiator sends to tell the responder who it is: its
// public key, signed after the link id.
inline std::array<std::uint8_t, 128> identify_of(const orvane_link::LinkId& link) {
  const orvane_id::Identity& id = LinkPair::peer();
  std::array<std::uint8_t, 16 + 64> msg{};
  std::copy(link.begin(), link.end(), msg.begin());
  std::copy(id.public_key().begin(), id.public_key().end(), msg.begin() + 16);
  const auto sig = id.signer().sign(msg);
  if (!sig.ok()) std::abort();
  std::array<std::uint8_t, 128> out{};
  std::copy(id.public_key().begin(), id.public_key().end(), out.begin());
  std::copy(sig.value().begin(), sig.value().end(), out.begin() + 64);
  return out;
}

// A request for "/get" that B's route table refused, handed to its handler
// as the route would hand it were it open.
inline void serve_closed_get(LinkPair& pair, const orvane_link::LinkId& link,
                             std::span<const std::uint8_t> packet, std::span<const std::uint8_t> plain) {
  const auto req = orvane_link::request::parse_request(plain);
  if (!req || req->path_hash != orvane_node::path_hash("/get")) return;
  const orvane_link::LinkRecord* l = pair.b.node->links().get(link);
  const auto hash = orvane_link::qvs_packet_hash(packet);
  if (l == nullptr || !l->live() || !hash.ok()) return;
  orvane_node::Hash16 request_id{};
  std::copy_n(hash->begin(), request_id.size(), request_id.begin());
  pair.b.node->serve_get(pair.b.radios, 0, link, request_id, plain);
}

// What B's host sets before the traffic, as the link target reads it: the
// status page's mode (bits 0-1) and its access, public when bit 2 is set;
// with bit 3 an index page follows (a chunk).
inline void host_sets(LinkPair& pair, Input& in) {
  namespace tp = orvane_tarvik_proto;
  const std::uint8_t settings = in.byte();
  const std::uint8_t status_page[] = {static_cast<std::uint8_t>(settings & 3),
                                      static_cast<std::uint8_t>(settings >> 2 & 1)};
  pair.b.node->host_command(pair.b.radios, tp::CMD_STATUS_PAGE, status_page);
  if ((settings & 8) != 0) pair.b.node->host_command(pair.b.radios, tp::CMD_PAGE_SET, in.chunk());
  pair.b.platform->host_frames.clear();
}

// Link traffic as the link target drives it: what B's host sets, then
// packets. Each packet: which link (bit 0), the packet type (bits 2-3),
// plain (bit 4), to the initiator (bit 5), a proper identify of `peer`
// instead of the data (bit 6), the link's id as a close carries it (bit
// 7); then the context, the time to the next passes and the data (two
// length bytes).
inline void feed_link(LinkPair& pair, std::span<const std::uint8_t> data) {
  Input in(data.data(), data.size());
  host_sets(pair, in);
  while (!in.empty()) {
    const std::uint8_t how = in.byte();
    const std::uint8_t context = in.byte();
    const std::uint8_t ms = in.byte();
    auto body = in.chunk(true);
    body = body.first(std::min<std::size_t>(body.size(), LinkPair::kMaxData));
    const auto& link = pair.link(how);
    std::array<std::uint8_t, 128> identify{};
    if ((how & 0x40) != 0) {
      identify = identify_of(link);
      body = identify;
    } else if ((how & 0x80) != 0) {
      body = link;
    }
    const bool sealed = (how & 0x10) == 0;
    const auto packet_type = static_cast<std::uint8_t>(how >> 2);
    const auto bytes = pair.packet(link, packet_type, context, body, sealed);
    auto& to = (how & 0x20) != 0 ? pair.a : pair.b;
    to.radio.queue_rx(bytes, orvane_node::engine::classify_frame(bytes), -90, 5);
    pair.run(ms * 4u);
    if (&to == &pair.b && sealed && (packet_type & 3) == orvane_packet::kPacketData &&
        context == orvane_packet::kCtxRequest)
      serve_closed_get(pair, link, bytes, body);
  }
  pair.run(2'000, 250);
}

}  // namespace orvane_fuzz
