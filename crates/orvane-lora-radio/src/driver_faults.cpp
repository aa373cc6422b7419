/*
 * Rations the log lines about failed chip commands: each kind has its own burst record, which
 * decides on a shared running clock whether a failure is reported and how many went unlogged
 * before it.
 */
#include "orvane_lora_radio/driver_faults.hpp"

#include <string_view>

#include "orvane_log/log.hpp"

namespace orvane_lora_radio::iface {

namespace {

std::string_view noun(DriverFaults::Kind kind) {
  switch (kind) {
    case DriverFaults::Kind::RxRestart: return "receive restarts";
    case DriverFaults::Kind::Settings: return "settings changes";
    case DriverFaults::Kind::ClearFlags: return "flag clears";
    case DriverFaults::Kind::Standby: return "standby commands";
    case DriverFaults::Kind::SyncWord: return "sync word writes";
  }
  return "commands";
}

}  // namespace

bool DriverFaults::tell(Kind kind, std::uint32_t now_ms) {
  if (!started_) {
    started_ = true;
  } else {
    // The unsigned difference survives a wrap of now_ms: from 0xFFFFFFF0 to 0x10 adds 32 ms.
    clock_ms_ += static_cast<std::uint32_t>(now_ms - last_ms_);
  }
  last_ms_ = now_ms;
  const auto v = bursts_[static_cast<std::size_t>(kind)].note(clock_ms_);
  if (v.report && v.held) orvane_log::warn("[lora] {} more {} failed unlogged", v.held, noun(kind));
  return v.report;
}

}  // namespace orvane_lora_radio::iface
