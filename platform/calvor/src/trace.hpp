#pragma once

// One JSON line per transmission and per reception outcome, for tests and
// tools that need to prove what flew at which rate.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "air.hpp"
#include "chip.hpp"

namespace calvor {

std::string trace_tx_line(std::int64_t time_us, const Air& air);
std::string trace_rx_line(std::int64_t time_us, std::int32_t receiver, const Air& air, Outcome outcome,
                          double rssi_dbm, double snr_db);
std::string trace_cut_line(std::int64_t time_us, const Air& air, std::int64_t on_air_us);

// Appends lines to a file (shared by every process of a run: each line is one
// write on an O_APPEND descriptor) and, when asked, keeps them in memory.
class Trace {
 public:
  Trace() = default;
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Why the file cannot take the trace; none when it is open.
  std::optional<std::string> open_file(const std::string& path);
  void keep_in_memory(bool keep) { keep_ = keep; }
  bool active() const { return fd_ >= 0 || keep_; }
  void write(std::string line);
  // All of them in one write: the processes of a large run append to one
  // file, and each write holds the file for every other writer.
  void write_all(std::vector<std::string>& lines);
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool keep_ = false;
  std::vector<std::string> lines_;
};

}  // namespace calvor
