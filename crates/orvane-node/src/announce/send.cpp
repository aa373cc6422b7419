// Sending the node's own announces: the packet with the ratchet the keys
// give it, the host-requested burst and the boot burst offset.

#include <algorithm>
#include <cstring>

#include "orvane_announce/announce.hpp"
#include "orvane_announce/app_data.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/announces.hpp"
#include "orvane_node/own_destinations.hpp"

namespace orvane_node {

namespace an = orvane_announce;

namespace {

// The range of boot offsets when the relay policy sets none.
constexpr std::uint64_t kBootSpreadMs = 60'000;

// The application data an announce of kind carries; its length.
std::size_t own_app_data(DestKind kind, std::span<const std::uint8_t> name, std::uint64_t wall_s,
                         std::span<std::uint8_t, an::kMaxAppData> app) {
  // Delivery and propagation data are encoded, while Velder carries the bare name bytes. The kinds
  // under default announce with no application data.
  switch (kind) {
    case DestKind::Delivery: return an::delivery_app_data(name, app).value();
    case DestKind::Velder: std::memcpy(app.data(), name.data(), name.size()); return name.size();
    case DestKind::Propagation: {
      // A failed encoding gives length 0, so the announce still goes out, without application
      // data.
      auto r = an::propagation_app_data(name, wall_s, app);
      return r.ok() ? r.value() : 0;
    }
    default: return 0;
  }
}

// The signed packet of body in packet; its length, none (after a Warn) when
// it cannot be made.
std::optional<std::size_t> signed_announce(const an::AnnounceBody& body,
                                           const orvane_id::softcrypto::SoftwareSigner& signer,
                                           std::uint8_t context,
                                           std::span<std::uint8_t, an::kMaxPacket> packet) {
  const auto fail = [](const an::AnnounceError& e) -> std::optional<std::size_t> {
    orvane_log::warn("[qvs] encode_announce failed: {}", e);
    return std::nullopt;
  };
  // The size is checked before signing, so a body that cannot fit costs no signature. A ratchet
  // and the application data are the only variable parts.
  const std::size_t need = orvane_packet::kMinLenOneAddr + an::kMinPayload +
                           (body.ratchet ? an::kRatchetLen : 0) + body.app_data.size();
  if (need > an::kMaxPacket) return fail(an::AnnounceError::of(an::AnnounceError::Kind::BufferTooSmall));
  std::array<std::uint8_t, an::kMaxPacket> signed_buf{};
  auto n = an::signed_data(body, signed_buf);
  if (!n.ok()) return fail(n.error());
  auto sig = signer.sign(std::span<const std::uint8_t>(signed_buf.data(), n.value()));
  if (!sig.ok()) return fail(an::AnnounceError::sign(sig.error()));
  auto m = an::encode_announce(body, sig.value(), context, packet);
  if (!m.ok()) return fail(m.error());
  return m.value();
}

}  // namespace

// The order here is the order of a burst and of the rotation. Node and Delivery are present
// whatever the settings, so the list is not empty, and interval_kind relies on that when it
// dereferences the longest waiting kind. Management joins only while its access list has entries.
AnnounceList Announces::announce_list() const {
  AnnounceList l;
  l.add(static_cast<std::uint8_t>(DestKind::Node));
  l.add(static_cast<std::uint8_t>(DestKind::Delivery));
  if (services_.settings().page_node_enabled) l.add(static_cast<std::uint8_t>(DestKind::Velder));
  if (!port_.mgmt_acl().empty()) l.add(static_cast<std::uint8_t>(DestKind::Management));
  if (services_.settings().probe_enabled) l.add(static_cast<std::uint8_t>(DestKind::Probe));
  return l;
}

// Builds, signs and sends one announce of kind. With only_iface set it is meant for that interface
// alone; without it, it is a general broadcast. Does nothing until an identity is loaded or for a
// kind out of range.
void Announces::send_announce(Radios radios, std::uint8_t kind, std::optional<std::uint64_t> only_iface,
                              std::uint8_t context) {
  const OwnIdentity& identity = port_.identity();
  if (kind >= kDestKinds || !identity.loaded()) return;
  const std::uint64_t now = platform_.now_ms();
  // The waiting time of the kind restarts with the attempt, not with the transmission, so a send
  // skipped further down counts as well for interval_kind.
  schedule_.announced(kind, now);
  const std::uint64_t wall_s = services_.unix_now();

  std::array<std::uint8_t, an::kMaxAppData> app{};
  const std::size_t app_len = own_app_data(static_cast<DestKind>(kind), port_.node_name_bytes(), wall_s, app);

  // Random hash; a failed draw leaves its random half zero.
  std::array<std::uint8_t, 5> random{};
  // Filling with zeros also clears whatever a failed draw had already written. The wall clock
  // second still goes into the hash.
  if (!platform_.fill_random(random).ok()) random.fill(0);

  an::AnnounceBody body;
  body.public_key = identity.public_key();
  body.name_hash = identity.destinations().name_of(static_cast<DestKind>(kind));
  body.destination_hash = identity.destinations().of(static_cast<DestKind>(kind));
  body.random_hash = an::make_random_hash(random, wall_s);
  body.app_data = std::span<const std::uint8_t>(app.data(), app_len);
  // Delivery announces ask for a ratchet whatever the policy says; the other kinds do so only when
  // the policy does not reserve it for delivery.
  if (kind == static_cast<std::uint8_t>(DestKind::Delivery) || !port_.relay_policy().ratchet_delivery_only)
    body.ratchet = port_.announced_ratchet(now, wall_s);

  std::array<std::uint8_t, an::kMaxPacket> packet{};
  const auto len = signed_announce(body, identity.keys().signer(), context, packet);
  if (!len) return;

  // Only interface 0 is sent on, so a request for another interface ends here.
  const Interface* f = port_.ifaces().find(0);
  if (f == nullptr || (only_iface && *only_iface != 0)) return;
  if (services_.settings().iface_enabled[0] != 1 || !f->active()) return;
  // An interface in access point mode gets no general broadcast, but a send aimed at it, with
  // only_iface set, still goes out.
  if (!only_iface && f->mode() == kModeAccessPoint) return;

  // A false result means the gated send did not go through; it is counted as skipped and not
  // retried here.
  const bool ok = services_.tx_gated_from(radios, 0, FrameKind::Beacon,
                                          std::span<const std::uint8_t>(packet.data(), *len), false);
  const std::string_view what =
      context == orvane_packet::kCtxPathResponse ? "path response" : "announce broadcast";
  if (ok) {
    port_.count_announce_sent();
    orvane_log::info("[qvs] tx {} ({}) iface{} (iter={})", kDestAspects[kind], what, 0,
                     schedule_.tick_counter());
  } else {
    port_.count_announce_skipped();
    orvane_log::info("[qvs] tx {} ({}) skipped iface{} (iter={})", kDestAspects[kind], what, 0,
                     schedule_.tick_counter());
  }
}

// Sends nothing itself: it queues one turn per listed destination, and pass_announce_ticks uses up
// one turn per pass that has ticks. A call during a burst starts it over from the first place.
std::uint8_t Announces::announce_now() {
  const std::uint8_t count = announce_list().count;
  schedule_.start_burst(count);
  orvane_log::info("[qvs] announce burst queued ({} destinations)", count);
  return count;
}

void Announces::schedule_boot_announce() {
  const RelayPolicy& policy = port_.relay_policy();
  // A policy spread of 0 is raised to 1, since the offset is a remainder by it. The offset is then
  // 0 and the burst is due at once.
  const std::uint64_t spread =
      policy.boot_spread_ms ? std::max<std::uint64_t>(*policy.boot_spread_ms, 1) : kBootSpreadMs;
  // The offset comes from the last four bytes of the identity hash, so a node keeps its offset
  // across boots while different nodes tend to spread out. A value of 125000 with the default
  // spread gives 5000 ms.
  const std::uint64_t offset = orvane_core::load_le32(port_.identity().hash().data() + 12) % spread;
  schedule_.plan_boot_burst(orvane_core::sat_add(platform_.now_ms(), offset));
  orvane_log::info("[qvs] boot announce in {} ms", offset);
}

}  // namespace orvane_node
