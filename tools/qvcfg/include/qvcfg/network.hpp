#pragma once

// What the node has heard, the paths it knows, and its network roles:
// heard, paths, announce, transport, relay, prop, probe and name.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_tarvik_proto/heard_log.hpp"
#include "orvane_tarvik_proto/path_wire.hpp"
#include "orvane_tarvik_proto/relay_rules.hpp"
#include "qvcfg/args.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

using orvane_tarvik_proto::Hash16;
using orvane_tarvik_proto::HeardLogEntry;
using orvane_tarvik_proto::PathWire;

// ---- heard ----

Done cmd_heard(const std::string& port, Words rest);
Done heard_on(Port& port, std::string_view port_name, Words rest);

// Destination hash to the identity that announced it, from the entries
// that carry one.
std::map<Hash16, Hash16> identity_of_dest(std::span<const HeardLogEntry> entries);
// The identity an entry belongs to, else its destination hash.
Hash16 node_key(const HeardLogEntry& e, const std::map<Hash16, Hash16>& identities);
std::string format_age(std::uint32_t seconds);
std::string_view heard_kind_name(std::uint8_t kind);
// "0 LoRa sub-GHz", or the bare number for an index beyond the list.
std::string heard_iface(std::uint8_t index, std::span<const Iface> ifaces);
void print_heard_peers(std::span<const HeardLogEntry> entries, std::span<const Iface> ifaces);
Done print_heard_trail(std::span<const HeardLogEntry> entries, std::span<const std::uint8_t> prefix,
                       std::string_view port_name, std::optional<ClockReading> clock,
                       std::span<const Iface> ifaces);

// ---- paths ----

Done cmd_paths(const std::string& port, Words rest);
Done paths_on(Port& port, std::string_view port_name, Words rest);
std::string_view path_kind_name(std::uint8_t kind);
std::string path_age(std::uint32_t seconds);
std::string path_row(const PathWire& p);

// ---- network settings ----

Done cmd_announce(const std::string& port, Words rest);
Done cmd_transport(const std::string& port, Words rest);
Done cmd_relay(const std::string& port, Words rest);
Done cmd_prop(const std::string& port, Words rest);
Done cmd_probe(const std::string& port, Words rest);
Done cmd_name(const std::string& port, Words rest);

Done announce_on(Port& port, std::string_view port_name, Words rest);
Done transport_on(Port& port, Words rest);
Done relay_on(Port& port, Words rest);
Done prop_on(Port& port, Words rest);
Done probe_on(Port& port, std::string_view port_name, Words rest);
Done name_on(Port& port, std::string_view port_name, Words rest);

// The words of one relay rule field, in wire order of their bytes.
struct RelayWord {
  std::string_view word;
  std::uint8_t value;
};
using RelayTable = std::span<const RelayWord>;
RelayTable relay_table(std::string_view field);  // empty for an unknown field

// A relay reply as printed lines, or why it cannot be read.
Done print_relay(std::span<const std::uint8_t> reply);
Res<std::uint8_t> relay_value(RelayTable table, std::string_view field, std::string_view value);

// The longest node name the node stores.
inline constexpr std::size_t kNodeNameMax = 32;

}  // namespace qvcfg
