// The host command dispatcher, the reply framing every handler shares, and
// the commands that belong to no family.

#include <array>

#include "host/host.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_log/log.hpp"
#include "orvane_node/classify.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/heard_log.hpp"

namespace orvane_node {

namespace tp = orvane_tarvik_proto;

namespace host {

namespace {

// Turns a command byte from the host into a call and frames the answer. Node::handle_host_kiss
// looks the byte up in a table built at compile time, then runs a handler function from the table
// or passes the request to the part of the node that the entry names. Answers come back through
// Node::host_reply, which applies the quiet bit and the size limit before it frames and sends
// them. Refusals take the same way out under a command byte of their own. A wrapped command enters
// handle_host_kiss a second time with another interface number.
constexpr std::size_t kTableLen = std::size_t{tp::CMD_LAST} + 1;

// An entry is either a function, called through route.handler, or an Answerer, whose host_command
// gets the request. Commands not named here keep the default Route. Because the table is evaluated
// at compile time, an index beyond CMD_LAST fails the build.
constexpr std::array<Route, kTableLen> make_table() {
  std::array<Route, kTableLen> t{};

  t[tp::CMD_DATA] = cmd_data;
  t[tp::CMD_RADIO_SWITCH] = cmd_radio_switch;
  t[tp::CMD_LEAVE] = cmd_leave;
  t[tp::CMD_ECHO_PAIR] = cmd_echo_pair;
  t[tp::CMD_RANDOM_BYTE] = cmd_random_byte;
  t[tp::CMD_IFACE_WRAP] = cmd_iface_wrap;
  t[tp::CMD_APP_SESSION] = cmd_app_session;

  t[tp::CMD_DETECT] = cmd_detect;
  t[tp::CMD_BOARD_ID] = cmd_board_id;
  t[tp::CMD_PLATFORM_ID] = cmd_platform_id;
  t[tp::CMD_MCU_ID] = cmd_mcu_id;
  t[tp::CMD_PROTO_LEVEL] = cmd_proto_level;
  t[tp::CMD_BUILD_ID] = cmd_build_id;
  t[tp::CMD_IDENTITY_HASHES] = cmd_identity_hashes;
  t[tp::CMD_CLOCK_SET] = cmd_clock_set;
  t[tp::CMD_CLOCK_GET] = cmd_clock_get;
  t[tp::CMD_LOG_RING] = cmd_log_ring;
  t[tp::CMD_NODE_STATS] = cmd_node_stats;
  t[tp::CMD_RADIO_STATS] = cmd_radio_stats;
  t[tp::CMD_IFACE_LIST] = cmd_iface_list;
  t[tp::CMD_IFACE_FORGET] = cmd_iface_forget;
  t[tp::CMD_RESET_REQ] = cmd_reset_req;

  // Interface settings.
  for (std::uint8_t c : {tp::CMD_LORA_FREQ, tp::CMD_LORA_BW, tp::CMD_LORA_TXPWR, tp::CMD_LORA_SF,
                         tp::CMD_LORA_CR, tp::CMD_LORA_DUTY})
    t[c] = cmd_lora_param;
  for (std::uint8_t c : {tp::CMD_DECT_CARRIER, tp::CMD_DECT_NETID, tp::CMD_DECT_TXPWR, tp::CMD_DECT_MCS})
    t[c] = cmd_dect_param;
  for (std::uint8_t c : {tp::CMD_BLE_PHY, tp::CMD_BLE_TXPWR, tp::CMD_BLE_REPEATS, tp::CMD_BLE_INTERVAL})
    t[c] = cmd_ble_param;
  t[tp::CMD_IFACE_MODE] = cmd_iface_mode;
  t[tp::CMD_TCP_PEER] = cmd_tcp_peer;
  t[tp::CMD_RADIO_OPT] = cmd_radio_opt;
  t[tp::CMD_GREET] = cmd_greet;
  t[tp::CMD_IFACE_SAVE] = cmd_iface_save;
  // Network, relay, duty, heard log and paths.
  t[tp::CMD_DUTY_BUDGET_CENTI] = Answerer::DutyGate;
  t[tp::CMD_TRANSPORT] = Answerer::Settings;
  t[tp::CMD_PROPAGATION] = Answerer::Settings;
  t[tp::CMD_DUTY_STATS] = Answerer::DutyGate;
  t[tp::CMD_ANNOUNCE] = Answerer::Settings;
  t[tp::CMD_DUTY_GATE] = Answerer::DutyGate;
  t[tp::CMD_PROBE] = Answerer::Settings;
  t[tp::CMD_HEARD_LOG] = cmd_heard_log;
  t[tp::CMD_RELAY_RULES] = Answerer::Transport;
  t[tp::CMD_PATHS] = cmd_paths;
  // Identity lists and mailbox rules.
  t[tp::CMD_AUTH_ADD] = Answerer::Settings;
  t[tp::CMD_AUTH_DEL] = Answerer::Settings;
  t[tp::CMD_AUTH_LIST] = Answerer::Settings;
  t[tp::CMD_AUTH_CLEAR] = Answerer::Settings;
  t[tp::CMD_MGMT_ACL] = Answerer::Settings;
  t[tp::CMD_NODE_OPT] = Answerer::Settings;
  // Name, pages, status page, Wi-Fi and mesh.
  t[tp::CMD_PAGE_SLOTS] = Answerer::Pages;
  t[tp::CMD_PAGE_SET] = Answerer::Pages;
  t[tp::CMD_PAGE_GET] = Answerer::Pages;
  t[tp::CMD_NODE_NAME] = Answerer::Settings;
  t[tp::CMD_STATUS_PAGE] = Answerer::Settings;
  t[tp::CMD_BLE_ENABLE] = Answerer::Settings;
  t[tp::CMD_WIFI_ENABLE] = Answerer::Settings;
  t[tp::CMD_WIFI_SSID] = Answerer::Settings;
  t[tp::CMD_WIFI_PSK] = Answerer::Settings;
  t[tp::CMD_WIFI_CHANNEL] = Answerer::Settings;
  t[tp::CMD_WIFI_MAXCONN] = Answerer::Settings;
  t[tp::CMD_WIFI_CONFIG] = Answerer::Settings;
  t[tp::CMD_STA_ENABLE] = Answerer::Settings;
  t[tp::CMD_STA_SSID] = Answerer::Settings;
  t[tp::CMD_STA_PSK] = Answerer::Settings;
  t[tp::CMD_STA_CONFIG] = Answerer::Settings;
  t[tp::CMD_STA_STATE] = Answerer::Settings;
  t[tp::CMD_MESH_ROLES] = Answerer::Settings;
  t[tp::CMD_MESH_ENABLE] = Answerer::Settings;
  t[tp::CMD_MESH_CHANNEL] = Answerer::Settings;
  // Messages and the mailbox.
  t[tp::CMD_MSG_SEND] = cmd_msg_send;
  t[tp::CMD_MBOX_COUNT] = Answerer::Mailroom;
  t[tp::CMD_MBOX_READ] = Answerer::Mailroom;
  t[tp::CMD_MBOX_POP] = Answerer::Mailroom;
  return t;
}

constexpr std::array<Route, kTableLen> kTable = make_table();

}  // namespace

// The bound check covers command bytes above CMD_LAST, which get the same default Route as the
// unassigned entries.
Route route_for(std::uint8_t cmd) { return cmd < kTable.size() ? kTable[cmd] : Route{}; }

// The status code is the position in the list, so the order must not change: code 1 gives
// "delivered", code 7 "asking", and code 10 lies past the end and gives "unknown_status".
std::string_view vesk_status_name(std::uint8_t code) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "sent", "delivered", "unknown_dest", "no_path",    "too_long",
      "busy", "not_sent",  "asking",       "propagated", "stamping"};
  return code < kNames.size() ? kNames[code] : "unknown_status";
}

// The frame takes two paths: first through the node's own frame handling, as if it had been
// received, and then to the radio through the duty gate.
void cmd_data(Node& n, const Request& r) {
  RxFrame f;
  f.bytes = r.payload;
  f.len = r.payload.size();
  f.iface = r.iface;
  // The frame came from the host and not over the air, so there is no signal strength to report.
  f.rssi = RxFrame::kNoRssi;
  f.snr = 0;
  f.kind = engine::classify_frame(r.payload);
  f.from_host = true;
  n.dispatch_radio_frame(r.radios, f);
  // A frame parked for a busy channel also counts as success here. The warning is for frames that
  // were neither sent nor parked, such as those for an interface with no radio.
  if (!n.tx_gated_from(r.radios, r.iface, FrameKind::Data, r.payload, true)) {
    orvane_log::warn("[tx] CMD_DATA iface{} failed/gated", r.iface);
  }
  // The host hears that the frame was taken, whatever the radio made of it.
  const std::uint8_t ack[] = {0x01};
  n.host_reply(tp::CMD_DATA_ACK, ack);
}

// Nothing here switches the radio. An empty payload is a query and is answered with 0x01; a
// one-byte payload is logged and echoed, even when it asks for off.
void cmd_radio_switch(Node& n, const Request& r) {
  if (r.payload.size() > 1) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  if (r.payload.empty()) {
    const std::uint8_t on[] = {0x01};
    return n.host_reply(r.cmd, on);
  }
  orvane_log::info("[host] radio state {} requested — echoed, radio stays on", r.payload[0]);
  n.host_reply(r.cmd, r.payload);
}

void cmd_leave(Node&, const Request&) {
  orvane_log::info("[host] host left (CMD_LEAVE) — the node carries on alone");
}

void cmd_echo_pair(Node& n, const Request& r) {
  if (r.payload.size() != 2) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  n.host_reply(r.cmd, r.payload);
}

void cmd_random_byte(Node& n, const Request& r) {
  std::array<std::uint8_t, 1> b{};
  // A failed random source is refused, because the zero the buffer starts with would otherwise
  // pass for a random byte.
  if (!n.platform().fill_random(b).ok()) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  n.host_reply(r.cmd, b);
}

// Runs an inner command on the interface named in the first byte. The payload 01,
// CMD_DUTY_BUDGET_CENTI, 00, 64 (hex) sets 100 hundredths of a percent, that is 10‰, on interface
// 1. The answer carries the inner command's byte, not the wrap's.
void cmd_iface_wrap(Node& n, const Request& r) {
  if (r.payload.size() < 2) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  const std::uint8_t iface = r.payload[0];
  const std::uint8_t inner = r.payload[1];
  if (!n.ifaces().listed(iface)) return n.host_refuse(tp::REFUSE_BAD_VALUE);
  // A wrap names one interface; a wrap inside it has nothing to add and
  // would let one frame recurse as deep as its length.
  if (inner == tp::CMD_IFACE_WRAP) return n.host_refuse(tp::REFUSE_BAD_LENGTH);
  // A payload of exactly two bytes is valid and gives the inner command an empty payload.
  n.handle_host_kiss(r.radios, iface, inner, r.payload.subspan(2));
}

void cmd_app_session(Node& n, const Request& r) {
  // No host application runs on this node: every request is answered at once.
  const std::uint8_t reply[] = {r.payload.empty() ? std::uint8_t{0} : r.payload[0], 0x07};
  n.host_reply(r.cmd, reply);
}

void cmd_msg_send(Node& n, const Request& r) { n.host_vesk_send(r.radios, r.iface, r.payload); }

}  // namespace host

void Node::handle_host_kiss(Radios radios, std::uint64_t iface, std::uint8_t cmd,
                            std::span<const std::uint8_t> payload) {
  const host::Route route = host::route_for(cmd);
  const HostRequest r{radios, iface, cmd, payload};
  // Each case with an answerer returns, so only a route without one reaches ignore_unknown below.
  switch (route.by) {
    case host::Answerer::Core: return route.handler(*this, r);
    case host::Answerer::Settings: return settings_.host_command(r);
    case host::Answerer::DutyGate: return duty_gate_.host_command(r);
    case host::Answerer::Transport: return transport_.host_command(r);
    case host::Answerer::Pages: return pages_.host_command(r);
    case host::Answerer::Mailroom: return mailroom_.host_command(r);
    case host::Answerer::None: break;
  }
  host_link_.ignore_unknown(cmd, payload.size(), platform_->now_ms());
}

void Node::host_reply(bool answering, std::uint32_t quiet, std::uint8_t cmd,
                      std::span<const std::uint8_t> payload) {
  if (cmd == tp::CMD_MSG_SEND) {
    // Byte 16 is the status code, so at least 17 bytes are needed before it may be read. A shorter
    // reply is not logged but can still be sent.
    if (payload.size() >= 17) {
      orvane_log::info("[vesk] msg {} {}", orvane_core::hex(payload.first(16)),
                       host::vesk_status_name(payload[16]));
    }
    // Bit 0 of quiet holds back message replies only. The test comes after the logging, so a
    // silenced status still shows in the log.
    if (quiet & 1) return;
  }
  // This limit is what lets the fixed buffer below suffice: it is sized for kHostReplyMax bytes
  // after escaping. An oversized reply is dropped whole, not cut short, and the host hears
  // nothing.
  if (payload.size() > kHostReplyMax) {
    orvane_log::warn("[host] reply 0x{:02x} of {} B does not fit a frame — not sent", cmd, payload.size());
    return;
  }
  std::array<std::uint8_t, orvane_hdlc::max_encoded_len(kHostReplyMax)> buf;
  const auto framed = orvane_hdlc::encode_frame_raw(cmd, payload, buf);
  // Cannot fail: the buffer takes the largest payload fully escaped.
  if (!framed.ok()) return;
  // Only the encoded part of the buffer is sent; the rest was never initialised.
  platform_->host_send(std::span<const std::uint8_t>(buf.data(), framed.value()), answering);
}

// Fills in the host link's current answering state and quiet bits, so handlers need to give only
// the command and the payload.
void Node::host_reply(std::uint8_t cmd, std::span<const std::uint8_t> payload) {
  host_reply(host_link_.answering(), host_link_.quiet_bits(), cmd, payload);
}

// A refusal travels under CMD_REFUSED with the code as its single byte. It does not name the
// command refused, so the frame alone cannot tell the host which request it answers.
void Node::host_refuse(std::uint8_t code) {
  const std::uint8_t c[] = {code};
  host_reply(tp::CMD_REFUSED, c);
}

}  // namespace orvane_node
