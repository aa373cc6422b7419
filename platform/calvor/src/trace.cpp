/*
 * Builds JSON trace lines and appends them to a file, to memory or to both. The trace_*_line
 * functions compose their text with Line and touch no shared state; Trace takes the finished lines
 * and adds the newline itself. Opening, writing, copying out and clearing hold one mutex, which
 * covers the descriptor and the kept lines. Until open_file succeeds or keeping is turned on,
 * written lines are dropped.
 */
#include "trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "airtime.hpp"

namespace calvor {

namespace {

// A line is built in place: every frame heard makes one, in every process
// that hears it.
class Line {
 public:
  Line() { out_.reserve(256); }
  Line& text(std::string_view t) {
    out_.append(t);
    return *this;
  }
  template <class Int>
  Line& num(Int v) {
    // Enough for 64-bit integers, which take at most 20 characters with the sign.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  // One decimal, as printf's "%.1f" writes it; null when not finite.
  Line& fixed1(double v) {
    // JSON has no infinity or NaN.
    if (!std::isfinite(v)) return text("null");
    // The largest double has 309 digits before the point in fixed form.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    out_.append(buf, r.ptr);
    return *this;
  }
  // Digits are filled in from the end of the buffer and padded to four: 0x12 gives "0012". A
  // larger value keeps its extra digits.
  Line& hex4(unsigned v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[8];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
      *--p = kDigits[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (end - p < 4) *--p = '0';
    out_.append(p, end);
    return *this;
  }
  // Moves the text out, so it must be the last call on a Line.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Writes the middle of an object: the caller opens the brace and puts the comma before it, then
// adds its own fields and closes. Both tx and rx lines use it, so they share these keys and their
// order.
Line& air_fields(Line& l, const Air& air) {
  return l.text("\"sender\":")
      .num(air.sender)
      .text(",\"seq\":")
      .num(air.seq)
      .text(",\"freq_hz\":")
      .num(air.freq_hz)
      .text(",\"bw_hz\":")
      .num(bandwidth_hz(air.bw_code))
      .text(",\"sf\":")
      .num(unsigned{air.sf})
      .text(",\"cr\":")
      .num(unsigned{air.cr})
      .text(",\"sync\":\"0x")
      .hex4(air.sync_word)
      .text("\",\"preamble\":")
      .num(unsigned{air.preamble})
      .text(",\"len\":")
      .num(unsigned{air.len});
}

}  // namespace

std::string trace_tx_line(std::int64_t time_us, const Air& air) {
  Line l;
  l.text("{\"time_us\":").num(time_us).text(",\"event\":\"tx\",");
  air_fields(l, air)
      .text(",\"airtime_us\":")
      .num(airtime_us(air))
      .text(",\"power_dbm\":")
      .num(int{air.power_dbm})
      .text(",\"implicit\":")
      .text(air.implicit_header ? "true" : "false")
      .text(",\"iq_inverted\":")
      .text(air.invert_iq ? "true" : "false")
      .text("}");
  return l.take();
}

std::string trace_rx_line(std::int64_t time_us, std::int32_t receiver, const Air& air, Outcome outcome,
                          double rssi_dbm, double snr_db) {
  Line l;
  l.text("{\"time_us\":").num(time_us).text(",\"event\":\"rx\",\"node\":").num(receiver).text(",");
  air_fields(l, air)
      .text(",\"outcome\":\"")
      .text(outcome_name(outcome))
      .text("\",\"rssi_dbm\":")
      .fixed1(rssi_dbm)
      .text(",\"snr_db\":")
      .fixed1(snr_db)
      .text("}");
  return l.take();
}

// Carries only sender and seq of the frame, the two fields that also stand in its tx line.
std::string trace_cut_line(std::int64_t time_us, const Air& air, std::int64_t on_air_us) {
  Line l;
  l.text("{\"time_us\":")
      .num(time_us)
      .text(",\"event\":\"cut\",\"sender\":")
      .num(air.sender)
      .text(",\"seq\":")
      .num(air.seq)
      .text(",\"on_air_us\":")
      .num(on_air_us)
      .text("}");
  return l.take();
}

Trace::~Trace() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Trace::open_file(const std::string& path) {
  std::lock_guard lock(mu_);
  // The old file is closed before the new one is tried, so a failed open leaves no file at all.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Only a regular file: opening a FIFO to write waits for a reader, and a
  // link is not followed.
  struct stat st {};
  // Checked here for a clear message; O_NOFOLLOW still refuses a link that appears after this
  // check.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "Is a symbolic link";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    // A FIFO without a reader, or a socket.
    if (err == ENXIO) return "Not a regular file";
    return std::string(std::strerror(err));
  }
  // A FIFO with a reader or a device can open without error. The check is made on the descriptor,
  // as the path may name something else by now.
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
    // An interrupted write that returns -1 has written nothing, so repeating it cannot double a
    // line.
    do {
      r = ::write(fd_, out.data(), out.size());
    } while (r < 0 && errno == EINTR);
  }
  // Moved only now, as the file copy above is made from it.
  if (keep_) lines_.push_back(std::move(line));
}

// With keeping on, the strings are moved out of the caller's vector, which still keeps its size;
// the caller has to clear it before using it again.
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

// Returns a copy, so the caller can read it without the lock while writers go on.
std::vector<std::string> Trace::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void Trace::clear() {
  std::lock_guard lock(mu_);
  // Forgets the kept lines only; the file stays open with what it holds.
  lines_.clear();
}

}  // namespace calvor
