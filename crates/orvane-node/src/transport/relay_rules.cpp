// The host's relay rules command: the relay policy in force on one
// interface, and forcing it for this run.

#include <array>
#include <optional>
#include <string_view>

#include "orvane_log/log.hpp"
#include "orvane_node/transport.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace {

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

EffectiveRules effective_rules(const TransportPort& n, const RelayPolicy& p, std::uint64_t iface) {
  const bool narrow = n.ifaces().narrow(iface);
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

void Transport::host_command(const HostRequest& r) {
  if (r.cmd == tp::CMD_RELAY_RULES) host_relay_rule(r.iface, r.payload);
}

void Transport::host_relay_rule(std::uint64_t iface, std::span<const std::uint8_t> payload) {
  if (!payload.empty() && payload.size() != tp::RelayRules::kWireLen) {
    return services_.host_refuse(tp::REFUSE_BAD_LENGTH);
  }
  if (!payload.empty()) {
    const tp::RelayRules want = *tp::RelayRules::decode(payload);
    if (!want.valid()) return services_.host_refuse(tp::REFUSE_BAD_VALUE);
    // Forced for this run only: the next start takes the environment's.
    RelayPolicy forced = relay_policy();
    forced.relay_hold = forced_rule<RelayHold>(tp::hold_wire_to_engine(want.hold));
    forced.stand_down = forced_rule<StandDown>(want.stand_down);
    forced.rediscover = forced_rule<Rediscover>(want.rediscover);
    forced.path_answer = forced_rule<PathAnswer>(want.answer);
    set_relay_policy(forced);
    port_.set_window_cap_ms(want.window_cap_ms == 0 ? tp::RELAY_WINDOW_CAP_DEFAULT_MS : want.window_cap_ms);
    const EffectiveRules e = effective_rules(port_, relay_policy(), iface);
    orvane_log::info(
        "[relay] rules forced from the host: hold={} stand-down={} rediscover={} answer={} window-cap={}ms "
        "(RAM only)",
        engine_name(e.hold), engine_name(e.stand_down), engine_name(e.rediscover), engine_name(e.answer),
        e.window_cap_ms);
  }
  const EffectiveRules e = effective_rules(port_, relay_policy(), iface);
  const tp::RelayRules out{tp::hold_engine_to_wire(rule_code(e.hold)), rule_code(e.stand_down),
                           rule_code(e.rediscover), rule_code(e.answer), e.window_cap_ms};
  std::array<std::uint8_t, tp::RelayRules::kWireLen> block{};
  out.encode(block);
  services_.host_reply(tp::CMD_RELAY_RULES, block);
}

}  // namespace orvane_node
