/*
 * Turns pin moves and byte-wise SPI calls into whole transfers on a simulated chip. NSS falling
 * empties a shared buffer, writes append to it, and the transfer happens at a read or, for a
 * write-only command, when NSS rises. The bus and the pins share one Inner, whose last owner takes
 * the chip off CHIPS and closes it. CHIPS also tells the delays and the library sleeps which chips
 * to ask. In the other direction the library reports DIO1 through on_pin, which keeps the level
 * and wakes the engine loop through the pipe.
 */
#include "pondra_hal/hal.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace pondra_hal {

namespace {

constexpr LibraryCalls kLibrary{calvor_open,         calvor_transfer, calvor_pin,   calvor_reset,
                                calvor_quiet_for_us, calvor_close,    calvor_sleep, calvor_sleep_to_header};
std::atomic<const LibraryCalls*> g_calls{&kLibrary};

constexpr std::uint32_t kStretchBelowNs = 1'000'000;
// A chip quiet for longer is still asked again after a second.
constexpr std::int64_t kQuietCapUs = 1'000'000;

// The driver's commands after which a real chip holds BUSY high for a while.
bool makes_busy(std::uint8_t op) {
  switch (op) {
    case 0x80:  // SetStandby
    case 0x82:  // SetRx
    case 0x83:  // SetTx
    case 0x86:  // SetRfFrequency
    case 0x89:  // Calibrate
    case 0x8A:  // SetPacketType
    case 0x94:  // SetRxDutyCycle
    case 0x96:  // SetRegulatorMode
    case 0x97:  // SetDIO3AsTcxoCtrl
    case 0x98:  // CalibrateImage
    case 0xC5:  // SetCad
      return true;
    default: return false;
  }
}

std::atomic<void (*)()> g_before_sleep{nullptr};

void sleep_ns(std::uint64_t ns) {
  if (ns == 0) return;
  if (auto before = g_before_sleep.load(std::memory_order_relaxed)) before();
  // The wait is relative, so after a signal it goes on with the remaining time only. 1'500'000'000
  // ns becomes 1 s and 500'000'000 ns.
  timespec req{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec rem{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

}  // namespace

const LibraryCalls& library() { return *g_calls.load(); }

// Only the pointer is kept, so the caller's table must live until another one replaces it.
void use_library_calls(const LibraryCalls* calls) { g_calls.store(calls != nullptr ? calls : &kLibrary); }

void set_before_sleep(void (*before)()) { g_before_sleep.store(before, std::memory_order_relaxed); }

constinit ChipList CHIPS;
constinit std::atomic<bool> DIO1_HIGH{false};
constinit AttentionPipe ATTENTION;

PipeEnds AttentionPipe::ends() {
  // A failed pipe2 still counts as the one call, so it is not tried again and ends_ keeps its -1
  // values.
  std::call_once(once_, [this] {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) ends_ = {fds[0], fds[1]};
  });
  return ends_;
}

void AttentionPipe::notify() {
  int fd = ends().write_end;
  if (fd < 0) return;
  std::uint8_t one = 1;
  ssize_t r = ::write(fd, &one, 1);
  (void)r;  // a full pipe already wakes the reader
}

std::size_t AttentionPipe::drain() {
  int fd = ends().read_end;
  if (fd < 0) return 0;
  std::size_t taken = 0;
  std::uint8_t buf[64];
  for (;;) {
    // A full buffer may have left bytes behind, so the loop goes on. With exactly 64 bytes
    // waiting, the second read fails with EAGAIN, as the pipe is non-blocking, and ends it.
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      taken += static_cast<std::size_t>(r);
      // A short read took the last byte: no second call to learn it is empty.
      if (static_cast<std::size_t>(r) < sizeof buf) return taken;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return taken;
    }
  }
}

namespace {
// The descriptor this thread sleeps on in the library, -1 when it does not.
thread_local int t_sleep_fd = -1;
}  // namespace

void on_pin(void*, std::int32_t pin, std::int32_t level) {
  if (pin != 1) return;
  if (level == 0) {
    DIO1_HIGH.store(false);
    return;
  }
  // Only a change from low to high counts as a rise; a repeated high report stops here.
  if (DIO1_HIGH.exchange(true)) return;
  const int read_end = ATTENTION.ends().read_end;
  // t_sleep_fd belongs to the thread, so the byte is left out only when the library calls back on
  // the very thread that sleeps on the pipe. Any other thread sees its own -1 and writes the byte.
  if (read_end < 0 || t_sleep_fd != read_end) ATTENTION.notify();
}

std::optional<Slept> sleep_in_chip(int fd, std::uint64_t max_us, const WaitGrid* grid) {
  const LibraryCalls& calls = library();
  const auto sleep = calls.sleep;
  if (sleep == nullptr) return std::nullopt;
  calvor_chip* chip = nullptr;
  {
    // The lock covers the lookup only: a sleep may last max_us and would hold up opening, closing
    // and delay planning on other threads.
    std::lock_guard lock(CHIPS.mu);
    if (CHIPS.count == 0) return std::nullopt;
    chip = CHIPS.handles[0];
  }
  std::int32_t ready = 0;
  std::int64_t rose_ago = -1;
  // Without the clamp a huge limit such as UINT64_MAX would turn into -1.
  const auto i64 = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  };
  // Set before the call, because on_pin may run inside it, and cleared right after, or a later
  // rise on this thread would write no byte.
  t_sleep_fd = fd;
  const std::int64_t us =
      grid != nullptr && calls.sleep_to_header != nullptr
          ? calls.sleep_to_header(chip, fd, i64(max_us), i64(grid->origin_ago_us), i64(grid->step_us),
                                  i64(grid->window_us), &ready, &rose_ago)
          : sleep(chip, fd, i64(max_us), &ready);
  t_sleep_fd = -1;
  // A negative answer means that the library did not sleep, so the caller has to.
  if (us < 0) return std::nullopt;
  Slept out{static_cast<std::uint64_t>(us), ready != 0, std::nullopt};
  // The plain sleep leaves rose_ago at -1, and the field then stays empty.
  if (rose_ago >= 0) out.rose_ago_us = static_cast<std::uint64_t>(rose_ago);
  return out;
}

// ---------------------------------------------------------------------------

namespace detail {

// The state that the bus and pins of one chip share. mu guards buf, answer, selected and read; the
// two atomics are used by pins that do not take it, or, for busy_pulse, by the BUSY pin.
struct Inner {
  explicit Inner(calvor_chip* h) : handle(h) {
    buf.reserve(272);
    answer.reserve(272);
  }

  ~Inner() {
    {
      std::lock_guard lock(CHIPS.mu);
      std::size_t kept = 0;
      // Closes the gap and keeps the opening order: taking B from A, B, C leaves A, C and a count
      // of 2. A handle that was not listed changes nothing.
      for (std::size_t i = 0; i < CHIPS.count; ++i) {
        if (CHIPS.handles[i] != handle) CHIPS.handles[kept++] = CHIPS.handles[i];
      }
      for (std::size_t i = kept; i < CHIPS.count; ++i) CHIPS.handles[i] = nullptr;
      CHIPS.count = kept;
    }
    // Closed only after it has left the list, since delay_plan_ns asks listed chips under the lock
    // and must not reach a closed one.
    library().close(handle);
  }

  // A copy would close the same handle a second time.
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  calvor_chip* const handle;
  std::mutex mu;  // the transaction
  std::vector<std::uint8_t> buf;
  std::vector<std::uint8_t> answer;  // the chip's reply, kept to be used again
  bool selected = false;
  // Set once a read has sent buf. The bytes stay until the next write, read or NSS fall drops
  // them, and an NSS rise sends nothing more.
  bool read = false;
  std::atomic<bool> reset_held{false};
  std::atomic<bool> busy_pulse{false};
};

}  // namespace detail

bool SimSpi::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(inner_->mu);
  if (inner_->read) {
    inner_->buf.clear();
    inner_->read = false;
  }
  inner_->buf.insert(inner_->buf.end(), bytes.begin(), bytes.end());
  return true;
}

bool SimSpi::read(std::span<std::uint8_t> out) {
  std::lock_guard lock(inner_->mu);
  auto& buf = inner_->buf;
  // The reply to the bytes already written is skipped: after 4 written bytes a 2-byte read
  // transfers 6, and out takes answer bytes 4 and 5.
  std::size_t start = buf.size();
  if (inner_->read) {
    buf.clear();
    inner_->read = false;
    start = 0;
  }
  buf.insert(buf.end(), out.size(), 0x00);
  auto& answer = inner_->answer;
  answer.assign(buf.size(), 0x00);
  library().transfer(inner_->handle, buf.data(), buf.size(), answer.data());
  std::copy(answer.begin() + static_cast<std::ptrdiff_t>(start), answer.end(), out.begin());
  inner_->read = true;
  return true;
}

bool SimPin::set_low() {
  switch (kind_) {
    case PinKind::Nss: {
      std::lock_guard lock(inner_->mu);
      inner_->selected = true;
      inner_->read = false;
      inner_->buf.clear();
      break;
    }
    case PinKind::Nreset: inner_->reset_held.store(true); break;
    default: break;
  }
  return true;
}

bool SimPin::set_high() {
  switch (kind_) {
    case PinKind::Nss: {
      std::lock_guard lock(inner_->mu);
      auto& buf = inner_->buf;
      // Sends only what no read has sent yet, and only within an NSS frame that wrote something.
      if (inner_->selected && !inner_->read && !buf.empty()) {
        auto& answer = inner_->answer;
        answer.assign(buf.size(), 0x00);
        library().transfer(inner_->handle, buf.data(), buf.size(), answer.data());
        // The first byte is the opcode. A transaction that ended in a read does not get here, so
        // it arms no pulse.
        if (makes_busy(buf[0])) inner_->busy_pulse.store(true);
      }
      inner_->selected = false;
      break;
    }
    case PinKind::Nreset:
      // The exchange makes one reset out of each low-to-high change; a line that is already high
      // does nothing.
      if (inner_->reset_held.exchange(false)) library().reset(inner_->handle);
      break;
    default: break;
  }
  return true;
}

bool SimPin::is_high() {
  switch (kind_) {
    case PinKind::Nss: {
      std::lock_guard lock(inner_->mu);
      return !inner_->selected;
    }
    case PinKind::Nreset: return !inner_->reset_held.load();
    case PinKind::Busy:
      // The simulated chip is never busy; this one high reading is what lets
      // the driver's wait for BUSY to rise end at once.
      if (inner_->busy_pulse.exchange(false)) return true;
      return library().pin(inner_->handle, 2) != 0;
    case PinKind::Dio1: return library().pin(inner_->handle, 1) != 0;
  }
  return false;
}

std::uint64_t delay_plan_ns(std::uint32_t ns) {
  if (ns == 0 || ns >= kStretchBelowNs) return ns;
  std::int64_t q = -1;
  {
    std::lock_guard lock(CHIPS.mu);
    if (CHIPS.count == 0) return ns;
    for (std::size_t i = 0; i < CHIPS.count; ++i) {
      std::int64_t a = library().quiet_for_us(CHIPS.handles[i]);
      // One chip that cannot tell its quiet time rules out stretching for all of them.
      if (a < 0) return ns;
      q = i == 0 ? a : std::min(q, a);
    }
  }
  // Capped before the change to nanoseconds, which also keeps the product from overflowing.
  std::uint64_t quiet_ns = static_cast<std::uint64_t>(std::min(q, kQuietCapUs)) * 1000;
  return std::max<std::uint64_t>(ns, quiet_ns);
}

void StdDelay::delay_ns(std::uint32_t ns) { sleep_ns(delay_plan_ns(ns)); }

std::optional<Chip> Chip::open(std::int32_t slot) {
  calvor_chip* handle = library().open(slot, on_pin, nullptr);
  if (handle == nullptr) return std::nullopt;
  return Chip(handle);
}

Chip::Chip(calvor_chip* handle) : inner_(std::make_shared<detail::Inner>(handle)) {
  std::lock_guard lock(CHIPS.mu);
  // Beyond the list's capacity a chip still works; delays just do not ask it.
  if (CHIPS.count < CHIPS.handles.size()) CHIPS.handles[CHIPS.count++] = handle;
}

Chip::Parts Chip::split() && {
  Parts parts{SimSpi(inner_), SimPin(inner_, PinKind::Nss), SimPin(inner_, PinKind::Nreset),
              SimPin(inner_, PinKind::Busy), SimPin(inner_, PinKind::Dio1)};
  // Drops the Chip's own reference, so that the parts alone keep the handle open; handle() on this
  // Chip answers null from then on.
  inner_.reset();
  return parts;
}

calvor_chip* Chip::handle() const { return inner_ ? inner_->handle : nullptr; }

}  // namespace pondra_hal
