#pragma once

// qvcfg zrc: relay chat through the node. The node holds the conversation
// with the hub; the tool asks for it, prints what the node reports and says
// the user's lines. Standard input is read on a thread of its own, so the
// port is never left waiting on the keyboard.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_hostlink/clock.hpp"
#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/dest_hash.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

inline constexpr std::string_view kZrcUsage =
    "usage: qvcfg zrc <PORT> <HUB-HEX-32> [--nick N] [--join ROOM]... [--say TEXT]... [--wait S]";
// A room name travels with a one-byte length.
inline constexpr std::size_t kRoomMax = 255;
// Longer input lines are cut to this many bytes.
inline constexpr std::size_t kLineMax = 1024;
inline constexpr std::uint64_t kQuietDefaultS = 60;

struct ZrcArgs {
  DestHash hub{};
  std::string nick = "qvcfg";
  std::vector<std::string> joins;
  std::vector<std::string> says;
  std::uint64_t quiet_s = kQuietDefaultS;  // 0: never
};

// The words after PORT, checked before anything else happens.
Res<ZrcArgs> parse_zrc_args(Words words);

// One line of input, without its trailing white space.
struct InputLine {
  std::string text;
  bool cut = false;  // it was longer than kLineMax
};

// Lines from the reader to the command, first in first out. The reader waits
// while it is full, so a long piped input is not held in memory at once.
class LineChannel {
 public:
  static constexpr std::size_t kCapacity = 64;

  // False once the channel is closed; the line is then dropped.
  bool push(InputLine line);
  std::optional<InputLine> try_take();
  // Wakes and refuses the reader; lines still held can be taken.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<InputLine> lines_;
  bool closed_ = false;
};

// Reads lines from a descriptor into a channel on its own thread, until the
// input ends, a read fails, a line is not UTF-8, or it is stopped. Stopping
// (the destructor) wakes the thread and waits for it, so it never outlives
// the channel. The descriptor is not closed.
class InputReader {
 public:
  // Nothing when the thread cannot be started.
  static std::unique_ptr<InputReader> start(int fd, std::shared_ptr<LineChannel> channel);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // True once the thread has stopped reading.
  bool finished() const;

 private:
  InputReader(int fd, std::shared_ptr<LineChannel> channel, int stop_read, int stop_write);
  void run();
  // False when reading should stop.
  bool deliver(std::string& line, bool cut);

  int fd_;
  std::shared_ptr<LineChannel> channel_;
  int stop_read_;
  int stop_write_;
  mutable std::mutex mu_;
  bool finished_ = false;
  std::thread thread_;
};

Done cmd_zrc(const std::string& port, Words rest);
Done zrc_on(Port& port, const ZrcArgs& args, LineChannel& lines,
            orvane_hostlink::Clock& clock = orvane_hostlink::system_clock());

}  // namespace qvcfg
