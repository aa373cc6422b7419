// pondra: one radio node of a simulated mesh as a process. Start-up turns
// the environment into a running node and hands it to the engine loop; any
// failure on the way ends the process with status 1.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "calvor/calvor.h"
#include "console.hpp"
#include "cost.hpp"
#include "door.hpp"
#include "engine.hpp"
#include "env.hpp"
#include "hooks.hpp"
#include "node_setup.hpp"
#include "orvane_build_id.hpp"
#include "orvane_core/result.hpp"
#include "orvane_log/log.hpp"
#include "orvane_lora_radio/iface.hpp"
#include "orvane_node/node.hpp"
#include "orvane_sx1262/sx1262.hpp"
#include "platform.hpp"
#include "pondra_hal/hal.hpp"

namespace pondra {

namespace {

constexpr const char* kStoreDir = "state/kv";
constexpr const char* kLockFile = "state/lock";
constexpr std::int32_t kChipSlot = 0;

struct Station {
  std::int32_t node_id = 1;
  std::string dir = ".";
  std::string bind = "127.0.0.1";
  std::string ether;  // empty: the library's default ether
  // Whether the directory and the address came from their settings, so a
  // refusal can name them.
  bool dir_set = false;
  bool bind_set = false;
};

// The ether a station without one joins.
constexpr const char* kDefaultEther = "default";

bool socket_door() {
  const auto kind = env_text("PONDRA_DOOR");
  if (kind == std::optional<std::string>("unix")) return true;
  if (kind && !kind->empty()) refuse_setting("PONDRA_DOOR", *kind, "not unix, the door is a pseudo-terminal");
  return false;
}

// A set, UTF-8, non-empty value, else the default.
std::string text_or(const char* name, const char* fallback) {
  auto v = env_text(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

// Set, UTF-8 and not empty.
bool given(const char* name) {
  auto v = env_text(name);
  return v && !v->empty();
}

std::string working_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string_view hal_error_name(orvane_hal::HalError e) {
  switch (e) {
    case orvane_hal::HalError::Bus: return "Bus";
    case orvane_hal::HalError::Pin: return "Pin";
  }
  return "?";
}

// Only one process may run a node directory: two would write the same
// store and answer on the same door. The descriptor stays open, and the lock
// held, until the process ends. Without create it only looks: a lock file
// that is not there yet is no sign of another process and is left unmade.
std::optional<std::string> lock_node_dir(const std::string& dir_setting, bool create) {
  const int fd = ::open(kLockFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    const int err = errno;
    if (!create && (err == ENOENT || err == ENOTDIR)) return std::nullopt;
    return fmt::format("lock {}: {}", kLockFile, os_error_text(err));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return fmt::format("node directory {} is in use by another pondra", dir_setting);
    return fmt::format("lock {}: {}", kLockFile, os_error_text(err));
  }
  // A look only: the lock is taken for good once the store is made.
  if (!create) ::close(fd);
  return std::nullopt;
}

// Why the radio library refused a directory of its ether registry; none
// when it looks usable. The registry itself may be reached through a link,
// an ether's directory may not.
std::optional<std::string> unusable_dir(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    const int err = errno;
    return fmt::format("cannot be read or made: {}", os_error_text(err));
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if ((st.st_mode & 022) != 0) {
    return fmt::format("may be written by others than its owner (mode {:04o})", st.st_mode & 07777);
  }
  return std::nullopt;
}

// The cause of a refused station, in words.
std::string station_failure_cause(std::int32_t rc, const Station& st) {
  const std::string ether = st.ether.empty() ? std::string(kDefaultEther) : st.ether;
  switch (rc) {
    // The default ether and address are usable, so these come from the settings.
    case -1:
      if (ether == "." || ether == "..") {
        return fmt::format(
            "PONDRA_ETHER={}: the ether name is not usable: it is no name but a directory's own link", ether);
      }
      return fmt::format(
          "PONDRA_ETHER={}: the ether name is not usable: it takes 1 to 64 letters, digits, '.', '_' or '-'",
          ether);
    case -2: return fmt::format("PONDRA_BIND_ADDR={}: not an IP address", st.bind);
    case -3:
      return fmt::format("PONDRA_BIND_ADDR={}: not a loopback address; CALVOR_ALLOW_REMOTE=1 allows it",
                         st.bind);
    case -4: {
      const char* dir = std::getenv("CALVOR_DIR");
      const bool dir_set = dir != nullptr && *dir != '\0';
      const std::string registry = dir_set ? dir : "/tmp/calvor";
      if (auto why = unusable_dir(registry, true)) {
        if (dir_set) return fmt::format("CALVOR_DIR={}: the ether registry {}", registry, *why);
        return fmt::format("the ether registry {} {}", registry, *why);
      }
      const std::string ether_dir = registry + "/" + ether;
      if (auto why = unusable_dir(ether_dir, false)) {
        return fmt::format("the ether directory {} {}", ether_dir, *why);
      }
      return fmt::format("the station file {}/station.{} cannot be made or locked", ether_dir, st.node_id);
    }
    case -5:
      return fmt::format("node id {} is already live on the ether {}: another station runs with it",
                         st.node_id, ether);
    case -6:
      if (st.bind_set) {
        return fmt::format("PONDRA_BIND_ADDR={}: the station's UDP socket could not be opened or bound on it",
                           st.bind);
      }
      return fmt::format("the station's UDP socket could not be opened or bound on {}", st.bind);
    case -7: return "a station is already open in this process";
    case -8: return "the station's thread could not be started";
    default: return "the radio library gave no cause for this result";
  }
}

// A start-up failure, and its cause in words when the text alone does not
// tell it.
struct BootFailure {
  BootFailure(std::string t) : text(std::move(t)) {}  // NOLINT: every failure text is one
  BootFailure(const char* t) : text(t) {}             // NOLINT: likewise
  BootFailure(std::string t, std::string c) : text(std::move(t)), cause(std::move(c)) {}
  std::string text;
  std::optional<std::string> cause;
};

template <class T>
using Booted = orvane_core::Result<T, BootFailure>;

// The station's settings.
Booted<Station> station_from_env() {
  Station st;
  if (auto v = env_text("PONDRA_NODE_ID"); v && !v->empty()) {
    auto id = parse_i32(*v);
    if (!id) return BootFailure(fmt::format("PONDRA_NODE_ID={} is not a number", *v));
    st.node_id = *id;
  }
  st.dir = text_or("PONDRA_NODE_DIR", ".");
  st.dir_set = given("PONDRA_NODE_DIR");
  st.bind = text_or("PONDRA_BIND_ADDR", "127.0.0.1");
  st.bind_set = given("PONDRA_BIND_ADDR");
  st.ether = text_or("PONDRA_ETHER", "");
  return st;
}

std::optional<BootFailure> enter_node_dir(const Station& st) {
  if (st.dir.find('\0') != std::string::npos || ::chdir(st.dir.c_str()) != 0) {
    const int err = st.dir.find('\0') != std::string::npos ? EINVAL : errno;
    return BootFailure(fmt::format("chdir {}: {}", st.dir, os_error_text(err)),
                       fmt::format("PONDRA_NODE_DIR={}: the node directory cannot be entered", st.dir));
  }
  return std::nullopt;
}

// The node directory for this process alone, and the station on its ether.
std::optional<BootFailure> claim_node_dir(const Station& st) {
  // A start that is refused leaves the node directory as it found it, so
  // what can refuse it comes before anything is made there: another process
  // on the directory, then the station.
  if (auto failed = lock_node_dir(st.dir, false)) return *failed;
  if (st.bind.find('\0') != std::string::npos || st.ether.find('\0') != std::string::npos) {
    return "address contains a NUL byte";
  }
  if (const std::int32_t rc = calvor_station_open(st.node_id, st.bind.c_str(), st.ether.c_str()); rc < 0) {
    return BootFailure(fmt::format("calvor_station_open failed ({})", rc), station_failure_cause(rc, st));
  }
  if (auto failed = make_store_dir(kStoreDir)) {
    if (!st.dir_set) return *failed;
    return BootFailure(
        *failed, fmt::format("PONDRA_NODE_DIR={}: the store {} cannot be made in it", st.dir, kStoreDir));
  }
  if (auto failed = lock_node_dir(st.dir, true)) return *failed;
  return std::nullopt;
}

Booted<orvane_sx1262::Sx1262Radio> bring_up_radio() {
  // The driver's delays are the engine thread's sleeps too.
  pondra_hal::set_before_sleep(console::write_held);
  auto chip = pondra_hal::Chip::open(kChipSlot);
  if (!chip) return BootFailure(fmt::format("no chip model for slot {}", kChipSlot));
  auto parts = std::move(*chip).split();
  auto radio = orvane_sx1262::Sx1262Radio::with_clock(
      std::make_unique<pondra_hal::SimSpi>(std::move(parts.spi)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.nss)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.nreset)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.busy)),
      std::make_unique<pondra_hal::SimPin>(std::move(parts.dio1)), std::make_unique<pondra_hal::StdDelay>());
  if (!radio.ok()) {
    return BootFailure(fmt::format("radio bring-up failed: {}", hal_error_name(radio.error())));
  }
  if (env_switch("PONDRA_MULTI_SF")) {
    radio.value().set_multi_sf(true);
    orvane_log::info("[boot] multi-SF receiver (PONDRA_MULTI_SF)");
  }
  return std::move(radio).value();
}

// The interface's random numbers start from four bytes of the node's.
Booted<std::unique_ptr<orvane_lora_radio::LoRaIface>> make_iface(orvane_sx1262::Sx1262Radio radio,
                                                                 Entropy& entropy) {
  std::array<std::uint8_t, 4> seed_bytes{};
  if (auto r = entropy.fill(seed_bytes); !r.ok()) {
    return BootFailure(fmt::format("random numbers: {}", r.error()));
  }
  const std::uint32_t seed =
      static_cast<std::uint32_t>(seed_bytes[0]) | static_cast<std::uint32_t>(seed_bytes[1]) << 8 |
      static_cast<std::uint32_t>(seed_bytes[2]) << 16 | static_cast<std::uint32_t>(seed_bytes[3]) << 24;

  auto iface = std::make_unique<orvane_lora_radio::LoRaIface>(std::move(radio), seed);
  iface->set_clock(clock_ms32);
  iface->set_rx_tap(door::bridge_rx);
  iface->set_irq_wait(engine::await_dio1);
  return iface;
}

Booted<std::unique_ptr<orvane_node::Node>> boot_node(Entropy entropy) {
  static_assert(alignof(orvane_node::Node) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* memory = ::operator new(sizeof(orvane_node::Node));
  // The first read fixes the process's time origin: before boot, so node
  // time counts from here.
  (void)START.instant();
  auto booted =
      orvane_node::Node::init_in(memory, std::make_unique<SimPlatform>(std::move(entropy), kStoreDir));
  if (!booted.ok()) {
    return BootFailure(fmt::format("engine boot failed: {}", orvane_node::debug_name(booted.error())));
  }
  std::unique_ptr<orvane_node::Node> node(booted.value());

  finish_node(*node);
  return node;
}

// The start-up steps; returns only with the text of a failure.
BootFailure boot() {
  console::install();
  cost::apply_env();

  auto station = station_from_env();
  if (!station.ok()) return station.error();
  const Station& st = *station;
  if (auto failed = enter_node_dir(st)) return *failed;
  const bool socket = socket_door();
  if (auto failed = claim_node_dir(st)) return *failed;

  const std::string cwd = working_dir();
  orvane_log::info("pondra {}: station {} in {}, bound to {}, ether {}", orvane_build::kBuildId, st.node_id,
                   cwd, st.bind, st.ether.empty() ? std::string(kDefaultEther) : st.ether);

  // The door's reader writes to the wake-up pipe from its first byte on.
  (void)pondra_hal::attention_pipe();
  auto opened = socket ? door::open_socket() : door::open();
  if (!opened.ok()) {
    std::string text = fmt::format("kiss door: {}", opened.error().text);
    if (!socket) return text;
    return BootFailure(std::move(text),
                       "PONDRA_DOOR=unix: the door's socket cannot be made as kiss in the node directory");
  }
  door::Opened door = std::move(opened).value();

  orvane_log::info("[kiss] {} as kiss", door.path);
  // A console whose thread cannot start leaves the node without one;
  // nothing else waits for it.
  (void)console::start(cwd.empty() ? std::string("kiss") : (std::filesystem::path(cwd) / "kiss").string());

  auto radio = bring_up_radio();
  if (!radio.ok()) return radio.error();

  Entropy entropy = Entropy::from_env(st.node_id);
  if (entropy.seeded()) orvane_log::info("[boot] random numbers seeded by PONDRA_SEED");
  auto iface = make_iface(std::move(radio).value(), entropy);
  if (!iface.ok()) return iface.error();

  auto node = boot_node(std::move(entropy));
  if (!node.ok()) return node.error();

  install_rendezvous_hooks();
  install_poll_skip_hooks();
  engine::run(std::move(node).value(), std::move(iface).value(), std::move(door.rx));
}

}  // namespace

void main() {
  // A host that goes away must not kill the node, and a node in the
  // background must not stop when its console reads.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTTIN, SIG_IGN);
  const BootFailure failure = boot();
  orvane_log::error("[boot] {}", failure.text);
  if (failure.cause) orvane_log::error("[boot] {}", *failure.cause);
  engine::leave_process(1);
}

}  // namespace pondra

int main(int argc, char**) {
  // Settings come from the environment alone; an argument such as --help
  // must not start a node in the current directory.
  if (argc > 1) {
    std::fputs(
        "pondra takes no arguments: it is set up by environment variables, listed in README.md under "
        "\"Running nodes by hand\"\n",
        stderr);
    return 2;
  }
  pondra::main();
}
