// The node's keys: the identity and its destinations at boot, the ratchets
// rotated and stored for announces, and the single packets they open and
// prove.

#include "orvane_node/keyring.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orvane_core/hex.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_crypto/curve.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/packet_hash.hpp"
#include "orvane_link/token.hpp"
#include "orvane_log/log.hpp"
#include "orvane_packet/header.hpp"

namespace orvane_node {

namespace an = orvane_announce;
namespace ol = orvane_link;
namespace pk = orvane_packet;
using orvane_core::hex_prefix;

namespace {

// Room to read a ratchet record that is longer than it may be, so that it
// is reported as unreadable rather than taken for absent.
constexpr std::size_t kDamagedRecordRoom = 1024;
// Two hours, in milliseconds. boot_ratchets holds the same period in seconds as kRotationS, so
// change both together.
constexpr std::uint64_t kRotateEveryMs = 7'200'000;
// Fits a one-address header of 19 bytes and a 64-byte signature, 83 bytes in all.
constexpr std::size_t kProofBuf = 96;

}  // namespace

// Loads the stored identity, or makes and stores a new one when the record is absent or short.
// Returns false when the store cannot be read, or when a new identity could not be generated or
// saved; identity_ is then left untouched. The local copy of the secret is wiped on each path that
// filled it.
bool Keyring::boot_identity() {
  std::array<std::uint8_t, orvane_id::Identity::kStoredLen> stored{};
  auto r = platform_.kv_load(KvKey{KvKind::Identity, 0}, stored);
  // A longer record still holds the identity in its first bytes; only one
  // that cannot be read at all must not be replaced.
  const bool longer = !r.ok() && r.error().kind == PlatformError::Kind::StoreLong;
  if (!r.ok() && !longer) return false;
  if (longer) {
    orvane_log::warn("[qvs] stored identity holds more than {} B — loaded from its first {}", stored.size(),
                     stored.size());
  } else if (!r.value() || *r.value() < stored.size()) {
    if (r.value()) {
      orvane_log::warn("[qvs] stored identity is {} B, short of {} — replaced by a new one", *r.value(),
                       stored.size());
    }
    // The random fill covers the whole buffer, so nothing of a short record survives in the new
    // identity. It must be saved before it is used, or the node would come up under another
    // identity after the next restart.
    if (!platform_.fill_random(stored).ok() || !platform_.kv_save(KvKey{KvKind::Identity, 0}, stored).ok()) {
      orvane_core::secure_wipe(stored.data(), stored.size());
      return false;
    }
  }
  identity_.load(stored);
  orvane_core::secure_wipe(stored.data(), stored.size());
  orvane_log::info("[qvs] identity ready fp={}", hex_prefix(identity_.hash(), 8));
  return true;
}

// Changes no state: it computes two path hashes and logs them beside the identity's destinations.
void Keyring::boot_destinations() {
  const Hash16 index_path = path_hash("/page/index.tvn");
  const Hash16 get_path = path_hash("/get");
  orvane_log::info("[vesk] delivery dest={}", hex_prefix(identity_.destinations().delivery()));
  orvane_log::info("[page] velder node dest={} index-path={}", hex_prefix(identity_.destinations().velder()),
                   hex_prefix(index_path));
  orvane_log::info("[prop] propagation dest={} get-path={}",
                   hex_prefix(identity_.destinations().propagation()), hex_prefix(get_path));
  orvane_log::info("[pr] path-request dest={}", hex_prefix(identity_.destinations().path_request()));
}

// Restores the ratchets and turns the saved wall-clock time into a deadline on the millisecond
// clock that announced_ratchet is given. With no record it returns early and leaves the ratchets
// as they are.
void Keyring::boot_ratchets() {
  std::array<std::uint8_t, kDamagedRecordRoom> rec{};
  const auto len = loaded_len(platform_.kv_load(KvKey{KvKind::Ratchets, 0}, rec));
  if (!len) return;
  // The reported length can exceed the buffer, so the view is capped at what was read. The warning
  // below still prints the full length.
  const std::optional<std::uint64_t> saved =
      ratchets_.load(std::span<const std::uint8_t>(rec).first(std::min(*len, rec.size())));
  orvane_core::secure_wipe(rec.data(), rec.size());
  if (!saved) {
    orvane_log::warn("[qvs] stored ratchets unreadable ({} B) — starting without them", *len);
    return;
  }
  const std::uint64_t saved_s = *saved;
  // A rotation stored far ahead of this clock (a clock set back, or never
  // set) waits at most one rotation period.
  constexpr std::uint64_t kRotationS = 7200;
  const std::uint64_t due = orvane_core::sat_add(saved_s, kRotationS);
  const std::uint64_t now_s = services_.unix_now();
  // Saved at 1,000,000 s and read at 1,003,000 s, the rotation is due at 1,007,200 s, so 4,200 s
  // remain. A clock that reads 0 would give 1,007,200 s, cut to 7,200. Once the due time has
  // passed, the saturating subtraction gives 0 and the rotation is due at once.
  const std::uint64_t remaining = std::min(orvane_core::sat_sub(due, now_s), kRotationS);
  ratchets_.resume(orvane_core::sat_add(platform_.now_ms(), remaining * 1000));
  orvane_log::info("[qvs] {} ratchet(s) kept from the last boot; the next rotation is due in {} s",
                   ratchets_.count(), remaining);
}

// Gives the public half of the newest ratchet for an announce, first rotating if due and saving if
// anything is unsaved. The first argument is the millisecond clock that times rotations; the
// second is wall time in seconds, stored in the record so that boot_ratchets can work out the time
// left. None means the announce carries no ratchet.
std::optional<an::RatchetKey> Keyring::announced_ratchet(std::uint64_t now, std::uint64_t wall_s) {
  bool rotated = false;
  if (ratchets_.rotation_due(now)) {
    orvane_core::Secret<32> fresh;
    if (platform_.fill_random(fresh.span()).ok()) {
      ratchets_.rotate(fresh.span(), orvane_core::sat_add(now, kRotateEveryMs));
      rotated = true;
      orvane_log::info("[qvs] ratchet rotated ({} held)", ratchets_.count());
    } else {
      // rotate() was not called, so the deadline stands and the next announce tries again.
      orvane_log::warn("[qvs] no entropy for a ratchet — announcing the last one");
    }
  }
  // Not tied to the rotation above: a save that failed earlier is retried here on each call until
  // one succeeds.
  if (!ratchets_.saved()) {
    std::array<std::uint8_t, Ratchets::kRecordLen> rec{};
    ratchets_.encode(wall_s, rec);
    ratchets_.note_saved(platform_.kv_save(KvKey{KvKind::Ratchets, 0}, rec).ok());
    orvane_core::secure_wipe(rec.data(), rec.size());
    // Warns only on the call that rotated, so repeated failed retries do not fill the log. The
    // other branch reports a retry that worked.
    if (rotated && !ratchets_.saved()) {
      orvane_log::warn("[qvs] ratchets not saved — announcing none until they are");
    } else if (!rotated && ratchets_.saved()) {
      orvane_log::info("[qvs] ratchets saved at last — announcing the newest");
    }
  }
  // A ratchet is announced only once it is stored: after a restart the
  // node must still hold the key that peers encrypt to.
  if (!ratchets_.saved() || ratchets_.count() == 0) return std::nullopt;
  return orvane_id::softcrypto::EphemeralX25519(ratchets_.at(0).span()).public_key();
}

// Tells which of the node's own destinations a packet is addressed to, or none. With probes
// disabled the probe destination is treated as not ours.
std::optional<DestKind> Keyring::single_packet_taker(const Hash16& destination) const {
  const std::pair<DestKind, bool> takers[] = {
      {DestKind::Node, true},
      {DestKind::Velder, true},
      {DestKind::Delivery, true},
      {DestKind::Probe, services_.settings().probe_enabled},
  };
  for (const auto& [kind, on] : takers) {
    if (on && identity_.destinations().of(kind) == destination) return kind;
  }
  return std::nullopt;
}

// Decrypts a packet into plain and returns the plaintext length. The ratchets are tried in the
// order held, from index 0, then the identity's long-term key, which serves senders that used no
// ratchet. The contents of plain count only when a length is returned.
std::optional<std::size_t> Keyring::open_single_packet(std::span<const std::uint8_t> data,
                                                       std::span<std::uint8_t> plain) const {
  // The first 32 bytes are the sender's ephemeral public key, and the token takes the rest, at
  // least 64 bytes. The check also keeps first<32>() and subspan(32) below in range.
  if (data.size() < 96) return std::nullopt;
  const auto try_key = [&](std::span<const std::uint8_t, 32> secret) -> std::optional<std::size_t> {
    std::array<std::uint8_t, 32> shared{};
    if (!orvane_crypto::x25519(secret, data.first<32>(), shared)) return std::nullopt;
    // Both keys come from the shared secret and the identity's hash, whichever secret is tried:
    // the first half authenticates, the second decrypts.
    orvane_core::Secret<64> keys;
    ol::hkdf_sha256(shared, identity_.hash(), keys.span());
    orvane_core::secure_wipe(shared.data(), shared.size());
    const auto n =
        ol::token_decrypt(keys.span().first<32>(), keys.span().last<32>(), data.subspan(32), plain);
    if (!n.ok()) return std::nullopt;
    return *n;
  };
  std::optional<std::size_t> opened;
  // The test is for a value, not for a non-zero length, so an empty plaintext also ends the
  // search.
  for (std::size_t i = 0; i < ratchets_.count() && !opened; ++i) opened = try_key(ratchets_.at(i).span());
  if (!opened && identity_.loaded()) opened = try_key(identity_.keys().x25519().secret());
  return opened;
}

// Signs the packet's hash and sends the signature back as a proof on the given interface. A
// failure at any step is logged and no proof goes out; the caller is not told.
void Keyring::prove_single_packet(Radios radios, std::uint64_t iface, std::span<const std::uint8_t> bytes,
                                  std::string_view name) {
  const auto ph = ol::qvs_packet_hash(bytes);
  if (!ph.ok()) {
    orvane_log::warn("[qvs] proof hash fail {}", ph.error());
    return;
  }
  const auto sig = identity_.keys().signer().sign(*ph);
  if (!sig.ok()) {
    orvane_log::warn("[qvs] proof sign fail {}", sig.error());
    return;
  }
  pk::Header p;
  p.packet_type = pk::kPacketProof;
  p.destination_type = pk::kDestSingle;
  // The proof is addressed to the first 16 bytes of the proved packet's hash, not to a node, and
  // this is what links it to that packet.
  std::copy_n(ph->begin(), p.destination_hash.size(), p.destination_hash.begin());
  p.context = 0;
  std::array<std::uint8_t, kProofBuf> buf{};
  const auto len = pk::encode_packet(p, *sig, buf);
  if (!len.ok()) {
    orvane_log::warn("[qvs] proof pack fail {}", len.error());
    return;
  }
  const std::span<const std::uint8_t> proof(buf.data(), *len);
  if (services_.tx_gated_from(radios, iface, FrameKind::Data, proof, false)) {
    orvane_log::info("[qvs] proved data on {} iface{} ({} B proof)", name, iface, proof.size());
    // The hop watch starts only for a proof that was sent, and only if the relay policy repeats
    // proofs.
    if (port_.relay_policy().hop_repeat_proofs) port_.hop_watch_add(radios, iface, FrameKind::Data, proof);
  } else {
    orvane_log::info("[qvs] proof for {} skipped iface{} (duty)", name, iface);
  }
}

}  // namespace orvane_node
