// The medium between processes: each station registers in its ether's
// directory and sends one UDP datagram per transmission to every other live
// station; each receiver decides its own outcome.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calvor/sim.hpp"
#include "chip.hpp"
#include "links.hpp"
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

constexpr std::uint8_t kMagic[4] = {'C', 'L', 'V', '1'};
constexpr std::uint8_t kFrame = 1;
constexpr std::uint8_t kCut = 2;
constexpr std::size_t kMaxPeers = 1024;
constexpr std::size_t kMaxDatagram = 512;

struct MonotonicClock final : Clock {
  std::int64_t now_us() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
  }
};

struct Address {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int family() const { return ss.ss_family; }
  std::uint16_t port() const {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  void set_port(std::uint16_t p) {
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(p);
    else reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(p);
  }
  bool loopback() const {
    if (ss.ss_family == AF_INET) {
      return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
    }
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  std::string host() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }
  bool same(const Address& o) const {
    if (ss.ss_family != o.ss.ss_family || port() != o.port()) return false;
    if (ss.ss_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in*>(&o.ss)->sin_addr.s_addr;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&o.ss)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  static bool parse(const std::string& host, std::uint16_t port, Address& out) {
    out = Address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      out.len = sizeof(sockaddr_in);
      return true;
    }
    out = Address{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      out.len = sizeof(sockaddr_in6);
      return true;
    }
    return false;
  }
};

// Big-endian datagram writer and reader with bounds checks.
struct Out {
  std::uint8_t buf[kMaxDatagram];
  std::size_t n = 0;
  void u8(std::uint8_t v) {
    if (n < sizeof buf) buf[n++] = v;
  }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(const std::uint8_t* p, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) u8(p[i]);
  }
};

struct In {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool ok = true;
  std::uint8_t u8() {
    if (at >= n) {
      ok = false;
      return 0;
    }
    return p[at++];
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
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

bool parse_registration(const char* text, std::size_t len, Address& out) {
  // "<pid> <host> <port>\n"
  std::string_view s(text, len);
  std::size_t a = s.find(' ');
  if (a == std::string_view::npos) return false;
  std::size_t b = s.find(' ', a + 1);
  if (b == std::string_view::npos) return false;
  std::size_t e = s.find('\n', b + 1);
  if (e == std::string_view::npos) return false;
  std::string host(s.substr(a + 1, b - a - 1));
  unsigned port = 0;
  auto [p, ec] = std::from_chars(s.data() + b + 1, s.data() + e, port);
  if (ec != std::errc() || p != s.data() + e || port == 0 || port > 65535) return false;
  return Address::parse(host, static_cast<std::uint16_t>(port), out);
}

bool parse_node_file(const char* name, std::int32_t& id) {
  std::string_view s(name);
  constexpr std::string_view kPrefix = "station.";
  if (s.substr(0, kPrefix.size()) != kPrefix) return false;
  s.remove_prefix(kPrefix.size());
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

struct UdpStation::Impl final : ChipPort {
  struct Peer {
    std::int32_t id = 0;
    int fd = -1;
  };

  std::int32_t id = 0;
  std::string ether;
  std::string dir;
  std::string own_file;
  StationOptions options;
  Address bound;
  int sock = -1;
  int wake = -1;
  int reg_fd = -1;

  MonotonicClock clock;
  LinkFile links{""};
  Trace trace;

  std::mutex mu;  // the chip, the peers and the socket's reading side
  std::unique_ptr<Chip> chip;
  std::uint64_t chip_generation = 0;
  std::vector<Peer> peers;
  std::int64_t dir_mtime_ns = -1;
  std::int64_t thread_deadline = kNever;
  bool stopping = false;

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
    poke();
    if (thread.joinable()) thread.join();
    if (reg_fd >= 0) {
      ::unlink(own_file.c_str());
      ::close(reg_fd);
    }
    for (Peer& p : peers) ::close(p.fd);
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
  }

  void poke() const {
    if (wake < 0) return;
    std::uint64_t one = 1;
    ssize_t r = ::write(wake, &one, sizeof one);
    (void)r;
  }

  // --- registry

  std::int32_t register_self() {
    reg_fd = ::open(own_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (reg_fd < 0) return kRegistry;
    struct stat st {};
    if (::fstat(reg_fd, &st) != 0 || !S_ISREG(st.st_mode)) return kRegistry;
    // An open-file-description lock lives exactly as long as this station,
    // even when a process holds several, and dies with a crashed process.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(reg_fd, F_OFD_SETLK, &fl) != 0) {
      ::close(reg_fd);
      reg_fd = -1;
      return errno == EAGAIN || errno == EACCES ? kNodeLive : kRegistry;
    }
    std::string text = std::to_string(::getpid()) + " " + bound.host() + " " + std::to_string(bound.port()) + "\n";
    if (::ftruncate(reg_fd, 0) != 0 ||
        ::pwrite(reg_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      return kRegistry;
    }
    return 0;
  }

  static bool alive(int fd) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
  }

  static bool read_address(int fd, Address& out) {
    char buf[128];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    return n > 0 && parse_registration(buf, static_cast<std::size_t>(n), out);
  }

  void rescan(bool force) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return;
    std::int64_t mtime = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (!force && mtime == dir_mtime_ns) return;
    dir_mtime_ns = mtime;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::int32_t> seen;
    while (dirent* e = ::readdir(d)) {
      std::int32_t pid = 0;
      if (!parse_node_file(e->d_name, pid) || pid == id) continue;
      seen.push_back(pid);
      bool known = std::any_of(peers.begin(), peers.end(), [&](const Peer& p) { return p.id == pid; });
      if (known || peers.size() >= kMaxPeers) continue;
      std::string path = dir + "/" + e->d_name;
      int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) peers.push_back({pid, fd});
    }
    ::closedir(d);
    // Registrations whose file went away are forgotten; a file replaced by a
    // new one is opened afresh on the next scan.
    for (auto it = peers.begin(); it != peers.end();) {
      struct stat now {};
      struct stat held {};
      std::string path = dir + "/station." + std::to_string(it->id);
      bool gone = std::find(seen.begin(), seen.end(), it->id) == seen.end() ||
                  ::stat(path.c_str(), &now) != 0 || ::fstat(it->fd, &held) != 0 || now.st_ino != held.st_ino;
      if (gone) {
        ::close(it->fd);
        it = peers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The live registration of a node id, if any.
  bool peer_address(std::int32_t pid, Address& out, bool rescan_on_miss) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const Peer& p : peers) {
        if (p.id == pid && alive(p.fd) && read_address(p.fd, out)) return true;
      }
      if (!rescan_on_miss || pass == 1) break;
      rescan(true);
    }
    return false;
  }

  // --- the air

  void send_to_peers(const Out& d) {
    rescan(false);
    for (const Peer& p : peers) {
      Address to;
      if (!alive(p.fd) || !read_address(p.fd, to) || to.family() != bound.family()) continue;
      if (!to.loopback() && !options.allow_remote) continue;
      ssize_t r;
      do {
        r = ::sendto(sock, d.buf, d.n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
      } while (r < 0 && errno == EINTR);
    }
  }

  void header(Out& d, std::uint8_t type, const Air& air) const {
    d.bytes(kMagic, sizeof kMagic);
    d.u8(type);
    d.u8(static_cast<std::uint8_t>(ether.size()));
    d.bytes(reinterpret_cast<const std::uint8_t*>(ether.data()), ether.size());
    d.u32(static_cast<std::uint32_t>(air.sender));
    d.u32(air.seq);
    d.u64(static_cast<std::uint64_t>(air.start_us));
  }

  void transmit(const Air& air) override {
    if (trace.active()) trace.write(trace_tx_line(air.start_us, air));
    Out d;
    header(d, kFrame, air);
    d.u64(static_cast<std::uint64_t>(air.cut_us));
    d.u32(air.freq_hz);
    d.u8(air.bw_code);
    d.u8(air.sf);
    d.u8(air.cr);
    d.u8(static_cast<std::uint8_t>((air.ldro ? 1 : 0) | (air.implicit_header ? 2 : 0) | (air.crc_on ? 4 : 0) |
                                   (air.invert_iq ? 8 : 0)));
    d.u16(air.preamble);
    d.u16(air.sync_word);
    d.u8(static_cast<std::uint8_t>(air.power_dbm));
    d.u8(air.len);
    d.bytes(air.payload.data(), air.len);
    send_to_peers(d);
  }

  void cut(const Air& air, std::int64_t on_air_us) override {
    if (trace.active()) trace.write(trace_cut_line(clock.now_us(), air, on_air_us));
    Out d;
    header(d, kCut, air);
    d.u64(static_cast<std::uint64_t>(on_air_us));
    send_to_peers(d);
  }

  void reception(std::int64_t at_us, const Air& air, Outcome outcome, double rssi_dbm, double snr_db) override {
    if (trace.active()) trace.write(trace_rx_line(at_us, id, air, outcome, rssi_dbm, snr_db));
  }

  void on_datagram(const std::uint8_t* p, std::size_t n, const Address& from) {
    In in{p, n};
    for (std::uint8_t m : kMagic) {
      if (in.u8() != m) return;
    }
    std::uint8_t type = in.u8();
    std::uint8_t name_len = in.u8();
    if (!in.ok || name_len != ether.size() || in.at + name_len > n ||
        std::memcmp(p + in.at, ether.data(), name_len) != 0) {
      return;
    }
    in.at += name_len;
    Air air;
    air.sender = static_cast<std::int32_t>(in.u32());
    air.seq = in.u32();
    air.start_us = static_cast<std::int64_t>(in.u64());
    if (!in.ok || air.sender == id) return;
    if (!from.loopback() && !options.allow_remote) return;
    // Only a live station of this ether, speaking from where it registered,
    // is heard.
    Address reg;
    if (!peer_address(air.sender, reg, true) || !reg.same(from)) return;
    if (!chip) return;
    // Clocks of other hosts are not ours: a remote frame starts when it lands.
    if (!from.loopback()) air.start_us = clock.now_us();

    if (type == kCut) {
      auto on_air = static_cast<std::int64_t>(in.u64());
      if (in.ok && on_air >= 0) chip->cut_heard(air.sender, air.seq, on_air);
      return;
    }
    if (type != kFrame) return;
    air.cut_us = static_cast<std::int64_t>(in.u64());
    air.freq_hz = in.u32();
    air.bw_code = in.u8();
    air.sf = in.u8();
    air.cr = in.u8();
    std::uint8_t flags = in.u8();
    air.ldro = (flags & 1) != 0;
    air.implicit_header = (flags & 2) != 0;
    air.crc_on = (flags & 4) != 0;
    air.invert_iq = (flags & 8) != 0;
    air.preamble = in.u16();
    air.sync_word = in.u16();
    air.power_dbm = static_cast<std::int8_t>(in.u8());
    air.len = in.u8();
    if (!in.ok || in.at + air.len != n) return;
    if (air.sf < 5 || air.sf > 12 || air.cr < 5 || air.cr > 8 || air.preamble == 0 || air.cut_us < -1 ||
        bandwidth_hz(air.bw_code) == 0) {
      return;
    }
    std::memcpy(air.payload.data(), p + in.at, air.len);

    Link link = links.current().between(air.sender, id);
    if (link.off) {
      reception(clock.now_us(), air, Outcome::NoLink, 0.0, 0.0);
      return;
    }
    double dbm = air.power_dbm - link.loss_db;
    if (drops(options.seed, air.sender, id, air.seq, link.drop)) {
      reception(clock.now_us(), air, Outcome::Dropped, dbm, 0.0);
      return;
    }
    chip->hear(air, dbm, air.start_us);
  }

  void drain_socket() {
    std::uint8_t buf[kMaxDatagram];
    for (;;) {
      Address from;
      from.len = sizeof from.ss;
      ssize_t r = ::recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      on_datagram(buf, static_cast<std::size_t>(r), from);
    }
  }

  // Brings the chip up to now; called with mu held before anything looks at it.
  void catch_up() {
    drain_socket();
    if (chip) chip->advance(clock.now_us());
  }

  // After a call from the host: wake the thread when it must deliver a pin
  // change or wake earlier than it planned.
  void after_call() {
    if (!chip) return;
    if (chip->has_pin_changes() || chip->next_event_us() < thread_deadline) poke();
  }

  // --- the station's thread

  void run() {
    pthread_setname_np(pthread_self(), "calvor");
    std::vector<std::int8_t> levels;
    for (;;) {
      std::int64_t deadline;
      std::uint64_t gen;
      levels.clear();
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        catch_up();
        if (chip) {
          int level;
          while ((level = chip->take_pin_change()) >= 0) levels.push_back(static_cast<std::int8_t>(level));
        }
        gen = chip_generation;
        deadline = chip ? chip->next_event_us() : kNever;
        thread_deadline = deadline;
      }
      if (!levels.empty()) {
        std::lock_guard lock(cb_mu);
        if (pin_fn != nullptr && cb_generation.load() == gen) {
          for (std::int8_t level : levels) pin_fn(pin_ctx, 1, level);
        }
      }
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
      timespec ts{};
      timespec* timeout = nullptr;
      if (deadline != kNever) {
        std::int64_t wait = std::max<std::int64_t>(0, deadline - clock.now_us());
        ts.tv_sec = wait / 1'000'000;
        ts.tv_nsec = (wait % 1'000'000) * 1000;
        timeout = &ts;
      }
      int r = ::ppoll(fds, 2, timeout, nullptr);
      if (r > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t v;
        ssize_t n = ::read(wake, &v, sizeof v);
        (void)n;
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
  impl->own_file = impl->dir + "/station." + std::to_string(node_id);
  if (options.dir.empty() || !private_dir(options.dir, true) || !private_dir(impl->dir, false)) {
    return fail(kRegistry);
  }
  impl->links = LinkFile(options.links_path.empty() ? impl->dir + "/links" : options.links_path);
  impl->trace.keep_in_memory(options.keep_trace);
  if (!options.trace_path.empty()) impl->trace.open_file(options.trace_path);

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
  if (impl->wake < 0) return fail(kSocket);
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
  std::lock_guard lock(impl_->mu);
  if (!impl_->chip) return;
  impl_->chip->reset();  // a transmission in flight is cut for the others
  impl_->chip.reset();
  impl_->chip_generation++;
  impl_->cb_generation.store(impl_->chip_generation);
  impl_->pin_fn = nullptr;
  impl_->pin_ctx = nullptr;
}

void UdpStation::transfer(const std::uint8_t* out, std::size_t len, std::uint8_t* in) {
  std::lock_guard lock(impl_->mu);
  impl_->catch_up();
  if (!impl_->chip) return;
  impl_->chip->transfer(out, in, len);
  impl_->after_call();
}

std::int32_t UdpStation::pin(std::int32_t pin) {
  std::lock_guard lock(impl_->mu);
  impl_->catch_up();
  if (!impl_->chip || pin != 1) return 0;  // BUSY (2) never reads high
  return impl_->chip->dio1() ? 1 : 0;
}

void UdpStation::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->catch_up();
  if (!impl_->chip) return;
  impl_->chip->reset();
  impl_->after_call();
}

std::int64_t UdpStation::quiet_for_us() {
  std::lock_guard lock(impl_->mu);
  impl_->catch_up();
  if (!impl_->chip) return -1;
  return impl_->chip->quiet_for_us();
}

ChipView UdpStation::view() {
  std::lock_guard lock(impl_->mu);
  impl_->catch_up();
  return impl_->chip ? impl_->chip->view() : ChipView{};
}

std::int32_t UdpStation::node_id() const { return impl_->id; }

const std::string& UdpStation::ether_dir() const { return impl_->dir; }

std::vector<std::string> UdpStation::trace() const { return impl_->trace.lines(); }

}  // namespace calvor
