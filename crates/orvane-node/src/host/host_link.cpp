/*
 * Logs the host frames that are dropped or ignored without letting a flood of them fill the log.
 * Oversized frames and unknown commands each have their own limiter, whose note() decides whether
 * to report now and how many reports were held back.
 */
#include "orvane_node/host_link.hpp"

#include "orvane_log/log.hpp"

namespace orvane_node {

void HostLink::dropped_oversize(std::uint64_t now_ms) {
  if (const auto v = oversize_.note(now_ms); v.report) {
    if (v.held)
      orvane_log::warn("[host] {} more frames over {} B were dropped unlogged", v.held,
                       orvane_hdlc::HostDeframer::kMaxData);
    orvane_log::warn("[host] a frame over {} B from the host was dropped",
                     orvane_hdlc::HostDeframer::kMaxData);
  }
}

void HostLink::ignore_unknown(std::uint8_t cmd, std::size_t len, std::uint64_t now_ms) {
  if (const auto v = unknown_.note(now_ms); v.report) {
    if (v.held) orvane_log::info("[host] {} more frames of no known command were ignored unlogged", v.held);
    orvane_log::info("host KISS cmd 0x{:02x} len {} — ignored", cmd, len);
  }
}

}  // namespace orvane_node
