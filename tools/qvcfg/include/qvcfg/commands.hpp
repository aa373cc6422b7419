#pragma once

// The subcommands. Each handler takes the PORT word and the words after it;
// the *_on forms run on a port that is already open.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/text.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

// Opens the port, runs the command on it and closes it.
Done with_port(std::string_view path, const std::function<Done(Port&)>& command);

// Board commands.
Done cmd_detect(const std::string& port, Words rest);
Done cmd_addr(const std::string& port, Words rest);
Done cmd_ifaces(const std::string& port, Words rest);
Done cmd_wipe(const std::string& port, Words rest);
Done cmd_reboot(const std::string& port, Words rest);
Done cmd_bootloader(const std::string& port, Words rest);
Done cmd_version(const std::string& port, Words rest);
Done cmd_ports(const std::string& port, Words rest);
Done detect_on(Port& port);
Done addr_on(Port& port);
Done ifaces_on(Port& port);
Done wipe_on(Port& port);
Done reboot_on(Port& port);
Done bootloader_on(Port& port);
std::string_view board_name(std::uint8_t id);

// Status and statistics.
Done cmd_status(const std::string& port, Words rest);
Done cmd_stats(const std::string& port, Words rest);
Done status_on(Port& port);
Done stats_on(Port& port, std::uint8_t iface);
Done print_status(std::span<const std::uint8_t> reply);
std::string_view reset_reason_name(std::uint8_t reason);
std::string_view charge_state_name(std::uint8_t state);

// Clock and log.
Done cmd_time(const std::string& port, Words rest);
Done cmd_log(const std::string& port, Words rest);
Done time_on(Port& port, Words rest);
Done log_on(Port& port, std::string_view port_name, Words rest);
struct ClockReading {
  std::uint64_t seconds = 0;
  bool set_by_host = false;
};
Res<ClockReading> parse_time_get(std::span<const std::uint8_t> reply);
void print_time(std::uint64_t seconds, bool set_by_host);
std::string format_epoch_utc(std::uint64_t seconds);
// Prints the log ring's text until it is empty; a sequence cut between two
// replies is completed by carry. Answers the bytes printed.
Res<std::uint64_t> drain_log(Port& port, Utf8Stream& carry);

}  // namespace qvcfg
