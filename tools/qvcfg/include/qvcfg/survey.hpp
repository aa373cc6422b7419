#pragma once

// Looking at the band and at the airtime budget: sense sweeps channel levels
// or counts LoRa preambles in the node's own receiver; duty shows, switches
// and clears the node's duty-cycle gate and prints the band plan.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_tarvik_proto/band_plan.hpp"
#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

// ---- duty ----

inline constexpr std::string_view kDutyUsage =
    "usage: qvcfg duty <PORT> [--iface N] [get | on | off | suspend | clear | bands]";

Done cmd_duty(const std::string& port, Words rest);
Done duty_on(Port& port, std::string_view port_name, std::uint8_t iface, Words rest);
void print_band_plan();
std::string format_duty(std::uint16_t used, std::uint16_t budget, std::uint32_t window_s);
std::string format_overrun(std::uint32_t overrun_ms, std::uint16_t count);
std::string refusal_text(const orvane_tarvik_proto::SrdRefused& r);

// ---- sense ----

inline constexpr std::string_view kSenseUsageText =
    "usage: qvcfg sense <PORT> [--iface N] [--from MHZ] [--to MHZ] [--step KHZ] [--samples N] [--repeat N]\n"
    "       qvcfg sense <PORT> --cad [--iface N] [--tries N] [--repeat N]   (which LoRa SFs are on the "
    "channel)";

struct SenseOptions {
  std::optional<std::uint8_t> iface;  // given: every request goes wrapped
  std::optional<std::uint32_t> from_hz;
  std::optional<std::uint32_t> to_hz;
  std::optional<std::uint32_t> step_hz;
  std::uint8_t samples = 8;
  std::uint8_t tries = 4;
  std::uint32_t passes = 1;
  bool census = false;
};

// The words after PORT; nothing is opened.
Res<SenseOptions> parse_sense(Words words);

using Sleep = std::function<void(std::chrono::milliseconds)>;

Done cmd_sense(const std::string& port, Words rest);
// A busy radio is asked again after `sleep`.
Done sense_on(Port& port, const SenseOptions& options, const Sleep& sleep);

// One block per 2 dB above -130 dBm, at most 40; nothing below -128 dBm.
std::string level_bar(std::int16_t level_ddbm);

}  // namespace qvcfg
