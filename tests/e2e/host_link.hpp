#pragma once

// The initiator's side of a link, spoken by a test's host through a node's
// door: the node's radio carries what the host sends, and the host reads
// what that radio hears.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_crypto/sha256.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/token.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e::host_link {

namespace tp = orvane_tarvik_proto;
namespace pk = orvane_packet;
namespace ol = orvane_link;
using Hash16 = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

inline std::string hex4(std::span<const std::uint8_t> h) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]);
}

inline Hash16 first16(const orvane_crypto::Digest& d) {
  Hash16 h{};
  std::copy_n(d.begin(), 16, h.begin());
  return h;
}

inline Hash16 destination_of(std::string_view aspect, const Hash16& identity) {
  const auto name = orvane_crypto::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(aspect.data()), aspect.size()));
  std::array<std::uint8_t, 26> in{};
  std::copy_n(name.begin(), 10, in.begin());
  std::copy(identity.begin(), identity.end(), in.begin() + 10);
  return first16(orvane_crypto::sha256(in));
}

inline Bytes packet(const pk::Header& h, std::span<const std::uint8_t> data) {
  Bytes out(600);
  const auto n = pk::encode_packet(h, data, out);
  out.resize(n.ok() ? *n : 0);
  return out;
}

// A node's door, with the packets its radio hears kept for the test.
class Modem {
 public:
  explicit Modem(std::unique_ptr<Kiss> door) : door_(std::move(door)) {}

  Kiss& door() { return *door_; }

  // Hands a packet to the node's radio as the host would.
  bool send(const Bytes& p) {
    if (!door_->send(tp::CMD_DATA, p)) return false;
    const auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      auto f = door_->recv(kWait);
      if (!f) return false;
      if (f->cmd == tp::CMD_DATA_ACK) return true;
      if (f->cmd == tp::CMD_DATA) heard_.push_back(f->data);
    }
    return false;
  }

  // The first packet heard that satisfies pred, taken out; none at the deadline.
  std::optional<Bytes> next(const std::function<bool(const Bytes&)>& pred, Millis deadline = kWait) {
    for (auto it = heard_.begin(); it != heard_.end(); ++it) {
      if (pred(*it)) {
        Bytes p = *it;
        heard_.erase(it);
        return p;
      }
    }
    const auto end = Clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = door_->recv(left);
      if (!f) return std::nullopt;
      if (f->cmd != tp::CMD_DATA) continue;
      if (pred(f->data)) return f->data;
      heard_.push_back(f->data);
      if (heard_.size() > 512) heard_.erase(heard_.begin());
    }
  }

  void forget() { heard_.clear(); }

 private:
  std::unique_ptr<Kiss> door_;
  std::vector<Bytes> heard_;
};

// What a packet is, read from its first bytes.
struct Seen {
  std::uint8_t packet_type = 0;
  std::uint8_t dest_type = 0;
  Hash16 dest{};
  std::uint8_t context = 0;
  Bytes data;
};

inline std::optional<Seen> seen(const Bytes& p) {
  const auto h = pk::Header::decode(p);
  if (!h.ok()) return std::nullopt;
  return Seen{h->packet_type, h->destination_type, h->destination_hash, h->context,
              Bytes(h->payload.begin(), h->payload.end())};
}

inline std::function<bool(const Bytes&)> on_link(const ol::LinkId& id, std::uint8_t context,
                                                 std::uint8_t packet_type = 0) {
  return [=](const Bytes& p) {
    const auto s = seen(p);
    return s && s->dest == id && s->context == context && s->packet_type == packet_type;
  };
}

// The initiator's side of one link, held by the test.
struct HostLink {
  ol::InitiatorKeys keys;
  ol::LinkId id{};
  Bytes request;
  std::optional<ol::AcceptedProof> accepted;

  static HostLink to(const Hash16& destination, std::uint8_t seed, std::optional<Hash16> via = std::nullopt) {
    HostLink l;
    std::array<std::uint8_t, 64> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 13 + i * 7 + 1);
    l.keys = ol::InitiatorKeys(k);
    const orvane_id::softcrypto::EphemeralX25519 x(l.keys.x25519_secret());
    const auto signer = orvane_id::softcrypto::LinkSigningKey::from_seed(l.keys.signing_seed());
    Bytes data;
    const auto xp = x.public_key();
    data.insert(data.end(), xp.begin(), xp.end());
    data.insert(data.end(), signer.public_key().begin(), signer.public_key().end());
    pk::Header h;
    h.packet_type = pk::kPacketLinkRequest;
    h.destination_hash = destination;
    if (via) {
      h.header_type = 1;
      h.transport_type = 1;
      h.transport_id = *via;
    }
    l.request = packet(h, data);
    l.id = *ol::link_id_from_lr_packet(l.request);
    return l;
  }

  Bytes on_link_packet(std::uint8_t context, std::span<const std::uint8_t> data) const {
    pk::Header h;
    h.packet_type = pk::kPacketData;
    h.destination_type = pk::kDestLink;
    h.destination_hash = id;
    h.context = context;
    return packet(h, data);
  }

  Bytes encrypted(std::uint8_t context, std::span<const std::uint8_t> plain) const {
    static std::uint8_t next_iv = 0;
    std::array<std::uint8_t, 16> iv{};
    iv.fill(++next_iv);
    Bytes tok(plain.size() + 64);
    const auto n = ol::token_encrypt(accepted->hmac_key(), accepted->enc_key(), iv, plain, tok);
    tok.resize(n.ok() ? *n : 0);
    return on_link_packet(context, tok);
  }
};

// The host's side of the handshake with a node behind `via`'s radio: the
// request, the node's proof under its key, and the round-trip packet that
// makes the link active. False when the node's proof did not come or fails.
inline bool open_link(Modem& via, HostLink& l, const std::array<std::uint8_t, 64>& node_key) {
  if (!via.send(l.request)) return false;
  const auto proof = via.next(on_link(l.id, pk::kCtxLinkProof, pk::kPacketProof));
  if (!proof) return false;
  auto accepted = ol::accept_link_proof(l.id, node_key, l.keys, seen(*proof)->data);
  if (!accepted.ok()) return false;
  l.accepted.emplace(std::move(*accepted));
  std::array<std::uint8_t, ol::kRttPayloadLen> rtt{};
  ol::encode_rtt_payload(0.0, rtt);
  return via.send(l.encrypted(pk::kCtxLinkRtt, rtt));
}

}  // namespace orvane_e2e::host_link
