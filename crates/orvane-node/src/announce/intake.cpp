// Announce intake: every announce the node hears, from the radio or from
// the host, is checked, bound to its key and handed to the path table, the
// relay decisions and the link openers.

#include <algorithm>

#include "orvane_announce/announce.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/announces.hpp"
#include "orvane_node/peer_tables.hpp"

namespace orvane_node {

namespace an = orvane_announce;
using orvane_core::hex_prefix;

namespace {

// Callers return its void result, so logging and leaving handle_beacon are one statement.
void refuse(const an::AnnounceError& e) { orvane_log::warn("[qvs] beacon parse failed: {}", e); }

// The broadcast coding class the weakest neighbour can still take, by its
// SNR in quarter dB (5, 9, 13 and 18 dB).
int coding_class(std::int16_t snr) {
  // The limits are quarter dB: an SNR of 50 is 12.5 dB, below 52, and gives class 2.
  if (snr < 20) return 0;
  if (snr < 36) return 1;
  if (snr < 52) return 2;
  if (snr < 72) return 3;
  return 4;
}

}  // namespace

// Works in a fixed order: parse, verify the signature, drop the node's own echo, bind the key, and
// only then update neighbours, relays, paths and links. An announce refused at one step leaves the
// later ones untouched, so new state changes belong after the binding.
void Announces::handle_beacon(Radios radios, const RxFrame& frame) {
  // The stated length is cut to the buffer, so a frame claiming more than it holds is parsed only
  // as far as its bytes go.
  const std::span<const std::uint8_t> bytes =
      frame.bytes.first(std::min<std::size_t>(frame.len, frame.bytes.size()));

  auto parsed = an::parse_fields(bytes);
  if (!parsed.ok()) return refuse(parsed.error());
  const an::AnnounceFields& a = parsed.value();

  const an::AnnounceBody body{
      a.header.destination_hash, a.public_key, a.name_hash, a.random_hash, a.ratchet, a.app_data};
  // The signed bytes are rebuilt from the parsed fields with the same signed_data that send.cpp
  // signs with, so both sides must keep using one layout.
  std::array<std::uint8_t, an::kMaxSignedData> signed_buf{};
  auto signed_len = an::signed_data(body, signed_buf);
  if (!signed_len.ok()) return refuse(an::AnnounceError::of(an::AnnounceError::Kind::AppDataTooLarge));
  const std::span<const std::uint8_t> signed_bytes(signed_buf.data(), signed_len.value());
  // The signing key is the last 32 of the 64 public key bytes.
  if (!orvane_id::softcrypto::ed25519_verify(std::span<const std::uint8_t, 64>(a.public_key).last<32>(),
                                             signed_bytes, a.signature)) {
    return refuse(an::AnnounceError::verify(orvane_id::IdError::verify_failed()));
  }

  const Hash16 id_hash = orvane_id::identity_hash(a.public_key);
  // The node's own announce can come back through a relay. It is dropped before the counters and
  // the binding, so the node does not enter itself as a peer.
  if (id_hash == port_.identity().hash()) {
    orvane_log::info("[qvs] rx-announce self-echo");
    return;
  }

  port_.count_announce_received();
  // Adds the hop that brought the frame here, staying at 255 instead of wrapping to 0, which would
  // make the longest path look like the shortest.
  const std::uint8_t h = a.header.hops == 255 ? 255 : static_cast<std::uint8_t>(a.header.hops + 1);
  const bool is_node = a.name_hash == port_.identity().destinations().name_of(DestKind::Node);
  const bool is_delivery = a.name_hash == port_.identity().destinations().name_of(DestKind::Delivery);
  orvane_log::info("[qvs] rx announce peer-fp={} hops={} snr={}dB kind={}", hex_prefix(id_hash), h,
                   frame.snr / 4,
                   is_node       ? "node"
                   : is_delivery ? "vesk"
                                 : "other");

  const std::uint64_t now = platform_.now_ms();
  // Set for delivery destinations when the policy keeps them, and handed to both the identity
  // binding and the path table so the two treat the entry alike.
  const bool protect = is_delivery && port_.relay_policy().keep_delivery;

  // A destination already bound to another key ends the intake here, before the path table or a
  // link opener can act on the new key.
  switch (identities_.bind(a.header.destination_hash, id_hash, a.public_key, now, protect)) {
    case IdentityBinding::Conflict:
      orvane_log::warn(
          "[qvs] announce for dest={} carries a DIFFERENT public key — rejected (collision or "
          "path-modification "
          "attempt)",
          hex_prefix(a.header.destination_hash));
      return;
    case IdentityBinding::Added:
      orvane_log::info("[qvs] identities: +binding (now {} known)", identities_.count());
      break;
    case IdentityBinding::Refreshed: break;
  }

  port_.note_announcer(id_hash, frame, now);

  port_.relay_stand_downs(frame, a);

  PathInput in;
  in.announce = bytes;
  in.destination = a.header.destination_hash;
  // A relayed announce names its relay in the transport id. Without one, the destination itself is
  // the next hop.
  in.next_hop = a.header.transport_id.value_or(a.header.destination_hash);
  in.h = h;
  in.random_hash = a.random_hash;
  in.emitted_s = a.emitted_s();
  in.iface = static_cast<std::uint8_t>(std::min<std::uint64_t>(frame.iface, 255));
  in.iface_mode = port_.ifaces().mode(frame.iface);
  in.protect = protect;
  in.snr = frame.snr;
  in.from_host = frame.from_host;
  in.context = a.header.context;
  in.now = now;
  const PathUpdate update = paths_.take_announce(
      in, PathPolicy{port_.relay_policy().path_response_shorter, port_.relay_policy().next_hop_margin});

  // Only an announce that changed the path table is passed on, and not one that came from the
  // host.
  if (update.changed() && !frame.from_host) port_.queue_rebroadcast(radios, frame, a, update);

  // The link openers are asked whatever the path verdict was, so a repeated announce can still
  // lead to a link.
  if (is_node) {
    port_.open_neighbour_link(radios, frame.iface, a.header.destination_hash, id_hash, h);
  } else if (is_delivery) {
    port_.open_greeting_link(radios, frame.iface, a.header.destination_hash, id_hash, h);
  } else if (update.verdict == PathVerdict::Inserted) {
    orvane_log::info("[qvs] announce (other dest kind) — path table only");
  }

  // The call also advances the count, so it must run once per accepted announce. The advice is
  // logged when the count is a multiple of 8 and a weakest SNR is known.
  if ((port_.count_announce_seen() & 7) == 0) {
    if (const auto w = port_.neighbours().weakest_snr()) {
      orvane_log::info("[qvs] adapt: weakest-peer-snr={}dB → recommend-broadcast-mcs={}", *w / 4,
                       coding_class(*w));
    }
  }
}

}  // namespace orvane_node
