/*
 * Runs the subcommands that ask a board about itself, restart it or delete its radio settings,
 * plus two that list ports and print this tool's build id. A command that needs the board goes
 * through with_port, which opens the port and hands it to the matching _on function; that function
 * sends its requests one after another with transact and prints the replies with say. A returned
 * error ends as a failed exit status, while a problem that is only printed still counts as
 * success, so the choice between the two matters to scripts.
 */
#include "orvane_build_id.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/ports.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

// A port that fails to open ends the call before command runs, so nothing is sent. The port handle
// is local to this call: command must finish its work before it returns and must not keep the
// reference.
Done with_port(std::string_view path, const std::function<Done(Port&)>& command) {
  auto port = open_port(path);
  if (!port) return port.error();
  return command(**port);
}

// An unlisted id gives an empty view, which detect_on tests for so that it can print the bare
// number. Id 0 is different: it has a text of its own and does not count as unknown there.
std::string_view board_name(std::uint8_t id) {
  switch (id) {
    case 0x00: return "unknown (board glue did not declare an id)";
    case 0x91: return "Thingy:91 X — nRF9151 / DECT NR+";
    case 0x92: return "XIAO nRF52840 — SX1262 / LoRa sub-GHz";
    case 0x93: return "RAK4630 — nRF52840 + SX1262 / LoRa sub-GHz";
    case 0x94: return "LR2021 EVK — nRF54L15 / dual-band LoRa";
    case 0x95: return "Heltec V3 — ESP32-S3 + SX1262 / LoRa sub-GHz + WiFi";
    case 0x96: return "XIAO ESP32-S3 — ESP32-S3 + SX1262 / LoRa sub-GHz + WiFi";
    default: return {};
  }
}

// The queries do not depend on each other: one that fails prints its error in its own row and the
// next is still sent, so firmware that lacks a command still shows the rest. The result is success
// even if no query was answered, so the exit status does not tell whether a board is there.
Done detect_on(Port& port) {
  const std::uint8_t hello[] = {proto::DETECT_HANDSHAKE};
  if (auto r = transact(port, proto::CMD_DETECT, hello, proto::CMD_DETECT); !r) {
    say("DETECT   : {}\n", r.error().message);
  } else if (!r->empty() && (*r)[0] == proto::DETECT_ANSWER) {
    say("DETECT   : ok (0x{:02x})\n", (*r)[0]);
  } else {
    say("DETECT   : unexpected response {}\n", hex_list(*r));
  }

  if (auto r = transact(port, proto::CMD_PROTO_LEVEL, {}, proto::CMD_PROTO_LEVEL); !r) {
    // The row is called Tarvik only when both version bytes arrived; a failed or short reply is
    // shown as FW ver.
    say("FW ver   : {}\n", r.error().message);
  } else if (r->size() >= 2) {
    say("Tarvik   : protocol level {}.{} (what a canonical TarvikInterface sees; not Tarvik firmware)\n",
        (*r)[0], (*r)[1]);
  } else {
    say("FW ver   : short reply {}\n", hex_list(*r));
  }

  // The spaces after MCU make both labels eight characters wide, which keeps the colons in one
  // column.
  for (auto [cmd, label] :
       {std::pair{proto::CMD_PLATFORM_ID, "Platform"}, std::pair{proto::CMD_MCU_ID, "MCU     "}}) {
    if (auto r = transact(port, cmd, {}, cmd); !r) {
      say("{} : {}\n", label, r.error().message);
    } else if (!r->empty()) {
      say("{} : 0x{:02x}\n", label, (*r)[0]);
    } else {
      say("{} : empty reply\n", label);
    }
  }

  if (auto r = transact(port, proto::CMD_BUILD_ID, {}, proto::CMD_BUILD_ID); !r) {
    say("Build    : {}\n", r.error().message);
  } else if (!r->empty()) {
    const std::string text = node_text(*r);
    // The remark depends on the last character of the node's own text: a reply of 3f2a+ gets it,
    // 3f2a does not.
    say("Build    : {}{}\n", text,
        text.ends_with('+') ? "   (built from a tree with uncommitted changes)" : "");
  } else {
    say("Build    : (this firmware does not report one)\n");
  }

  if (auto r = transact(port, proto::CMD_BOARD_ID, {}, proto::CMD_BOARD_ID); !r) {
    say("Board    : {}\n", r.error().message);
  } else if (r->empty()) {
    say("Board    : empty reply\n");
  } else if (const auto name = board_name((*r)[0]); !name.empty()) {
    say("Board    : {} (0x{:02x})\n", name, (*r)[0]);
  } else {
    say("Board    : 0x{:02x} (unknown id)\n", (*r)[0]);
  }
  return {};
}

// Only a failed interface list ends the command. A mode or peer query that fails later just makes
// that interface's lines less complete.
Done ifaces_on(Port& port) {
  auto list = get_iface_list(port);
  if (!list) return list.error();
  if (list->empty()) {
    say("(device reports no interfaces)\n");
    return {};
  }
  bool radio_dormant = false;
  bool has_tcp = false;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Iface f = (*list)[i];
    // The position in the list is also the interface number sent to the board, so the list must
    // stay in the order the board gave. It travels as one byte.
    const auto index = static_cast<std::uint8_t>(i);
    // A wrapped request is the interface number followed by the inner command. The reply arrives
    // under the inner command's code, which is why transact is told to wait for that one and not
    // for the wrapper.
    const std::uint8_t ask_mode[] = {index, proto::CMD_IFACE_MODE};
    auto m = transact(port, proto::CMD_IFACE_WRAP, ask_mode, proto::CMD_IFACE_MODE);
    // A failed or empty mode reply falls back to 0, so the interface line is still printed.
    const std::uint8_t mode = m.ok() && !m->empty() ? (*m)[0] : 0;
    const bool tcp = f.kind == kKindTcp;
    const char* state = tcp ? (f.live() ? "connected" : "disconnected") : (f.live() ? "active" : "dormant");
    say("iface {}: {} (0x{:02x}) — {} — mode {} (paths expire after {})\n", i, iface_kind_name(f.kind),
        f.kind, state, mode_name(mode), mode_expiry(mode));
    if (tcp) {
      has_tcp = true;
      const std::uint8_t ask_peer[] = {index, proto::CMD_TCP_PEER};
      if (auto p = transact(port, proto::CMD_IFACE_WRAP, ask_peer, proto::CMD_TCP_PEER)) {
        say("         peer: {}\n", format_tcp_config(*p));
      } else {
        say("         peer: (unknown — device did not answer)\n");
      }
    } else if (!f.live()) {
      // Only interfaces other than TCP set this, because the note about a shared radio does not
      // explain a TCP link that is down.
      radio_dormant = true;
    }
  }
  if (radio_dormant) {
    say("\n(a dormant interface cannot transmit or receive — its radio is shared\n"
        " with another band that is currently live)\n");
  }
  if (has_tcp) {
    say("\n(a disconnected TCP interface has no peer configured, or its uplink is down;\n"
        " set one with `qvcfg tcp <PORT> set <host:port>`)\n");
  }
  return {};
}

Done addr_on(Port& port) {
  auto r = transact(port, proto::CMD_IDENTITY_HASHES, {}, proto::CMD_IDENTITY_HASHES);
  if (!r) return r.error();
  // Five hashes of 16 bytes make 80. This check must come before the lambda below is used, since
  // taking a subspan past the end is undefined; hash(4) reads bytes 64 to 79.
  if (r->size() < 80) return fail("short reply ({} B, want 80) — firmware predates `addr`?", r->size());
  const auto hash = [&](std::size_t i) { return hex_encode(std::span(*r).subspan(16 * i, 16)); };
  say("{:<18}: {}   (qvstatus -R / qvpath -R take this one)\n", "identity fp", hash(0));
  say("{:<18}: {}   (qvprobe orvane.node <this>)\n", "orvane.node", hash(1));
  say("{:<18}: {}\n", "vesk.delivery", hash(2));
  say("{:<18}: {}\n", "veldergrid.node", hash(3));
  say("{:<18}: {}\n", "vesk.propagation", hash(4));
  // The sixth hash is optional and fills bytes 80 to 95, so it needs its own length check.
  if (r->size() >= 96) {
    say("{:<18}: {}   (exists only while `qvcfg mgmt` lists someone)\n", "management", hash(5));
  }
  return {};
}

Done reboot_on(Port& port) {
  const std::uint8_t guard[] = {proto::RESET_GUARD};
  if (auto r = transact(port, proto::CMD_RESET_REQ, guard, proto::CMD_RESET_REQ)) {
    say("reboot acknowledged — device resetting\n");
  } else {
    // A missing reply is not treated as a failure, because the reset can cut it off. The command
    // therefore succeeds either way and the printed line tells the difference.
    say("reboot: {} (device may have reset before replying)\n", r.error().message);
  }
  return {};
}

Done bootloader_on(Port& port) {
  // This is the same command as a plain reboot; the guard byte alone selects the bootloader.
  const std::uint8_t guard[] = {proto::BOOTLOADER_GUARD};
  auto r = transact(port, proto::CMD_RESET_REQ, guard, proto::CMD_RESET_REQ);
  if (!r) {
    say("bootloader: {} (older firmware answers bad value — double-tap RESET instead)\n", r.error().message);
  } else if (!r->empty() && (*r)[0] == 1) {
    say("bootloader entry acknowledged — the board's UF2 drive appears in a few seconds;\n"
        "copy app.uf2 onto it and the board reboots into the new image\n");
  } else {
    say("bootloader: unexpected reply {}\n", hex_list(*r));
  }
  return {};
}

// No interface number is sent, unlike the wrapped queries in ifaces_on. A missing reply is an
// error here, since the board keeps running and has no reason to stay silent.
Done wipe_on(Port& port) {
  auto r = transact(port, proto::CMD_IFACE_FORGET, {}, proto::CMD_IFACE_FORGET);
  if (!r) return r.error();
  say("interface 0 radio params deleted from NVS (takes effect next boot; running config unchanged)\n"
      "note: this is NOT a factory reset — identity, auth + management ACLs, pages and the "
      "transport/propagation/clock config all survive\n");
  return {};
}

Done cmd_detect(const std::string& port, Words rest) {
  // Extra words are refused before the port is opened, so a mix-up with probe never reaches the
  // board.
  if (!rest.empty()) {
    return fail(
        "`qvcfg detect <PORT>` takes no other words — it asks the BOARD what it is.\n"
        "To let the NETWORK probe this node, use `qvcfg probe <PORT> [get | on | off]`");
  }
  return with_port(port, detect_on);
}

Done cmd_addr(const std::string& port, Words) { return with_port(port, addr_on); }
Done cmd_ifaces(const std::string& port, Words) { return with_port(port, ifaces_on); }
Done cmd_wipe(const std::string& port, Words) { return with_port(port, wipe_on); }
Done cmd_reboot(const std::string& port, Words) { return with_port(port, reboot_on); }
Done cmd_bootloader(const std::string& port, Words) { return with_port(port, bootloader_on); }

Done cmd_version(const std::string&, Words) {
  say("qvcfg {}\n", orvane_build::kBuildId);
  return {};
}

Done cmd_ports(const std::string&, Words) {
  auto ports = available_ports();
  if (!ports) return fail("enumerate failed: {}", ports.error());
  // Finding no ports is a normal answer and succeeds; only a failed enumeration is an error.
  if (ports->empty()) {
    say("no serial ports found\n");
    return {};
  }
  for (const auto& p : *ports) say("{}\n", port_line(p));
  return {};
}

}  // namespace qvcfg
