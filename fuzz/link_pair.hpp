#pragma once

// Two nodes over the test fakes with live links between them: A hears B's
// node and delivery announces on a wide interface and opens a neighbour link
// and a greeting link to B. The keys of both links are known, so a target
// can put anything on them as B's peer would.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "node_fixture.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_link/link_table.hpp"
#include "orvane_link/token.hpp"
#include "orvane_node_testsupport/station.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_fuzz {

class LinkPair {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::uint8_t kWideIface = 4;

  LinkPair() {
    static QuietLogger quiet;
    orvane_log::set_logger(&quiet);
    orvane_log::set_max_level(orvane_log::Level::Debug);
    if (!a.boot(0x10) || !b.boot(0x90)) std::abort();
    a.node->ifaces().set_kind(0, kWideIface);
    a.node->settings().greet = true;
    namespace on = orvane_node;
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(on::DestKind::Node), std::nullopt, 0);
    run(300);
    b.node->send_announce(b.radios, static_cast<std::uint8_t>(on::DestKind::Delivery), std::nullopt, 0);
    run(300);
    for (std::size_t i = 0; i < orvane_link::LinkTable::kSlots; ++i) {
      if (a.node->links().used(i) && a.node->links().slot(i).state == orvane_link::LinkState::Active)
        ids_.push_back(a.node->links().slot(i).link_id);
    }
    if (ids_.empty()) std::abort();
    // The peer that identifies itself may manage B and fetch from it.
    (void)b.node->mgmt_acl().add(peer().hash());
    (void)b.node->auth_keys().add(peer().hash());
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

}  // namespace orvane_fuzz
