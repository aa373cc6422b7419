// Transport forwarding: packets addressed to this node as transport, link
// traffic of transported links, link proofs and proofs along the reverse
// table.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/error.hpp"
#include "orvane_link/handshake.hpp"
#include "orvane_link/link_id.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/transport.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace pk = orvane_packet;
using orvane_core::hex_prefix;
using namespace transport;

namespace {

// Packet size used to estimate the airtime of a link request; it does not limit what is accepted.
constexpr std::size_t kLinkRequestLen = 83;
constexpr std::uint64_t kHopBudgetMs = 6000;
constexpr std::uint64_t kMaxProofWaitMs = 120'000;
constexpr std::uint32_t kSlowAirtimeMs = 199;
// A 64-byte signature followed by a 32-byte public key; the longer form adds 3 bytes.
constexpr std::size_t kProofLen = 96;
constexpr std::size_t kProofWithMtuLen = 99;

// What the duties share about one received packet. hdr.hops is the count as received, while h is
// the count written into outgoing frames and compared with the tables. frame and hdr are
// references, so a Ctx must not outlive the dispatch.
struct Ctx {
  Transport& node;
  Radios radios;
  const RxFrame& frame;
  std::span<const std::uint8_t> bytes;
  const pk::Header& hdr;
  std::uint8_t h;
  std::uint64_t now;

  const orvane_core::Result<orvane_link::PacketHash, orvane_link::LinkError>& packet_hash() {
    // Hashed on first use and kept, errors included, so duties that run on the same packet do not
    // hash it twice and a packet that needs no hash costs none.
    if (!hash) hash.emplace(orvane_link::qvs_packet_hash(bytes));
    return *hash;
  }
  std::optional<orvane_core::Result<orvane_link::PacketHash, orvane_link::LinkError>> hash;
};

// The rebuilt frame: the received bytes with the hop count raised.
std::size_t copy_with_hops(std::span<const std::uint8_t> in, std::uint8_t h,
                           std::array<std::uint8_t, kForwardBuf>& out) {
  // Does not check the size: the caller must have made sure that in fits out. The hop count is the
  // second byte of the packet.
  std::memcpy(out.data(), in.data(), in.size());
  out[1] = h;
  return in.size();
}

// The same in out for a frame carried on as it came; none, after a warning
// naming what, when it does not fit.
std::optional<std::span<const std::uint8_t>> with_hops_raised(const Ctx& c, std::string_view what,
                                                              std::array<std::uint8_t, kForwardBuf>& out) {
  if (c.bytes.size() > out.size()) {
    orvane_log::warn("[relay] {} too large — dropping", what);
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(out.data(), copy_with_hops(c.bytes, c.h, out));
}

// How long a transported link request may wait for its proof.
std::uint64_t proof_timeout_ms(std::uint32_t airtime, std::uint8_t path_hops) {
  // At least one hop is counted, so a path of 0 hops still gets 6000 ms.
  const std::uint64_t n = std::max<std::uint64_t>(1, path_hops);
  // Up to 199 ms of airtime the wait depends on the hops alone: 3 hops give 18000 ms.
  if (airtime <= kSlowAirtimeMs) return n * kHopBudgetMs;
  // Slower links add twice the airtime per hop. With 500 ms, 3 hops give 3 * 7000 = 21000 ms, and
  // 20 hops would give 140000 but are held to 120000.
  return std::min<std::uint64_t>(n * (kHopBudgetMs + 2ull * airtime), kMaxProofWaitMs);
}

}  // namespace

// The duties reach the node's transport tables as the node's own code.
struct Transport::Forwarding {
  // Duty A: a packet this node was named to carry.
  static void forward_for_transport(Ctx& c) {
    Transport& n = c.node;
    const Hash16& dest = c.hdr.destination_hash;
    // An all-zero destination is treated as having no path, without a lookup.
    const PathEntry* path = is_zero(dest) ? nullptr : n.port_.paths().find(dest);
    if (!path) {
      orvane_log::info("[relay] in transport but no path to dest={} — dropping and asking for it",
                       hex_prefix(dest));
      // Asks for the path unless a request for this destination went out recently, so a stream of
      // packets to an unknown place does not cause a stream of requests.
      if (!n.path_request_recent(dest, c.now)) n.send_path_request_on(c.radios, dest, std::nullopt, c.now);
      return;
    }
    if (path->hops == 0) {
      orvane_log::warn(
          "[relay] path to dest={} has hops==0 — that means a local client behind a shared instance, which "
          "this "
          "node cannot have. Dropping.",
          hex_prefix(dest));
      return;
    }

    std::array<std::uint8_t, kForwardBuf> out{};
    std::size_t len = 0;
    // Another transport node comes next, so the packet keeps its two-address form and the next
    // hop's id overwrites ours, which starts at byte 2.
    if (path->hops >= 2) {
      if (c.bytes.size() > out.size()) {
        orvane_log::warn("[relay] forward frame too large ({}B) — dropping", c.bytes.size());
        return;
      }
      len = copy_with_hops(c.bytes, c.h, out);
      std::memcpy(out.data() + 2, path->next_hop.data(), path->next_hop.size());
    } else {
      // The destination is a neighbour: it gets the packet in the one-address
      // form, without our transport id.
      const std::size_t new_len = c.bytes.size() - pk::kHashLen;
      if (new_len > out.size()) {
        orvane_log::warn("[relay] forward frame too large ({}B) — dropping", new_len);
        return;
      }
      // The flags are reduced to the bits that enter the packet hash, which drops the mark of the
      // two-address form.
      out[0] = pk::HeaderFlags::hashed_bits(c.bytes[0]);
      out[1] = c.h;
      // Copying from the destination on skips the transport id. With 16-byte hashes the
      // destination starts at 18, so of a 100-byte packet 82 bytes follow the first two, giving
      // 84.
      const std::size_t dest_at = pk::HeaderFlags::of(c.bytes[0]).destination_at();
      std::memcpy(out.data() + 2, c.bytes.data() + dest_at, c.bytes.size() - dest_at);
      len = new_len;
    }

    // The tables keep the receiving interface in one byte; larger numbers are clamped to 255.
    const std::uint8_t r = static_cast<std::uint8_t>(std::min<std::uint64_t>(c.frame.iface, 255));
    if (c.hdr.packet_type == pk::kPacketLinkRequest) {
      const std::span<const std::uint8_t> data = c.bytes.subspan(pk::kMinLenTwoAddr);
      if (data.empty()) {
        orvane_log::warn("[relay] LINKREQUEST with no payload — dropping");
        return;
      }
      // The link id is computed over the one-address form of the request, so that header is
      // rebuilt here whichever form is forwarded. It takes the hop count as received.
      std::array<std::uint8_t, pk::kMinLenOneAddr> one{};
      one[0] = pk::HeaderFlags::hashed_bits(c.bytes[0]);
      one[1] = c.hdr.hops;
      std::memcpy(one.data() + 2, dest.data(), dest.size());
      one[pk::kMinLenOneAddr - 1] = c.hdr.context;
      const orvane_link::LinkId link_id = orvane_link::link_id_from_lr_wire(one, data);

      std::uint32_t a = 0;
      // Airtime matters when the radio on interface 0 is on either side. Otherwise it stays 0 and
      // the proof gets the plain budget, 12000 ms for 2 hops.
      if (r == 0 || path->iface == 0) a = airtime0(n.port_, c.radios, kLinkRequestLen);
      orvane_transport::TransportLinkEntry e;
      e.link_id = link_id;
      e.next_hop = path->next_hop;
      e.destination = dest;
      e.last_used_ms = c.now;
      e.proof_deadline_ms = orvane_core::sat_add(c.now, proof_timeout_ms(a, path->hops));
      e.path_iface = path->iface;
      e.path_hops = path->hops;
      e.request_iface = r;
      e.request_hops = c.h;
      // Stays 0 until relay_link_proof has checked the destination's proof.
      e.validated = 0;
      // Stored before the request is sent, and kept even if the gate does not let it out.
      n.transport_links_.insert(e);
      orvane_log::info("[relay] LR through us link_id={} iface{}→iface{} remaining={}", hex_prefix(link_id),
                       r, path->iface, path->hops);
    } else if (const auto& ph = c.packet_hash(); ph.ok()) {
      // A proof names the packet it proves by the first 16 bytes of the packet hash, so
      // return_proof can find this entry by the proof's destination.
      n.reverse_table_.insert(head16(ph.value()), r, path->iface, c.now);
    }

    const std::span<const std::uint8_t> fwd(out.data(), len);
    if (n.services_.tx_gated_from(c.radios, path->iface, c.frame.kind, fwd, false)) {
      n.port_.count_forwarded_packet();
      // Only data packets are put under the hop watch here, and only once the gate has taken them.
      if (c.hdr.packet_type == pk::kPacketData) n.hop_watch_add(c.radios, path->iface, c.frame.kind, fwd);
      orvane_log::info("[relay] forwarded {}B dest={} iface{}→iface{} hops={} remaining={}", len,
                       hex_prefix(dest), r, path->iface, c.h, path->hops);
    }
    // A path that carries traffic stays fresh, whatever the gate made of it.
    n.port_.refresh_path(dest, c.now, n.port_.ifaces().mode(path->iface));
  }

  // Duty B: traffic of a link that runs through this node.
  static void carry_link_traffic(Ctx& c) {
    // Finds the link by its id and sends the frame out on the side it did not come from. The hop
    // count has to match the one noted at the link request, which keeps copies heard from
    // elsewhere on the path from being relayed.
    Transport& n = c.node;
    const orvane_transport::TransportLinkEntry* e = n.transport_links_.get(c.hdr.destination_hash);
    if (!e) return;
    const std::uint64_t r = c.frame.iface;
    std::optional<std::uint8_t> out_iface;
    // With both sides on one interface, the hop count alone shows that the frame is due here. With
    // path_hops 2 and request_hops 3, a frame with h 2 comes from the destination's side and one
    // with h 3 from the initiator's.
    if (e->path_iface == e->request_iface) {
      if (c.h == e->path_hops || c.h == e->request_hops) out_iface = e->path_iface;
    } else if (r == e->path_iface && c.h == e->path_hops) {
      out_iface = e->request_iface;
    } else if (r == e->request_iface && c.h == e->request_hops) {
      out_iface = e->path_iface;
    }
    // Leaves before the packet is recorded, so a copy heard at the wrong hop does not block the
    // right one that comes later.
    if (!out_iface) return;

    // seen_packet leaves transported link traffic unrecorded, so this is where a repeat becomes
    // recognisable. The ring keeps time in seconds.
    if (const auto& ph = c.packet_hash(); ph.ok())
      n.dup_ring_.seen_or_insert(ring_key(ph.value()), static_cast<std::uint32_t>(c.now / 1000));
    std::array<std::uint8_t, kForwardBuf> out{};
    const auto fwd = with_hops_raised(c, "link frame", out);
    if (!fwd) return;
    if (n.services_.tx_gated_from(c.radios, *out_iface, c.frame.kind, *fwd, false)) {
      n.port_.count_forwarded_packet();
      orvane_log::info("[relay] link pkt link_id={} iface{}→iface{} hops={}", hex_prefix(e->link_id), r,
                       *out_iface, c.h);
    }
    // Keeps the link's entry in use even when the gate did not send the frame.
    n.transport_links_.note_used(e->link_id, c.now);
  }

  // Duty C: a link proof on its way back to the initiator. Always ends the
  // dispatch.
  static void relay_link_proof(Ctx& c, const orvane_transport::TransportLinkEntry& e) {
    Transport& n = c.node;
    // The checks run from cheap to costly, with the signature last. A proof that fails one is
    // dropped and the link stays unvalidated, so a proper proof can still follow.
    if (c.h != e.path_hops) {
      orvane_log::info("[relay] LRPROOF hop mismatch (got {} want {}) — not transporting", c.h, e.path_hops);
      return;
    }
    if (c.frame.iface != e.path_iface) {
      orvane_log::info("[relay] LRPROOF on wrong interface — not transporting");
      return;
    }
    const std::span<const std::uint8_t> p = c.hdr.payload;
    const bool with_mtu = p.size() == kProofWithMtuLen;
    if (p.size() != kProofLen && !with_mtu) {
      orvane_log::info("[relay] LRPROOF parse fail {} — dropping", orvane_link::LinkError::truncated());
      return;
    }
    // The top three bits of this byte are the link mode. 0x40 >> 5 is 2, so modes 0 and 1 pass and
    // higher ones are dropped.
    if (with_mtu && p[96] >= 0x40) {
      orvane_log::info("[relay] LRPROOF parse fail {} — dropping",
                       orvane_link::LinkError::unknown_mode(static_cast<std::uint8_t>(p[96] >> 5)));
      return;
    }
    // Without the destination's announced key the signature cannot be checked, so the proof is not
    // passed on.
    const IdentityEntry* id = is_zero(e.destination) ? nullptr : n.port_.identities().find(e.destination);
    if (!id) {
      orvane_log::info("[relay] LRPROOF for a destination whose identity we never learned — dropping");
      return;
    }
    // Room for the longest signed message: 16 bytes of link id, two 32-byte keys and the 3
    // optional bytes make 83.
    std::array<std::uint8_t, 83> msg{};
    const std::size_t msg_len = orvane_link::proof_signed_message(
        e.link_id, p.subspan(64).first<32>(), std::span<const std::uint8_t, 64>(id->public_key).last<32>(),
        with_mtu ? p.subspan(96, 3) : std::span<const std::uint8_t>(), msg);
    // The Ed25519 half of the announced key checks the proof.
    const bool valid = orvane_id::softcrypto::ed25519_verify(
        std::span<const std::uint8_t, 64>(id->public_key).last<32>(),
        std::span<const std::uint8_t>(msg.data(), msg_len), std::span<const std::uint8_t, 64>(p.data(), 64));
    if (!valid) {
      orvane_log::info("[relay] INVALID LRPROOF for link {} — dropping proof", hex_prefix(e.link_id));
      return;
    }
    std::array<std::uint8_t, kForwardBuf> out{};
    const auto fwd = with_hops_raised(c, "LRPROOF", out);
    if (!fwd) return;
    // The signature is good, so the link counts as validated even if the gate then does not send
    // the proof.
    n.transport_links_.validate(e.link_id, c.now);
    n.forget_failed_link(e.destination);
    // Recorded once relayed, so a repeat of the same proof is filtered.
    if (const auto& ph = c.packet_hash(); ph.ok())
      n.dup_ring_.seen_or_insert(ring_key(ph.value()), static_cast<std::uint32_t>(c.now / 1000));
    if (n.services_.tx_gated_from(c.radios, e.request_iface, FrameKind::LinkProof, *fwd, false)) {
      n.port_.count_forwarded_packet();
      orvane_log::info("[relay] LRPROOF validated + relayed link_id={} iface{}→iface{}",
                       hex_prefix(e.link_id), c.frame.iface, e.request_iface);
    }
  }

  // Duty D: a proof of a packet this node forwarded goes back the way the
  // packet came.
  static void return_proof(Ctx& c) {
    Transport& n = c.node;
    // The proof's destination is the shortened hash of the packet it proves, the key under which
    // forward_for_transport made the entry.
    const auto at = n.reverse_table_.find(c.hdr.destination_hash);
    if (!at) return;
    // Copied before the release, which gives the slot up. An entry serves one proof, even one that
    // is then dropped for its interface.
    const orvane_transport::ReverseEntry e = n.reverse_table_.slot(*at);
    n.reverse_table_.release(*at);
    if (c.frame.iface != e.fwd_iface) {
      orvane_log::info("[relay] proof on wrong interface — not transporting");
      return;
    }
    std::array<std::uint8_t, kForwardBuf> out{};
    const auto fwd = with_hops_raised(c, "proof", out);
    if (!fwd) return;
    if (n.services_.tx_gated_from(c.radios, e.rx_iface, FrameKind::LinkData, *fwd, false)) {
      n.port_.count_forwarded_packet();
      n.hop_watch_add(c.radios, e.rx_iface, FrameKind::LinkData, *fwd);
      orvane_log::info("[relay] proof returned via reverse path iface{}→iface{}", c.frame.iface, e.rx_iface);
    }
  }
};

// Runs the duties that apply to one packet. True means that a link proof belonged to a transported
// link and has been dealt with, relayed or dropped; false lets the caller go on with the packet.
bool Transport::transport_duties(Radios radios, const RxFrame& frame, const pk::Header& hdr, std::uint8_t h) {
  // The stated length is clamped to the buffer, so a frame length beyond it cannot lead to reads
  // past the end.
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));
  Ctx c{*this, radios, frame, bytes, hdr, h, platform_.now_ms(), std::nullopt};

  if (hdr.transport_id && hdr.packet_type != pk::kPacketAnnounce &&
      *hdr.transport_id == port_.identity().hash())
    Forwarding::forward_for_transport(c);

  // Announces, link requests and link proofs have their own handling; other packets count as link
  // traffic if their destination is in the link table.
  if (hdr.packet_type != pk::kPacketAnnounce && hdr.packet_type != pk::kPacketLinkRequest &&
      hdr.context != pk::kCtxLinkProof)
    Forwarding::carry_link_traffic(c);

  if (hdr.packet_type == pk::kPacketProof && hdr.context == pk::kCtxLinkProof) {
    // A link proof without an entry here may be for a link of this node itself, so it goes back to
    // the caller.
    if (const orvane_transport::TransportLinkEntry* e = transport_links_.get(hdr.destination_hash)) {
      Forwarding::relay_link_proof(c, *e);
      return true;
    }
    return false;
  }

  if (hdr.packet_type == pk::kPacketProof) Forwarding::return_proof(c);
  return false;
}

// Records a link packet sent by this node, so that seen_packet filters it when a relay's copy is
// heard. Packets of unfiltered contexts and link proofs are left out, as are packets that do not
// decode or hash.
void Transport::remember_own_link_packet(std::span<const std::uint8_t> packet) {
  const auto hdr = pk::Header::decode(packet);
  if (!hdr.ok() || hdr->destination_type != pk::kDestLink || hdr->packet_type == pk::kPacketAnnounce ||
      unfiltered_context(hdr->context) || link_proof(*hdr))
    return;
  const auto ph = orvane_link::qvs_packet_hash(packet);
  if (!ph.ok()) return;
  dup_ring_.seen_or_insert(ring_key(ph.value()), static_cast<std::uint32_t>(platform_.now_ms() / 1000));
}

bool Transport::seen_packet(std::uint64_t key, std::uint32_t now_s, const pk::Header& hdr) {
  if (dup_ring_.is_duplicate(key, now_s)) return true;
  // Transported link traffic and link proofs are recorded only once they
  // are forwarded.
  if (transport_links_.get(hdr.destination_hash) == nullptr && !link_proof(hdr))
    dup_ring_.seen_or_insert(key, now_s);
  return false;
}

void Transport::forget_failed_link(const Hash16& destination) { failed_links_.forget(destination); }

}  // namespace orvane_node
