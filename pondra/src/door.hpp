#pragma once

// The host door: a byte stream of KISS frames between the node and a host
// tool, either a pseudo-terminal reached through the link `kiss` in the node
// directory or a Unix-domain socket `kiss` there. A reader thread "kiss-rx"
// moves host bytes to the engine; the engine writes frames with host_tx,
// which never blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/result.hpp"

namespace pondra::door {

struct DoorError {
  int code = 0;  // the operating-system error it came from, 0 for none
  std::string text;
};

// One read of host bytes (1 to 1024) and the instant it arrived; or, with
// no bytes and new_host set, the mark that a new host took the socket
// door: nothing queued before it is meant for that host.
struct HostItem {
  std::chrono::steady_clock::time_point at;
  std::vector<std::uint8_t> bytes;
  std::uint64_t new_host = 0;  // the host's number, counted from 1
};

// The most host bytes held for the node (in the channel and not yet handed
// to a pass); past it the door stops reading its host.
inline constexpr std::size_t kHeldMax = 64 * 1024;
// A host that keeps bytes waiting for the door this long without a pause is
// let go.
inline constexpr std::uint64_t kHeldFullLimitMs = 10'000;

namespace detail {
struct Channel;
}

// Sending end of the host channel; unbounded, so it never blocks.
class HostSender {
 public:
  HostSender() = default;
  explicit HostSender(std::shared_ptr<detail::Channel> ch);
  HostSender(HostSender&&) noexcept = default;
  HostSender& operator=(HostSender&&) noexcept;
  HostSender(const HostSender&) = delete;
  HostSender& operator=(const HostSender&) = delete;
  ~HostSender();

  // False when the receiving end is gone.
  bool send(HostItem item);
  // Host bytes sent and not yet released by the receiver.
  std::size_t held() const;

 private:
  std::shared_ptr<detail::Channel> ch_;
};

class HostReceiver {
 public:
  HostReceiver() = default;
  explicit HostReceiver(std::shared_ptr<detail::Channel> ch);
  HostReceiver(HostReceiver&&) noexcept = default;
  HostReceiver& operator=(HostReceiver&&) noexcept;
  HostReceiver(const HostReceiver&) = delete;
  HostReceiver& operator=(const HostReceiver&) = delete;
  ~HostReceiver();

  // Moves every waiting item to the back of out without blocking; answers
  // how many there were.
  std::size_t take_all(std::deque<HostItem>& out);
  std::optional<HostItem> try_recv();
  // n bytes taken from the channel have been handed on or dropped.
  void release(std::size_t n);
  // The sender has gone (the reader thread ended).
  bool disconnected() const;

 private:
  std::shared_ptr<detail::Channel> ch_;
};

std::pair<HostSender, HostReceiver> host_channel();

// The KISS framing of the pty's byte stream as the node's deframer sees it.
// A pseudo-terminal cannot tell one host's bytes from the next one's, so a
// frame an earlier host left half written would swallow the first request
// of a host that opens after it. For a while after any host opens or
// closes the pty, a frame that a FEND closes with another frame's first
// byte right behind it is taken as cut: the node is handed FESC FEND in
// place of that FEND, which drops the cut frame and opens the next one.
// No host byte is held back for longer than the watch, and none is
// dropped.
class Seam {
 public:
  // How long after an open or close the stream is watched, at the least:
  // bytes an earlier host wrote may still be on their way through the pty.
  static constexpr std::uint64_t kWatchMs = 100;

  // A host opened or closed the pty.
  void stirred(std::uint64_t now_ms);
  // Host bytes as read; what the node is to see goes to the back of out.
  void feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  // Nothing waits unread: the watch ends once it has lasted kWatchMs and
  // no frame is open, passing on a FEND it held once that FEND too has
  // been held that long.
  void quiet(std::uint64_t now_ms, std::vector<std::uint8_t>& out);
  // The host's unread input was thrown away: the frame in progress goes.
  void cut(std::vector<std::uint8_t>& out);
  // The watch is on and may end with nothing more read.
  bool settling() const { return watching_ && (held_ || (state_ != State::Data && state_ != State::Esc)); }
  bool watching() const { return watching_; }

 private:
  enum class State : std::uint8_t { Idle, Open, Data, Esc };
  void pass(std::uint8_t b, std::vector<std::uint8_t>& out);
  State state_ = State::Idle;
  bool watching_ = false;
  bool held_ = false;       // a FEND that closed a frame, not yet passed on
  bool held_seen_ = false;  // quiet has seen it held, since held_since_
  std::uint64_t since_ = 0;
  std::uint64_t held_since_ = 0;
};

// One opened door. The process's own door is opened by open or
// open_socket; other doors exist only in tests.
class Door {
 public:
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // Writes one finished frame to the host, or counts it as dropped.
  void tx(std::span<const std::uint8_t> frame);
  // The three frames of one received radio frame: signal, noise, data.
  void bridge_rx(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr);
  bool is_socket() const { return socket_; }
  // Whether the next frame will be preceded by the resync bytes.
  bool resync_pending();
  // The engine has dropped what it held from earlier socket hosts: frames
  // go to this host from now on. Until then frames to the host vanish. The
  // pty, one line for every host, has no such marks.
  void accept_host(std::uint64_t host);
  // A host holds the door and frames go to it: the socket's accepted
  // client, or the pseudo-terminal held open by a host.
  bool host_held();

 private:
  friend struct Opener;
  Door() = default;

  void tx_pty(std::span<const std::uint8_t> frame);
  void tx_socket(std::span<const std::uint8_t> frame);
  void run_pty_reader(HostSender tx);
  // Whether a host holds the pseudo-terminal, asked of the pty itself.
  struct Holders;
  Holders ask_holders();
  // A host opened the pseudo-terminal while none held it.
  void pty_occupied();
  // The last host closed the pseudo-terminal.
  void pty_vacated();
  void run_socket_reader(HostSender tx);
  // Steps of the socket reader's rounds, on its own state. A step answers
  // whether the reader goes on.
  struct SocketReader;
  enum class Round : std::uint8_t { Next, Stop };
  void drop_client(SocketReader& s);
  static Round poll_failed(int err);
  // The client's bytes, when the node has room for them; false when the
  // engine side is gone.
  bool read_client(SocketReader& s, HostSender& tx, bool room, short revents);
  // A host knocking at the socket: taken when the door is free, else
  // turned away.
  Round take_connection(SocketReader& s, HostSender& tx);
  static Round accept_failed(SocketReader& s, int err);
  bool socket_ = false;
  int master_ = -1;
  // The door's own slave descriptor; let go of only for an instant while
  // the door asks whether any host holds the slave (-1 when it could not
  // be had back).
  int slave_ = -1;
  int watch_ = -1;  // the slave's opens and closes: when to ask again
  int listen_ = -1;
  // The socket door's newest host, and the one the engine accepted.
  std::atomic<std::uint64_t> host_{0};
  std::uint64_t accepted_ = 0;  // under client_mu_
  // The socket door's current client, for writing (CLIENT).
  std::mutex client_mu_;
  int client_ = -1;
  // A frame was cut or flushed away; the next frame starts with DB DB so
  // the host's deframer throws the cut one away.
  bool resync_ = false;
  bool pty_written_ = false;  // a frame went out since the last discard
  // Reads of host bytes on the pty, the count tx last saw, and whether a
  // frame went out since: it may be the answer the host waits for.
  std::atomic<std::uint64_t> host_wrote_{0};
  std::uint64_t wrote_seen_ = 0;  // under the pty tx lock
  bool sent_since_host_ = false;  // under the pty tx lock
  // A host has the pseudo-terminal open.
  std::atomic<bool> pty_held_{false};
  // No host holds it: frames for the host vanish (under the pty tx lock).
  bool vacant_ = false;
  std::mutex pty_tx_mu_;
};

struct Opened {
  std::string path;  // the pseudo-terminal slave's name, or "kiss"
  HostReceiver rx;
  std::shared_ptr<Door> door;
};
using OpenResult = orvane_core::Result<Opened, DoorError>;

// The process's door (at most one, ever): in the working directory.
OpenResult open();
OpenResult open_socket();

// A door that is not the process's own, in the working directory.
OpenResult open_private_pty();
OpenResult open_private_socket();

// Frames to the process's door; without one they vanish.
void host_tx(std::span<const std::uint8_t> frame);
void bridge_rx(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr);
void accept_host(std::uint64_t host);
// Whether a host holds the process's door.
bool host_held();

// A negative system-call result as an error "{call}: {os error}", else the
// result.
orvane_core::Result<int, DoorError> check(long result, std::string_view call);
// Close-on-exec, then non-blocking.
orvane_core::Status<DoorError> set_flags(int fd);

// Signal bytes of the receive tap.
std::uint8_t rssi_byte(std::int16_t rssi_half_db);
std::uint8_t snr_byte(std::int16_t snr_quarter_db);

// Node time of the last host bytes read.
extern std::atomic<std::uint64_t> LAST_HOST_RX_MS;
// Host frames not written whole.
extern std::atomic<std::uint32_t> HOST_TX_DROPS;
// Flushes of host input left unread at the pseudo-terminal.
extern std::atomic<std::uint32_t> STALE_FLUSHES;

}  // namespace pondra::door
