#pragma once

// Relay chat's standard input: the tool's own reader on its own thread, fed
// through a pipe in the bursts the input asks for, while lines are taken
// from its channel as the input says. Every line delivered must be the
// next line of what was written, cut at the bound and trimmed at its end,
// and only a line that is not UTF-8 may end the input early. At the end of
// the input the reader must end by itself, and it must end when stopped,
// whether it waits on the pipe or on a full channel; one that hangs is left
// to the fuzzer's timeout. The seeds program runs its seeds here too.
//
// The input: one byte of flags (bit 0: stop the reader instead of ending its
// input), then steps until the input is used up. Each step is one byte,
// its low two bits saying what it does:
//   0  write a chunk (two-byte length, then the bytes);
//   1  write one byte (the next) repeated as often as the next two say;
//   2  take up to (step >> 2) lines without waiting;
//   3  wait until the reader has read all that was written, taking lines.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_core/utf8.hpp"
#include "qvcfg/text.hpp"
#include "qvcfg/zrc.hpp"

namespace orvane_fuzz::zrc_input {

// What one input may write in all: many times the line bound, twice the
// pipe, and lines enough to fill the channel many times over. Each line
// passes between threads, so more would only slow the search.
inline constexpr std::size_t kWrittenMax = 128 * 1024;
inline constexpr std::size_t kLineFeedsMax = 8 * qvcfg::LineChannel::kCapacity;
// The lines the reader should have been given: split at line feeds, the
// last one kept when no line feed ends it.
inline std::vector<std::string_view> written_lines(std::string_view written) {
  std::vector<std::string_view> out;
  while (!written.empty()) {
    const std::size_t end = written.find('\n');
    out.push_back(written.substr(0, end));
    if (end == std::string_view::npos) break;
    written.remove_prefix(end + 1);
  }
  return out;
}

// The start of one character, cut off.
inline bool unfinished(std::string_view tail) {
  return orvane_core::decode_utf8(tail).kind == orvane_core::Utf8Char::Kind::Incomplete;
}

// Whether a line written is one the reader must deliver: UTF-8 once cut at
// the bound, with a character the cut left unfinished let go.
inline bool deliverable(std::string_view written) {
  const std::string_view kept = written.substr(0, qvcfg::kLineMax);
  if (qvcfg::valid_utf8(kept)) return true;
  if (written.size() <= qvcfg::kLineMax) return false;
  for (std::size_t tail = 1; tail <= 3 && tail <= kept.size(); ++tail) {
    if (unfinished(kept.substr(kept.size() - tail)) && qvcfg::valid_utf8(kept.substr(0, kept.size() - tail)))
      return true;
  }
  return false;
}

// Unicode white space only, then, when the line was cut, at most the start
// of one character the cut left unfinished.
inline bool only_white_then_cut_tail(std::string_view rest, bool cut) {
  for (std::size_t tail = 0; tail <= (cut ? 3u : 0u) && tail <= rest.size(); ++tail) {
    const std::string_view white = rest.substr(0, rest.size() - tail);
    if (!qvcfg::valid_utf8(white) || !qvcfg::trim_unicode(white).empty()) continue;
    if (tail == 0 || unfinished(rest.substr(white.size()))) return true;
  }
  return false;
}

// One delivered line against the line written.
inline void check_line(const qvcfg::InputLine& got, std::string_view written) {
  const bool cut = written.size() > qvcfg::kLineMax;
  const std::string_view kept = written.substr(0, qvcfg::kLineMax);
  const std::string_view text = got.text;
  if (got.cut != cut || !deliverable(written)) std::abort();
  if (!qvcfg::valid_utf8(text) || !kept.starts_with(text)) std::abort();
  if (!text.empty()) {
    const std::string_view inner = qvcfg::trim_unicode(text);
    if (inner.empty() || inner.data() + inner.size() != text.data() + text.size()) std::abort();
  }
  if (!only_white_then_cut_tail(kept.substr(text.size()), cut)) std::abort();
}

class Feeder {
 public:
  Feeder() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end_ = fds[0];
    write_end_ = fds[1];
    if (::fcntl(write_end_, F_SETFL, O_NONBLOCK) != 0) std::abort();
    reader_ = qvcfg::InputReader::start(read_end_, channel_);
    if (!reader_) std::abort();
  }
  ~Feeder() {
    reader_.reset();
    close_input();
    ::close(read_end_);
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  const std::string& written() const { return written_; }
  std::size_t room() const { return kWrittenMax - offered_; }
  std::vector<qvcfg::InputLine>& lines() { return lines_; }

  void write(std::string_view bytes) {
    // What the input offers counts against the bound, whether it is written
    // or not, so the work of one input stays bounded.
    bytes = bytes.substr(0, kWrittenMax - offered_);
    offered_ += bytes.size();
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
      if (line_feeds_ == kLineFeedsMax) {
        bytes = bytes.substr(0, at);
        break;
      }
      ++line_feeds_;
    }
    while (!bytes.empty()) {
      // A reader that has ended reads no more; what it has not read is lost.
      if (reader_->finished()) return;
      const ssize_t n = ::write(write_end_, bytes.data(), bytes.size());
      if (n > 0) {
        written_.append(bytes.substr(0, static_cast<std::size_t>(n)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      // The pipe is full: the reader may be waiting for room in the channel.
      if (take(qvcfg::LineChannel::kCapacity) == 0) {
        pollfd p{write_end_, POLLOUT, 0};
        (void)::poll(&p, 1, 1);
      }
    }
  }

  // How many were taken.
  std::size_t take(std::size_t most) {
    std::size_t n = 0;
    for (; n < most; ++n) {
      auto l = channel_->try_take();
      if (!l) break;
      lines_.push_back(std::move(*l));
    }
    return n;
  }

  void catch_up() {
    for (;;) {
      int unread = 0;
      if (::ioctl(read_end_, FIONREAD, &unread) != 0) std::abort();
      if (unread == 0 || reader_->finished()) return;
      if (take(qvcfg::LineChannel::kCapacity) == 0) pause();
    }
  }

  // The input ends: the reader must deliver its last line and end.
  void end_input() {
    close_input();
    while (!reader_->finished()) {
      if (take(qvcfg::LineChannel::kCapacity) == 0) pause();
    }
    (void)take(written_.size() + 1);
  }

  // The command is done: the reader must end wherever it waits. The channel
  // then holds no more than it can.
  void stop() {
    reader_.reset();
    if (take(written_.size() + 1) > qvcfg::LineChannel::kCapacity) std::abort();
  }

 private:
  static void pause() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }
  void close_input() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  int read_end_ = -1;
  int write_end_ = -1;
  std::shared_ptr<qvcfg::LineChannel> channel_ = std::make_shared<qvcfg::LineChannel>();
  std::unique_ptr<qvcfg::InputReader> reader_;
  std::string written_;
  std::size_t offered_ = 0;
  std::size_t line_feeds_ = 0;
  std::vector<qvcfg::InputLine> lines_;
};

// Runs one input and gives back the lines delivered, each checked.
inline std::vector<qvcfg::InputLine> run(Input& in) {
  const bool stopped = (in.byte() & 0x01) != 0;
  Feeder feed;
  while (!in.empty()) {
    const std::uint8_t step = in.byte();
    switch (step & 0x03) {
      case 0: {
        const auto b = in.chunk(true);
        feed.write({reinterpret_cast<const char*>(b.data()), b.size()});
        break;
      }
      case 1: {
        const char c = static_cast<char>(in.byte());
        const std::size_t n = in.u16();
        feed.write(std::string(std::min(n, feed.room()), c));
        break;
      }
      case 2: (void)feed.take(step >> 2); break;
      default: feed.catch_up(); break;
    }
  }
  if (stopped) {
    feed.stop();
  } else {
    feed.end_input();
  }

  const auto written = written_lines(feed.written());
  auto& got = feed.lines();
  if (got.size() > written.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) check_line(got[i], written[i]);
  // Only a line that is not UTF-8 ends the input before its end.
  if (!stopped && got.size() < written.size() && deliverable(written[got.size()])) std::abort();
  return std::move(got);
}

}  // namespace orvane_fuzz::zrc_input
