#pragma once

// The host command handlers of the core behind Node::handle_host_kiss, and
// the table of who answers each command: the core or the part that owns it.
// Each takes one decoded request and answers it completely within the call.

#include <cstdint>
#include <span>
#include <string_view>

#include "orvane_node/host_request.hpp"
#include "orvane_node/node.hpp"

namespace orvane_node::host {

using Request = HostRequest;

using Handler = void (*)(Node&, const Request&);

// Who answers a command byte: a handler of the core, or the part that owns
// the command; nobody for a code without a case.
enum class Answerer : std::uint8_t { None, Core, Settings, Pages, Mailroom, DutyGate, Transport };

struct Route {
  Answerer by = Answerer::None;
  Handler handler = nullptr;  // the core's

  constexpr Route() = default;
  constexpr Route(Handler h) : by(Answerer::Core), handler(h) {}
  constexpr Route(Answerer part) : by(part) {}
};

Route route_for(std::uint8_t cmd);

// Frames, wrap and inline cases.
void cmd_data(Node& n, const Request& r);
void cmd_radio_switch(Node& n, const Request& r);
void cmd_leave(Node& n, const Request& r);
void cmd_echo_pair(Node& n, const Request& r);
void cmd_random_byte(Node& n, const Request& r);
void cmd_iface_wrap(Node& n, const Request& r);
void cmd_app_session(Node& n, const Request& r);

// Board, identity, clock, log, statistics and reset.
void cmd_detect(Node& n, const Request& r);
void cmd_board_id(Node& n, const Request& r);
void cmd_platform_id(Node& n, const Request& r);
void cmd_mcu_id(Node& n, const Request& r);
void cmd_proto_level(Node& n, const Request& r);
void cmd_build_id(Node& n, const Request& r);
void cmd_identity_hashes(Node& n, const Request& r);
void cmd_clock_set(Node& n, const Request& r);
void cmd_clock_get(Node& n, const Request& r);
void cmd_log_ring(Node& n, const Request& r);
void cmd_node_stats(Node& n, const Request& r);
void cmd_radio_stats(Node& n, const Request& r);
void cmd_iface_list(Node& n, const Request& r);
void cmd_iface_forget(Node& n, const Request& r);
void cmd_reset_req(Node& n, const Request& r);

// Interface settings.
void cmd_lora_param(Node& n, const Request& r);
void cmd_dect_param(Node& n, const Request& r);
void cmd_ble_param(Node& n, const Request& r);
void cmd_iface_mode(Node& n, const Request& r);
void cmd_tcp_peer(Node& n, const Request& r);
void cmd_radio_opt(Node& n, const Request& r);
void cmd_greet(Node& n, const Request& r);
void cmd_iface_save(Node& n, const Request& r);

// Heard log and paths.
void cmd_heard_log(Node& n, const Request& r);
void cmd_paths(Node& n, const Request& r);

// Messages.
void cmd_msg_send(Node& n, const Request& r);

}  // namespace orvane_node::host
