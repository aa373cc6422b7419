/*
 * Runs a chat session with a hub through the device, feeding it lines from standard input and
 * printing the events that come back. An InputReader thread cuts the input into lines and pushes
 * them into a bounded LineChannel; Chat::run, on the command's thread, takes them out between
 * short waits for frames. Requests are sent without waiting for an answer, and answers arrive
 * later as events that drive the joins and the first messages. On return the reader must be
 * stopped in order: channel closed, poll woken, thread joined.
 */
#include "qvcfg/zrc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "orvane_core/sat.hpp"
#include "orvane_core/utf8.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_tarvik_proto/app_session.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
using orvane_core::sat_add;
using orvane_hostlink::Clock;
using orvane_hostlink::Frame;
using orvane_hostlink::Link;

namespace {

constexpr std::uint64_t kUsPerS = 1'000'000;
// The longest wait for a frame in one pass of the loop; at 0.2 s, typed lines, the keep-alive and
// the quiet limit are looked at about five times a second on an idle link.
constexpr std::uint64_t kSliceUs = 200'000;
// Every request must fit the node's frame buffer.
constexpr std::size_t kDataMax = orvane_hdlc::HostDeframer::kMaxData;
// The open request spends two bytes on application and op and 16 on the hub hash; the nick gets
// the rest.
constexpr std::size_t kNickMax = kDataMax - 2 - 16;
constexpr std::size_t kSayHead = 3;  // application, op, room length

// A view of the same bytes, valid only as long as the frame it points into.
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Without trailing Unicode white space; the text must be valid UTF-8.
std::string_view trim_end(std::string_view text) {
  // The trimmed view lies inside text, so its offset plus its size marks the end to keep. For "
  // hi " that is 2 + 2, and the leading spaces stay.
  const std::string_view both = trim_unicode(text);
  if (both.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

// A cut line loses a sequence that the cut left unfinished.
void drop_unfinished_tail(std::string& line) {
  // Steps back over at most four bytes to the start of the last sequence. For 'a' E2 82 it stops
  // at E2, finds it incomplete and leaves "a".
  std::size_t s = line.size();
  for (int back = 0; back < 4 && s > 0; ++back) {
    --s;
    if ((static_cast<std::uint8_t>(line[s]) & 0xC0) != 0x80) break;
  }
  if (s == line.size()) return;
  const auto c = orvane_core::decode_utf8(std::string_view(line).substr(s));
  // A malformed sequence is left in place, so the UTF-8 check in deliver() still refuses the line.
  if (c.kind == orvane_core::Utf8Char::Kind::Incomplete) line.erase(s);
}

// The rooms joined, in the order of their first joined event. The first is
// where lines are said.
class JoinedRooms {
 public:
  static constexpr std::size_t kMax = 32;

  bool empty() const { return rooms_.empty(); }
  // Needs a non-empty list; callers check empty() first.
  const std::string& first() const { return rooms_.front(); }
  void add(std::string_view room) {
    // A repeated join keeps the room's old place, and rooms past the limit are not recorded.
    if (rooms_.size() >= kMax || std::find(rooms_.begin(), rooms_.end(), room) != rooms_.end()) return;
    rooms_.emplace_back(room);
  }
  // Removing the first room makes the next oldest one the place where lines are said.
  void remove(std::string_view room) { std::erase(rooms_, room); }

 private:
  std::vector<std::string> rooms_;
};

std::string room_shown(std::string_view room) { return room.empty() ? "hub" : node_text(bytes_of(room)); }

// One run of the chat on the command's link.
class Chat {
 public:
  // Keeps references only, so the link, clock, arguments and channel must outlive the chat.
  Chat(Link& link, Clock& clock, const ZrcArgs& args, LineChannel& lines)
      : link_(link), clock_(clock), args_(args), lines_(lines) {}

  // Loops until the quiet limit passes, an event ends the chat, or a send or read fails. The end
  // of the input does not stop it.
  Done run() {
    Bytes open(args_.hub.begin(), args_.hub.end());
    open.insert(open.end(), args_.nick.begin(), args_.nick.end());
    if (auto st = ask(proto::CHAT_OPEN, open); !st) return st;
    last_event_ = clock_.now_us();
    KeepAlive keep_alive(link_, last_event_);
    for (;;) {
      const std::uint64_t now = clock_.now_us();
      // Zero turns the limit off. Dividing the elapsed time avoids the overflow that multiplying a
      // huge --wait value could cause. With a limit of 5, 4999999 us still counts as 4 s and the
      // chat goes on.
      if (args_.quiet_s != 0 && (now - last_event_) / kUsPerS >= args_.quiet_s) {
        if (auto st = ask(proto::CHAT_CLOSE, {}); !st) return st;
        say("(quiet for {} s: closing)\n", args_.quiet_s);
        return {};
      }
      // Takes one line per pass, so a burst of input cannot hold up the keep-alive or reception.
      if (auto line = lines_.try_take()) {
        if (auto st = on_line(*line); !st) return st;
      }
      if (auto st = keep_alive.tick(now); !st) return st;
      auto got = link_.recv(sat_add(clock_.now_us(), kSliceUs));
      if (!got) return fail("read error: {}", got.error().text);
      if (!*got) continue;
      const Frame& f = **got;
      // Frames that are not for the chat are dropped here and do not restart the quiet period.
      if (f.cmd != proto::CMD_APP_SESSION || f.data.empty() || f.data[0] != proto::APP_CHAT) continue;
      last_event_ = clock_.now_us();
      // No value means carry on; a Done ends the run, as success or as failure.
      if (auto end = on_event(f.data)) return *end;
    }
  }

 private:
  Done ask(std::uint8_t op, std::span<const std::uint8_t> fields) {
    Bytes d = {proto::APP_CHAT, op};
    d.insert(d.end(), fields.begin(), fields.end());
    if (auto st = link_.send(proto::CMD_APP_SESSION, d); !st) return fail("write error: {}", st.error().text);
    return {};
  }

  // Why text cannot be said in room, if it cannot.
  static std::optional<std::string> unsayable(std::string_view room, std::string_view text) {
    if (room.size() > kRoomMax) {
      return fmt::format("zrc: the room {} has a name over {} bytes; nothing can be said in it",
                         room_shown(room), kRoomMax);
    }
    // What remains after application, op, room length and room name. A longer room name therefore
    // leaves less space for text.
    const std::size_t most = kDataMax - kSayHead - room.size();
    if (text.size() > most) {
      return fmt::format("zrc: {} bytes is too long to say in {}; at most {} fit there", text.size(),
                         room_shown(room), most);
    }
    return std::nullopt;
  }

  // Writes the room length as a single byte, so callers run unsayable() first.
  Done say_in(std::string_view room, std::string_view text) {
    Bytes d = {static_cast<std::uint8_t>(room.size())};
    d.insert(d.end(), room.begin(), room.end());
    d.insert(d.end(), text.begin(), text.end());
    return ask(proto::CHAT_SAY, d);
  }

  Done on_line(const InputLine& line) {
    // Lines that arrive before a room is joined are discarded, not kept for later.
    if (rooms_.empty() || line.text.empty()) return {};
    const std::string& room = rooms_.first();
    // A line the hub cannot take is the user's to shorten; the chat goes on.
    if (auto why = unsayable(room, line.text)) {
      note("{}; the line was not sent\n", *why);
      return {};
    }
    if (line.cut)
      note("(a line over {} bytes was cut; its first {} were said)\n", kLineMax, line.text.size());
    return say_in(room, line.text);
  }

  std::optional<Done> on_event(const Bytes& data) {
    if (data.size() < 2) return std::nullopt;
    // Clamps the start to the frame's size, so a short frame gives an empty field instead of an
    // out-of-range span.
    const auto rest = [&](std::size_t from) { return std::span(data).subspan(std::min(from, data.size())); };
    switch (data[1]) {
      case proto::CHAT_STATE: return on_state(data);
      case proto::CHAT_JOINED: {
        if (data.size() < 3) return std::nullopt;
        const std::string_view room = as_text(rest(3));
        if (data[2] == proto::CHAT_COUNT_NONE) {
          say("joined {}\n", room_shown(room));
        } else {
          say("joined {} ({} here)\n", room_shown(room), data[2]);
        }
        // Added before the test below, which asks whether this very room is now the first.
        rooms_.add(room);
        // The --say texts go out once, to the room that is first when it is joined; said_ keeps
        // later joins from repeating them.
        if (!said_ && !rooms_.empty() && rooms_.first() == room) {
          for (const auto& text : args_.says) {
            // Ends the chat, whereas an overlong typed line only gets a note. The exact limit
            // depends on the room, so argument parsing could not settle it.
            if (auto why = unsayable(room, text)) return Done(Failure{*why});
            if (auto st = say_in(room, text); !st) return st;
          }
          said_ = true;
        }
        return std::nullopt;
      }
      case proto::CHAT_LEFT: {
        const std::string_view room = as_text(rest(2));
        rooms_.remove(room);
        say("left {}\n", room_shown(room));
        return std::nullopt;
      }
      case proto::CHAT_MESSAGE: on_message(data); return std::nullopt;
      default: return std::nullopt;
    }
  }

  // Closed, no path and no link end the run, and only closed counts as success. Other states are
  // printed and the chat continues.
  std::optional<Done> on_state(const Bytes& data) {
    if (data.size() < 3) {
      say("(state None)\n");
      return std::nullopt;
    }
    switch (data[2]) {
      case proto::CHAT_LINKING: say("linking to the hub...\n"); return std::nullopt;
      case proto::CHAT_CONNECTED:
        say("connected: {}\n", node_text(std::span(data).subspan(3)));
        // Joins are requested on each connected event, since they need a hub that is already
        // there.
        for (const auto& room : args_.joins) {
          if (auto st = ask(proto::CHAT_JOIN, bytes_of(room)); !st) return st;
        }
        return std::nullopt;
      case proto::CHAT_CLOSED: say("closed\n"); return Done{};
      case proto::CHAT_NO_PATH:
        return Done(
            fail("zrc: the board has no path to that hub yet and asked for one; try again in a moment"));
      case proto::CHAT_NO_LINK: return Done(fail("zrc: no link to the hub, or no welcome"));
      case proto::CHAT_NOT_CONNECTED: say("(not connected)\n"); return std::nullopt;
      default: say("(state Some({}))\n", data[2]); return std::nullopt;
    }
  }

  // Layout: application, op, kind, room length, room, nick length, nick, text. With room "ab" and
  // nick "bob", the room starts at 4, the nick length is at 6, the nick starts at 7 and the text
  // at 10. Frames too short for their stated lengths are ignored.
  static void on_message(const Bytes& data) {
    if (data.size() < 4) return;
    const std::size_t room_len = data[3];
    // Makes sure the nick length byte exists before it is read.
    if (data.size() < room_len + 5) return;
    const std::size_t nick_len = data[4 + room_len];
    if (data.size() < room_len + nick_len + 5) return;
    const std::uint8_t kind = data[2];
    const auto bytes = std::span(data);
    const std::string room = room_shown(as_text(bytes.subspan(4, room_len)));
    const std::string nick = node_text(bytes.subspan(5 + room_len, nick_len));
    const std::string text = node_text(bytes.subspan(5 + room_len + nick_len));
    const std::string_view you = (kind & proto::CHAT_KIND_OWN) != 0 ? " (you)" : "";
    // The form bits choose the layout; an unlisted form is shown as an ordinary message.
    switch (kind & proto::CHAT_KIND_FORM) {
      case 1:
        if (!nick.empty()) {
          say("[{}] -{}- {}\n", room, nick, text);
        } else {
          say("[{}] {}\n", room, text);
        }
        break;
      case 4: say("[{}] {}\n", room, text); break;
      case 2: say("[{}] * {}{} {}\n", room, nick, you, text); break;
      case 3: say("[{}] ! {}\n", room, text); break;
      default: say("[{}] <{}{}> {}\n", room, nick, you, text); break;
    }
  }

  Link& link_;
  Clock& clock_;
  const ZrcArgs& args_;
  LineChannel& lines_;
  JoinedRooms rooms_;
  bool said_ = false;
  std::uint64_t last_event_ = 0;
};

}  // namespace

// Takes the hub hash, then option and value pairs. Repeated --join and --say accumulate, while the
// last --nick or --wait wins. The word after an option is always its value, so "--say --join" says
// "--join".
Res<ZrcArgs> parse_zrc_args(Words words) {
  const Failure usage{std::string(kZrcUsage)};
  if (words.empty()) return usage;
  ZrcArgs a;
  auto hub = parse_dest_hash(words[0]);
  if (!hub) return hub.error();
  a.hub = *hub;
  for (std::size_t i = 1; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return usage;
    const std::string& option = words[i];
    const std::string& value = words[i + 1];
    if (option == "--nick") {
      a.nick = value;
    } else if (option == "--join") {
      a.joins.push_back(value);
    } else if (option == "--say") {
      a.says.push_back(value);
    } else if (option == "--wait") {
      auto s = parse_u64_decimal(value);
      if (!s) return usage;
      a.quiet_s = *s;
    } else {
      return usage;
    }
  }
  if (a.nick.size() > kNickMax)
    return fail("zrc: --nick is {} bytes, the node takes at most {}", a.nick.size(), kNickMax);
  for (const auto& room : a.joins) {
    if (room.size() > kRoomMax) {
      return fail("zrc: --join {} is {} bytes, a room name has at most {}", debug_quote(room), room.size(),
                  kRoomMax);
    }
  }
  for (const auto& text : a.says) {
    // The loosest bound, for an empty room name; unsayable() applies the exact one once the room
    // is known.
    if (text.size() > kDataMax - kSayHead) {
      return fail("zrc: --say text is {} bytes, the node takes at most {}", text.size(), kDataMax - kSayHead);
    }
  }
  return a;
}

// ---- the input thread ----

bool LineChannel::push(InputLine line) {
  std::unique_lock lock(mu_);
  // Waits while the queue is full, which also pauses reading of the input. Without closed_ in the
  // condition, a blocked push would never see close() and the reader could not be joined.
  room_.wait(lock, [&] { return closed_ || lines_.size() < kCapacity; });
  if (closed_) return false;
  lines_.push_back(std::move(line));
  return true;
}

// Does not wait for a line; lines already queued can still be taken after close().
std::optional<InputLine> LineChannel::try_take() {
  std::lock_guard lock(mu_);
  if (lines_.empty()) return std::nullopt;
  InputLine l = std::move(lines_.front());
  lines_.pop_front();
  room_.notify_all();
  return l;
}

void LineChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  room_.notify_all();
}

InputReader::InputReader(int fd, std::shared_ptr<LineChannel> channel, int stop_read, int stop_write)
    : fd_(fd), channel_(std::move(channel)), stop_read_(stop_read), stop_write_(stop_write) {}

std::unique_ptr<InputReader> InputReader::start(int fd, std::shared_ptr<LineChannel> channel) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return nullptr;
  // The object owns both pipe ends before the thread starts, so its destructor closes them if the
  // start fails.
  std::unique_ptr<InputReader> r(new InputReader(fd, std::move(channel), stop[0], stop[1]));
  try {
    r->thread_ = std::thread([p = r.get()] { p->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return r;
}

// The order matters: closing the channel frees a blocked push, the byte wakes a blocked poll, and
// the pipe is closed only after the thread that polls it has ended. The input descriptor is not
// closed.
InputReader::~InputReader() {
  channel_->close();
  const char b = 1;
  (void)!::write(stop_write_, &b, 1);
  if (thread_.joinable()) thread_.join();
  ::close(stop_read_);
  ::close(stop_write_);
}

bool InputReader::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void InputReader::run() {
  std::string line;
  bool cut = false;
  bool going = true;
  std::uint8_t buf[4096];
  while (going) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;  // stopped: the command is done with us
    if (p[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {
      // The input ended: whether the reader would take more no longer matters.
      if (!line.empty() || cut) (void)deliver(line, cut);
      break;
    }
    // Stops at the first refused line and drops the rest of the buffer.
    for (ssize_t i = 0; i < n && going; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (c == '\n') {
        going = deliver(line, cut);
        line.clear();
        cut = false;
      } else if (line.size() < kLineMax) {
        line.push_back(c);
      } else {
        // Bytes past the limit are dropped up to the next newline, so one long line cannot grow
        // without bound.
        cut = true;
      }
    }
  }
  std::lock_guard lock(mu_);
  finished_ = true;
}

bool InputReader::deliver(std::string& line, bool cut) {
  // Must come before the UTF-8 check, or a character halved by the cut would end the input.
  if (cut) drop_unfinished_tail(line);
  // A line that is not UTF-8 ends the input, as a read error would.
  return valid_utf8(line) && channel_->push(InputLine{std::string(trim_end(line)), cut});
}

// The same clock drives the link and the chat's quiet limit.
Done zrc_on(Port& port, const ZrcArgs& args, LineChannel& lines, Clock& clock) {
  Link link(port, clock);
  return Chat(link, clock, args, lines).run();
}

Done cmd_zrc(const std::string& port, Words rest) {
  // Arguments are checked before the reader starts, so a usage error touches neither the input nor
  // the port.
  auto args = parse_zrc_args(rest);
  if (!args) return args.error();
  auto channel = std::make_shared<LineChannel>();
  // Started before the port is opened; stopped and waited for when the
  // command returns.
  auto reader = InputReader::start(STDIN_FILENO, channel);
  if (!reader) return fail("failed to spawn thread");
  return with_port(port, [&](Port& p) { return zrc_on(p, *args, *channel); });
}

}  // namespace qvcfg
