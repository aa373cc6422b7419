#pragma once

// The targets' log: every record is formatted at the most detailed level,
// as it would be on a node, and dropped.

#include <string_view>

#include "orvane_log/log.hpp"

namespace orvane_fuzz {

struct QuietLogger final : orvane_log::Logger {
  void log(orvane_log::Level, std::string_view) override {}
};

inline void quiet_logs() {
  static QuietLogger quiet;
  orvane_log::set_logger(&quiet);
  orvane_log::set_max_level(orvane_log::Level::Debug);
}

}  // namespace orvane_fuzz
