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

constexpr std::uint8_t kAnnounceNow = 0;
constexpr std::uint8_t kAnnounceGetInterval = 1;
constexpr std::uint8_t kAnnounceSetInterval = 2;

// The engine's names of the relay policies, as the relay log lines show them.
std::string_view engine_name(RelayHold v) {
  switch (v) {
    case RelayHold::Drop: return "Drop";
    case RelayHold::News: return "News";
    case RelayHold::Unknown: return "Unknown";
    case RelayHold::All: return "All";
  }
  return "?";
}

std::string_view engine_name(StandDown v) {
  switch (v) {
    case StandDown::Canon: return "Canon";
    case StandDown::Siblings: return "Siblings";
    case StandDown::CloseSiblings: return "CloseSiblings";
    case StandDown::SparingNews: return "SparingNews";
  }
  return "?";
}

std::string_view engine_name(Rediscover v) {
  switch (v) {
    case Rediscover::Canon: return "Canon";
    case Rediscover::SecondFailure: return "SecondFailure";
    case Rediscover::Never: return "Never";
  }
  return "?";
}

std::string_view engine_name(PathAnswer v) {
  switch (v) {
    case PathAnswer::Canon: return "Canon";
    case PathAnswer::OneIsEnough: return "OneIsEnough";
    case PathAnswer::NearestFirst: return "NearestFirst";
  }
  return "?";
}

// The relay settings in force on one interface, in engine codes.
struct EffectiveRules {
  RelayHold hold;
  StandDown stand_down;
  Rediscover rediscover;
  PathAnswer answer;
  std::uint32_t window_cap_ms;
};

EffectiveRules effective_rules(const Node& n, std::uint64_t iface) {
  const bool narrow = n.ifaces().narrow(iface);
  const RelayPolicy& p = n.relay_policy();
  return EffectiveRules{p.hold_on(narrow), p.stand_down_on(narrow), p.rediscover_on(narrow),
                        p.path_answer_in_force(), n.window_cap_ms()};
}

// A rule byte as the host sends it; RELAY_DEFAULT leaves the choice to the
// interface. The range is valid()'s to check.
template <class Rule>
std::optional<Rule> forced_rule(std::uint8_t code) {
  if (code == tp::RELAY_DEFAULT) return std::nullopt;
  return static_cast<Rule>(code);
}

template <class Rule>
std::uint8_t rule_code(Rule r) {
  return static_cast<std::uint8_t>(r);
}

}  // namespace

void Node::host_relay_rule(std::uint64_t iface, std::span<const std::uint8_t> payload) {
  if (!payload.empty() && payload.size() != tp::RelayRules::kWireLen) {
    return host_refuse(tp::REFUSE_BAD_LENGTH);
  }
  if (!payload.empty()) {
    const tp::RelayRules want = *tp::RelayRules::decode(payload);
    if (!want.valid()) return host_refuse(tp::REFUSE_BAD_VALUE);
    // Forced for this run only: the next start takes the environment's.
    RelayPolicy forced = relay_policy();
    forced.relay_hold = forced_rule<RelayHold>(tp::hold_wire_to_engine(want.hold));
    forced.stand_down = forced_rule<StandDown>(want.stand_down);
    forced.rediscover = forced_rule<Rediscover>(want.rediscover);
    forced.path_answer = forced_rule<PathAnswer>(want.answer);
    set_relay_policy(forced);
    duty_gate_.set_window_cap_ms(want.window_cap_ms == 0 ? tp::RELAY_WINDOW_CAP_DEFAULT_MS
                                                         : want.window_cap_ms);
    const EffectiveRules e = effective_rules(*this, iface);
    orvane_log::info(
        "[relay] rules forced from the host: hold={} stand-down={} rediscover={} answer={} window-cap={}ms "
        "(RAM only)",
        engine_name(e.hold), engine_name(e.stand_down), engine_name(e.rediscover), engine_name(e.answer),
        e.window_cap_ms);
  }
  const EffectiveRules e = effective_rules(*this, iface);
  const tp::RelayRules out{tp::hold_engine_to_wire(rule_code(e.hold)), rule_code(e.stand_down),
                           rule_code(e.rediscover), rule_code(e.answer), e.window_cap_ms};
  std::array<std::uint8_t, tp::RelayRules::kWireLen> block{};
  out.encode(block);
  host_reply(tp::CMD_RELAY_RULES, block);
}

// ---- commands ----

namespace host {

namespace {

void reply_flag(Node& n, std::uint8_t cmd, bool on) {
  const std::uint8_t p[] = {static_cast<std::uint8_t>(on ? 1 : 0)};
  n.host_reply(cmd, p);
}

}  // namespace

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
  n.host_reply(r.cmd, n.prop_status_reply());
}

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
    if (!n.set_announce_interval_ms(orvane_core::load_be32(p.data() + 1))) {
      return n.host_refuse(tp::REFUSE_STORE_FAILED);
    }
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

void cmd_relay_rules(Node& n, const Request& r) { n.host_relay_rule(r.iface, r.payload); }

}  // namespace host

}  // namespace orvane_node
