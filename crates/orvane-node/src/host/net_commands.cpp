// Host commands of the node's network roles: transport, propagation, the
// probe responder, announces and their interval, and the relay rules.

#include <array>
#include <limits>
#include <string_view>

#include "host/host.hpp"
#include "orvane_core/bytes.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"
#include "transport/policy.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

// The first payload byte picks the action and the payload length must match it: one byte to
// announce now or to read the interval, five to set it.
constexpr std::uint8_t kAnnounceNow = 0;
constexpr std::uint8_t kAnnounceGetInterval = 1;
constexpr std::uint8_t kAnnounceSetInterval = 2;

}  // namespace

// ---- commands ----

namespace host {

namespace {

void reply_flag(Node& n, std::uint8_t cmd, bool on) {
  const std::uint8_t p[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  n.host_reply(cmd, p);
}

}  // namespace

// An empty payload only asks; a single byte of 0 or 1 sets the flag first. Both paths end in the
// same reply, read from the settings, so the host sees the state the node holds and not an echo of
// its request.
void cmd_transport(Node& n, const Request& r) {
  if (r.payload.size() > 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    if (r.payload[0] > 1) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    if (!n.set_transport_enabled(r.payload[0] == 1)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  reply_flag(n, r.cmd, n.settings().transport_enabled);
}

void cmd_propagation(Node& n, const Request& r) {
  if (r.payload.size() > 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    if (r.payload[0] > 1) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    if (!n.set_propagation_enabled(r.payload[0] == 1)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  // The answer to a query or a set is the full propagation status, not the single flag byte the
  // transport and probe commands send.
  n.host_reply(r.cmd, n.prop_status_reply());
}

// Length and action byte are tested together, so whatever matches no pair, an unknown action
// included, falls through to the length refusal at the end.
void cmd_announce(Node& n, const Request& r) {
  const std::span<const std::uint8_t> p = r.payload;
  if (p.size() == 1 && p[0] == kAnnounceNow) {
    const std::uint8_t queued[] = {n.announce_now()};
    return n.host_reply(r.cmd, queued);
  }
  std::array<std::uint8_t, 4> out{};
  if (p.size() == 1 && p[0] == kAnnounceGetInterval) {
    orvane_core::store_be32(out.data(), interval_ms_of(n.settings().interval_ticks));
    return n.host_reply(r.cmd, out);
  }
  if (p.size() == 5 && p[0] == kAnnounceSetInterval) {
    // Bytes 1 to 4 hold the interval in milliseconds, big-endian: 02 00 00 EA 60 asks for 60000
    // ms.
    if (!n.set_announce_interval_ms(orvane_core::load_be32(p.data() + 1))) {
      return n.host_refuse(tp::REFUSE_STORE_FAILED);
    }
    // Read back from the settings after the set, so the reply gives the interval now held.
    orvane_core::store_be32(out.data(), interval_ms_of(n.settings().interval_ticks));
    return n.host_reply(r.cmd, out);
  }
  n.host_refuse(tp::REFUSE_BAD_LENGTH);
}

void cmd_probe(Node& n, const Request& r) {
  if (r.payload.size() > 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (!r.payload.empty()) {
    if (r.payload[0] > 1) return n.host_refuse(tp::REFUSE_BAD_VALUE);
    if (!n.set_probe_enabled(r.payload[0] == 1)) return n.host_refuse(tp::REFUSE_STORE_FAILED);
  }
  reply_flag(n, r.cmd, n.settings().probe_enabled);
}

}  // namespace host

}  // namespace orvane_node
