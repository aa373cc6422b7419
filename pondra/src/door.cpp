#include "door.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "env.hpp"
#include "hooks.hpp"
#include "orvane_core/burst.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_log/log.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "platform.hpp"

namespace pondra::door {

std::atomic<std::uint64_t> LAST_HOST_RX_MS{0};
std::atomic<std::uint32_t> HOST_TX_DROPS{0};
std::atomic<std::uint32_t> STALE_FLUSHES{0};

namespace {

constexpr const char* kDoorName = "kiss";
constexpr std::size_t kReadMax = 1024;
constexpr std::size_t kPtyUnreadMax = 2048;
constexpr std::uint64_t kSocketMargin = 4096;
constexpr std::uint64_t kExclusiveIdleMs = 2000;
constexpr std::array<std::uint8_t, 2> kResync = {0xDB, 0xDB};
// While the node has no room for host bytes, the reader looks this often
// whether room came back and how long the host has kept bytes waiting.
constexpr int kFullPollMs = 10;
// The reader's longest wait, and how often at the least it asks the pty
// whether a host holds it.
constexpr int kRoundMs = 500;

DoorError os_error(int err, std::string text) { return DoorError{err, std::move(text)}; }

DoorError last_error(std::string_view call) {
  const int err = errno;
  return os_error(err, fmt::format("{}: {}", call, os_error_text(err)));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---- the host channel ----

namespace detail {
struct Channel {
  std::mutex mu;
  std::deque<HostItem> items;
  std::atomic<std::size_t> held{0};
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

HostSender::HostSender(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}

HostSender& HostSender::operator=(HostSender&& other) noexcept {
  if (this != &other) {
    this->~HostSender();
    new (this) HostSender(std::move(other));
  }
  return *this;
}

HostSender::~HostSender() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mu);
  ch_->sender_alive = false;
}

bool HostSender::send(HostItem item) {
  if (!ch_) return false;
  std::lock_guard lock(ch_->mu);
  if (!ch_->receiver_alive) return false;
  ch_->held.fetch_add(item.bytes.size(), std::memory_order_relaxed);
  ch_->items.push_back(std::move(item));
  return true;
}

std::size_t HostSender::held() const { return ch_ ? ch_->held.load(std::memory_order_relaxed) : 0; }

HostReceiver::HostReceiver(std::shared_ptr<detail::Channel> ch) : ch_(std::move(ch)) {}

HostReceiver& HostReceiver::operator=(HostReceiver&& other) noexcept {
  if (this != &other) {
    this->~HostReceiver();
    new (this) HostReceiver(std::move(other));
  }
  return *this;
}

HostReceiver::~HostReceiver() {
  if (!ch_) return;
  std::lock_guard lock(ch_->mu);
  ch_->receiver_alive = false;
  ch_->items.clear();
}

std::size_t HostReceiver::take_all(std::deque<HostItem>& out) {
  if (!ch_) return 0;
  std::lock_guard lock(ch_->mu);
  const std::size_t n = ch_->items.size();
  for (auto& item : ch_->items) out.push_back(std::move(item));
  ch_->items.clear();
  return n;
}

std::optional<HostItem> HostReceiver::try_recv() {
  if (!ch_) return std::nullopt;
  std::lock_guard lock(ch_->mu);
  if (ch_->items.empty()) return std::nullopt;
  HostItem item = std::move(ch_->items.front());
  ch_->items.pop_front();
  return item;
}

void HostReceiver::release(std::size_t n) {
  if (!ch_) return;
  ch_->held.fetch_sub(std::min(n, ch_->held.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

bool HostReceiver::disconnected() const {
  if (!ch_) return true;
  std::lock_guard lock(ch_->mu);
  return !ch_->sender_alive;
}

std::pair<HostSender, HostReceiver> host_channel() {
  auto ch = std::make_shared<detail::Channel>();
  return {HostSender(ch), HostReceiver(ch)};
}

// ---- helpers ----

orvane_core::Result<int, DoorError> check(long result, std::string_view call) {
  if (result < 0) return last_error(call);
  return static_cast<int>(result);
}

orvane_core::Status<DoorError> set_flags(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return last_error("F_SETFD");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error("F_GETFL");
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error("F_SETFL");
  return {};
}

std::uint8_t rssi_byte(std::int16_t rssi_half_db) {
  int dbm = rssi_half_db / 2;  // truncates toward zero
  if (dbm < -157) dbm = -157;
  const int v = dbm + 157;
  return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

std::uint8_t snr_byte(std::int16_t snr_quarter_db) {
  int v = snr_quarter_db;
  if (v < -128) v = -128;
  if (v > 127) v = 127;
  return static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
}

// ---- one door ----

Door::~Door() {
  for (int fd : {master_, slave_, listen_, watch_}) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(client_mu_);
  if (client_ >= 0) ::close(client_);
}

bool Door::resync_pending() {
  if (socket_) {
    std::lock_guard lock(client_mu_);
    return resync_;
  }
  std::lock_guard lock(pty_tx_mu_);
  return resync_;
}

void Door::tx(std::span<const std::uint8_t> frame) {
  if (socket_) {
    tx_socket(frame);
  } else {
    tx_pty(frame);
  }
}

namespace {

// Writes the resync bytes (when owed) and the frame in one call; answers the
// bytes taken, or -1.
ssize_t write_frame(int fd, bool resync, std::span<const std::uint8_t> frame, bool socket) {
  iovec iov[2];
  int n = 0;
  if (resync) iov[n++] = {const_cast<std::uint8_t*>(kResync.data()), kResync.size()};
  iov[n++] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
  for (;;) {
    ssize_t r;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      r = ::writev(fd, iov, n);
    }
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

void Door::tx_socket(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(client_mu_);
  if (client_ < 0 || accepted_ != host_.load(std::memory_order_acquire)) return;
  const std::size_t total = frame.size() + (resync_ ? kResync.size() : 0);
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  int queued = 0;
  if (::getsockopt(client_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0 ||
      ::ioctl(client_, TIOCOUTQ, &queued) != 0 || sndbuf < 0 || queued < 0 ||
      static_cast<std::uint64_t>(queued) + total + kSocketMargin > static_cast<std::uint64_t>(sndbuf)) {
    HOST_TX_DROPS.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const ssize_t n = write_frame(client_, resync_, frame, true);
  if (n == static_cast<ssize_t>(total)) {
    resync_ = false;
    return;
  }
  HOST_TX_DROPS.fetch_add(1, std::memory_order_relaxed);
  if (n > 0) resync_ = true;
}

void Door::tx_pty(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(pty_tx_mu_);
  if (vacant_) return;
  const std::uint64_t wrote = host_wrote_.load(std::memory_order_acquire);
  if (wrote != wrote_seen_) {
    wrote_seen_ = wrote;
    sent_since_host_ = false;
  }
  int unread = 0;
  // Unread input goes only while no frame went out since the host last
  // wrote: a host that reads slower than the node writes would otherwise
  // lose the answer it waits for to whatever frame comes next. The pty's
  // own room still bounds what waits, and a write it cannot take is
  // dropped.
  if (!sent_since_host_ && ::ioctl(slave_, FIONREAD, &unread) == 0 && unread >= 0 &&
      static_cast<std::uint64_t>(unread) + frame.size() > kPtyUnreadMax) {
    // The host asked again without reading: old replies are worth less
    // than keeping the engine from ever waiting on the host.
    ::tcflush(slave_, TCIFLUSH);
    STALE_FLUSHES.fetch_add(1, std::memory_order_relaxed);
    resync_ = true;
  }
  const std::size_t total = frame.size() + (resync_ ? kResync.size() : 0);
  const ssize_t n = write_frame(master_, resync_, frame, false);
  if (n > 0) {
    pty_written_ = true;
    sent_since_host_ = true;
  }
  if (n == static_cast<ssize_t>(total)) {
    resync_ = false;
    return;
  }
  HOST_TX_DROPS.fetch_add(1, std::memory_order_relaxed);
  if (n > 0) resync_ = true;
}

void Door::accept_host(std::uint64_t host) {
  if (!socket_) return;
  // The previous host's connection, and what waited in it, went with it.
  std::lock_guard lock(client_mu_);
  accepted_ = host;
}

bool Door::host_held() {
  if (!socket_) return pty_held_.load(std::memory_order_acquire);
  const std::uint64_t newest = host_.load(std::memory_order_acquire);
  std::lock_guard lock(client_mu_);
  return client_ >= 0 && accepted_ == newest;
}

// ---- the pty's seam between hosts ----

void Seam::stirred(std::uint64_t now_ms) {
  watching_ = true;
  since_ = now_ms;
}

void Seam::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  using orvane_hdlc::FEND;
  using orvane_hdlc::FESC;
  for (const std::uint8_t b : in) {
    if (held_) {
      held_ = false;
      held_seen_ = false;
      if (b == FEND) {
        out.push_back(FEND);
        state_ = State::Idle;
      } else {
        // A frame's first byte right behind its closing FEND: that FEND
        // began a new host's frame, and the one before it was cut.
        out.push_back(FESC);
        out.push_back(FEND);
        state_ = State::Open;
      }
    }
    pass(b, out);
  }
}

void Seam::pass(std::uint8_t b, std::vector<std::uint8_t>& out) {
  using orvane_hdlc::FEND;
  using orvane_hdlc::FESC;
  switch (state_) {
    case State::Idle:
      if (b == FEND) state_ = State::Open;
      break;
    case State::Open:
      if (b != FEND) state_ = State::Data;
      break;
    case State::Data:
      if (b == FEND && watching_) {
        held_ = true;
        return;
      }
      if (b == FEND) state_ = State::Idle;
      if (b == FESC) state_ = State::Esc;
      break;
    case State::Esc:
      if (b == orvane_hdlc::TFEND || b == orvane_hdlc::TFESC) {
        state_ = State::Data;
      } else {
        state_ = b == FEND ? State::Open : State::Idle;
      }
      break;
  }
  out.push_back(b);
}

void Seam::quiet(std::uint64_t now_ms, std::vector<std::uint8_t>& out) {
  if (held_ && !held_seen_) {
    held_seen_ = true;
    held_since_ = now_ms;
  }
  if (!settling() || now_ms - std::min(now_ms, since_) < kWatchMs) return;
  // A host's write can reach the door in two reads, cut right behind the
  // FEND that opens its frame: the byte after a held FEND gets as long to
  // come as the earlier host's bytes had.
  if (held_ && now_ms - std::min(now_ms, held_since_) < kWatchMs) return;
  if (held_) {
    held_ = false;
    held_seen_ = false;
    out.push_back(orvane_hdlc::FEND);
    state_ = State::Idle;
  }
  watching_ = false;
}

void Seam::cut(std::vector<std::uint8_t>& out) {
  if (held_) {
    held_ = false;
    held_seen_ = false;
    out.push_back(orvane_hdlc::FEND);
    state_ = State::Idle;
  }
  // FESC then a byte that escapes nothing drops the frame.
  if (state_ == State::Data) out.push_back(orvane_hdlc::FESC);
  if (state_ == State::Data || state_ == State::Esc) {
    out.push_back(orvane_hdlc::FESC);
    state_ = State::Idle;
  }
}

void Door::bridge_rx(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr) {
  namespace proto = orvane_tarvik_proto;
  std::array<std::uint8_t, 8> small{};
  const std::uint8_t r = rssi_byte(rssi);
  if (auto n = orvane_hdlc::encode_frame_raw(proto::CMD_RX_RSSI, {&r, 1}, small)) {
    tx({small.data(), *n});
  }
  const std::uint8_t s = snr_byte(snr);
  if (auto n = orvane_hdlc::encode_frame_raw(proto::CMD_RX_SNR, {&s, 1}, small)) {
    tx({small.data(), *n});
  }
  std::array<std::uint8_t, 1020> data{};
  // A frame that does not fit whole is not sent at all.
  if (auto n = orvane_hdlc::encode_frame_raw(proto::CMD_DATA, frame, data)) tx({data.data(), *n});
}

namespace {

// Hands one read to the engine; false when the engine side is gone.
bool deliver(HostSender& tx, const std::uint8_t* bytes, std::size_t n) {
  LAST_HOST_RX_MS.store(node_time_ms(), std::memory_order_relaxed);
  report_host_activity(1);
  if (!tx.send(HostItem{std::chrono::steady_clock::now(), std::vector<std::uint8_t>(bytes, bytes + n)})) {
    return false;
  }
  wake_engine();
  return true;
}

// Tells the engine that a new host has the door; false when the engine side
// is gone.
bool announce_host(HostSender& tx, std::uint64_t host) {
  if (!tx.send(HostItem{std::chrono::steady_clock::now(), {}, host})) return false;
  wake_engine();
  return true;
}

// How long the reader's host has kept bytes waiting for the door: one that
// never pauses until the node has caught up with it is let go.
class Pressing {
 public:
  // At the top of every round, with whether the host has written bytes
  // the door has not read yet: true once it has kept some waiting past the
  // limit.
  bool too_long(bool waiting, std::uint64_t now) {
    if (!waiting) {
      since_ = now;
      return false;
    }
    return ms(now) >= kHeldFullLimitMs;
  }
  std::uint64_t ms(std::uint64_t now) const { return now - std::min(now, since_); }
  // Nothing waited up to now.
  void restart(std::uint64_t now) { since_ = now; }
  // Room for one more read.
  static bool room(std::size_t held) { return held + kReadMax <= kHeldMax; }
  // Without room the host is not polled for input, so the reader looks
  // again soon whether room came back.
  static int poll_ms(bool room, int idle_ms) { return room ? idle_ms : kFullPollMs; }

 private:
  std::uint64_t since_ = 0;
};

// Bytes waiting to be read on a descriptor.
bool unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// The socket's peer has closed its end, whether or not bytes it sent are
// still waiting to be read.
bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The pseudo-terminal's opens and closes, by hosts and by the door: a sign
// that whether a host holds it may have changed.
int watch_opens(const std::string& slave_name) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, slave_name.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Seen {
  bool any = false;
  bool opened = false;
  bool closed = false;          // by a descriptor that could write
  bool closed_reading = false;  // by a read-only one, as the door's own
};

// Empties the watch. inotify folds an event into an identical one still
// unread, so what it tells is what happened, never how often.
Seen drain(int watch) {
  Seen s;
  if (watch < 0) return s;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      s.any = true;
      s.opened = s.opened || (ev->mask & IN_OPEN) != 0;
      s.closed = s.closed || (ev->mask & IN_CLOSE_WRITE) != 0;
      s.closed_reading = s.closed_reading || (ev->mask & IN_CLOSE_NOWRITE) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// The master hangs up while no descriptor of the slave is open, anyone's.
bool hung_up(int master) {
  pollfd p{master, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

// The door's own descriptor of the slave, read-only so that its close is
// told apart from a writing host's.
int own_slave(int master) {
  return ::ioctl(master, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

void release_idle_exclusive(int slave) {
  const std::uint64_t now = node_time_ms();
  const std::uint64_t last = LAST_HOST_RX_MS.load(std::memory_order_relaxed);
  const std::uint64_t idle = now > last ? now - last : 0;
  if (idle < kExclusiveIdleMs) return;
  // A host that died holding the slave exclusively would lock every other
  // host out for good.
  int excl = 0;
  if (::ioctl(slave, TIOCGEXCL, &excl) == 0 && excl != 0) {
    ::ioctl(slave, TIOCNXCL);
    orvane_log::info("[kiss] released an exclusive hold idle for {} ms", idle);
  }
}

}  // namespace

struct Door::Holders {
  bool held = false;
  // A host opened or closed the slave while the door asked: it asks again.
  bool stirred = false;
};

// A pty tells whether its slave is held only by the master's hang-up, which
// the door's own descriptor would hide: the door lets go of it, looks, and
// takes a new one at once. Opens seen before it has its own back are
// hosts'.
Door::Holders Door::ask_holders() {
  Holders h;
  std::lock_guard lock(pty_tx_mu_);
  int excl = 0;
  if (slave_ >= 0 && ::ioctl(slave_, TIOCGEXCL, &excl) == 0 && excl != 0) {
    // Only a host sets it, and while it is set the door might not have
    // the slave back: held, or left by a host that died with it, which
    // the idle release ends.
    h.held = true;
    return h;
  }
  if (slave_ >= 0) ::close(slave_);
  const bool vacant = hung_up(master_);
  const Seen between = drain(watch_);
  slave_ = own_slave(master_);
  const Seen after = drain(watch_);
  h.held = !vacant || between.opened;
  h.stirred = between.opened || between.closed || after.closed || after.closed_reading;
  return h;
}

// A pseudo-terminal carries no mark of who wrote a byte: the reader hands
// on every byte the hosts write, in order. Whether a host holds the pty is
// asked of the pty at every open or close it sees, before handing on bytes
// read while none did, and every round: the last host's leaving discards
// the replies it left unread, and a host's coming lets frames go out again.
// Every open or close by a host puts the seam on watch: a host that left
// half a frame closed the pty, and the next may have opened it unseen while
// the door asked.
void Door::run_pty_reader(HostSender tx) {
  name_thread("kiss-rx");
  std::array<std::uint8_t, kReadMax> buf{};
  std::vector<std::uint8_t> out;
  Pressing pressing;
  // Time before the reader began is no host's.
  pressing.restart(node_time_ms());
  Seam seam;
  bool ask = true;
  std::uint64_t asked = 0;
  auto holders = [&](std::uint64_t now) {
    const Holders h = ask_holders();
    asked = now;
    ask = h.stirred;
    if (h.stirred) seam.stirred(now);
    const bool was = pty_held_.load(std::memory_order_relaxed);
    if (h.held && !was) {
      seam.stirred(now);
      pty_occupied();
    }
    if (!h.held && was) pty_vacated();
    pty_held_.store(h.held, std::memory_order_release);
  };
  // What the node is to see, in reads' worth.
  auto hand_on = [&] {
    for (std::size_t at = 0; at < out.size(); at += kReadMax) {
      if (!deliver(tx, out.data() + at, std::min(kReadMax, out.size() - at))) return false;
    }
    out.clear();
    return true;
  };
  for (;;) {
    release_idle_exclusive(slave_);
    const bool room = Pressing::room(tx.held());
    const bool waiting = unread(master_);
    if (pressing.too_long(waiting, node_time_ms())) {
      orvane_log::warn("[kiss] a host kept the door full for {} s; its input is thrown away",
                       pressing.ms(node_time_ms()) / 1000);
      ::tcflush(master_, TCIFLUSH);
      seam.cut(out);
      pressing.restart(node_time_ms());
      if (!hand_on()) break;
      continue;
    }
    // Without a slave descriptor of its own the door sees the master hang
    // up while no host holds the slave: there is nothing to wait for on it.
    const bool hup = slave_ < 0 && hung_up(master_);
    pollfd p[2] = {{hup ? -1 : master_, static_cast<short>(room ? POLLIN : 0), 0}, {watch_, POLLIN, 0}};
    const int r = ::poll(p, 2, Pressing::poll_ms(room, seam.settling() || ask ? kFullPollMs : kRoundMs));
    if (!waiting) pressing.restart(node_time_ms());
    if (r < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      orvane_log::error("[kiss] poll: {}", os_error_text(err));
      break;
    }
    std::size_t got = 0;
    if (room && !hup) {
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        sleep_ms(50);
        continue;
      }
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // Counted before the engine can see the bytes and answer them.
    if (got > 0) host_wrote_.fetch_add(1, std::memory_order_release);
    // A host whose bytes this read took opened before it: the door knows
    // it holds the pty before they go on.
    const std::uint64_t now = node_time_ms();
    const Seen seen = drain(watch_);
    if (seen.any) seam.stirred(now);
    if (ask || seen.any || slave_ < 0 || (got > 0 && !pty_held_.load(std::memory_order_relaxed)) ||
        now - std::min(now, asked) >= static_cast<std::uint64_t>(kRoundMs)) {
      holders(now);
    }
    seam.feed({buf.data(), got}, out);
    if (!unread(master_)) seam.quiet(node_time_ms(), out);
    if (!hand_on()) break;
  }
}

void Door::pty_occupied() {
  std::lock_guard lock(pty_tx_mu_);
  vacant_ = false;
}

void Door::pty_vacated() {
  // Whoever opens next must not find the replies the last host left
  // unread, nor any written while nobody holds the slave. A host that
  // opened meanwhile may have read the start of a frame this cuts.
  // Bytes just written may not show as unread yet (the pty hands them over
  // asynchronously), so anything written since the last discard counts.
  std::lock_guard lock(pty_tx_mu_);
  int unread = 0;
  if (pty_written_ || (::ioctl(slave_, FIONREAD, &unread) == 0 && unread > 0)) resync_ = true;
  ::tcflush(slave_, TCIFLUSH);
  vacant_ = true;
  pty_written_ = false;
  sent_since_host_ = false;
}

// What the socket door's reader keeps from one round to the next.
struct Door::SocketReader {
  std::array<std::uint8_t, kReadMax> buf{};
  int last_transient = 0;
  int reading = -1;  // a duplicate of the client's descriptor, for reads
  std::uint64_t hosts = 0;
  Pressing pressing;
  orvane_core::Burst turned_away{10'000};
};

void Door::run_socket_reader(HostSender tx) {
  name_thread("kiss-rx");
  SocketReader s;
  for (;;) {
    const bool room = Pressing::room(tx.held());
    const bool waiting = s.reading >= 0 && unread(s.reading);
    if (s.reading >= 0 && s.pressing.too_long(waiting, node_time_ms())) {
      orvane_log::warn("[kiss] a host kept the door full for {} s; its connection is closed",
                       s.pressing.ms(node_time_ms()) / 1000);
      drop_client(s);
    }
    // Past the room for host bytes the client is not read: its writes wait
    // in the socket instead of growing the node.
    pollfd p[2] = {{listen_, POLLIN, 0}, {s.reading, static_cast<short>(room ? POLLIN : 0), 0}};
    const int r = ::poll(p, s.reading >= 0 ? 2 : 1, s.reading >= 0 ? Pressing::poll_ms(room, -1) : -1);
    if (!waiting) s.pressing.restart(node_time_ms());
    if (r < 0) {
      if (poll_failed(errno) == Round::Stop) break;
      continue;
    }
    if (s.reading >= 0 && !read_client(s, tx, room, p[1].revents)) break;
    if ((p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    if (take_connection(s, tx) == Round::Stop) break;
  }
  if (s.reading >= 0) drop_client(s);
  std::lock_guard lock(client_mu_);
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
}

void Door::drop_client(SocketReader& s) {
  {
    std::lock_guard lock(client_mu_);
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }
  ::close(s.reading);
  s.reading = -1;
}

Door::Round Door::poll_failed(int err) {
  if (err == EINTR) return Round::Next;
  if (err == ENOMEM) {
    // Passes, as for accept: the door stays open.
    sleep_ms(100);
    return Round::Next;
  }
  orvane_log::error("[kiss] poll: {}", os_error_text(err));
  return Round::Stop;
}

bool Door::read_client(SocketReader& s, HostSender& tx, bool room, short revents) {
  if (room && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const ssize_t n = ::read(s.reading, s.buf.data(), s.buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // read again on the next round
    } else if (n <= 0) {
      drop_client(s);
    } else if (!deliver(tx, s.buf.data(), static_cast<std::size_t>(n))) {
      return false;
    }
  } else if ((revents & (POLLHUP | POLLERR)) != 0) {
    // Gone, with bytes the node had no room for.
    drop_client(s);
  }
  return true;
}

Door::Round Door::take_connection(SocketReader& s, HostSender& tx) {
  const int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return accept_failed(s, errno);
  s.last_transient = 0;
  // A host that left just before this one came may have had its last
  // bytes read in this round, its end of stream not yet: it is gone all
  // the same, and the newcomer is the next host, not a second one.
  if (s.reading >= 0 && peer_closed(s.reading)) drop_client(s);
  if (s.reading >= 0) {
    // One host at a time, and no other waits: a request that a second
    // host gives up on must never run once the first one leaves.
    ::close(conn);
    // Hosts that knock again and again are told of once per burst.
    if (const auto v = s.turned_away.note(node_time_ms()); v.report) {
      if (v.held) orvane_log::info("[kiss] {} more hosts were turned away unlogged", v.held);
      orvane_log::info("[kiss] a second host was turned away: the door serves one host at a time");
    }
    return Round::Next;
  }
  const int dup = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const int err = errno;
    orvane_log::warn("[kiss] a host that cannot be read: {}", os_error_text(err));
    ::close(conn);
    return Round::Next;
  }
  {
    std::lock_guard lock(client_mu_);
    client_ = conn;
    resync_ = false;  // a new host has no cut frame to throw away
    host_.store(++s.hosts, std::memory_order_release);
  }
  s.reading = dup;
  s.pressing.restart(node_time_ms());
  return announce_host(tx, s.hosts) ? Round::Next : Round::Stop;
}

Door::Round Door::accept_failed(SocketReader& s, int err) {
  if (err == EINTR) return Round::Next;
  if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
    orvane_log::error("[kiss] accept: {}", os_error_text(err));
    return Round::Stop;
  }
  // Running out of descriptors or memory, or a host that gave up while
  // queued, passes; the door must stay open for the next host.
  if (err != s.last_transient) {
    orvane_log::warn("[kiss] accept: {}; trying again", os_error_text(err));
    s.last_transient = err;
  }
  sleep_ms(100);
  return Round::Next;
}

// ---- opening ----

namespace {
std::mutex g_open_mu;
std::atomic<Door*> g_door{nullptr};
std::shared_ptr<Door>* g_keep = nullptr;
}  // namespace

struct Opener {
  // Checked before the directory is touched too, so a second open cannot
  // take the first door's entry away.
  static bool already_open(bool global) {
    std::lock_guard lock(g_open_mu);
    return global && g_door.load() != nullptr;
  }
  static DoorError already_open_error() { return os_error(EEXIST, "the KISS door is already open"); }

  static OpenResult finish(std::shared_ptr<Door> door, std::string path, bool global) {
    if (global) {
      std::lock_guard lock(g_open_mu);
      if (g_door.load() != nullptr) return already_open_error();
      // Never closed: the door lives as long as the process.
      g_keep = new std::shared_ptr<Door>(door);
      g_door.store(door.get(), std::memory_order_release);
    }
    auto [tx, rx] = host_channel();
    try {
      std::thread reader([door, tx = std::move(tx)]() mutable {
        if (door->socket_) {
          door->run_socket_reader(std::move(tx));
        } else {
          door->run_pty_reader(std::move(tx));
        }
      });
      reader.detach();
    } catch (const std::system_error& e) {
      return os_error(e.code().value(), fmt::format("thread kiss-rx: {}", e.what()));
    }
    return Opened{std::move(path), std::move(rx), std::move(door)};
  }

  static OpenResult pty(bool global) {
    if (already_open(global)) return already_open_error();
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) return last_error("openpty");
    auto fail = [&](DoorError e) -> OpenResult {
      ::close(slave);
      ::close(master);
      return e;
    };
    // The door is the node's trust boundary: only its owner may reach it.
    if (::fchmod(slave, 0600) < 0) return fail(last_error("fchmod"));
    termios t{};
    if (::tcgetattr(slave, &t) < 0) return fail(last_error("tcgetattr"));
    ::cfmakeraw(&t);
    if (::tcsetattr(slave, TCSANOW, &t) < 0) return fail(last_error("tcsetattr"));
    if (auto st = set_flags(master); !st) return fail(st.error());
    if (::fcntl(slave, F_SETFD, FD_CLOEXEC) < 0) return fail(last_error("F_SETFD"));
    char name_buf[128];
    if (const int rc = ::ptsname_r(master, name_buf, sizeof name_buf); rc != 0) {
      errno = rc;
      return fail(last_error("ptsname_r"));
    }
    const std::string name(name_buf);
    if (::unlink(kDoorName) < 0 && errno != ENOENT) {
      const int err = errno;
      return fail(os_error(err, fmt::format("remove {}: {}", kDoorName, os_error_text(err))));
    }
    if (::symlink(name.c_str(), kDoorName) < 0) {
      const int err = errno;
      return fail(os_error(err, fmt::format("symlink {} -> {}: {}", kDoorName, name, os_error_text(err))));
    }
    std::shared_ptr<Door> door(new Door());
    door->master_ = master;
    door->slave_ = slave;
    // Watched from before the door is announced, so no host's open is missed.
    door->watch_ = watch_opens(name);
    door->vacant_ = true;
    return finish(std::move(door), name, global);
  }

  static OpenResult socket(bool global) {
    if (already_open(global)) return already_open_error();
    if (::unlink(kDoorName) < 0 && errno != ENOENT) {
      const int err = errno;
      return os_error(err, fmt::format("remove {}: {}", kDoorName, os_error_text(err)));
    }
    auto bind_error = [](int err) {
      return os_error(err, fmt::format("bind {}: {}", kDoorName, os_error_text(err)));
    };
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return bind_error(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, kDoorName, std::strlen(kDoorName) + 1);
    // The socket file takes its mode from the umask: the door is for the
    // station's owner only (0600). Start-up opens the door before any other
    // thread creates files, so the brief change is seen by no one else.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_err = errno;
    ::umask(old);
    if (rc < 0 || ::listen(fd, SOMAXCONN) < 0) {
      const int err = rc < 0 ? bind_err : errno;
      ::close(fd);
      return bind_error(err);
    }
    std::shared_ptr<Door> door(new Door());
    door->socket_ = true;
    door->listen_ = fd;
    return finish(std::move(door), kDoorName, global);
  }
};

OpenResult open() { return Opener::pty(true); }
OpenResult open_socket() { return Opener::socket(true); }
OpenResult open_private_pty() { return Opener::pty(false); }
OpenResult open_private_socket() { return Opener::socket(false); }

void host_tx(std::span<const std::uint8_t> frame) {
  if (Door* d = g_door.load(std::memory_order_acquire)) d->tx(frame);
}

void bridge_rx(std::span<const std::uint8_t> frame, std::int16_t rssi, std::int16_t snr) {
  if (Door* d = g_door.load(std::memory_order_acquire)) d->bridge_rx(frame, rssi, snr);
}

void accept_host(std::uint64_t host) {
  if (Door* d = g_door.load(std::memory_order_acquire)) d->accept_host(host);
}

bool host_held() {
  Door* d = g_door.load(std::memory_order_acquire);
  return d != nullptr && d->host_held();
}

}  // namespace pondra::door
