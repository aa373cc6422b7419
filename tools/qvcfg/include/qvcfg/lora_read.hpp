#pragma once

// One LoRa interface's settings as sense and duty read them. Where the get
// command's module is built in, its reader is the one; this stand-in reads
// only the figures those two commands use, the same way.

#if __has_include("qvcfg/iface_settings.hpp")
#include "qvcfg/iface_settings.hpp"
#else

#include <cstdint>
#include <optional>

#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

using IfaceOpt = std::optional<std::uint8_t>;

struct LoraSettings {
  std::uint32_t freq_hz = 0;
  std::uint32_t bw_hz = 0;
  std::int8_t txpower_dbm = 0;
  std::int8_t antenna = 0;  // tenths of a dBd; 0 is a dipole
};

Res<LoraSettings> get_lora_config(Port& port, IfaceOpt iface);

}  // namespace qvcfg

#endif
