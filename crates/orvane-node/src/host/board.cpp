// Host commands of the board: recognition, identity, wall clock, log ring,
// statistics, the interface list, forgetting a stored interface, reset.

#include <array>
#include <cstring>

#include "host/host.hpp"
#include "orvane_build_id.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_core/sat.hpp"
#include "orvane_id/hash.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/own_destinations.hpp"
#include "orvane_tarvik_proto/commands.hpp"

namespace orvane_node::host {

namespace tp = orvane_tarvik_proto;

namespace {

// Answers the host's questions about the node itself and carries out its board-level orders. The
// handlers keep no state of their own: they check the request where it carries data, read or
// change the node and its platform, and answer under the request's command byte, or refuse.
// Setting the clock, forgetting an interface and resetting also reach the platform's storage, and
// what a failed save means differs: the clock and the reset carry on with a warning, while
// forgetting is refused.
void reply_byte(Node& n, std::uint8_t cmd, std::uint8_t b) {
  const std::uint8_t p[] = {b};
  n.host_reply(cmd, p);
}

}  // namespace

// A wrong handshake is only logged. The host gets no refusal, unlike with the other handlers that
// check their payload.
void cmd_detect(Node& n, const Request& r) {
  if (r.payload.empty() || r.payload[0] != tp::DETECT_HANDSHAKE) {
    orvane_log::info("[cfg] DETECT bad payload — ignored");
    return;
  }
  reply_byte(n, r.cmd, tp::DETECT_ANSWER);
}

void cmd_board_id(Node& n, const Request& r) { reply_byte(n, r.cmd, 0x00); }
void cmd_platform_id(Node& n, const Request& r) { reply_byte(n, r.cmd, 0x91); }
void cmd_mcu_id(Node& n, const Request& r) { reply_byte(n, r.cmd, 0x91); }

void cmd_proto_level(Node& n, const Request& r) {
  const std::uint8_t level[] = {0x01, 0x34};
  n.host_reply(r.cmd, level);
}

void cmd_build_id(Node& n, const Request& r) {
  constexpr std::size_t kLen = 12;
  // The extra byte is the string's terminating zero, which is not sent. A build id of another
  // length stops the build here, so the reply stays at 12 bytes.
  static_assert(sizeof(orvane_build::kBuildId) == kLen + 1);
  n.host_reply(r.cmd, std::span<const std::uint8_t>(
                          reinterpret_cast<const std::uint8_t*>(orvane_build::kBuildId), kLen));
}

void cmd_identity_hashes(Node& n, const Request& r) {
  // The order of this list is the reply's layout, as nothing in the reply labels the hashes. Each
  // takes 16 bytes at 16 × its position, so the delivery hash, third in the list, fills bytes 32
  // to 47 of 96.
  const std::array<const Hash16*, 6> hashes = {
      &n.identity().hash(),       &n.destinations().node(),        &n.destinations().delivery(),
      &n.destinations().velder(), &n.destinations().propagation(), &n.destinations().management(),
  };
  std::array<std::uint8_t, 16 * hashes.size()> out{};
  for (std::size_t i = 0; i < hashes.size(); ++i) std::memcpy(out.data() + 16 * i, hashes[i]->data(), 16);
  n.host_reply(r.cmd, out);
}

void cmd_clock_set(Node& n, const Request& r) {
  if (r.payload.size() != 8) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint64_t given = orvane_core::load_be64(r.payload.data());
  // The old time must be read before set_clock replaces it, or a step backwards could not be
  // noticed.
  const std::uint64_t old = n.unix_now();
  n.set_clock(given);
  if (given < old) {
    orvane_log::warn(
        "[clock] host set epoch BACKWARDS {}→{} — peers may ignore our path refresh until the old timebase "
        "is "
        "passed",
        old, given);
  } else {
    orvane_log::info("[clock] host set epoch {}→{} (real)", old, given);
  }
  // The periodic save counts from the last saved epoch; a clock set back
  // would hold it off until the new clock caught up with the old one.
  if (!n.persist_clock()) {
    orvane_log::warn("[clock] persistence unavailable on this platform — free-running this boot only");
  }
  std::array<std::uint8_t, 8> out{};
  // The reply carries the node's own reading after the change and not the host's number, so the
  // host can see that the setting took hold.
  orvane_core::store_be64(out.data(), n.unix_now());
  n.host_reply(r.cmd, out);
}

// Replies with nine bytes: the epoch in big-endian order, then 1 if the host has set the clock or
// 0 if it has not.
void cmd_clock_get(Node& n, const Request& r) {
  std::array<std::uint8_t, 9> out{};
  orvane_core::store_be64(out.data(), n.unix_now());
  out[8] = n.wall_clock().set_by_host() ? 1 : 0;
  n.host_reply(r.cmd, out);
}

void cmd_log_ring(Node& n, const Request& r) {
  if (r.payload.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  Platform& p = n.platform();
  switch (r.payload[0]) {
    case tp::LOG_RING_READ: {
      std::array<std::uint8_t, 240> buf{};
      // The count is capped at the buffer's size, so the span below cannot reach past it whatever
      // log_drain returns.
      const std::size_t got = std::min(p.log_drain(buf), buf.size());
      n.host_reply(r.cmd, std::span<const std::uint8_t>(buf.data(), got));
      return;
    }
    case tp::LOG_RING_STATS: {
      const LogStats s = p.log_stats();
      std::array<std::uint8_t, 6> out{};
      // The buffered count has only 16 bits on the wire, so it saturates: 70000 is sent as 65535
      // and not as the 4464 a plain cast would give.
      orvane_core::store_be16(out.data(), orvane_core::sat_cast<std::uint16_t>(s.buffered));
      orvane_core::store_be32(out.data() + 2, s.dropped);
      n.host_reply(r.cmd, out);
      return;
    }
    case tp::LOG_RING_CLEAR:
      p.log_clear();
      n.host_reply(r.cmd, {});
      return;
    default: n.host_refuse(tp::REFUSE_BAD_LENGTH); return;
  }
}

void cmd_node_stats(Node& n, const Request& r) {
  std::array<std::uint8_t, tp::NodeStatsBlob::kWireLen> out{};
  n.stats_blob().encode(out);
  n.host_reply(r.cmd, out);
}

void cmd_radio_stats(Node& n, const Request& r) {
  if (r.payload.size() != 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  // Only interface 0 has a radio lent to the pass.
  RadioPhy* const lent = n.radio_of(r.radios, r.payload[0]);
  if (lent == nullptr) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  RadioPhy& radio = *lent;
  tp::RadioStats s = radio.radio_stats();
  s.busy_share = radio.occupancy_permille();
  std::array<std::uint8_t, tp::RadioStats::kWireLen> out{};
  tp::encode_radio_stats(s, out);
  n.host_reply(r.cmd, out);
}

void cmd_iface_list(Node& n, const Request& r) {
  const auto used = n.ifaces().in_use();
  std::array<std::uint8_t, 1 + 2 * Interfaces::kMax> out{};
  out[0] = static_cast<std::uint8_t>(used.size());
  for (const Interface& f : used) {
    // Pairs are placed by interface index, but the reply is cut by the number in use, so the
    // indices in use must run from 0 without gaps. With two interfaces the reply is 5 bytes long,
    // and interface 1 sits at bytes 3 and 4.
    out[1 + 2 * f.index()] = f.kind();
    out[2 + 2 * f.index()] = f.active() ? 1 : 0;
  }
  n.host_reply(r.cmd, std::span<const std::uint8_t>(out.data(), 1 + 2 * used.size()));
}

void cmd_iface_forget(Node& n, const Request& r) {
  // Only the stored LoRa config of the addressed interface is deleted.
  const KvKey key{KvKind::LoRaConfig, static_cast<std::uint8_t>(r.iface)};
  if (!n.platform().kv_delete(key).ok()) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  orvane_log::info("[cfg] NVS config deleted — running config unchanged, applies next boot");
  reply_byte(n, r.cmd, 0x00);
}

void cmd_reset_req(Node& n, const Request& r) {
  // Guards the reads of payload[0] below: an empty or longer payload goes to the refusal at the
  // end.
  const bool one = r.payload.size() == 1;
  if (one && r.payload[0] == tp::RESET_GUARD) {
    orvane_log::info("[cfg] reset requested — reboot");
    // The airtime of the last hour must survive the restart, or the node
    // could spend its budget twice.
    if (!n.persist_with_ledger()) orvane_log::warn("[cfg] settings not saved before the reset");
    // The answer goes out before the reboot is requested. The save above comes first of all, and
    // its failure does not stop the reset.
    reply_byte(n, r.cmd, 0x00);
    n.platform().request_reboot();
    return;
  }
  if (one && r.payload[0] == tp::BOOTLOADER_GUARD) {
    orvane_log::warn("[cfg] bootloader entry not supported on this board");
  } else {
    orvane_log::warn("[cfg] reset bad magic — ignored");
  }
  // A bootloader request and a wrong guard byte get the same refusal; only the log tells them
  // apart.
  n.host_refuse(tp::REFUSE_BAD_VALUE);
}

}  // namespace orvane_node::host
