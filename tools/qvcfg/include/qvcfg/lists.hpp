#pragma once

// What the node serves and whom it trusts, and its bearers besides the
// radio: page, pages, statuspage, auth, mgmt, wifi, ble, tcp and mesh.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvane_tarvik_proto/records.hpp"
#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

using orvane_tarvik_proto::Hash16;

// ---- pages ----

Done cmd_page(const std::string& port, Words rest);
Done cmd_pages(const std::string& port, Words rest);
Done cmd_statuspage(const std::string& port, Words rest);

Done page_on(Port& port, Words rest);
Done pages_on(Port& port, Words rest);
Done statuspage_on(Port& port, Words rest);

// Stores the page and prints the length the node kept.
Done page_set(Port& port, std::span<const std::uint8_t> page);
// The page reply as printed: its length, then the text, ending a line.
std::string format_page(std::span<const std::uint8_t> reply);
// A request path fit for a page slot; a path outside "/page/" is warned about.
Done validate_page_path(std::string_view path);

// The largest page file an upload takes.
inline constexpr std::size_t kPageFileMax = 64 * 1024;

// ---- identity lists ----

Done cmd_auth(const std::string& port, Words rest);
Done cmd_mgmt(const std::string& port, Words rest);

Done auth_on(Port& port, Words rest);
Done mgmt_on(Port& port, Words rest);

// A fingerprint typed as 32 hex digits, or derived from a 64-byte public key
// typed as 128 (the derived one is printed).
Res<Hash16> parse_fp_arg(std::string_view hex);

// ---- bearers ----

Done cmd_wifi(const std::string& port, Words rest);
Done cmd_ble(const std::string& port, Words rest);
Done cmd_tcp(const std::string& port, Words rest);
Done cmd_mesh(const std::string& port, Words rest);

inline constexpr std::string_view kWifiUsage =
    "usage:\n"
    "  qvcfg wifi <PORT> [get | on | off | ssid NAME | psk PASS | psk clear | channel N | maxconn N]\n"
    "  qvcfg wifi <PORT> sta [get | on | off | ssid NAME | psk PASS | psk clear]";
inline constexpr std::string_view kMeshUsage = "usage: qvcfg mesh <PORT> [get | on | off | channel N]";

Done wifi_on(Port& port, std::string_view port_name, Words rest);
Done ble_on(Port& port, std::string_view port_name, Words rest);
Done tcp_on(Port& port, std::optional<std::uint8_t> iface, Words rest);
Done mesh_on(Port& port, Words rest);

// The joined network's settings and what the board reports of it.
Done print_wifi_sta(Port& port);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Res<HostPort> parse_host_port(std::string_view text);

inline constexpr std::size_t kSsidMax = 32;
inline constexpr std::size_t kPskMin = 8;
inline constexpr std::size_t kPskMax = 63;
inline constexpr std::size_t kTcpHostMax = 64;

}  // namespace qvcfg
