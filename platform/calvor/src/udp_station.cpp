// The medium between processes: each station registers in its ether's
// directory and sends one UDP datagram per transmission to every live
// station its link table reaches; each receiver decides its own outcome.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calvor/sim.hpp"
#include "chip.hpp"
#include "datagram.hpp"
#include "links.hpp"
#include "log.hpp"
#include "registration.hpp"
#include "trace.hpp"

namespace calvor {

namespace {

constexpr std::int32_t kBadEther = -1;
constexpr std::int32_t kBadAddress = -2;
constexpr std::int32_t kRemoteRefused = -3;
constexpr std::int32_t kRegistry = -4;
constexpr std::int32_t kNodeLive = -5;
constexpr std::int32_t kSocket = -6;
constexpr std::int32_t kThread = -8;

constexpr std::size_t kMaxPeers = 1024;
// A directory timestamp this fresh may hide a change made right after it.
constexpr std::int64_t kRacyNs = 100'000'000;
// Stations that die leave their file: the full look that drops them. Until
// then a dead peer only costs a datagram nobody reads, while a look reads
// every station's file, so it comes seldom; a station that comes back
// registers again, which changes the directory and is seen at once.
constexpr std::int64_t kFullScanUs = 300'000'000;
// The least time between full looks caused by datagrams of unknown senders.
constexpr std::int64_t kMissScanUs = 250'000;

// The station's thread holds its locks only briefly (a datagram's handling,
// a pipe write in the callback): a host call tries a while before it
// sleeps, which costs less than being put to sleep and woken again.
constexpr int kLockTries = 400;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <class Mutex>
void lock_soon(Mutex& m) {
  for (int i = 0; i < kLockTries; ++i) {
    if (m.try_lock()) return;
    cpu_relax();
  }
  m.lock();
}

struct MonotonicClock final : Clock {
  std::int64_t now_us() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
  }
};

// Directories must be ours and writable by nobody else: the registry tells a
// station where to send, so a foreign writer could redirect the medium.
bool private_dir(const std::string& path, bool follow) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Names in the ether directory that are no station's file, each told of
// once; past the cap the rest go untold.
class NotStations {
 public:
  // True the first time a name is seen.
  bool note(const std::string& name) {
    if (names_.size() >= kMaxPeers || std::find(names_.begin(), names_.end(), name) != names_.end()) {
      return false;
    }
    names_.emplace_back(name);
    return true;
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

struct UdpStation::Impl final : ChipPort {
  // A live registration in reach, one way or both, as last read; no
  // descriptor is held per peer.
  struct Peer {
    std::int32_t id = 0;
    Address addr;
    bool reached = false;  // our frames go to it
  };

  std::int32_t id = 0;
  std::string ether;
  std::string dir;
  std::string own_file;
  StationOptions options;
  Address bound;
  int sock = -1;
  int wake = -1;
  int host_wake = -1;  // ends a host's sleep in the library
  // Brings an asleep host's wake forward for a change a datagram brought,
  // so that the thread need not wake at that moment to wake the host.
  int host_timer = -1;
  int reg_fd = -1;
  dev_t reg_dev = 0;
  ino_t reg_ino = 0;

  MonotonicClock clock;
  LinkFile links{""};
  Trace trace;

  mutable std::mutex mu;  // everything below, the chip and the socket's reading side
  std::unique_ptr<Chip> chip;
  std::uint64_t chip_generation = 0;
  std::vector<Peer> peers;
  NotStations not_stations;
  std::int64_t dir_mtime_ns = -1;
  std::uint64_t peers_links = 0;  // the link table's load the peers were found by
  std::int64_t full_scan_us = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t thread_deadline = kNever;
  std::int64_t registry_check_us = 0;
  std::int64_t registry_timer_us = 0;
  bool registered = false;
  bool poked = false;  // the thread has a wake coming
  // Once the host sleeps in the library, pin changes reach it there or at
  // its next call: the thread times them only for a host asleep here, and
  // only those due before the host's own wake.
  bool host_sleeps = false;
  bool host_asleep = false;
  std::int64_t host_wake_at = kNever;
  std::int64_t host_end_at = kNever;
  RiseHold host_hold{};
  std::int64_t host_origin_us = 0;
  bool host_timer_armed = false;
  bool stopping = false;
  StationCounters stats;

  // Trace lines made under mu, written once it is let go: a write held up
  // by a busy disk must not hold up the host's reads of the chip.
  std::vector<std::string> trace_held;
  std::mutex trace_order;  // taken before mu; keeps the lines in order

  std::mutex cb_mu;  // held while pin callbacks run
  calvor_pin_fn pin_fn = nullptr;
  void* pin_ctx = nullptr;
  std::atomic<std::uint64_t> cb_generation{0};

  std::thread thread;

  ~Impl() override {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    poke_always();
    if (thread.joinable()) thread.join();
    flush_trace();
    if (reg_fd >= 0) {
      // Only our own registration: the file may be another station's by now.
      struct stat st {};
      if (::stat(own_file.c_str(), &st) == 0 && st.st_dev == reg_dev && st.st_ino == reg_ino) {
        ::unlink(own_file.c_str());
      }
      ::close(reg_fd);
    }
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
    if (host_wake >= 0) ::close(host_wake);
    if (host_timer >= 0) ::close(host_timer);
  }

  void poke_always() const {
    if (wake < 0) return;
    std::uint64_t one = 1;
    ssize_t r = ::write(wake, &one, sizeof one);
    (void)r;  // a counter already owed wakes the reader anyway
  }

  // Called with mu held: one wake is enough until the thread has run.
  void poke() {
    if (poked) return;
    poked = true;
    ++stats.pokes;
    poke_always();
  }

  // --- registry

  std::int32_t register_self() {
    int fd = ::open(own_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kRegistry;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return kRegistry;
    }
    // An open-file-description lock lives exactly as long as this station,
    // even when a process holds several, and dies with a crashed process.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      int e = errno;
      ::close(fd);
      return e == EAGAIN || e == EACCES ? kNodeLive : kRegistry;
    }
    const std::string text = registration_text(::getpid(), bound);
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      ::close(fd);
      return kRegistry;
    }
    // The others read the directory again only when it changes; a stale
    // file taken over changes nothing in it by itself.
    ::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0);
    reg_fd = fd;
    reg_dev = st.st_dev;
    reg_ino = st.st_ino;
    registered = true;
    return 0;
  }

  // The ether's directory as open() left it, without making it anew.
  bool directory_back() const {
    struct stat st {};
    if (::stat(options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 022) != 0) {
      return false;
    }
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
  }

  // A removed directory (or registration) leaves the station deaf and
  // unheard: say so once, and register again once it is back.
  void check_registration() {
    ++stats.registry_checks;
    if (registered) {
      struct stat st {};
      if (::stat(own_file.c_str(), &st) == 0 && st.st_dev == reg_dev && st.st_ino == reg_ino) return;
      bool dir_gone = ::stat(dir.c_str(), &st) != 0;
      ::close(reg_fd);
      reg_fd = -1;
      registered = false;
      peers.clear();
      dir_mtime_ns = -1;
      if (dir_gone) {
        log_warn("ether directory %s is gone: station %d is off the medium until it is back", dir.c_str(),
                 id);
      } else {
        log_warn("registration %s is gone: station %d is off the medium until it registers again",
                 own_file.c_str(), id);
      }
      // Not in the same look: a directory still being removed would take
      // the new file with it, or keep it and fail to go.
      return;
    }
    if (!directory_back() || register_self() != 0) return;
    dir_mtime_ns = -1;
    log_info("station %d registered again in %s", id, dir.c_str());
  }

  static bool alive(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
  }

  static bool read_address(int fd, Address& out) {
    char buf[kRegistrationMax];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 && parse_registration(std::string_view(buf, static_cast<std::size_t>(n)), out);
  }

  // Reads the live registrations again when the directory changed, or
  // whatever it says when force is set. A change within the directory's
  // timestamp granularity would look like no change, so a fresh timestamp
  // is not trusted for the next look.
  void rescan(bool force) {
    const LinkTable& table = links.current();
    if (table_changed()) force = true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      peers.clear();
      dir_mtime_ns = -1;
      return;
    }
    std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (!force && mtime == dir_mtime_ns) return;
    full_scan_us = clock.now_us();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::int64_t wall_ns = std::int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec;
    dir_mtime_ns = wall_ns - mtime < kRacyNs ? -1 : mtime;
    peers_links = links.generation();
    std::vector<Peer> found;
    if (table.unlisted().off) {
      // Only the stations listed with this one can be in reach: their files
      // are looked up by name, the thousands of others are never read.
      for (std::int32_t pid : table.listed_with(id)) {
        Peer p;
        if (found.size() >= kMaxPeers || !in_reach(table, pid, p)) continue;
        const std::string path = dir + "/" + station_file_name(pid);
        const int fd = open_station(path, station_file_name(pid));
        if (fd < 0) continue;
        if (alive(fd) && read_address(fd, p.addr)) found.push_back(p);
        ::close(fd);
      }
      peers = std::move(found);
      return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::int32_t pid = 0;
      Peer p;
      if (!parse_node_file(e->d_name, pid) || pid == id || found.size() >= kMaxPeers ||
          !in_reach(table, pid, p)) {
        continue;
      }
      std::string path = dir + "/" + e->d_name;
      const int fd = open_station(path, e->d_name);
      if (fd < 0) continue;
      if (alive(fd) && read_address(fd, p.addr)) found.push_back(p);
      ::close(fd);
    }
    ::closedir(d);
    peers = std::move(found);
  }

  // A FIFO planted here must not stop the station, nor anything else that
  // is not a file be read as a station's: such a name is told of once.
  int open_station(const std::string& path, const std::string& name) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat fst {};
    if (fd >= 0 && ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode)) return fd;
    const bool gone = fd < 0 && errno == ENOENT;
    if (fd >= 0) ::close(fd);
    if (!gone && not_stations.note(name)) {
      log_warn("%s is not a station's file: no station is heard through it", path.c_str());
    }
    return -1;
  }

  // The link table was loaded again since the peers were found.
  bool table_changed() const { return links.generation() != peers_links; }

  // A station is a peer when a link either way is on; it is sent to when
  // ours to it is.
  bool in_reach(const LinkTable& table, std::int32_t pid, Peer& p) const {
    if (pid == id) return false;
    p.id = pid;
    p.reached = !table.between(id, pid).off;
    return p.reached || !table.between(pid, id).off;
  }

  // Before sending: the directory's changes, and now and then a full look
  // for stations that died without removing their file.
  void refresh_peers() {
    if (!registered) {
      peers.clear();
      return;
    }
    rescan(clock.now_us() - full_scan_us >= kFullScanUs);
  }

  const Peer* find_peer(std::int32_t pid, const Address& from) const {
    for (const Peer& p : peers) {
      if (p.id == pid && p.addr.same(from)) return &p;
    }
    return nullptr;
  }

  // --- the air

  void send_to_peers(const DatagramOut& d) {
    refresh_peers();
    // One socket for every peer, and one call per batch of them.
    constexpr std::size_t kBatch = 64;
    mmsghdr msgs[kBatch];
    iovec iov{const_cast<std::uint8_t*>(d.buf), d.n};
    std::size_t i = 0;
    while (i < peers.size()) {
      unsigned n = 0;
      for (; i < peers.size() && n < kBatch; ++i) {
        const Peer& p = peers[i];
        if (!p.reached || p.addr.family() != bound.family()) continue;
        if (!p.addr.loopback() && !options.allow_remote) continue;
        msgs[n] = mmsghdr{};
        msgs[n].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&p.addr.ss);
        msgs[n].msg_hdr.msg_namelen = p.addr.len;
        msgs[n].msg_hdr.msg_iov = &iov;
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      unsigned sent = 0;
      while (sent < n) {
        int r = ::sendmmsg(sock, msgs + sent, n - sent, MSG_DONTWAIT);
        if (r < 0) {
          if (errno == EINTR) continue;
          ++sent;  // that peer cannot be reached now; the others still can
          continue;
        }
        sent += static_cast<unsigned>(r);
      }
    }
  }

  void transmit(const Air& air) override {
    if (trace.active()) trace_held.push_back(trace_tx_line(air.start_us, air));
    send_to_peers(encode_frame(ether, air));
  }

  void cut(const Air& air, std::int64_t on_air_us) override {
    if (trace.active()) trace_held.push_back(trace_cut_line(clock.now_us(), air, on_air_us));
    send_to_peers(encode_cut(ether, air, on_air_us));
  }

  void reception(std::int64_t at_us, const Air& air, Outcome outcome, double rssi_dbm,
                 double snr_db) override {
    if (trace.active()) trace_held.push_back(trace_rx_line(at_us, id, air, outcome, rssi_dbm, snr_db));
  }

  // Only a live station of this ether, speaking from where it registered,
  // is heard. A sender not known yet may have just registered; a stranger
  // costs at most a few full looks a second.
  bool from_live_peer(std::int32_t sender, const Address& from) {
    if (!registered) return false;
    if (table_changed()) rescan(false);
    if (find_peer(sender, from) != nullptr) return true;
    rescan(false);
    if (find_peer(sender, from) != nullptr) return true;
    if (clock.now_us() - full_scan_us < kMissScanUs) return false;
    rescan(true);
    return find_peer(sender, from) != nullptr;
  }

  void on_datagram(const std::uint8_t* p, std::size_t n, const Address& from) {
    std::optional<Datagram> d = decode_datagram(std::span<const std::uint8_t>(p, n), ether);
    if (!d || d->air.sender == id) return;
    Air& air = d->air;
    if (!from.loopback() && !options.allow_remote) {
      ++stats.refused;
      return;
    }
    const bool cut = d->type == static_cast<std::uint8_t>(DatagramType::Cut);
    // Out of reach: only a sender whose table was older sends it; it costs
    // no look for the sender and leaves no trace. A cut still ends a frame
    // heard before the link went off.
    Link link = links.current().between(air.sender, id);
    if (link.off && !cut) return;
    if (!from_live_peer(air.sender, from)) {
      ++stats.refused;
      return;
    }
    if (!chip || !d->body_ok) return;
    // Clocks of other hosts are not ours: a remote frame starts when it lands.
    if (!from.loopback()) air.start_us = clock.now_us();

    if (cut) {
      chip->cut_heard(air.sender, air.seq, d->on_air_us);
      return;
    }
    double dbm = air.power_dbm - link.loss_db;
    if (drops(options.seed, air.sender, id, air.seq, link.drop)) {
      reception(clock.now_us(), air, Outcome::Dropped, dbm, 0.0);
      return;
    }
    ++stats.frames_heard;
    chip->hear(air, dbm, air.start_us);
  }

  // Takes what the socket holds, a batch per call; called when it is ready.
  void read_socket() {
    constexpr unsigned kBatch = 8;
    std::uint8_t bufs[kBatch][kMaxDatagram];
    sockaddr_storage names[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int r = ::recvmmsg(sock, msgs, kBatch, MSG_DONTWAIT, nullptr);
      ++stats.socket_reads;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ++stats.empty_reads;
        return;
      }
      for (int i = 0; i < r; ++i) {
        ++stats.datagrams;
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
        Address from;
        std::memcpy(&from.ss, &names[i], sizeof names[i]);
        from.len = msgs[i].msg_hdr.msg_namelen;
        on_datagram(bufs[i], msgs[i].msg_len, from);
      }
      if (static_cast<unsigned>(r) < kBatch) return;
    }
  }

  // Brings the chip up to now; called with mu held before anything looks at it.
  void catch_up() {
    if (chip) chip->advance(clock.now_us());
  }

  // DIO1 changes taken from the chip under mu and handed to the callback
  // after it, under cb_mu all the way: whichever thread takes changes hands
  // them on before any later ones, so the host's level is the chip's.
  struct Edges {
    std::array<std::int8_t, 64> level{};
    std::size_t n = 0;
    std::uint64_t generation = 0;
  };

  // With mu held.
  void take_edges(Edges& e) {
    e.generation = chip_generation;
    if (!chip) return;
    int level;
    while (e.n < e.level.size() && (level = chip->take_pin_change()) >= 0) {
      e.level[e.n++] = static_cast<std::int8_t>(level);
    }
  }

  // With mu not held.
  void flush_trace() {
    lock_soon(trace_order);
    std::lock_guard order(trace_order, std::adopt_lock);
    std::vector<std::string> lines;
    {
      lock_soon(mu);
      std::lock_guard lock(mu, std::adopt_lock);
      lines.swap(trace_held);
    }
    trace.write_all(lines);
  }

  // With cb_mu held and mu not.
  void hand_on(const Edges& e) const {
    if (e.n == 0 || pin_fn == nullptr || cb_generation.load() != e.generation) return;
    for (std::size_t i = 0; i < e.n; ++i) pin_fn(pin_ctx, 1, e.level[i]);
  }

  // A call from the host. The changes it causes (DIO1 falling when it
  // clears the interrupts) reach the callback before it returns, as a
  // chip's pin falls when the command completes; the thread is woken only
  // when it must wake earlier than it planned.
  template <class Op>
  auto host_call(Op op) {
    // A callback calling in runs on the station's thread, which holds cb_mu.
    std::unique_lock<std::mutex> cb;
    if (std::this_thread::get_id() != thread.get_id()) {
      lock_soon(cb_mu);
      cb = std::unique_lock<std::mutex>(cb_mu, std::adopt_lock);
    }
    Edges edges;
    lock_soon(mu);
    std::unique_lock lock(mu, std::adopt_lock);
    catch_up();
    auto result = op();
    take_edges(edges);
    if (chip && !host_sleeps && chip->next_pin_event_us() < thread_deadline) poke();
    // Most calls make no line: they take no more locks for the trace.
    const bool lines = !trace_held.empty();
    lock.unlock();
    hand_on(edges);
    if (lines) flush_trace();
    return result;
  }

  // Where a host asleep with a hold takes a rise of DIO1 at rise_us: its
  // frame's header, though within the window the rise falls in, as the
  // host's own wait counts its steps and windows.
  std::int64_t held_rise(std::int64_t rise_us, std::int64_t header_us) const {
    const std::int64_t w = host_hold.window_us;
    if (w <= 0 || header_us == kNever || header_us <= rise_us) return rise_us;
    const std::int64_t step = std::max<std::int64_t>(1, host_hold.step_us);
    const std::int64_t since = std::max<std::int64_t>(0, rise_us - host_origin_us);
    const std::int64_t next = (since + step - 1) / step * step;
    const std::int64_t window_end = host_origin_us + (next + w - 1) / w * w;
    return std::max(rise_us, std::min(header_us, window_end));
  }

  // With mu held and the chip brought up to now: when the host asleep here
  // must wake. At once for a change waiting, unless it is a rise it holds;
  // else the next pin change, or where it holds the rise that comes there;
  // never after the end of its sleep.
  std::int64_t host_due(std::int64_t now) const {
    if (chip->has_pin_changes()) {
      // Only the host lowers DIO1: what waits is one rise.
      if (host_hold.window_us <= 0 || !chip->dio1()) return now;
      return std::min(host_end_at, held_rise(chip->rose_at_us(), chip->header_of_rise_us(now)));
    }
    const std::int64_t pin_at = chip->next_pin_event_us();
    if (pin_at == kNever || chip->dio1()) return std::min(host_end_at, pin_at);
    return std::min(host_end_at, held_rise(pin_at, chip->header_of_rise_us(pin_at)));
  }

  // With mu held: the asleep host wakes at at_us; false when there is no
  // timer to wake it.
  bool arm_host_timer(std::int64_t at_us) {
    if (host_timer < 0) return false;
    itimerspec its{};
    its.it_value.tv_sec = static_cast<time_t>(at_us / 1'000'000);
    its.it_value.tv_nsec = static_cast<long>(at_us % 1'000'000 * 1000);
    if (::timerfd_settime(host_timer, TFD_TIMER_ABSTIME, &its, nullptr) != 0) return false;
    host_timer_armed = true;
    return true;
  }

  // The host's sleep, on its own thread: up to max_us, until fd is
  // readable, or until DIO1 changes. Pin changes due meanwhile are taken
  // here and handed on before it returns, so the thread need not wake for
  // them. A datagram that brings a change before the host's wake is the
  // thread's to see; it brings the host's wake forward, and the host takes
  // the change.
  HostSleep host_sleep(int fd, std::int64_t max_us, const RiseHold* hold) {
    HostSleep out;
    const std::int64_t start = clock.now_us();
    // The longest sleep asked for must not wrap round to none.
    const std::int64_t end = start + std::clamp<std::int64_t>(max_us, 0, kNever - 1 - start);
    for (;;) {
      lock_soon(cb_mu);
      std::unique_lock cb(cb_mu, std::adopt_lock);
      Edges edges;
      std::int64_t now;
      std::int64_t wake = kNever;
      bool lines = false;
      {
        lock_soon(mu);
        std::lock_guard lock(mu, std::adopt_lock);
        if (!chip) {
          out.slept_us = -1;
          return out;
        }
        host_sleeps = true;
        host_end_at = end;
        host_hold = hold != nullptr ? *hold : RiseHold{};
        host_origin_us = start - host_hold.origin_ago_us;
        catch_up();
        now = clock.now_us();
        const std::int64_t due = out.fd_ready || now >= end ? now : host_due(now);
        if (due <= now) {
          take_edges(edges);
          if (edges.n > 0 && edges.level[edges.n - 1] == 1) out.rose_ago_us = now - chip->rose_at_us();
        }
        if (edges.n == 0 && !out.fd_ready && now < end) {
          wake = due;
          host_asleep = true;
          host_wake_at = wake;
        }
        lines = !trace_held.empty();
      }
      hand_on(edges);
      cb.unlock();
      // Most looks make no line: they take no more locks for the trace.
      if (lines) flush_trace();
      if (wake == kNever) {
        out.slept_us = now - start;
        out.pin_changed = edges.n > 0;
        return out;
      }
      pollfd p[3] = {{host_wake, POLLIN, 0}, {host_timer, POLLIN, 0}, {fd, POLLIN, 0}};
      const std::int64_t wait = std::max<std::int64_t>(0, wake - clock.now_us());
      timespec ts{static_cast<time_t>(wait / 1'000'000), static_cast<long>((wait % 1'000'000) * 1000)};
      const int r = ::ppoll(p, fd >= 0 ? 3 : 2, &ts, nullptr);
      {
        lock_soon(mu);
        std::lock_guard lock(mu, std::adopt_lock);
        host_asleep = false;
        host_wake_at = kNever;
        if (host_timer_armed) {
          // Disarmed, it is no longer readable either.
          itimerspec off{};
          ::timerfd_settime(host_timer, 0, &off, nullptr);
          host_timer_armed = false;
        }
      }
      if (r > 0 && (p[0].revents & POLLIN) != 0) {
        std::uint64_t v;
        ssize_t n = ::read(host_wake, &v, sizeof v);
        (void)n;  // only emptied; the wake itself was the news
      }
      if (r > 0 && fd >= 0 && (p[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0) out.fd_ready = true;
    }
  }

  // --- the station's thread

  // It wakes for a ready socket, a pin that is due to change, a host call
  // that needs it, and the registry check; for nothing else.
  void run() {
    pthread_setname_np(pthread_self(), "calvor");
    bool woke = false;
    bool readable = false;
    for (;;) {
      std::int64_t deadline;
      bool edges_waiting;
      bool wake_host = false;
      bool lines = false;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        if (woke) ++stats.wakes;
        poked = false;
        if (readable) read_socket();
        std::int64_t now = clock.now_us();
        // The registration is looked at on any wake once the check is due;
        // a quiet station wakes for it only every ten checks.
        const std::int64_t every = std::max<std::int64_t>(1, options.registry_check_ms) * 1000;
        if (now >= registry_check_us) {
          check_registration();
          registry_check_us = now + every;
          registry_timer_us = now + 10 * every;
        }
        if (chip) chip->advance(now);
        edges_waiting = chip && chip->has_pin_changes();
        std::int64_t pin_at = chip ? chip->next_pin_event_us() : kNever;
        // A host that sleeps here takes its changes itself, on its own
        // thread: at its next call, or, asleep, when they are due for it.
        if (host_sleeps) {
          edges_waiting = false;
          pin_at = kNever;
          if (host_asleep && chip) {
            const std::int64_t due = host_due(now);
            if (due <= now) {
              wake_host = true;
              host_asleep = false;
            } else if (due < host_wake_at) {
              if (arm_host_timer(due)) {
                host_wake_at = due;
              } else {
                pin_at = due;
              }
            }
          }
        }
        deadline = std::min(pin_at, registry_timer_us);
        thread_deadline = deadline;
        lines = !trace_held.empty();
      }
      // Written before the edges go: a host woken by them would otherwise
      // wait on the trace's lock while the lines are written.
      if (lines) flush_trace();
      if (wake_host) {
        std::uint64_t one = 1;
        ssize_t n = ::write(host_wake, &one, sizeof one);
        (void)n;  // a counter already owed wakes the host anyway
      }
      if (edges_waiting) {
        // A host call may have taken them meanwhile; it handed them on.
        std::lock_guard cb(cb_mu);
        Edges edges;
        {
          std::lock_guard lock(mu);
          take_edges(edges);
        }
        hand_on(edges);
      }
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      timespec ts{};
      std::int64_t wait = std::max<std::int64_t>(0, deadline - clock.now_us());
      ts.tv_sec = wait / 1'000'000;
      ts.tv_nsec = (wait % 1'000'000) * 1000;
      int r = ::ppoll(fds, 2, &ts, nullptr);
      woke = true;
      readable = r > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0;
      if (r > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t v;
        ssize_t n = ::read(wake, &v, sizeof v);
        (void)n;  // only emptied; the wake itself was the news
      }
    }
  }
};

std::unique_ptr<UdpStation> UdpStation::open(std::int32_t node_id, std::string_view bind_addr,
                                             std::string_view ether, const StationOptions& options,
                                             std::int32_t* code) {
  auto fail = [&](std::int32_t c) {
    if (code != nullptr) *code = c;
    return std::unique_ptr<UdpStation>();
  };
  std::string name(ether.empty() ? std::string_view("default") : ether);
  if (!valid_ether_name(name)) return fail(kBadEther);
  Address addr;
  if (!Address::parse(std::string(bind_addr.empty() ? std::string_view("127.0.0.1") : bind_addr), 0, addr)) {
    return fail(kBadAddress);
  }
  if (!addr.loopback() && !options.allow_remote) return fail(kRemoteRefused);

  auto impl = std::make_unique<Impl>();
  impl->id = node_id;
  impl->ether = name;
  impl->options = options;
  impl->dir = options.dir + "/" + name;
  impl->own_file = impl->dir + "/" + station_file_name(node_id);
  if (options.dir.empty() || !private_dir(options.dir, true) || !private_dir(impl->dir, false)) {
    return fail(kRegistry);
  }
  impl->links = options.links_path.empty() ? LinkFile(impl->dir + "/links", node_id)
                                           : LinkFile(options.links_path, node_id, "CALVOR_LINKS");
  // A table that cannot be read is said at once, not at the first frame.
  (void)impl->links.current();
  impl->trace.keep_in_memory(options.keep_trace);
  if (!options.trace_path.empty()) {
    if (const auto why = impl->trace.open_file(options.trace_path)) {
      log_warn("CALVOR_TRACE=%s: %s; no trace is written", options.trace_path.c_str(), why->c_str());
    }
  }

  impl->sock = ::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->sock < 0) return fail(kSocket);
  int size = 1 << 20;
  ::setsockopt(impl->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(impl->sock, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) return fail(kSocket);
  impl->bound = addr;
  impl->bound.len = sizeof impl->bound.ss;
  if (::getsockname(impl->sock, reinterpret_cast<sockaddr*>(&impl->bound.ss), &impl->bound.len) != 0) {
    return fail(kSocket);
  }
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->host_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without it the thread wakes the host itself.
  impl->host_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (impl->wake < 0 || impl->host_wake < 0) return fail(kSocket);
  if (std::int32_t r = impl->register_self(); r != 0) return fail(r);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (...) {
    return fail(kThread);
  }
  return std::unique_ptr<UdpStation>(new UdpStation(std::move(impl)));
}

UdpStation::UdpStation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpStation::~UdpStation() {
  close_chip();
  impl_.reset();
}

bool UdpStation::open_chip(calvor_pin_fn on_pin, void* context, ChipOptions options) {
  std::lock_guard cb(impl_->cb_mu);
  std::lock_guard lock(impl_->mu);
  if (impl_->chip) return false;
  impl_->chip = std::make_unique<Chip>(impl_->clock, *impl_, impl_->id, options);
  impl_->chip_generation++;
  impl_->cb_generation.store(impl_->chip_generation);
  impl_->pin_fn = on_pin;
  impl_->pin_ctx = context;
  return true;
}

void UdpStation::close_chip() {
  // The callback lock is not taken from inside a callback (the station's own
  // thread already holds it).
  bool own_thread = std::this_thread::get_id() == impl_->thread.get_id();
  std::unique_lock<std::mutex> cb(impl_->cb_mu, std::defer_lock);
  if (!own_thread) cb.lock();
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->chip) return;
    impl_->chip->reset();  // a transmission in flight is cut for the others
    impl_->chip.reset();
    impl_->chip_generation++;
    impl_->cb_generation.store(impl_->chip_generation);
    impl_->pin_fn = nullptr;
    impl_->pin_ctx = nullptr;
  }
  impl_->flush_trace();
}

void UdpStation::transfer(const std::uint8_t* out, std::size_t len, std::uint8_t* in) {
  impl_->host_call([&] {
    if (impl_->chip) impl_->chip->transfer(out, in, len);
    return 0;
  });
}

std::int32_t UdpStation::pin(std::int32_t pin) {
  // BUSY (2) never reads high: the driver reads it around every command, and
  // that costs no lock and no look at the chip.
  if (pin != 1) return 0;
  return impl_->host_call([&] { return impl_->chip && impl_->chip->dio1() ? 1 : 0; });
}

void UdpStation::reset() {
  impl_->host_call([&] {
    if (impl_->chip) impl_->chip->reset();
    return 0;
  });
}

std::int64_t UdpStation::quiet_for_us() {
  return impl_->host_call([&]() -> std::int64_t { return impl_->chip ? impl_->chip->quiet_for_us() : -1; });
}

HostSleep UdpStation::host_sleep(int fd, std::int64_t max_us, const RiseHold* hold) {
  return impl_->host_sleep(fd, max_us, hold);
}

ChipView UdpStation::view() {
  return impl_->host_call([&] { return impl_->chip ? impl_->chip->view() : ChipView{}; });
}

std::int32_t UdpStation::node_id() const { return impl_->id; }

const std::string& UdpStation::ether_dir() const { return impl_->dir; }

std::vector<std::string> UdpStation::trace() const { return impl_->trace.lines(); }

StationCounters UdpStation::counters() const {
  std::lock_guard lock(impl_->mu);
  StationCounters c = impl_->stats;
  c.registered = impl_->registered;
  c.peers = impl_->peers.size();
  return c;
}

}  // namespace calvor
