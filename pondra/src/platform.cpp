/*
 * Gives the node what it needs from the operating system: a millisecond clock with a fixed origin,
 * random bytes, a log ring behind a mutex and a store with one file per record. SimPlatform's
 * methods hand their work to these pieces and to the door. A record that kv_load finds but cannot
 * read is remembered in unread_, and kv_save refuses it from then on, so a load decides what later
 * saves may do. Saves, deletes and host sends also bump ACTS.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "door.hpp"
#include "env.hpp"
#include "hooks.hpp"
#include "orvane_core/wipe.hpp"
#include "orvane_crypto/sha256.hpp"
#include "orvane_log/log.hpp"

namespace pondra {

using orvane_node::KvKey;
using orvane_node::KvKind;
using orvane_node::KvLoad;
using orvane_node::PlatformError;
using orvane_node::PlatformStatus;

std::chrono::steady_clock::time_point ProcessStart::instant() const {
  // The first call sets the origin, and the language guarantees a single initialisation even when
  // threads race here.
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

std::uint64_t node_time_ms() {
  const auto origin = START.instant();
  const auto now = std::chrono::steady_clock::now();
  // A negative difference would turn into a huge unsigned time, so it is cut to 0.
  if (now < origin) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count());
}

// Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days; compare two
// readings by their unsigned difference, not by size.
std::uint32_t clock_ms32() { return static_cast<std::uint32_t>(node_time_ms()); }

std::atomic<std::uint64_t> ACTS{0};
std::atomic<bool> REBOOT_REQUESTED{false};
LogRing RING;

void LogRing::write(std::string_view line) {
  std::lock_guard lock(mu);
  ring.write_str(line);
}

void LogRing::clear() {
  std::lock_guard lock(mu);
  ring.clear();
}

std::size_t LogRing::drain(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu);
  return ring.drain(out);
}

// Both numbers are read under one lock, so they describe the same moment.
orvane_node::LogStats LogRing::stats() {
  std::lock_guard lock(mu);
  return {ring.len(), ring.dropped()};
}

// ---- random source ----

Entropy Entropy::from_env(std::int32_t node_id) {
  auto seed = env_text("PONDRA_SEED");
  if (seed && !seed->empty()) return with_seed(*seed, node_id);
  return from_os();
}

// The same seed text and node id give the same byte stream on every run, while stations sharing
// one seed text still differ through their ids.
Entropy Entropy::with_seed(std::string_view seed_text, std::int32_t node_id) {
  Entropy e;
  e.seeded_ = true;
  auto bytes = [](std::string_view t) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
  };
  // A zero byte closes the label and the seed text, so the end of one field does not run into the
  // next.
  const std::uint8_t zero = 0;
  const auto id = static_cast<std::uint32_t>(node_id);
  // Shifts fix the byte order whatever the machine: id 258 gives 02 01 00 00, and id -1 gives four
  // ff bytes.
  const std::uint8_t id_le[4] = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  orvane_crypto::Sha256 h;
  h.update(bytes("pondra station entropy")).update({&zero, 1}).update(bytes(seed_text)).update({&zero, 1});
  h.update(id_le);
  h.finish(e.seed_);
  return e;
}

Entropy Entropy::from_os() { return Entropy(); }

// The source is wiped so that the seed stays in one object only. It keeps its seeded_ flag and
// counter, so a moved-from Entropy must not be asked for bytes again.
Entropy::Entropy(Entropy&& other) noexcept
    : seeded_(other.seeded_),
      counter_(other.counter_),
      pos_(other.pos_),
      seed_(other.seed_),
      block_(other.block_) {
  other.wipe();
}

Entropy& Entropy::operator=(Entropy&& other) noexcept {
  // Without this test a self-move would wipe the seed it is meant to keep.
  if (this != &other) {
    seeded_ = other.seeded_;
    counter_ = other.counter_;
    pos_ = other.pos_;
    seed_ = other.seed_;
    block_ = other.block_;
    other.wipe();
  }
  return *this;
}

Entropy::~Entropy() { wipe(); }

void Entropy::wipe() {
  orvane_core::secure_wipe(seed_.data(), seed_.size());
  orvane_core::secure_wipe(block_.data(), block_.size());
  // 32 marks the block as used up, so a later fill builds a new one and does not hand out wiped
  // bytes.
  pos_ = 32;
}

namespace {

// Collects short reads until out is full; an end of file before that counts as failure, since part
// of out would be left unfilled.
bool read_random_device(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

// With a seed, each 32-byte block is the SHA-256 of the seed and an 8-byte little-endian counter.
// What is left of a block serves the next call, so the stream does not depend on how it is cut up:
// from a fresh block, calls for 4 and then 40 bytes take 4, then the remaining 28 and 12 of the
// next block. Without a seed, the bytes come from the kernel at each call.
PlatformStatus Entropy::fill(std::span<std::uint8_t> out) {
  if (seeded_) {
    for (auto& b : out) {
      if (pos_ == 32) {
        std::uint8_t input[40];
        std::memcpy(input, seed_.data(), 32);
        for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
        orvane_crypto::Sha256().update(input).finish(block_);
        orvane_core::secure_wipe(input, sizeof input);
        ++counter_;
        pos_ = 0;
      }
      b = block_[pos_++];
    }
    return PlatformStatus::success();
  }
  std::size_t got = 0;
  while (got < out.size()) {
    // The kernel may return fewer bytes than asked for, so the loop goes on from what it has.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A kernel without this call leaves the random device, which fills only the part still
      // missing; if that fails too, the caller gets the random error.
      if (errno == ENOSYS) {
        if (read_random_device(out.subspan(got))) return PlatformStatus::success();
      }
      return PlatformError::random();
    }
    got += static_cast<std::size_t>(n);
  }
  return PlatformStatus::success();
}

// ---- the store ----

std::optional<std::string> make_store_dir(const std::string& path) {
  // Each missing level in turn, so every directory made here is 0700: the
  // store holds the station's private keys.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    // For "state/kv" the first search stops at 5 and gives "state"; the second finds no slash and
    // gives the whole path, which also ends the loop.
    pos = path.find('/', pos + 1);
    const std::string level = path.substr(0, pos);
    // Happens for an empty path alone, which succeeds with nothing made.
    if (level.empty()) continue;
    if (::mkdir(level.c_str(), 0700) != 0) {
      const int err = errno;
      struct stat st {};
      // A directory that is already there is accepted with the mode it has, also when reached
      // through a link, as stat follows links.
      if (err == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fmt::format("mkdir {}: {}", path, os_error_text(err));
    }
  }
  return std::nullopt;
}

// These names are the store's format on disk: changing one makes existing stores lose sight of
// that record. Interface settings start at 16, above the fixed numbers 1 to 11, so index 2 is file
// "18". A kind without a name loads as absent and cannot be saved or deleted.
std::optional<std::string> kv_file_name(KvKey key) {
  switch (key.kind) {
    case KvKind::Identity: return "1";
    case KvKind::LoRaConfig: return std::to_string(16u + key.index);
    case KvKind::AuthKeys: return "2";
    case KvKind::MgmtAcl: return "6";
    case KvKind::NodeConfig: return "5";
    case KvKind::Page: return "3";
    case KvKind::TcpUplink: return "4";
    case KvKind::NodeName: return "7";
    case KvKind::BootCounter: return "8";
    case KvKind::Ratchets: return "9";
    case KvKind::DutyLedger: return "10";
    case KvKind::MailboxRules: return "11";
    case KvKind::Mesh:
    case KvKind::WifiSta:
    case KvKind::WifiAp: return std::nullopt;
  }
  return std::nullopt;
}

bool host_keeps_mail_setting() {
  // Read once, so later changes to the environment have no effect in this process.
  static const bool keeps = env_switch("PONDRA_HOST_KEEPS_MAIL");
  return keeps;
}

SimPlatform::SimPlatform(Entropy entropy, std::string store_dir)
    : entropy_(std::move(entropy)), dir_(std::move(store_dir)) {}

std::uint64_t SimPlatform::now_ms() { return node_time_ms(); }

void UnreadRecords::note(std::string_view name) {
  if (!holds(name)) names_.emplace_back(name);
}

bool UnreadRecords::holds(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// Gives the record's size, or an empty optional when there is none. A record that exists but
// cannot be read gives store_read and is noted against later saves; one larger than buf gives
// store_long and is not noted.
KvLoad SimPlatform::kv_load(KvKey key, std::span<std::uint8_t> buf) {
  auto name = kv_file_name(key);
  if (!name) return std::optional<std::size_t>{};
  const std::string path = path_of(*name);
  auto unreadable = [&](std::string_view why) -> KvLoad {
    orvane_log::warn("[kv] read {}: {}; the record is kept as it is and not written this run", path, why);
    unread_.note(*name);
    return PlatformError::store_read();
  };
  // A link planted at a record's path must not make the node read what it
  // points at; a FIFO there must not hold the node up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // A missing record is the normal state of a new store, so it is neither logged nor noted, and
    // a later save may create it.
    if (err == ENOENT) return std::optional<std::size_t>{};
    return unreadable(os_error_text(err));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path changes meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return unreadable(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file");
  }
  std::size_t got = 0;
  bool longer = false;
  int err = 0;
  for (;;) {
    // With room for 100 bytes, a record of exactly 100 reads 0 here and fits, while one of 101
    // reads 1 and is too long. An empty buf comes straight here.
    if (got == buf.size()) {
      // Full: one more byte says whether the record fits.
      std::uint8_t extra;
      ssize_t n = ::read(fd, &extra, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      longer = n > 0;
      break;
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return unreadable(os_error_text(err));
  if (longer) {
    // If the file reports no size although a byte too many was read, the least it can hold is
    // named instead.
    const auto size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : buf.size() + 1;
    orvane_log::warn("[kv] {} holds {} B, the caller has room for {}", path, size, buf.size());
    return PlatformError::store_long();
  }
  return std::optional<std::size_t>{got};
}

namespace {

bool write_whole(int fd, std::span<const std::uint8_t> bytes, int& err) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in and the caller has a cause to log.
      err = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rename is durable only once the directory entry is on disk too.
bool sync_dir(const std::string& dir, int& err) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) err = errno;
  ::close(fd);
  return ok;
}

}  // namespace

// The bytes go to a temporary file, which is synced, closed and then renamed over the record, so a
// crash leaves the old record or the new one, not a mix. A failure before the rename leaves the
// old record in place; if only the directory sync fails, the new one is already there although the
// save reports an error.
PlatformStatus SimPlatform::kv_save(KvKey key, std::span<const std::uint8_t> bytes) {
  // Counted before the outcome is known, so refused saves count too.
  ACTS.fetch_add(1, std::memory_order_relaxed);
  auto name = kv_file_name(key);
  if (!name) return PlatformError::store_write();
  // What could not be read is not replaced by what the node made up
  // without it.
  if (unread_.holds(*name)) return PlatformError::store_write();
  const std::string path = path_of(*name);
  const std::string tmp = path + ".tmp";
  auto fail = [&](int err, bool remove_tmp) -> PlatformStatus {
    // The error number was passed in by value beforehand, so unlink cannot change the cause that
    // is logged.
    if (remove_tmp) ::unlink(tmp.c_str());
    orvane_log::warn("[kv] write {}: {}", path, os_error_text(err));
    return PlatformError::store_write();
  };
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the
  // write outside the store.
  // O_NONBLOCK: nor may a FIFO there hold the node up.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fail(errno, false);
  // A FIFO that has a reader opens even with O_NONBLOCK, so the type is checked before a byte is
  // written.
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    orvane_log::warn("[kv] write {}: {} is not a regular file", path, tmp);
    return PlatformError::store_write();
  }
  int err = 0;
  if (!write_whole(fd, bytes, err)) {
    ::close(fd);
    return fail(err, true);
  }
  if (::fsync(fd) != 0) {
    err = errno;
    ::close(fd);
    return fail(err, true);
  }
  // Some file systems report a failed write only at close, so the record is not renamed until
  // close has succeeded.
  if (::close(fd) != 0) return fail(errno, true);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, true);
  // The temporary name is gone after the rename, so there is nothing to remove here.
  if (!sync_dir(dir_, err)) return fail(err, false);
  return PlatformStatus::success();
}

// Deleting a record that is not there succeeds. A record noted as unreadable stays barred from
// saving even once its file is deleted.
PlatformStatus SimPlatform::kv_delete(KvKey key) {
  ACTS.fetch_add(1, std::memory_order_relaxed);
  auto name = kv_file_name(key);
  if (!name) return PlatformError::store_write();
  const std::string path = path_of(*name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    orvane_log::warn("[kv] delete {}: {}", path, os_error_text(err));
    return PlatformError::store_write();
  }
  return PlatformStatus::success();
}

void SimPlatform::log_clear() { RING.clear(); }

std::size_t SimPlatform::log_drain(std::span<std::uint8_t> buf) { return RING.drain(buf); }

orvane_node::LogStats SimPlatform::log_stats() { return RING.stats(); }

PlatformStatus SimPlatform::fill_random(std::span<std::uint8_t> buf) { return entropy_.fill(buf); }

void SimPlatform::host_send(std::span<const std::uint8_t> frame, bool in_host_command) {
  // Host activity drops to 0 before the reply is handed to the door, and only for frames that
  // answer a host command.
  if (in_host_command) report_host_activity(0);
  ACTS.fetch_add(1, std::memory_order_relaxed);
  door::host_tx(frame);
}

// Only raises the flag and returns at once. Relaxed order is enough because no other data is
// handed over with it.
void SimPlatform::request_reboot() { REBOOT_REQUESTED.store(true, std::memory_order_relaxed); }

bool SimPlatform::host_keeps_mail() { return host_keeps_mail_setting(); }

bool SimPlatform::host_holds_door() { return door::host_held(); }

}  // namespace pondra
