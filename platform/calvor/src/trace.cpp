#include "trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "airtime.hpp"

namespace calvor {

namespace {

std::string fixed1(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string air_fields(const Air& air) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "\"sender\":%d,\"seq\":%u,\"freq_hz\":%u,\"bw_hz\":%u,\"sf\":%u,\"cr\":%u,"
                "\"sync\":\"0x%04x\",\"preamble\":%u,\"len\":%u",
                air.sender, air.seq, air.freq_hz, bandwidth_hz(air.bw_code), unsigned{air.sf},
                unsigned{air.cr}, unsigned{air.sync_word}, unsigned{air.preamble}, unsigned{air.len});
  return buf;
}

}  // namespace

std::string trace_tx_line(std::int64_t time_us, const Air& air) {
  char head[64];
  std::snprintf(head, sizeof head, "{\"time_us\":%lld,\"event\":\"tx\",", static_cast<long long>(time_us));
  char tail[96];
  std::snprintf(tail, sizeof tail,
                ",\"airtime_us\":%lld,\"power_dbm\":%d,\"implicit\":%s,\"iq_inverted\":%s}",
                static_cast<long long>(airtime_us(air)), int{air.power_dbm},
                air.implicit_header ? "true" : "false", air.invert_iq ? "true" : "false");
  return std::string(head) + air_fields(air) + tail;
}

std::string trace_rx_line(std::int64_t time_us, std::int32_t receiver, const Air& air, Outcome outcome,
                          double rssi_dbm, double snr_db) {
  char head[96];
  std::snprintf(head, sizeof head, "{\"time_us\":%lld,\"event\":\"rx\",\"node\":%d,",
                static_cast<long long>(time_us), receiver);
  std::string line = std::string(head) + air_fields(air);
  line += ",\"outcome\":\"";
  line += outcome_name(outcome);
  line += "\",\"rssi_dbm\":" + fixed1(rssi_dbm) + ",\"snr_db\":" + fixed1(snr_db) + "}";
  return line;
}

std::string trace_cut_line(std::int64_t time_us, const Air& air, std::int64_t on_air_us) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"time_us\":%lld,\"event\":\"cut\",\"sender\":%d,\"seq\":%u,\"on_air_us\":%lld}",
                static_cast<long long>(time_us), air.sender, air.seq, static_cast<long long>(on_air_us));
  return buf;
}

Trace::~Trace() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Trace::open_file(const std::string& path) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Only a regular file: opening a FIFO to write waits for a reader, and a
  // link is not followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "Is a symbolic link";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    // A FIFO without a reader, or a socket.
    if (err == ENXIO) return "Not a regular file";
    return std::string(std::strerror(err));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "Not a regular file";
  }
  fd_ = fd;
  return std::nullopt;
}

void Trace::write(std::string line) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    std::string out = line + "\n";
    // One write per line keeps lines of concurrent processes whole.
    ssize_t r;
    do {
      r = ::write(fd_, out.data(), out.size());
    } while (r < 0 && errno == EINTR);
  }
  if (keep_) lines_.push_back(std::move(line));
}

void Trace::write_all(std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    std::string out;
    for (const std::string& line : lines) {
      out += line;
      out += '\n';
    }
    ssize_t r;
    do {
      r = ::write(fd_, out.data(), out.size());
    } while (r < 0 && errno == EINTR);
  }
  if (keep_) {
    for (std::string& line : lines) lines_.push_back(std::move(line));
  }
}

std::vector<std::string> Trace::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void Trace::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace calvor
